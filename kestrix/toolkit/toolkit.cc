#include "kestrix/toolkit.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "kestrix/a2a/a2a.h"
#include "kestrix/builtin/builtin.h"
#include "kestrix/mcp/mcp_bridge.h"
#include "kestrix/media/media.h"
#include "kestrix/types/internal.h"

namespace kestrix {
namespace {

ToolResult UnknownTool(const std::string& name) {
  ToolResult r;
  r.Output = "Unknown tool: " + name;
  r.IsError = true;
  return r;
}

// The decoded JSON object of the configuration, or null when it came in another form.
const Json* configObject(const std::optional<ToolkitConfig>& config) {
  if (!config) return nullptr;
  const Json* object = std::get_if<Json>(&*config);
  return object != nullptr && object->is_object() ? object : nullptr;
}

// The entry `key` of the decoded configuration object, or null.
const Json* configSection(const std::optional<ToolkitConfig>& config, const char* key) {
  const Json* object = configObject(config);
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// The "a2a" section as a record. Keys match without regard to case; a value of the wrong type
// leaves its field empty and the rest is still read.
A2AConfig decodeA2AConfig(const Json& section) {
  A2AConfig c;
  base::json::Fields f(section, "kestrix.A2AConfig");
  f.Get("name", &c.Name);
  f.Get("description", &c.Description);
  f.Get("version", &c.Version);
  base::json::Fields provider = f.Object("provider", "kestrix.A2AProvider");
  provider.Get("organization", &c.Provider.Organization);
  provider.Get("url", &c.Provider.URL);
  f.Get("skills", &c.Skills);
  f.Get("store", &c.Store);
  return c;
}

// The "mcpServer" section as a record, read the same way.
MCPServeConfig decodeMCPServeConfig(const Json& section) {
  MCPServeConfig c;
  base::json::Fields f(section, "kestrix.MCPServeConfig");
  f.Get("name", &c.Name);
  f.Get("version", &c.Version);
  f.Get("tools", &c.Tools);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Sources whose clients live in their own files. Each seam keeps the interface the assembly
// calls; the MCP client, the built-in tool set, the A2A client and the media client replace
// their bodies.

// What the MCP loader gives: the tools of the connected servers, in order, and the release of
// their connections (may be empty).
struct McpLoad {
  std::vector<Tool> tools;
  std::function<void()> close;
};

// Connects the MCP servers of `config`.
base::Result<McpLoad> loadMcp(const base::Context& ctx, const ToolkitConfig& config,
                              const WaitForFunc& waitFor) {
  auto source = LoadMcpWithContext(ctx, config, waitFor);
  if (!source) return base::Fail(source.error());
  return McpLoad{(*source)->Tools, [source = *source] { source->Close(); }};
}

// The built-in tools a configuration value selects (master switch, per-tool switches, shell
// check).
base::Result<std::vector<Tool>> selectBuiltinsChecked(const std::optional<BuiltinsValue>& value) {
  return SelectBuiltinsChecked(value);
}

// The agents of an "agents" section, in the order of their entry names.
std::vector<std::shared_ptr<Agent>> agentsFromSection(const Json& section) {
  std::vector<std::shared_ptr<Agent>> out;
  for (Agent& agent : ParseAgentsConfig(decodeAgentsConfig(section))) {
    out.push_back(std::make_shared<Agent>(std::move(agent)));
  }
  return out;
}


}  // namespace

// ---------------------------------------------------------------------------------------------

Toolkit::~Toolkit() { Close(); }

void Toolkit::Close() {
  std::call_once(closeOnce_, [this] {
    for (auto& close : closers_) {
      if (close) close();
    }
  });
}

std::optional<Tool> Toolkit::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  return it->second;
}

std::vector<Tool> Toolkit::Tools() const {
  std::shared_lock lock(mu_);
  std::vector<Tool> out;
  out.reserve(order_.size());
  for (const auto& name : order_) out.push_back(byName_.at(name));
  return out;
}

std::string Toolkit::SkillsPrompt() const { return skill_ ? skill_->Prompt() : ""; }

base::Result<ToolResult> Toolkit::executeCall(const base::Context& ctx, const std::string& name,
                                              const Json& args, const std::string& callID,
                                              std::shared_ptr<const Answer> answer) const {
  Tool::ExecuteFunc execute;
  {
    std::shared_lock lock(mu_);
    auto it = byName_.find(name);
    if (it == byName_.end()) return UnknownTool(name);
    execute = it->second.Execute;
  }
  if (!execute) return UnknownTool(name);
  ToolContext tc;
  tc.Ctx = ctx;
  tc.Timeout = 0;
  tc.Answer = std::move(answer);
  tc.CallID = callID;
  return execute(args.is_null() ? Json::object() : args, &tc);
}

std::set<std::string> builtinToolNames() {
  std::set<std::string> names;
  for (const Tool& t : CreateBuiltinTools()) names.insert(t.Name);
  return names;
}

base::Result<void> checkRelayCollisions(const std::vector<Tool>& tools) {
  const std::set<std::string> builtins = builtinToolNames();
  std::vector<std::string> colliding;
  for (const Tool& t : tools) {
    if (t.Source == "relay" && builtins.contains(t.Name)) colliding.push_back(t.Name);
  }
  if (colliding.empty()) return {};
  std::sort(colliding.begin(), colliding.end());
  return base::Fail(base::Error(
      "kestrix: relay tool name collides with a built-in tool: " + base::FormatList(colliding) +
      " — rename the relay tool (the guard applies even with builtins disabled, so a future "
      "builtin cannot capture a declaration-only tool)"));
}

base::Result<std::shared_ptr<Toolkit>> CreateToolkit(const base::Context& ctx,
                                                     ToolkitOptions opts) {
  auto tk = std::make_shared<Toolkit>();

  // MCP servers. From here on the toolkit owns their connections: a failed creation drops it,
  // and its destructor closes them.
  std::vector<Tool> mcpTools;
  if (opts.Config) {
    auto loaded = loadMcp(ctx, *opts.Config, opts.WaitFor);
    if (!loaded) return base::Fail(loaded.error());
    mcpTools = std::move(loaded->tools);
    if (loaded->close) tk->closers_.push_back(std::move(loaded->close));
  }

  // Skills, when any skill input was given.
  if (!opts.SkillDirs.empty() || !opts.Skills.empty() || opts.SkillProvider) {
    std::vector<SkillDef> defs = opts.Skills;
    if (opts.SkillProvider) {
      auto provided = opts.SkillProvider(ctx);
      if (!provided) {
        internal::Warn("skill provider failed: " + provided.error().message());
      } else {
        defs.insert(defs.end(), provided->begin(), provided->end());
      }
    }
    std::map<std::string, bool> filter = opts.SkillFilter;
    for (const std::string& name : opts.DisabledSkills) filter.try_emplace(name, false);
    tk->skill_ = LoadSkillsWith(SkillListOptions{.Dirs = opts.SkillDirs,
                                                 .Skills = std::move(defs),
                                                 .Filter = std::move(filter),
                                                 .SampleLimit = opts.SkillSampleLimit});
  }

  // Built-ins: the option wins over the configuration's section.
  std::optional<BuiltinsValue> builtinsValue = opts.Builtins;
  if (!builtinsValue) {
    if (const Json* section = configSection(opts.Config, "builtins")) {
      builtinsValue.emplace(std::in_place_type<Json>, *section);
    }
  }
  auto builtins = selectBuiltinsChecked(builtinsValue);
  if (!builtins) return base::Fail(builtins.error());

  // Remote agents: those given in code, then those of the configuration's section.
  std::vector<std::shared_ptr<Agent>> agents = opts.Agents;
  if (const Json* section = configSection(opts.Config, "agents")) {
    for (auto& agent : agentsFromSection(*section)) agents.push_back(std::move(agent));
  }
  std::vector<Tool> agentToolList;
  for (const auto& agent : agents) {
    if (agent == nullptr) continue;
    auto tools = AgentTools(ctx, *agent);
    if (!tools) {
      internal::Warn("A2A agent " + base::Quote(agent->Card) +
                     " failed: " + tools.error().message());
      continue;
    }
    agentToolList.insert(agentToolList.end(), tools->begin(), tools->end());
  }

  if (const Json* section = configSection(opts.Config, "a2a")) {
    tk->a2aConfig_ = decodeA2AConfig(*section);
  }
  if (const Json* section = configSection(opts.Config, "mcpServer")) {
    tk->mcpServerConfig_ = decodeMCPServeConfig(*section);
  }

  // The candidates in registration order.
  std::set<std::string> hostNames;
  for (const Tool& t : opts.Tools) hostNames.insert(t.Name);
  std::vector<Tool> candidates = std::move(mcpTools);
  if (tk->skill_) candidates.push_back(tk->skill_->Tool);
  for (Tool& t : *builtins) {
    if (!hostNames.contains(t.Name)) candidates.push_back(std::move(t));
  }
  for (Tool& t : agentToolList) candidates.push_back(std::move(t));
  if (opts.Media) {
    for (Tool& t : opts.Media->Tools()) candidates.push_back(std::move(t));
  }
  for (Tool& t : opts.Tools) candidates.push_back(std::move(t));

  // The relay guard sees every candidate, excluded ones included.
  if (auto guard = checkRelayCollisions(candidates); !guard) return base::Fail(guard.error());

  const std::set<std::string> excluded(opts.Exclude.begin(), opts.Exclude.end());
  for (Tool& tool : candidates) {
    if (excluded.contains(tool.Name)) continue;
    if (tk->byName_.contains(tool.Name)) {
      internal::Warn("duplicate tool name " + base::Quote(tool.Name) + " — keeping first");
      continue;
    }
    tk->order_.push_back(tool.Name);
    std::string name = tool.Name;
    tk->byName_.emplace(std::move(name), std::move(tool));
  }
  return tk;
}

std::optional<Tool> toolkitGet(const Toolkit* tk, const std::string& name) {
  if (tk == nullptr) return std::nullopt;
  return tk->Get(name);
}

std::vector<Tool> toolkitTools(const Toolkit* tk) {
  if (tk == nullptr) return {};
  return tk->Tools();
}

base::Result<ToolResult> toolkitExecute(const Toolkit* tk, const base::Context& ctx,
                                        const std::string& name, const Json& args,
                                        const std::string& callID,
                                        std::shared_ptr<const Answer> answer) {
  if (tk == nullptr) return UnknownTool(name);
  return tk->executeCall(ctx, name, args, callID, std::move(answer));
}

}  // namespace kestrix
