// Tool tiers: a large tool set offered in three tiers. Core tools are sent in full with every
// model request; listed tools are only named, with a one-line summary, in the description of the
// "tool_search" meta-tool; deferred tools are only named there. The model loads full definitions
// with "tool_search" and calls any tool by name or through "call_tool". When the definitions
// would exceed a token budget, the least used tools are demoted first.
//
// A plan is built once per toolkit and client and never changed afterwards, so it may be read by
// any number of runs at once.
#ifndef RUVO_KESTRIX_TOOL_TIERS_H_
#define RUVO_KESTRIX_TOOL_TIERS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/toolkit.h"
#include "kestrix/types.h"

namespace kestrix {

// The optional tool-tier settings of a client.
struct ToolTierOptions {
  std::vector<std::string> Core;      // sent in full (a name also in Deferred is core)
  std::vector<std::string> Deferred;  // named only
  int64_t BudgetTokens = 0;           // budget of the tool definitions; 0: ContextWindow / 20
  int64_t ContextWindow = 0;          // the model's context size, for the default budget
  // Past uses of a tool (0 for every tool when empty), and the token estimate of a definition
  // (defaultCountTokens when empty). Both must give the same answer for the same input.
  std::function<int64_t(const std::string&)> UsageCount;
  std::function<int64_t(const Json&)> CountTokens;
};

using ToolTier = std::string;  // "core", "listed" or "deferred"

// Which tool is in which tier, and the two meta-tools that describe them.
struct toolPlan {
  std::map<std::string, ToolTier> tier;
  std::vector<std::string> core, listed, defer_;  // each sorted by name
  Tool search;                                    // "tool_search"
  Tool call;                                      // "call_tool"

  // Recomputes the name lists and the meta-tools from `tier`.
  void rebuild(const std::map<std::string, Tool>& byName);
};

// The plan of `tools` (in registration order) under `options`.
toolPlan buildPlan(const ToolTierOptions& options, const std::vector<Tool>& tools);

// A quarter of the length of the value's compact JSON (keys sorted), rounded up.
int64_t defaultCountTokens(const Json& value);
// {"name", "description", "inputSchema"} of a tool, as estimated and as tool_search shows it.
Json toolDef(const Tool& tool);
// The text up to its first line feed, cut to 120 bytes on a character boundary plus "…".
std::string firstLine(std::string_view text);

// One "tool_search" call over `toolkit`: "select:a,b" loads tools by exact name, anything else
// is a keyword search ("limit", default 5). Never fails: refusals are error results.
ToolResult toolSearch(const Toolkit* toolkit, const Json& args);

// The plans of one client, one per toolkit. The toolkits are held weakly: the plan of a toolkit
// that is gone is dropped, and a later toolkit at the same address gets a plan of its own.
// Thread-safe.
class tierCache {
 public:
  // The plan of `toolkit`, built under the cache's lock on first use.
  std::shared_ptr<const toolPlan> plan(const ToolTierOptions& options,
                                       const std::shared_ptr<const Toolkit>& toolkit);

 private:
  struct Entry {
    std::weak_ptr<const Toolkit> toolkit;
    std::shared_ptr<const toolPlan> plan;
  };
  std::mutex mu_;
  std::map<const Toolkit*, Entry> plans_;
};

}  // namespace kestrix

#endif  // RUVO_KESTRIX_TOOL_TIERS_H_
