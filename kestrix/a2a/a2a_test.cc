#include "kestrix/a2a/a2a.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "kestrix/client/testdata/fake_model.h"
#include "kestrix/toolkit.h"
#include "kestrix/types/remote.h"

namespace kestrix {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

Json Card(const std::string& name, const Json& skills, const std::string& url = "") {
  Json card{{"name", name}, {"version", "1"}, {"skills", skills}};
  if (!url.empty()) card["url"] = url;
  return card;
}

Json Skill(const std::string& id, const std::string& name = "", const std::string& desc = "") {
  Json s = Json::object();
  if (!id.empty()) s["id"] = id;
  if (!name.empty()) s["name"] = name;
  if (!desc.empty()) s["description"] = desc;
  return s;
}

Json RPCResult(const Json& result) { return Json{{"jsonrpc", "2.0"}, {"id", "x"}, {"result", result}}; }

Json TaskJSON(const std::string& id, const std::string& state, const Json& extra = Json::object()) {
  Json t{{"id", id}, {"contextId", "c1"}, {"status", Json{{"state", state}}}};
  for (const auto& [k, v] : extra.items()) t[k] = v;
  return t;
}

Json TextPart(const std::string& text) { return Json{{"kind", "text"}, {"text", text}}; }

// The tools of the agent whose card the fake serves first.
std::vector<Tool> Tools(fake::FakeModel& server, const Json& card, Agent agent = {}) {
  server.Add(fake::JSONStep(card));
  agent.Card = "http://" + server.addr() + "/.well-known/agent-card.json";
  auto tools = AgentTools(base::Context::Background(), agent);
  EXPECT_TRUE(tools.has_value()) << (tools ? "" : tools.error().message());
  return tools ? *tools : std::vector<Tool>{};
}

ToolResult Call(const Tool& tool, const Json& args, const ToolContext* tc = nullptr) {
  auto r = tool.Execute(args, tc);
  EXPECT_TRUE(r.has_value());
  return r ? *r : ToolResult{};
}

TEST(A2AHelpers, ExpandHeaders) {
  setenv("KESTRIX_A2A_TOKEN", "tok", 1);
  unsetenv("KESTRIX_A2A_UNSET");
  std::map<std::string, std::string> in{
      {"Authorization", "Bearer ${KESTRIX_A2A_TOKEN}"},
      {"X-Twice", "${KESTRIX_A2A_TOKEN}-${KESTRIX_A2A_TOKEN}"},
      {"X-Unset", "Bearer ${KESTRIX_A2A_UNSET}"},
      {"X-Literal", "$KESTRIX_A2A_TOKEN ${KESTRIX-A2A} ${} {KESTRIX_A2A_TOKEN}"},
  };
  auto out = expandHeaders(in);
  EXPECT_EQ(out["Authorization"], "Bearer tok");
  EXPECT_EQ(out["X-Twice"], "tok-tok");
  EXPECT_EQ(out["X-Unset"], "Bearer ");
  EXPECT_EQ(out["X-Literal"], "$KESTRIX_A2A_TOKEN ${KESTRIX-A2A} ${} {KESTRIX_A2A_TOKEN}");
  EXPECT_EQ(in["Authorization"], "Bearer ${KESTRIX_A2A_TOKEN}");  // the stored map is kept
  EXPECT_TRUE(expandHeaders({}).empty());
}

TEST(A2AHelpers, ToStrOriginAndUUID) {
  EXPECT_EQ(toStr(Json()), "");
  EXPECT_EQ(toStr(Json("hi")), "hi");
  EXPECT_EQ(toStr(Json(42)), "42");
  EXPECT_EQ(toStr(Json(0.5)), "0.5");
  EXPECT_EQ(toStr(Json(true)), "true");
  EXPECT_EQ(toStr(Json::array({1, "a"})), R"([1,"a"])");

  EXPECT_EQ(originOf("https://agents.test:8443/a/card.json?x=1#f"), "https://agents.test:8443");
  EXPECT_EQ(originOf("http://user:pw@h.test/card"), "http://h.test");
  EXPECT_EQ(originOf("not a url"), "not a url");
  EXPECT_EQ(originOf("/relative/card.json"), "/relative/card.json");
  EXPECT_EQ(originOf("http:///nohost"), "http:///nohost");

  std::string a = newUUID(), b = newUUID();
  EXPECT_NE(a, b);
  EXPECT_THAT(a, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

TEST(A2AConfig, EntriesWithoutCardOrSwitchedOffAreDropped) {
  auto section = base::json::Parse(R"({
    "b": {"card": "http://b/card", "headers": {"X-K": "v"}, "timeout": 5, "pollEvery": 7},
    "a": {"card": "http://a/card"},
    "nocard": {"timeout": 1},
    "off": {"card": "http://off/card", "disabled": true, "enabled": true},
    "disabledFalse": {"card": "http://on/card", "disabled": false},
    "enabledFalse": {"card": "http://x/card", "enabled": false},
    "junk": "not an entry",
    "badTimeout": {"card": "http://c/card", "timeout": "soon"}
  })");
  ASSERT_TRUE(section.has_value());
  auto agents = ParseAgentsConfig(decodeAgentsConfig(*section));
  std::vector<std::string> cards;
  for (const Agent& a : agents) cards.push_back(a.Card);
  // Name order: a, b, badTimeout, disabledFalse.
  EXPECT_EQ(cards, (std::vector<std::string>{"http://a/card", "http://b/card", "http://c/card",
                                             "http://on/card"}));
  EXPECT_EQ(agents[1].Headers.at("X-K"), "v");
  EXPECT_EQ(agents[1].Timeout, 5);
  EXPECT_EQ(agents[1].PollEvery, 7);
  EXPECT_EQ(agents[2].Timeout, 0);  // the member of the wrong type stays empty

  Agent d;
  EXPECT_EQ(d.timeout(), 300000ms);
  EXPECT_EQ(d.pollEvery(), 1000ms);
  d.Timeout = -5;
  d.PollEvery = 0;
  EXPECT_EQ(d.timeout(), 300000ms);
  EXPECT_EQ(d.pollEvery(), 1000ms);
}

TEST(A2ATask, OutputOfBothWireForms) {
  // Artifact text parts, an empty one included; parts of other kinds and kind-less parts
  // without text are skipped.
  Json t = TaskJSON("t1", "completed",
                    Json{{"artifacts",
                          Json::array({Json{{"artifactId", "a"},
                                            {"parts", Json::array({TextPart("a"), TextPart(""),
                                                                   Json{{"kind", "file"}},
                                                                   Json{{"kind", "text"}}})}},
                                       Json{{"parts", Json::array({TextPart("b")})}}})}});
  EXPECT_EQ(extractOutput(decodeTask(t)), "a\n\nb");

  // Without artifact text: the last agent message with text; user messages are skipped.
  Json h = TaskJSON(
      "t2", "completed",
      Json{{"history",
            Json::array({Json{{"role", "agent"}, {"parts", Json::array({TextPart("first")})}},
                         Json{{"role", "agent"}, {"parts", Json::array({TextPart("last")})}},
                         Json{{"role", "agent"}, {"parts", Json::array()}},
                         Json{{"role", "user"}, {"parts", Json::array({TextPart("q")})}}})}});
  EXPECT_EQ(extractOutput(decodeTask(h)), "last");
  EXPECT_EQ(extractOutput(decodeTask(TaskJSON("t3", "completed"))), "");

  // The later form: wrapped in "task", states and roles in capitals, parts without a kind.
  auto later = base::json::Parse(R"({"task": {"id": "t4", "status": {"state": "TASK_STATE_FAILED",
      "message": {"role": "ROLE_AGENT", "parts": [{"text": "broke"}, {"text": "badly"}]}},
      "history": [{"role": "ROLE_AGENT", "messageId": "m", "parts": [{"text": "hi"}]}]}})");
  ASSERT_TRUE(later.has_value());
  A2ATask task = decodeTask(*later);
  EXPECT_EQ(task.ID, "t4");
  EXPECT_EQ(task.Status.State, "failed");
  EXPECT_EQ(statusMessageText(task), "broke\nbadly");
  EXPECT_EQ(extractOutput(task), "hi");
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"TASK_STATE_INPUT_REQUIRED", "input-required"},
           {"TASK_STATE_CANCELLED", "canceled"},
           {"working", "working"}}) {
    EXPECT_EQ(decodeTask(TaskJSON("x", in)).Status.State, want);
  }

  // A direct message answer is a finished task.
  auto message = base::json::Parse(
      R"({"message": {"role": "ROLE_AGENT", "messageId": "m1", "parts": [{"text": "done"}]}})");
  ASSERT_TRUE(message.has_value());
  A2ATask answered = decodeTask(*message);
  EXPECT_EQ(answered.Status.State, "completed");
  EXPECT_EQ(extractOutput(answered), "done");

  // Anything else is an empty task.
  EXPECT_EQ(decodeTask(Json("junk")).ID, "");
  EXPECT_EQ(decodeTask(Json{{"id", 5}, {"status", "x"}}).Status.State, "");

  EXPECT_TRUE(terminal("completed"));
  EXPECT_TRUE(terminal("failed"));
  EXPECT_TRUE(terminal("canceled"));
  EXPECT_TRUE(terminal("rejected"));
  EXPECT_FALSE(terminal("working"));
  EXPECT_FALSE(terminal("input-required"));
}

