// The toolkit: the named set of tools one agent loop offers to a model. It is assembled once and
// read-only afterwards; the loop lists its tools, looks single tools up, runs calls through it
// and asks it for the skills section of the system prompt.
//
// Thread-safe: lookups take the toolkit's read lock; a tool runs outside it.
#ifndef RUVO_KESTRIX_TOOLKIT_H_
#define RUVO_KESTRIX_TOOLKIT_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kestrix/types.h"

namespace kestrix {

// What a toolkit is made of. Only the host's own tools and exclusions are assembled here; the
// built-in, skill, MCP, A2A and media sources plug into CreateToolkit.
struct ToolkitOptions {
  std::vector<std::string> Exclude;  // tool names kept out of the toolkit
  std::vector<Tool> Tools;           // the host's own tools, in order
};

class Toolkit {
 public:
  // The tool of that name, or nullopt. Exact, case-sensitive lookup.
  std::optional<Tool> Get(const std::string& name) const;
  // Every tool in registration order (a copy).
  std::vector<Tool> Tools() const;
  // The skills section of the system prompt, or empty text when the toolkit has no skills.
  std::string SkillsPrompt() const;
  // Runs one call: the tool's Execute with `args` (an empty object when null) and a ToolContext
  // {ctx, 0, answer, callID}; returns what the tool returns. A name the toolkit does not hold
  // gives the result "Unknown tool: <name>" with IsError set, and no error.
  base::Result<ToolResult> executeCall(const base::Context& ctx, const std::string& name,
                                       const Json& args, const std::string& callID,
                                       std::shared_ptr<const Answer> answer) const;

 private:
  friend base::Result<std::shared_ptr<Toolkit>> CreateToolkit(const base::Context&, ToolkitOptions);
  friend struct ToolkitTestPeer;

  mutable std::shared_mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, Tool> byName_;
  // The skill source's prompt, set by the skill loader.
  std::function<std::string()> skillsPrompt_;
};

// Assembles a toolkit. Of two tools with one name only the first stays ("[kestrix] duplicate
// tool name %q — keeping first" is logged).
base::Result<std::shared_ptr<Toolkit>> CreateToolkit(const base::Context& ctx, ToolkitOptions opts);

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
