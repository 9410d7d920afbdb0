/*
 * Sorts a toolkit's tools into three tiers so that full definitions are needed up front for core
 * tools only: listed tools appear as name and summary, and deferred ones as bare names, inside the
 * description of tool_search. buildPlan assigns the tiers from the options, then demotes tools
 * while the estimated cost exceeds the token budget, calling toolPlan::rebuild after each change
 * so that the name lists and the description follow the tier map. toolSearch then returns the full
 * definitions on request. tierCache keeps the finished plan for as long as its toolkit lives.
 */
#include "kestrix/tool_tiers.h"

#include <algorithm>
#include <cctype>

#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"

namespace kestrix {
namespace {

constexpr std::string_view kSearchBase =
    "Load the full schema of tools that are not shown in full, then call them by name (or with "
    "call_tool). Query by keywords, or \"select:a,b\" for exact names.";
constexpr std::string_view kCallDescription =
    "Call a tool loaded with tool_search, by name, with its arguments.";
// Counted in bytes before the ellipsis, which takes three more in UTF-8, so a cut summary can
// reach 123 bytes.
constexpr size_t kSummaryBytes = 120;

Tool SearchTool(std::string description) {
  Tool t;
  t.Name = "tool_search";
  t.Description = std::move(description);
  t.InputSchema = Json{
      {"type", "object"},
      {"properties",
       Json{{"query", Json{{"type", "string"}, {"description", "Keywords, or select:name1,name2"}}},
            {"limit", Json{{"type", "number"},
                           {"description", "Maximum results for a keyword query (default 5)"}}}}},
      {"required", Json::array({"query"})},
      {"additionalProperties", false}};
  t.Source = "builtin";
  t.Hints = ToolHints{true, false, false};
  return t;
}

// Hints stays unset, unlike on tool_search, because what a call does depends on the tool named in
// its arguments.
Tool CallTool() {
  Tool t;
  t.Name = "call_tool";
  t.Description = std::string(kCallDescription);
  t.InputSchema = Json{{"type", "object"},
                       {"properties", Json{{"name", Json{{"type", "string"}}},
                                           {"arguments", Json{{"type", "object"}}}}},
                       {"required", Json::array({"name"})},
                       {"additionalProperties", false}};
  t.Source = "builtin";
  return t;
}

// The "limit" of a keyword search: a number of at least 1, cut to its integer part; else 5.
int64_t LimitOf(const Json& args) {
  auto it = args.find("limit");
  if (it == args.end() || !it->is_number()) return 5;
  double v = it->get<double>();
  // Written as a negation so that NaN, which fails every comparison, also gives 5.
  if (!(v >= 1)) return 5;
  // Converting a double beyond the int64_t range is undefined, so values near 2^63 (about 9.22e18)
  // are capped before the cast.
  if (v >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(v);
}

ToolResult ErrorResult(std::string text) { return ToolResult{std::move(text), true, {}, nullptr}; }

// An empty result is a normal answer, not an error, and its metadata has a count but no "tools"
// key.
ToolResult Found(const std::vector<Tool>& tools) {
  if (tools.empty()) return ToolResult{"No matching tools.", false, {}, Json{{"count", 0}}};
  Json defs = Json::array();
  Json names = Json::array();
  for (const Tool& t : tools) {
    defs.push_back(toolDef(t));
    names.push_back(t.Name);
  }
  ToolResult r;
  // Keys in sorted order, as a map encodes.
  r.Output = "Loaded tools (call by name, or with call_tool):\n" +
             base::json::MarshalIndent(defs, "", "  ", {.sort_keys = true});
  r.Metadata = Json{{"count", tools.size()}, {"tools", std::move(names)}};
  return r;
}

}  // namespace

// Takes four bytes of JSON as one token and rounds up: 13 bytes give (13 + 3) / 4 = 4.
int64_t defaultCountTokens(const Json& value) {
  return (static_cast<int64_t>(base::json::Marshal(value, {.sort_keys = true}).size()) + 3) / 4;
}

Json toolDef(const Tool& tool) {
  return Json{
      {"name", tool.Name}, {"description", tool.Description}, {"inputSchema", tool.InputSchema}};
}

// Text that starts with a newline gives an empty summary, and text without one is taken whole,
// since substr accepts npos as a length.
std::string firstLine(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() <= kSummaryBytes) return std::string(line);
  return std::string(base::TruncateBytes(line, kSummaryBytes)) + "…";
}

// Derives the three name lists and both meta-tools from tier, so it must run after every change to
// tier. A value other than "core" or "listed" counts as deferred.
void toolPlan::rebuild(const std::map<std::string, Tool>& byName) {
  core.clear();
  listed.clear();
  defer_.clear();
  for (const auto& [name, t] : tier) {  // the map is in byte order already
    if (t == "core") {
      core.push_back(name);
    } else if (t == "listed") {
      listed.push_back(name);
    } else {
      defer_.push_back(name);
    }
  }
  std::string description(kSearchBase);
  if (!listed.empty()) {
    description += "\n\nAvailable tools:";
    for (const std::string& name : listed) {
      description += "\n- " + name;
      // A name missing from byName, or one whose first line is empty, is listed without a dash and
      // summary.
      auto it = byName.find(name);
      std::string summary = it == byName.end() ? "" : firstLine(it->second.Description);
      if (!summary.empty()) description += " — " + summary;
    }
  }
  if (!defer_.empty()) {
    description += "\n\nMore tools (name only): ";
    for (size_t i = 0; i < defer_.size(); ++i) {
      if (i > 0) description += ", ";
      description += defer_[i];
    }
  }
  search = SearchTool(std::move(description));
  call = CallTool();
}

toolPlan buildPlan(const ToolTierOptions& options, const std::vector<Tool>& tools) {
  auto estimate = [&](const Json& def) {
    return options.CountTokens ? options.CountTokens(def) : defaultCountTokens(def);
  };
  auto usage = [&](const std::string& name) {
    return options.UsageCount ? options.UsageCount(name) : 0;
  };
  std::map<std::string, Tool> byName;
  // When two tools share a name, the later one replaces the earlier.
  for (const Tool& t : tools) byName[t.Name] = t;
  toolPlan plan;
  for (const auto& [name, t] : byName) plan.tier[name] = "listed";
  // Deferred is applied before Core, so a name in both ends up core. The contains checks keep
  // unknown names out of tier, which lets the later byName.at calls succeed.
  for (const std::string& name : options.Deferred) {
    if (byName.contains(name)) plan.tier[name] = "deferred";
  }
  for (const std::string& name : options.Core) {
    if (byName.contains(name)) plan.tier[name] = "core";
  }
  plan.rebuild(byName);

  int64_t budget = options.BudgetTokens;
  // Only a budget of exactly 0 falls back to 5% of the context window, so a window of 600 gives
  // 30. A negative budget turns demotion off whatever the window is.
  if (budget == 0 && options.ContextWindow > 0) budget = options.ContextWindow / 20;
  if (budget <= 0) return plan;

  // Counts what is offered in full: both meta-tools and the core tools. Listed and deferred tools
  // weigh in only through the text they add to the tool_search description.
  auto cost = [&] {
    int64_t c = estimate(toolDef(plan.search)) + estimate(toolDef(plan.call));
    for (const std::string& name : plan.core) c += estimate(toolDef(byName.at(name)));
    return c;
  };
  // Least used first; among equals the larger definition first, then by name.
  auto demotionOrder = [&](std::vector<std::string> names) {
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
      int64_t ua = usage(a), ub = usage(b);
      if (ua != ub) return ua < ub;
      int64_t ea = estimate(toolDef(byName.at(a))), eb = estimate(toolDef(byName.at(b)));
      if (ea != eb) return ea > eb;
      return a < b;
    });
    return names;
  };
  // demotionOrder returns its own copy, so rebuild can clear plan.core while the loop runs. The
  // cost is measured anew before each step because a demoted tool still adds its name and summary
  // to the search description.
  for (const std::string& name : demotionOrder(plan.core)) {
    if (cost() <= budget) break;
    plan.tier[name] = "listed";
    plan.rebuild(byName);
  }
  // This list includes the tools just demoted from core, so one tool can drop two tiers. When
  // everything is deferred the plan is returned even if it still exceeds the budget.
  for (const std::string& name : demotionOrder(plan.listed)) {
    if (cost() <= budget) break;
    plan.tier[name] = "deferred";
    plan.rebuild(byName);
  }
  return plan;
}