TEST(A2ATools, NamesDescriptionsAndSchemaFromTheCard) {
  fake::FakeModel server;
  auto tools = Tools(server, Card("", Json::array({Skill("web search.v2", "Search", "Finds pages"),
                                                   Skill("", "Only Name"), Skill("")})));
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].Name, "agent_web_search_v2");
  EXPECT_EQ(tools[0].Description, "Finds pages");
  EXPECT_EQ(tools[0].Source, "a2a");
  EXPECT_FALSE(tools[0].Hints.has_value());
  EXPECT_EQ(base::json::Marshal(tools[0].InputSchema),
            R"({"type":"object","properties":{"task":{"type":"string","description":"The task to )"
            R"(send to the agent, in natural language."}},"required":["task"],)"
            R"("additionalProperties":false})");
  EXPECT_EQ(tools[1].Name, "agent_Only_Name");
  EXPECT_EQ(tools[1].Description, "Only Name");
  EXPECT_EQ(tools[2].Name, "agent_");
  EXPECT_EQ(tools[2].Description, "");

  EXPECT_TRUE(Tools(server, Card("Empty", Json::array())).empty());
}

TEST(A2ATools, CardFailures) {
  fake::FakeModel server;
  const std::string url = "http://" + server.addr() + "/card.json";
  server.Add(fake::StatusStep(404, "no card here"));
  auto missing = AgentTools(base::Context::Background(), Agent{.Card = url});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "HTTP 404: no card here");

  server.Add(fake::StatusStep(200, "{not json"));
  EXPECT_FALSE(AgentTools(base::Context::Background(), Agent{.Card = url}).has_value());

  server.Add(fake::JSONStep(Json{{"skills", "many"}}));
  auto badSkills = AgentTools(base::Context::Background(), Agent{.Card = url});
  ASSERT_FALSE(badSkills.has_value());
  EXPECT_THAT(badSkills.error().message(), HasSubstr("cannot unmarshal"));

  auto refused = AgentTools(base::Context::Background(), Agent{.Card = "http://127.0.0.1:1/c"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("connection refused"));
}

