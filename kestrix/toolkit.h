// The toolkit: the named set of tools one agent loop offers to a model. CreateToolkit assembles
// it once from six sources, in this order: the tools of connected MCP servers, the `skill` tool
// over the loaded skills, the built-in tools, the tools of remote A2A agents, the media tools,
// and the host's own tools. Names are unique: the first tool of a name wins. After creation the
// toolkit never changes; the loop lists its tools, looks single tools up, runs calls through it
// and asks it for the skills section of the system prompt.
//
// Thread-safe: lookups take the toolkit's read lock; a tool runs outside it, so the same tool
// may run on several threads at once.
#ifndef RUVO_KESTRIX_TOOLKIT_H_
#define RUVO_KESTRIX_TOOLKIT_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kestrix/builtin_config.h"
#include "kestrix/mcp_config.h"
#include "kestrix/skill.h"
#include "kestrix/types.h"

namespace kestrix {

// A remote A2A agent (defined with the A2A client).
struct Agent;
// The media-generation client (defined with it).
class Media;

// The tool configuration value of a toolkit, in one of its forms: the path of a JSON file, a
// JSON document, a decoded JSON object, or a ready MCP server map. It is handed to the MCP
// loader, which reads the MCP server map of it; only a decoded object is also read for the
// sections "builtins", "agents", "a2a" and "mcpServer".
using ToolkitConfig = McpConfigValue;

// Skill definitions fetched once during assembly.
using SkillProviderFunc =
    std::function<base::Result<std::vector<SkillDef>>(const base::Context& ctx)>;
// How the host answers a request raised while loading tools (MCP elicitation).
using WaitForFunc = std::function<base::Result<Answer>(const Request& request)>;

// What a toolkit is made of. Every field may be left empty.
struct ToolkitOptions {
  std::optional<ToolkitConfig> Config{};
  std::vector<std::string> SkillDirs{};  // skill folders
  std::vector<SkillDef> Skills{};        // skill definitions given in code
  SkillProviderFunc SkillProvider{};     // more definitions; its failure is logged
  // Skill name filter: with any name mapped to true only those skills load, otherwise the names
  // mapped to false are left out.
  std::map<std::string, bool> SkillFilter{};
  int SkillSampleLimit = 0;  // files the skill tool lists per skill (0: 10, -1: none, <-1: all)
  std::vector<std::string> Exclude{};         // tool names kept out, whatever their source
  std::vector<std::string> DisabledSkills{};  // added to SkillFilter as false unless named there
  std::vector<Tool> Tools{};                  // the host's own tools, in order
  // Switch and settings of the built-in tools; absent: the "builtins" section of a decoded
  // Config, else on. A host tool's name always wins over a built-in of that name.
  std::optional<BuiltinsValue> Builtins{};
  std::vector<std::shared_ptr<Agent>> Agents{};  // remote A2A agents given in code
  WaitForFunc WaitFor{};                         // handed to the MCP loader only
  std::shared_ptr<kestrix::Media> Media{};       // adds its media tools
};

// The decoded "a2a" section of a toolkit configuration.
struct A2AProvider {
  std::string Organization{};
  std::string URL{};
};
struct A2AConfig {
  std::string Name{};
  std::string Description{};
  std::string Version{};
  A2AProvider Provider{};
  std::vector<std::string> Skills{};
  Json Store{};
};

// The decoded "mcpServer" section of a toolkit configuration.
struct MCPServeConfig {
  std::string Name{};
  std::string Version{};
  std::vector<std::string> Tools{};
};

class Toolkit {
 public:
  Toolkit() = default;
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;
  // Closes the toolkit (see Close).
  ~Toolkit();

  // The tool of that name, or nullopt. Exact, case-sensitive lookup.
  std::optional<Tool> Get(const std::string& name) const;
  // Every tool in registration order (a copy).
  std::vector<Tool> Tools() const;
  // The skills section of the system prompt, or empty text when the toolkit has no skill
  // source. With a skill source it is never empty.
  std::string SkillsPrompt() const;
  // Runs one call: the tool's Execute with `args` (an empty object when null) and a ToolContext
  // {ctx, 0, answer, callID}, outside the lock; returns what the tool returns. A name the
  // toolkit does not hold, or a tool without an execute function, gives the result
  // "Unknown tool: <name>" with IsError set, and no error.
  base::Result<ToolResult> executeCall(const base::Context& ctx, const std::string& name,
                                       const Json& args, const std::string& callID,
                                       std::shared_ptr<const Answer> answer) const;
  // Releases what the toolkit's sources hold open (the connections of MCP servers). Only the
  // first call acts; later calls, also from other threads, do nothing. The tools stay listed.
  void Close();

 private:
  friend base::Result<std::shared_ptr<Toolkit>> CreateToolkit(const base::Context&, ToolkitOptions);
  friend struct ToolkitTestPeer;

  mutable std::shared_mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, Tool> byName_;
  std::shared_ptr<const SkillSource> skill_;
  std::optional<A2AConfig> a2aConfig_;
  std::optional<MCPServeConfig> mcpServerConfig_;
  // Releases the resources of the sources that hold some; run once by Close.
  std::vector<std::function<void()>> closers_;
  std::once_flag closeOnce_;
};

// Assembles a toolkit. Fails when the MCP configuration cannot be loaded, when the built-in
// tools are selected but cannot be made, or when a relay tool bears a built-in tool's name. Of
// two tools with one name only the first stays ("[kestrix] duplicate tool name %q — keeping
// first" is logged); excluded names are dropped silently. The context bounds loading only; the
// toolkit does not keep it.
base::Result<std::shared_ptr<Toolkit>> CreateToolkit(const base::Context& ctx, ToolkitOptions opts);

// The names of the ten built-in tools made with no configuration: bash, read, write, edit,
// grep, glob, webfetch, question, apply_patch, todowrite.
std::set<std::string> builtinToolNames();

// Fails when a tool of `tools` whose Source is "relay" bears a name of builtinToolNames,
// whether the built-ins are on or not, naming every such tool.
base::Result<void> checkRelayCollisions(const std::vector<Tool>& tools);

// Helpers for a toolkit that may be absent (null): an absent toolkit offers and finds nothing,
// and a call through it gives the unknown-tool result.
std::optional<Tool> toolkitGet(const Toolkit* tk, const std::string& name);
std::vector<Tool> toolkitTools(const Toolkit* tk);
base::Result<ToolResult> toolkitExecute(const Toolkit* tk, const base::Context& ctx,
                                        const std::string& name, const Json& args,
                                        const std::string& callID,
                                        std::shared_ptr<const Answer> answer);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_TOOLKIT_H_