// Answers either an exact "select:" list or a keyword query. A query that is absent, not a string
// or blank is an error.
ToolResult toolSearch(const Toolkit* toolkit, const Json& args) {
  std::string query;
  if (args.is_object()) {
    if (auto q = args.find("query"); q != args.end() && q->is_string()) {
      query = std::string(base::TrimSpace(q->get_ref<const std::string&>()));
    }
  }
  if (query.empty()) return ErrorResult("tool_search: query is required");

  // The prefix is matched before lowercasing, so "SELECT:read" is handled as a keyword query.
  if (query.starts_with("select:")) {
    std::vector<Tool> found;
    std::vector<std::string> missing;
    std::string_view rest = std::string_view(query).substr(7);
    for (;;) {
      size_t comma = rest.find(',');
      std::string name(base::TrimSpace(rest.substr(0, comma)));
      if (!name.empty()) {
        if (auto t = toolkitGet(toolkit, name)) {
          found.push_back(std::move(*t));
        } else {
          missing.push_back(std::move(name));
        }
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    // Missing names are reported only when nothing was found; otherwise the found tools are
    // returned without them. "select:" alone has neither and gives the empty result.
    if (found.empty() && !missing.empty()) {
      std::string text = "tool_search: no such tool: ";
      for (size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) text += ", ";
        text += missing[i];
      }
      return ErrorResult(std::move(text));
    }
    return Found(found);
  }

  const std::string lowered = base::ToLower(query);
  // The words are views into lowered, which has to outlive the scoring loop.
  std::vector<std::string_view> words = base::Fields(lowered);
  struct Scored {
    Tool tool;
    int64_t score;
  };
  std::vector<Scored> scored;
  for (Tool& t : toolkitTools(toolkit)) {
    std::string name = base::ToLower(t.Name);
    std::string description = base::ToLower(t.Description);
    int64_t score = 0;
    // Matches are substrings, so "file" also hits "files". A word scores 3 in the name and 1 in
    // the description: "file read" gives a tool named read, described as "Read a file from disk.",
    // 1 + 3 + 1 = 5.
    for (std::string_view w : words) {
      if (name.find(w) != std::string::npos) score += 3;
      if (description.find(w) != std::string::npos) score += 1;
    }
    if (score > 0) scored.push_back(Scored{std::move(t), score});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.tool.Name < b.tool.Name;
  });
  int64_t limit = LimitOf(args);
  std::vector<Tool> found;
  for (Scored& s : scored) {
    if (static_cast<int64_t>(found.size()) >= limit) break;
    found.push_back(std::move(s.tool));
  }
  return Found(found);
}

// Plans are keyed by toolkit alone, so the options of the call that builds a plan stay in force
// for it. The lock is held during the build, which keeps concurrent callers from building the same
// plan twice.
std::shared_ptr<const toolPlan> tierCache::plan(const ToolTierOptions& options,
                                                const std::shared_ptr<const Toolkit>& toolkit) {
  if (!toolkit) return nullptr;
  std::lock_guard lock(mu_);
  if (auto it = plans_.find(toolkit.get()); it != plans_.end()) {
    // Entries hold the toolkit weakly, so a matching address is not enough: lock() must yield this
    // very toolkit.
    if (it->second.toolkit.lock() == toolkit) return it->second.plan;
    plans_.erase(it);  // a toolkit that is gone, its address taken by a new one
  }
  // Entries of destroyed toolkits are dropped only here, when a new plan is about to be built.
  std::erase_if(plans_, [](const auto& entry) { return entry.second.toolkit.expired(); });
  auto plan = std::make_shared<const toolPlan>(buildPlan(options, toolkit->Tools()));
  plans_[toolkit.get()] = Entry{toolkit, plan};
  return plan;
}

}  // namespace kestrix