TEST(A2ATools, ConfiguredHeadersStayOnTheCardsOrigin) {
  fake::FakeModel server;
  const std::string url = "http://" + server.addr() + "/card.json";
  Agent withHeaders{.Card = url, .Headers = {{"Authorization", "Bearer s"}}};
  // Another origin with headers configured: refused before any call is made.
  server.Add(fake::JSONStep(Card("A", Json::array({Skill("s")}), "http://elsewhere.test/rpc")));
  auto refused = AgentTools(base::Context::Background(), withHeaders);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("another origin"));

  // The same origin, spelt with another case of letters: allowed.
  std::string same = "HTTP://" + server.addr() + "/rpc";
  server.Add(fake::JSONStep(Card("A", Json::array({Skill("s")}), same)));
  EXPECT_TRUE(AgentTools(base::Context::Background(), withHeaders).has_value());

  // Without headers any endpoint may be used.
  server.Add(fake::JSONStep(Card("A", Json::array({Skill("s")}), "http://elsewhere.test/rpc")));
  EXPECT_TRUE(AgentTools(base::Context::Background(), Agent{.Card = url}).has_value());
}

TEST(A2ACall, SendsTheTaskAndPollsToTheEnd) {
  setenv("KESTRIX_A2A_SECRET", "s3", 1);
  fake::FakeModel server;
  Agent agent{.Headers = {{"Authorization", "Bearer ${KESTRIX_A2A_SECRET}"},
                          {"content-type", "application/vnd.test+json"}},
              .PollEvery = 10};
  auto tools = Tools(server, Card("Echo", Json::array({Skill("echo")})), agent);
  ASSERT_EQ(tools.size(), 1u);

  server.Add(fake::JSONStep(RPCResult(TaskJSON("t1", "submitted"))));
  server.Add(fake::JSONStep(RPCResult(TaskJSON("t1", "working"))));
  server.Add(fake::JSONStep(RPCResult(Json{{"id", "t1"}})));  // no state: stays working
  server.Add(fake::JSONStep(RPCResult(TaskJSON(
      "t1", "completed",
      Json{{"artifacts", Json::array({Json{{"parts", Json::array({TextPart("42 back")})}}})}}))));
  ToolResult r = Call(tools[0], Json{{"task", 42}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "42 back");
  EXPECT_EQ(r.Metadata["agent"], "Echo");
  EXPECT_EQ(r.Metadata["taskId"], "t1");
  EXPECT_EQ(r.Metadata["state"], "completed");
  EXPECT_EQ(r.Metadata["polls"], 3);
  EXPECT_TRUE(r.Metadata["ms"].is_number_integer());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // The card fetch carries the expanded headers; the calls go to the card's origin.
  EXPECT_EQ(reqs[0].authorization, "Bearer s3");
  const Json& send = reqs[1].body;
  EXPECT_EQ(reqs[1].target, "/");
  EXPECT_EQ(reqs[1].authorization, "Bearer s3");
  EXPECT_EQ(reqs[1].header.Get("Content-Type"), "application/vnd.test+json");
  EXPECT_EQ(send["jsonrpc"], "2.0");
  EXPECT_EQ(send["method"], "SendMessage");
  EXPECT_EQ(send["params"]["message"]["role"], "user");
  EXPECT_EQ(send["params"]["message"]["parts"], Json::array({TextPart("42")}));
  EXPECT_EQ(send["params"]["configuration"]["blocking"], false);
  EXPECT_NE(send["id"], send["params"]["message"]["messageId"]);
  EXPECT_EQ(reqs[2].body["method"], "GetTask");
  EXPECT_EQ(reqs[2].body["params"], Json({{"id", "t1"}}));
  EXPECT_NE(reqs[2].body["id"], reqs[3].body["id"]);
}

TEST(A2ACall, EndingsAndErrors) {
  struct Case {
    std::string name;
    std::vector<fake::Step> replies;
    std::string output;
    bool isError;
    int polls;
  };
  Json failed = TaskJSON(
      "t9", "failed",
      Json{{"status", Json{{"state", "failed"},
                           {"message", Json{{"role", "agent"},
                                            {"parts", Json::array({TextPart("disk full")})}}}}}});
  std::vector<Case> cases = {
      {"completed at once, missing task argument",
       {fake::JSONStep(RPCResult(TaskJSON("t1", "completed")))}, "", false, 0},
      {"failed with a status message",
       {fake::JSONStep(RPCResult(TaskJSON("t9", "working"))), fake::JSONStep(RPCResult(failed))},
       "A2A task t9 failed: disk full", true, 1},
      {"canceled by the agent without a message",
       {fake::JSONStep(RPCResult(TaskJSON("t8", "canceled")))}, "A2A task t8 canceled", true, 0},
      {"HTTP error", {fake::StatusStep(500, "boom")}, "HTTP 500: boom", true, 0},
      {"JSON-RPC error with a message",
       {fake::JSONStep(Json{{"error", Json{{"code", -32000}, {"message", "busy"}}}})}, "busy",
       true, 0},
      {"JSON-RPC error with only a code",
       {fake::JSONStep(Json{{"error", Json{{"code", -32601}, {"message", ""}}}})},
       "JSON-RPC error -32601", true, 0},
      {"JSON-RPC error with neither", {fake::JSONStep(Json{{"error", Json::object()}})},
       "JSON-RPC error", true, 0},
      {"poll fails",
       {fake::JSONStep(RPCResult(TaskJSON("t7", "working"))), fake::StatusStep(502, "gateway")},
       "HTTP 502: gateway", true, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeModel server;
    auto tools = Tools(server, Card("A", Json::array({Skill("s")})), Agent{.PollEvery = 5});
    ASSERT_EQ(tools.size(), 1u);
    for (auto& step : c.replies) server.Add(std::move(step));
    ToolResult r = Call(tools[0], Json::object());
    EXPECT_EQ(r.Output, c.output);
    EXPECT_EQ(r.IsError, c.isError);
    EXPECT_EQ(r.Metadata["polls"], c.polls);
    if (c.name.starts_with("completed")) {
      EXPECT_EQ(server.requests()[1].body["params"]["message"]["parts"][0]["text"], "");
    }
  }
}

TEST(A2ACall, TimesOutBetweenPolls) {
  fake::FakeModel server;
  auto tools = Tools(server, Card("A", Json::array({Skill("s")})),
                     Agent{.Timeout = 120000, .PollEvery = 20});
  server.SetDefault(fake::JSONStep(RPCResult(TaskJSON("slow", "working"))));
  // The tool context's limit replaces the agent's.
  ToolContext tc;
  tc.Timeout = 150;
  ToolResult r = Call(tools[0], Json{{"task", "x"}}, &tc);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "A2A task slow timed out after 150ms (state=working)");
  EXPECT_EQ(r.Metadata["state"], "working");
  EXPECT_GE(r.Metadata["polls"].get<int>(), 1);
}

TEST(A2ACall, CancellingTheCallerEndsTheCall) {
  fake::FakeModel server;
  auto tools = Tools(server, Card("A", Json::array({Skill("s")})), Agent{.PollEvery = 60000});
  base::Signal received;
  server.Add(fake::StallStep(&received));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    received.Wait();
    cancel();
  });
  ToolContext tc;
  tc.Ctx = ctx;
  ToolResult r = Call(tools[0], Json{{"task", "x"}}, &tc);
  canceller.join();
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "A2A task  canceled");
  EXPECT_EQ(r.Metadata["state"], "canceled");

  // Cancelled while the reply is read or during the pause between polls: no further request.
  fake::FakeModel server2;
  auto tools2 = Tools(server2, Card("A", Json::array({Skill("s")})), Agent{.PollEvery = 60000});
  server2.Add(fake::JSONStep(RPCResult(TaskJSON("t5", "working"))));
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  std::thread later([&, cancel2 = cancel2] {
    while (server2.requests().size() < 2) std::this_thread::sleep_for(5ms);
    cancel2();
  });
  tc.Ctx = ctx2;
  r = Call(tools2[0], Json{{"task", "x"}}, &tc);
  later.join();
  EXPECT_THAT(r.Output, MatchesRegex("A2A task (t5)? canceled"));
  EXPECT_EQ(r.Metadata["state"], "canceled");
  EXPECT_EQ(server2.requests().size(), 2u);
}

