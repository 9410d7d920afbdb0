/*
 * Checks tier planning, budget demotion, the text helpers and tool_search directly, then runs a
 * whole client loop against a fake model to see the plan in use. Named and Kit build small
 * toolkits whose tools echo their name and arguments, so an output shows which tool ran and with
 * what. The budget tests replace the token counter with fixed costs, which makes each demotion
 * step countable by hand.
 */
#include "kestrix/tool_tiers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "kestrix/client.h"
#include "kestrix/client/testdata/fake_model.h"

namespace kestrix {
namespace {

using ::testing::HasSubstr;

Tool Named(const std::string& name, const std::string& description = "",
           Json schema = Json{{"type", "object"}}) {
  Tool t;
  t.Name = name;
  t.Description = description;
  t.InputSchema = std::move(schema);
  t.Source = "native";
  // The name is captured by value because the function runs after Named has returned.
  t.Execute = [name](const Json& args, const ToolContext*) -> base::Result<ToolResult> {
    return ToolResult{name + " ran with " + args.dump(), false, {}, nullptr};
  };
  return t;
}

// Builtins are off, so searches and offered tool lists contain nothing but the tools passed in.
std::shared_ptr<const Toolkit> Kit(std::vector<Tool> tools) {
  auto tk = CreateToolkit(base::Context::Background(),
                          ToolkitOptions{.Tools = std::move(tools), .Builtins = false});
  EXPECT_TRUE(tk);
  return *tk;
}

TEST(ToolTiersTest, Tiers) {
  // "edit" has no description and "zap" starts with a newline, so both have an empty summary and
  // are listed by name alone.
  std::vector<Tool> tools = {Named("read", "Reads a file.\nMore."), Named("write", "Writes."),
                             Named("zap", "\nNo summary."), Named("edit")};
  // No lists and no budget: everything is listed, with its summary.
  toolPlan all = buildPlan(ToolTierOptions{}, tools);
  EXPECT_TRUE(all.core.empty());
  EXPECT_EQ(all.listed, (std::vector<std::string>{"edit", "read", "write", "zap"}));
  EXPECT_EQ(all.search.Description,
            "Load the full schema of tools that are not shown in full, then call them by name (or "
            "with call_tool). Query by keywords, or \"select:a,b\" for exact names.\n\n"
            "Available tools:\n- edit\n- read — Reads a file.\n- write — Writes.\n- zap");
  EXPECT_EQ(all.search.Source, "builtin");
  ASSERT_TRUE(all.search.Hints);
  EXPECT_TRUE(all.search.Hints->ReadOnly);
  EXPECT_EQ(all.call.Description,
            "Call a tool loaded with tool_search, by name, with its arguments.");
  // Unlike tool_search, call_tool makes no read-only claim.
  EXPECT_FALSE(all.call.Hints);

  // A name in both lists is core; unknown names are ignored.
  ToolTierOptions o;
  o.Core = {"write", "read", "nope"};
  o.Deferred = {"read", "zap", "gone"};
  toolPlan p = buildPlan(o, tools);
  EXPECT_EQ(p.core, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(p.listed, (std::vector<std::string>{"edit"}));
  EXPECT_EQ(p.defer_, (std::vector<std::string>{"zap"}));
  EXPECT_THAT(p.search.Description,
              HasSubstr("\n\nAvailable tools:\n- edit\n\nMore tools (name only): zap"));
  // An unknown name must not enter the tier map at all, since the name lists are derived from it.
  EXPECT_FALSE(p.tier.contains("nope"));
}

TEST(ToolTiersTest, BudgetDemotesLeastUsedFirst) {
  // Every definition costs 10, the meta-tools 1 each; usage: a 5, b 0, c 0; b is larger.
  std::vector<Tool> tools = {Named("a"), Named("b", "bigger"), Named("c")};
  ToolTierOptions o;
  o.Core = {"a", "b", "c"};
  o.UsageCount = [](const std::string& n) -> int64_t { return n == "a" ? 5 : 0; };
  // The costs ignore the description text, so moving a tool from core to listed saves its full
  // cost here.
  o.CountTokens = [](const Json& def) -> int64_t {
    std::string name = def["name"].get<std::string>();
    if (name == "tool_search" || name == "call_tool") return 1;
    return name == "b" ? 11 : 10;
  };
  struct Case {
    int64_t budget;
    int64_t window;
    std::vector<std::string> core;
  } cases[] = {
      {-1, 200000, {"a", "b", "c"}},  // no demotion
      {0, 19, {"a", "b", "c"}},       // a window under 20 gives no budget
      {0, 600, {"a", "c"}},           // 5% of 600 = 30 < 33: b goes first
      {21, 0, {"a"}},                 // then c
      {12, 0, {"a"}},
      {11, 0, {}},
  };
  // With all three core the cost is 2 + 10 + 11 + 10 = 33. Demoting b leaves 22, then c leaves 12,
  // then a leaves 2. A budget of 21 therefore stops at 12, and so does 12 because an equal cost
  // fits, while 11 also pushes out a.
  for (const Case& c : cases) {
    o.BudgetTokens = c.budget;
    o.ContextWindow = c.window;
    EXPECT_EQ(buildPlan(o, tools).core, c.core) << c.budget << "/" << c.window;
  }
  // Equal usage and size: the name that sorts first goes first.
  o.UsageCount = nullptr;
  o.CountTokens = [](const Json& def) -> int64_t {
    std::string name = def["name"].get<std::string>();
    return name == "tool_search" || name == "call_tool" ? 1 : 10;
  };
  // The start is 2 + 30 = 32; dropping a gives 22 and dropping b gives 12, which fits, so c stays.
  o.BudgetTokens = 12;
  EXPECT_EQ(buildPlan(o, tools).core, (std::vector<std::string>{"c"}));

  // A budget below the meta-tools alone defers everything.
  ToolTierOptions tiny;
  tiny.Core = {"a"};
  // The default counter is in use here, and tool_search and call_tool alone cost more than 1, so
  // both demotion loops run to their end.
  tiny.BudgetTokens = 1;
  toolPlan p = buildPlan(tiny, tools);
  EXPECT_TRUE(p.core.empty());
  EXPECT_TRUE(p.listed.empty());
  EXPECT_THAT(p.search.Description, HasSubstr("\n\nMore tools (name only): a, b, c"));
  EXPECT_THAT(p.search.Description, ::testing::Not(HasSubstr("Available tools:")));
}

TEST(ToolTiersTest, Helpers) {
  std::string ascii(121, 'x');
  EXPECT_EQ(firstLine(ascii), std::string(120, 'x') + "…");
  EXPECT_EQ(firstLine(std::string(120, 'x')), std::string(120, 'x'));
  // The two bytes of "é" are bytes 120 and 121, so a cut at 120 would split it. The whole
  // character is dropped and 119 bytes remain.
  EXPECT_EQ(firstLine(std::string(119, 'x') + "é and more"), std::string(119, 'x') + "…");
  EXPECT_EQ(firstLine("\nsecond"), "");
  EXPECT_EQ(firstLine("one\ntwo"), "one");
  // {"description":"<","inputSchema":null,"name":"t"}: 54 bytes with "<" escaped.
  Tool t;
  t.Name = "t";
  t.Description = "<";
  // (54 + 3) / 4 is 14 in integer division. An unescaped "<" would make 49 bytes and give 13.
  EXPECT_EQ(defaultCountTokens(toolDef(t)), 14);
  EXPECT_EQ(defaultCountTokens(Json{{"b", 1}, {"a", 2}}), 4);  // {"a":2,"b":1}
}

TEST(ToolTiersTest, Search) {
  // The first schema has its keys out of order and a "<" as a value, for the check of the exact
  // output at the end.
  auto kit =
      Kit({Named("read", "Read a file from disk.", Json{{"type", "object"}, {"b", 1}, {"a", "<"}}),
           Named("write", "Write a file."), Named("grep", "Search file contents."),
           Named("glob", "Find files by name."), Named("bash", "Run a command.")});
  // For "file", four tools score 1 through their descriptions and tie, so they come back by name;
  // bash scores 0 and is left out. A limit of 2.9 is cut to 2, while 0, -3 and the string "1" all
  // fall back to 5, which is more than the four matches.
  struct Case {
    Json args;
    std::string output;  // a prefix of the output
    bool isError;
    std::vector<std::string> tools;
  } cases[] = {
      {Json{{"query", "  "}}, "tool_search: query is required", true, {}},
      {Json::object(), "tool_search: query is required", true, {}},
      {Json{{"query", 3}}, "tool_search: query is required", true, {}},
      {Json{{"query", "select:"}}, "No matching tools.", false, {}},
      {Json{{"query", "select:read, nope,,read"}}, "Loaded tools", false, {"read", "read"}},
      {Json{{"query", "select:nope,zip"}}, "tool_search: no such tool: nope, zip", true, {}},
      {Json{{"query", "SELECT:read"}}, "No matching tools.", false, {}},  // a keyword search
      {Json{{"query", "file read"}}, "Loaded tools", false, {"read", "glob", "grep", "write"}},
      {Json{{"query", "file"}, {"limit", 2.9}}, "Loaded tools", false, {"glob", "grep"}},
      {Json{{"query", "file"}, {"limit", 0}},
       "Loaded tools",
       false,
       {"glob", "grep", "read", "write"}},
      {Json{{"query", "file"}, {"limit", "1"}},
       "Loaded tools",
       false,
       {"glob", "grep", "read", "write"}},
      {Json{{"query", "FILE"}, {"limit", -3}},
       "Loaded tools",
       false,
       {"glob", "grep", "read", "write"}},
      {Json{{"query", "nothing-here"}}, "No matching tools.", false, {}},
  };
  for (const Case& c : cases) {
    ToolResult r = toolSearch(kit.get(), c.args);
    EXPECT_TRUE(r.Output.starts_with(c.output)) << c.args.dump() << ": " << r.Output;
    EXPECT_EQ(r.IsError, c.isError) << c.args.dump();
    // Comparing the names as a JSON array also checks their order and the repeated "read" of the
    // select case.
    if (!c.tools.empty()) {
      EXPECT_EQ(r.Metadata["count"], c.tools.size()) << c.args.dump();
      EXPECT_EQ(r.Metadata["tools"], Json(c.tools)) << c.args.dump();
    } else if (!c.isError) {
      // The whole object is compared, so an empty result must not carry a "tools" key.
      EXPECT_EQ(r.Metadata, (Json{{"count", 0}})) << c.args.dump();
    }
  }
  // The definitions: keys sorted at every level, indented, HTML characters escaped.
  ToolResult one = toolSearch(kit.get(), Json{{"query", "select:read"}});
  EXPECT_EQ(one.Output,
            "Loaded tools (call by name, or with call_tool):\n"
            "[\n"
            "  {\n"
            "    \"description\": \"Read a file from disk.\",\n"
            "    \"inputSchema\": {\n"
            "      \"a\": \"\\u003c\",\n"
            "      \"b\": 1,\n"
            "      \"type\": \"object\"\n"
            "    },\n"
            "    \"name\": \"read\"\n"
            "  }\n"
            "]");
}

TEST(ToolTiersTest, LoopOffersPlanAndRunsMetaTools) {
  using fake::Call;
  using fake::JSONStep;
  using fake::Reply;
  // The queued steps are the model's answers: first a search and a call through call_tool, then a
  // direct call of deep and a call_tool aimed at itself, then the final text.
  fake::FakeModel m;
  m.Add(JSONStep(
      Reply("", Json::array({Call("s", "tool_search", R"({"query":"select:deep"})"),
                             Call("c", "call_tool", R"({"name":"deep","arguments":{"x":1}})")}))));
  m.Add(JSONStep(Reply("", Json::array({Call("d", "deep", R"({"x":2})"),
                                        Call("n", "call_tool", R"({"name":"call_tool"})")}))));
  m.Add(JSONStep(Reply("done")));
  std::atomic<int> shadowRuns{0};
  // A toolkit tool with the same name as the meta-tool. While tiers are on, the meta-tool must
  // answer instead, so shadowRuns has to stay 0.
  Tool shadow = Named("tool_search");
  shadow.Execute = [&](const Json&, const ToolContext*) -> base::Result<ToolResult> {
    ++shadowRuns;
    return ToolResult{};
  };
  auto kit = Kit({Named("core1", "First."), Named("deep", "Deep tool."), shadow});
  ClientOptions o;
  o.BaseURL = m.url();
  o.APIKey = "k";
  o.Model = "m";
  ToolTierOptions tiers;
  tiers.Core = {"core1"};
  tiers.Deferred = {"deep"};
  // Counts token estimates, which shows later whether a plan was built again.
  std::atomic<int> counted{0};
  tiers.CountTokens = [&](const Json& def) -> int64_t {
    ++counted;
    return defaultCountTokens(def);
  };
  // The budget must be positive for buildPlan to call the counter at all, and this one is large
  // enough that nothing is demoted.
  tiers.BudgetTokens = 100000;
  o.ToolTiers = tiers;
  std::vector<std::string> toolMetrics;
  std::mutex mu;
  o.OnMetric = [&](const MetricEvent& e) {
    // Guards toolMetrics in case metric events arrive from different threads.
    std::lock_guard lock(mu);
    if (e.Event == "tool") toolMetrics.push_back(e.Tool + "/" + e.Source);
  };
  auto client = CreateClient(o);
  auto out = client->Run(base::Context::Background(), "go", kit);
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(shadowRuns, 0);
  const auto& calls = out.result.ToolCalls;
  // Two calls from each of the first two answers, in the order the model made them.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Name, "tool_search");
  EXPECT_EQ(calls[0].Metadata["tools"], Json::array({"deep"}));
  EXPECT_EQ(calls[1].Name, "deep");  // recorded under the tool it called
  EXPECT_EQ(calls[1].Args, (Json{{"x", 1}}));
  EXPECT_EQ(calls[1].Output, R"(deep ran with {"x":1})");
  EXPECT_EQ(calls[2].Output, R"(deep ran with {"x":2})");
  // call_tool does not accept itself as a target, so the name is reported as unknown.
  EXPECT_EQ(calls[3].Output, "Unknown tool: call_tool");
  EXPECT_TRUE(calls[3].IsError);
  // Sorted so that the comparison does not depend on the order in which the events arrived.
  std::sort(toolMetrics.begin(), toolMetrics.end());
  EXPECT_EQ(toolMetrics, (std::vector<std::string>{"call_tool/custom", "deep/native", "deep/native",
                                                   "tool_search/builtin"}));

  // Every request offers the core tools, then the two meta-tools; the plan is made once.
  auto reqs = m.requests();
  // One request for each of the three queued answers.
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& req : reqs) {
    std::vector<std::string> offered;
    for (const Json& t : req.body["tools"]) offered.push_back(t["function"]["name"]);
    EXPECT_EQ(offered, (std::vector<std::string>{"core1", "tool_search", "call_tool"}));
  }
  // The shadowing tool still belongs to the toolkit, so it is listed by name. It has no
  // description and therefore no summary.
  EXPECT_THAT(reqs[0].body["tools"][1]["function"]["description"].get<std::string>(),
              HasSubstr("Available tools:\n- tool_search\n\nMore tools (name only): deep"));
  // The second run uses the same client and toolkit, so the cached plan must serve it without a
  // single new estimate.
  int afterFirst = counted;
  m.Add(JSONStep(Reply("again")));
  ASSERT_TRUE(client->Run(base::Context::Background(), "go", kit).ok());
  EXPECT_EQ(counted, afterFirst);

  // Without tier options the names mean nothing special and every tool is offered.
  fake::FakeModel plain;
  plain.Add(JSONStep(Reply("", Json::array({Call("s", "tool_search", "{}")}))));
  plain.Add(JSONStep(Reply("ok")));
  o.BaseURL = plain.url();
  o.ToolTiers.reset();
  ASSERT_TRUE(CreateClient(o)->Run(base::Context::Background(), "go", kit).ok());
  // With the tier options reset, the same name reaches the toolkit's own tool, which runs for the
  // first time.
  EXPECT_EQ(shadowRuns, 1);
  // All three toolkit tools are offered, with neither meta-tool added.
  EXPECT_EQ(plain.requests()[0].body["tools"].size(), 3u);
}

}  // namespace
}  // namespace kestrix