TEST(A2AToolkit, AgentsFromOptionsThenSectionFirstNameWins) {
  fake::FakeModel coded, fromSection, broken;
  coded.Add(fake::JSONStep(Card("Dup", Json::array({Skill("s"), Skill("only-coded")}))));
  fromSection.Add(fake::JSONStep(Card("Dup", Json::array({Skill("s"), Skill("only-section")}))));
  broken.Add(fake::StatusStep(503, "down"));
  const std::string brokenCard = "http://" + broken.addr() + "/card";

  ToolkitOptions opts;
  opts.Builtins = false;
  opts.Agents.push_back(
      std::make_shared<Agent>(Agent{.Card = "http://" + coded.addr() + "/card"}));
  opts.Config = Json{
      {"agents",
       Json{{"b-section", Json{{"card", "http://" + fromSection.addr() + "/card"}}},
            {"a-broken", Json{{"card", brokenCard}}},
            {"c-off", Json{{"card", "http://127.0.0.1:1/never"}, {"disabled", true}}},
            {"d-nocard", Json{{"card", ""}}}}},
      {"mcpServers", Json::object()}};
  base::ScopedLogCapture log;
  auto tk = CreateToolkit(base::Context::Background(), opts);
  ASSERT_TRUE(tk.has_value()) << tk.error().message();
  std::vector<std::string> names;
  for (const Tool& t : (*tk)->Tools()) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Dup_s", "Dup_only-coded", "Dup_only-section"}));
  EXPECT_THAT(log.Text(), HasSubstr("[kestrix] "));
  EXPECT_THAT(log.Text(), HasSubstr("A2A agent \"" + brokenCard + "\" failed: HTTP 503: down"));
  EXPECT_THAT(log.Text(), HasSubstr("duplicate tool name \"Dup_s\" — keeping first"));

  // The kept tool is the coded agent's: its call goes there.
  coded.Add(fake::JSONStep(RPCResult(TaskJSON("t", "completed"))));
  auto r = (*tk)->executeCall(base::Context::Background(), "Dup_s", Json(), "call-1", nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->IsError) << r->Output;
  EXPECT_EQ(coded.requests().size(), 2u);
  EXPECT_EQ(fromSection.requests().size(), 1u);
}

}  // namespace
}  // namespace kestrix
