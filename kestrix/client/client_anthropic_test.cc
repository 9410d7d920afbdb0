// The agent loop over the Anthropic messages wire, whole and streamed, against a scripted server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "kestrix/client.h"
#include "kestrix/client/testdata/fake_model.h"

namespace kestrix {
namespace {

using fake::FakeModel;
using fake::JSONStep;
using fake::SSEStep;
using fake::StatusStep;
using ::testing::HasSubstr;

Json Text(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }
Json Use(const std::string& id, const std::string& name, const Json& input) {
  return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}
// A whole messages response.
Json Message(const Json& content, int in = 0, int out = 0, const std::string& stop = "end_turn") {
  return Json{{"id", "msg_1"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", "claude-test"},
              {"content", content},
              {"stop_reason", stop},
              {"stop_sequence", nullptr},
              {"usage", Json{{"input_tokens", in}, {"output_tokens", out}}}};
}

// One server-sent event of the messages stream, with its event line.
std::string Ev(const Json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + base::json::Marshal(data) +
         "\n\n";
}
std::string Start(int in, int out = 1) {
  return Ev(Json{{"type", "message_start"},
                 {"message", Json{{"id", "msg_1"},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"content", Json::array()},
                                  {"model", "claude-test"},
                                  {"stop_reason", nullptr},
                                  {"usage", Json{{"input_tokens", in}, {"output_tokens", out}}}}}});
}
std::string BlockStart(int index, const Json& block) {
  return Ev(Json{{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
}
std::string TextDelta(int index, const std::string& t) {
  return Ev(Json{{"type", "content_block_delta"},
                 {"index", index},
                 {"delta", Json{{"type", "text_delta"}, {"text", t}}}});
}
std::string JSONDelta(int index, const std::string& piece) {
  return Ev(Json{{"type", "content_block_delta"},
                 {"index", index},
                 {"delta", Json{{"type", "input_json_delta"}, {"partial_json", piece}}}});
}
std::string BlockStop(int index) {
  return Ev(Json{{"type", "content_block_stop"}, {"index", index}});
}
std::string MessageDelta(const std::string& stop, const Json& usage) {
  return Ev(Json{{"type", "message_delta"},
                 {"delta", Json{{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                 {"usage", usage}});
}
const std::string kStop = Ev(Json{{"type", "message_stop"}});
const std::string kPing = "event: ping\ndata: {\"type\": \"ping\"}\n\n";

// A streamed text answer.
std::vector<std::string> TextStream(const std::string& text) {
  return {Start(5),
          BlockStart(0, Text("")),
          TextDelta(0, text),
          BlockStop(0),
          MessageDelta("end_turn", Json{{"output_tokens", 2}}),
          kStop};
}

Tool AddTool() {
  Tool t;
  t.Name = "add";
  t.Description = "Adds two numbers.";
  t.InputSchema = Json{{"type", "object"}};
  t.Source = "native";
  t.Hints = ToolHints{true, false, false};
  t.Execute = [](const Json& args, const ToolContext*) -> base::Result<ToolResult> {
    return ToolResult{std::to_string(args.value("a", 0) + args.value("b", 0)), false, {}, nullptr};
  };
  return t;
}

Tool AskTool(std::atomic<int>* runs) {
  Tool t;
  t.Name = "ask";
  t.Source = "native";
  t.Execute = [runs](const Json&, const ToolContext* tc) -> base::Result<ToolResult> {
    ++*runs;
    if (tc != nullptr && tc->Answer) {
      return ToolResult{"picked " + tc->Answer->Data.value("choice", ""), false, {}, nullptr};
    }
    Request req;
    req.Kind = "question";
    req.Prompt = "Pick one";
    return Pending(req);
  };
  return t;
}

Tool BoomTool() {
  Tool t;
  t.Name = "boom";
  t.Source = "native";
  t.Execute = [](const Json&, const ToolContext*) -> base::Result<ToolResult> {
    return base::Failf("boom failed");
  };
  return t;
}

std::shared_ptr<const Toolkit> Kit(std::vector<Tool> tools) {
  auto tk = CreateToolkit(base::Context::Background(),
                          ToolkitOptions{.Tools = std::move(tools), .Builtins = false});
  EXPECT_TRUE(tk);
  return *tk;
}

ClientOptions Options(const FakeModel& m) {
  ClientOptions o;
  o.BaseURL = m.url();
  o.Style = "anthropic";
  o.Model = "claude-test";
  o.APIKey = "sk-ant-test";
  return o;
}

std::vector<StreamEvent> Drain(EventStream& s) {
  std::vector<StreamEvent> out;
  while (auto e = s.Next()) out.push_back(std::move(*e));
  return out;
}

std::vector<std::string> Types(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Type);
  return out;
}

TEST(AnthropicTest, WholeRunWithTools) {
  FakeModel m;
  m.Add(JSONStep(
      Message(Json::array({Text("Let me add."), Json{{"type", "thinking"}, {"thinking", "hm"}},
                           Use("toolu_1", "add", Json{{"a", 2}, {"b", 3}}), Text(" Then answer.")}),
              11, 4, "tool_use")));
  Json last = Message(Json::array({Text("It is "), Text("5.")}), 20, 3);
  last["usage"]["cache_read_input_tokens"] = 7;
  last["usage"]["cache_creation_input_tokens"] = 2;
  m.Add(JSONStep(last));
  ClientOptions o = Options(m);
  o.SystemPrompt = "Be brief.";
  std::vector<std::string> metrics;
  o.OnMetric = [&](const MetricEvent& e) { metrics.push_back(e.Event + ":" + e.Status); };
  auto client = CreateClient(o);
  RunOutcome out = client->Run(base::Context::Background(), "What is 2+3?", Kit({AddTool()}));
  ASSERT_TRUE(out.ok()) << out.err->message();
  const RunResult& r = out.result;
  EXPECT_EQ(r.Status, "done");
  EXPECT_EQ(r.Text, "It is 5.");  // the last turn's text only
  EXPECT_EQ(r.Turns, 2);
  EXPECT_EQ(r.Usage.PromptTokens, 31);
  EXPECT_EQ(r.Usage.CompletionTokens, 7);
  EXPECT_EQ(r.Usage.TotalTokens, 38);
  EXPECT_EQ(r.Usage.CacheReadTokens, 7);
  EXPECT_EQ(r.Usage.CacheWriteTokens, 2);
  ASSERT_EQ(r.ToolCalls.size(), 1u);
  EXPECT_EQ(r.ToolCalls[0].Output, "5");
  EXPECT_EQ(r.ToolCalls[0].CallID, "toolu_1");
  Messages want = {
      Json{{"role", "user"}, {"content", "What is 2+3?"}},
      Json{{"role", "assistant"},
           {"content",
            Json::array({Text("Let me add."), Use("toolu_1", "add", Json{{"a", 2}, {"b", 3}}),
                         Text(" Then answer.")})}},
      Json{{"role", "user"},
           {"content", Json::array({Json{{"type", "tool_result"},
                                         {"tool_use_id", "toolu_1"},
                                         {"content", "5"},
                                         {"is_error", false}}})}},
      Json{{"role", "assistant"}, {"content", Json::array({Text("It is "), Text("5.")})}},
  };
  EXPECT_EQ(Json(r.Messages), Json(want));
  EXPECT_EQ(metrics, (std::vector<std::string>{"llm:ok", "tool:", "llm:ok", "run:"}));

  auto reqs = m.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/messages");
  EXPECT_EQ(reqs[0].header.Get("x-api-key"), "sk-ant-test");
  EXPECT_EQ(reqs[0].header.Get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].authorization, "");
  const Json& body = reqs[0].body;
  EXPECT_EQ(body["model"], "claude-test");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["system"], "Be brief.");
  EXPECT_EQ(body["tools"], Json::array({Json{{"name", "add"},
                                             {"description", "Adds two numbers."},
                                             {"input_schema", Json{{"type", "object"}}}}}));
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_EQ(body["messages"], Json(Messages(want.begin(), want.begin() + 1)));
  EXPECT_EQ(reqs[1].body["messages"], Json(Messages(want.begin(), want.begin() + 3)));
  EXPECT_EQ(reqs[1].body["system"], "Be brief.");
}

TEST(AnthropicTest, MessagesURL) {
  struct Case {
    std::string base;
    std::string target;
  } cases[] = {{"/v1", "/v1/messages"},
               {"/v1/", "/v1/messages"},
               {"", "/v1/messages"},
               {"/api//", "/api/v1/messages"},
               {"/V1", "/V1/v1/messages"}};
  for (const Case& c : cases) {
    FakeModel m;
    m.Add(JSONStep(Message(Json::array({Text("ok")}))));
    ClientOptions o = Options(m);
    o.BaseURL = "http://" + m.addr() + c.base;
    auto out = CreateClient(o)->Run(base::Context::Background(), "hi", nullptr);
    ASSERT_TRUE(out.ok()) << out.err->message();
    EXPECT_EQ(m.requests()[0].target, c.target) << c.base;
  }
}

TEST(AnthropicTest, WholeResponseShapes) {
  // An empty content list ends the run with no text; its turn is an empty list, never null.
  {
    FakeModel m;
    m.Add(JSONStep(Message(Json::array())));
    auto out = CreateClient(Options(m))->Run(base::Context::Background(), "hi", nullptr);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.result.Status, "done");
    EXPECT_EQ(out.result.Text, "");
    EXPECT_EQ(out.result.Messages[1]["content"], Json::array());
  }
  // A tool use without input runs the tool with an empty object.
  {
    FakeModel m;
    m.Add(JSONStep(Message(Json::array({Json{{"type", "tool_use"}, {"id", "t"}, {"name", "add"}}}),
                           0, 0, "tool_use")));
    m.Add(JSONStep(Message(Json::array({Text("zero")}))));
    auto out = CreateClient(Options(m))->Run(base::Context::Background(), "hi", Kit({AddTool()}));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.result.ToolCalls.at(0).Output, "0");
  }
  // Fields of the wrong kind fail the decoding, and the model call counts as failed.
  struct Bad {
    Json content;
    Json usage;
    std::string want;
  } bad[] = {
      {Json::array({Json{{"type", "tool_use"}, {"id", "t"}, {"name", "add"}, {"input", "[]"}}}),
       Json::object(), "cannot unmarshal string"},
      {Json::array(), "many", "usage"},
      {Json{{"type", "text"}}, Json::object(), "cannot unmarshal object"},
  };
  for (const Bad& b : bad) {
    FakeModel m;
    Json msg = Message(b.content);
    msg["usage"] = b.usage;
    m.Add(JSONStep(msg));
    ClientOptions o = Options(m);
    std::vector<std::string> metrics;
    o.OnMetric = [&](const MetricEvent& e) { metrics.push_back(e.Event + ":" + e.Status); };
    auto out = CreateClient(o)->Run(base::Context::Background(), "hi", Kit({AddTool()}));
    ASSERT_FALSE(out.ok()) << b.want;
    EXPECT_THAT(out.err->message(), HasSubstr(b.want));
    EXPECT_EQ(metrics, (std::vector<std::string>{"llm:error", "run:"}));
  }
}

TEST(AnthropicTest, HostRequestsPauseAndResume) {
  std::atomic<int> runs{0};
  FakeModel m;
  m.Add(JSONStep(
      Message(Json::array({Use("u1", "add", Json{{"a", 1}}), Use("u2", "ask", Json::object()),
                           Use("u3", "add", Json{{"b", 2}})}),
              0, 0, "tool_use")));
  auto client = CreateClient(Options(m));
  RunOutcome out = client->Run(base::Context::Background(), "go", Kit({AddTool(), AskTool(&runs)}));
  ASSERT_TRUE(out.ok()) << out.err->message();
  const RunResult& r = out.result;
  EXPECT_EQ(r.Status, "pending");
  EXPECT_EQ(r.Text, "Pick one");
  ASSERT_TRUE(r.Pending);
  // Every call that ran keeps its result, so the transcript answers every tool use.
  ASSERT_EQ(r.Messages.size(), 3u);
  const Json& results = r.Messages[2]["content"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1]["tool_use_id"], "u2");
  EXPECT_EQ(results[1]["content"], "Pick one");
  EXPECT_EQ(results[1]["is_error"], true);
  EXPECT_EQ(results[2]["content"], "2");

  // The host's answer arrives through the resume marker: no new user turn.
  FakeModel m2;
  m2.Add(JSONStep(Message(Json::array({Text("thanks")}))));
  auto resumed =
      CreateClient(Options(m2))
          ->RunWithHistory(base::Context::Background(), resumeMarker, nullptr, r.Messages);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(m2.requests()[0].body["messages"], Json(r.Messages));

  // Streamed, with a waiter: the tool runs again with the answer.
  FakeModel m3;
  m3.Add(SSEStep({Start(3), BlockStart(0, Use("u1", "ask", Json::object())), JSONDelta(0, "{}"),
                  BlockStop(0), MessageDelta("tool_use", Json{{"output_tokens", 4}}), kStop}));
  m3.Add(SSEStep(TextStream("done")));
  ClientOptions o = Options(m3);
  o.WaitForCtx = [](const base::Context&, const Request& req) -> base::Result<Answer> {
    return Answer{req.ID, true, Json{{"choice", "blue"}}, ""};
  };
  runs = 0;
  auto stream =
      CreateClient(o)->StreamWithID(base::Context::Background(), "go", Kit({AskTool(&runs)}), "");
  ASSERT_TRUE(stream);
  auto events = Drain(**stream);
  EXPECT_EQ(Types(events), (std::vector<std::string>{"tool_call", "pending", "tool_result", "text",
                                                     "usage", "done"}));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(events[2].Output, "picked blue");
}

TEST(AnthropicTest, FailedTurnIsSealedAndResumable) {
  FakeModel m;
  m.Add(JSONStep(Message(Json::array({Use("u1", "add", Json{{"a", 1}}), Use("u2", "boom", Json{})}),
                         0, 0, "tool_use")));
  auto client = CreateClient(Options(m));
  auto kit = Kit({AddTool(), BoomTool()});
  RunOutcome out = client->Ask(base::Context::Background(), "go", kit, "conv");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.err->message(), "boom failed");

  // The saved transcript answers the finished call and seals the interrupted one.
  m.Add(JSONStep(Message(Json::array({Text("checked")}))));
  RunOutcome next = client->Ask(base::Context::Background(), resumeMarker, kit, "conv");
  ASSERT_TRUE(next.ok()) << next.err->message();
  const Json sent = m.requests()[1].body["messages"];
  ASSERT_EQ(sent.size(), 3u);
  const Json& blocks = sent[2]["content"];
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]["content"], "1");
  EXPECT_EQ(blocks[1]["tool_use_id"], "u2");
  EXPECT_EQ(blocks[1]["content"], kInterruptedText);
  EXPECT_EQ(blocks[1]["is_error"], true);
  EXPECT_EQ(next.result.Text, "checked");

  // A run that fails before its loop (no key) saves the prompt alone: no system message in this
  // style.
  ClientOptions nokey = Options(m);
  nokey.APIKey = "";
  nokey.APIKeyEnv = "KESTRIX_TEST_NO_SUCH_KEY";
  nokey.SystemPrompt = "sys";
  auto store = NewInMemoryConversationStore();
  nokey.Store = store;
  RunOutcome failed = CreateClient(nokey)->Ask(base::Context::Background(), "hello", kit, "c");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.err->message(), HasSubstr("no API key"));
  auto saved = store->Get("c");
  ASSERT_TRUE(saved);
  EXPECT_EQ(Json(*saved), Json::array({Json{{"role", "user"}, {"content", "hello"}}}));
}

TEST(AnthropicTest, TurnLimitEndsWithoutText) {
  FakeModel m;
  for (int i = 0; i < 2; ++i) {
    m.Add(JSONStep(Message(Json::array({Text("working"), Use("u", "add", Json::object())}), 0, 0,
                           "tool_use")));
  }
  ClientOptions o = Options(m);
  o.MaxTurns = 2;
  auto out = CreateClient(o)->Run(base::Context::Background(), "loop", Kit({AddTool()}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.result.Status, "incomplete");
  EXPECT_EQ(out.result.Limit, "maxTurns");
  EXPECT_EQ(out.result.Text, "");
  EXPECT_EQ(out.result.Messages.back()["role"], "user");

  // Streamed: "done" only, no "usage" before it.
  FakeModel s;
  ClientOptions so = Options(s);
  so.MaxTurns = 1;
  s.Add(SSEStep({Start(1), BlockStart(0, Use("u", "add", Json::object())), BlockStop(0),
                 MessageDelta("tool_use", Json{{"output_tokens", 1}}), kStop}));
  auto stream =
      CreateClient(so)->StreamWithID(base::Context::Background(), "loop", Kit({AddTool()}), "");
  ASSERT_TRUE(stream);
  auto events = Drain(**stream);
  EXPECT_EQ(Types(events), (std::vector<std::string>{"tool_call", "tool_result", "done"}));
  EXPECT_EQ(events.back().Result->Limit, "maxTurns");
}

TEST(AnthropicTest, StreamedRunWithTools) {
  FakeModel m;
  m.Add(SSEStep(
      {Start(25), kPing, BlockStart(0, Text("")), TextDelta(0, "Let "), TextDelta(0, "me."),
       BlockStop(0), BlockStart(1, Use("toolu_1", "add", Json::object())),
       JSONDelta(1, "{\"a\": 1"), JSONDelta(1, "2, \"b\""), JSONDelta(1, ": 30}"), BlockStop(1),
       BlockStart(2, Json{{"type", "thinking"}, {"thinking", ""}}), TextDelta(7, "no such block"),
       // The delta repeats the input count: a message's usage counts once.
       MessageDelta("tool_use", Json{{"input_tokens", 25}, {"output_tokens", 15}}), kStop}));
  m.Add(SSEStep({": comment\n\n", Start(40, 1), BlockStart(0, Text("")), TextDelta(0, "It is "),
                 "data: not json\n\n", TextDelta(0, "42."), BlockStop(0),
                 MessageDelta("end_turn", Json{{"output_tokens", 5}}), kStop}));
  ClientOptions o = Options(m);
  std::vector<std::pair<int, int>> calls;
  o.OnMetric = [&](const MetricEvent& e) {
    if (e.Event == "llm") calls.emplace_back(e.PromptTokens, e.CompletionTokens);
  };
  auto stream =
      CreateClient(o)->StreamWithID(base::Context::Background(), "add", Kit({AddTool()}), "");
  ASSERT_TRUE(stream);
  auto events = Drain(**stream);
  ASSERT_EQ(Types(events), (std::vector<std::string>{"text", "text", "tool_call", "tool_result",
                                                     "text", "text", "usage", "done"}));
  EXPECT_EQ(events[2].Args, (Json{{"a", 12}, {"b", 30}}));
  EXPECT_EQ(events[3].Output, "42");
  const RunResult& r = *events.back().Result;
  EXPECT_EQ(r.Text, "It is 42.");
  EXPECT_EQ(r.Usage.PromptTokens, 65);
  EXPECT_EQ(r.Usage.CompletionTokens, 20);
  EXPECT_EQ(r.Usage.TotalTokens, 85);
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{25, 15}, {40, 5}}));
  // The thinking block is not sent back; the tool use carries the joined input.
  EXPECT_EQ(r.Messages[1]["content"],
            Json::array({Text("Let me."), Use("toolu_1", "add", Json{{"a", 12}, {"b", 30}})}));
  auto reqs = m.requests();
  EXPECT_EQ(reqs[0].body["stream"], true);
  EXPECT_FALSE(reqs[0].body.contains("stream_options"));
  EXPECT_EQ(reqs[1].body["messages"][2]["content"][0]["content"], "42");
}

TEST(AnthropicTest, StreamEndings) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string error;  // empty: the run ends "done" with `text`
    std::string text;
  } cases[] = {
      {"tool use without the tool_use stop reason runs nothing",
       {Start(1), BlockStart(0, Text("")), TextDelta(0, "Done."),
        BlockStart(1, Use("u", "add", Json::object())), JSONDelta(1, "{bad"),
        MessageDelta("max_tokens", Json{{"output_tokens", 1}}), kStop},
       "",
       "Done."},
      {"an error event fails the turn",
       {Start(1), BlockStart(0, Text("")), TextDelta(0, "par"),
        Ev(Json{{"type", "error"},
                {"error", Json{{"type", "overloaded_error"}, {"message", "Overloaded"}}}})},
       "kestrix: model stream error: Overloaded",
       ""},
      {"a stream cut before message_stop fails the turn",
       {Start(1), BlockStart(0, Text("")), TextDelta(0, "par")},
       "ended before its end",
       ""},
  };
  for (const Case& c : cases) {
    FakeModel m;
    m.Add(SSEStep(c.pieces));
    std::atomic<int> toolRuns{0};
    Tool add = AddTool();
    add.Execute = [&](const Json&, const ToolContext*) -> base::Result<ToolResult> {
      ++toolRuns;
      return ToolResult{};
    };
    std::string seen;
    auto out = CreateClient(Options(m))
                   ->AskStream(base::Context::Background(), "q", Kit({add}), "",
                               [&](std::string_view d) { seen += d; });
    EXPECT_EQ(toolRuns, 0) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.err->message();
      EXPECT_EQ(out.result.Text, c.text) << c.name;
      EXPECT_EQ(out.result.Messages.back()["content"][1]["input"], Json::object()) << c.name;
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_THAT(out.err->message(), HasSubstr(c.error)) << c.name;
      EXPECT_EQ(seen, "par") << c.name;
    }
  }

  // A refusal: no event from the stream, the provider's error with its Retry-After.
  FakeModel m;
  m.Add(
      StatusStep(400, R"({"type":"error","error":{"organization":"org-9","message":"bad"}})", "7"));
  ClientOptions o = Options(m);
  auto stream = CreateClient(o)->StreamWithID(base::Context::Background(), "q", nullptr, "");
  ASSERT_TRUE(stream);
  auto events = Drain(**stream);
  ASSERT_EQ(Types(events), std::vector<std::string>{"error"});
  auto pe = AsProviderError(*events[0].Err);
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->Status, 400);
  EXPECT_EQ(pe->RetryAfter, "7");
  EXPECT_EQ(events[0].Err->message(),
            R"(LLM 400: {"type":"error","error":{"organization":"«redacted»","message":"bad"}})");
}

TEST(AnthropicTest, OutOfRangeIndexesAreKeptInRange) {
  FakeModel m;
  auto at = [](const Json& index, Json event) {
    event["index"] = index;
    return Ev(event);
  };
  m.Add(SSEStep({Start(1),
                 at(1e300, Json{{"type", "content_block_start"}, {"content_block", Text("")}}),
                 at(1e300, Json{{"type", "content_block_delta"},
                                {"delta", Json{{"type", "text_delta"}, {"text", "big"}}}}),
                 at(-1e300, Json{{"type", "content_block_start"}, {"content_block", Text("")}}),
                 at(-1e300, Json{{"type", "content_block_delta"},
                                 {"delta", Json{{"type", "text_delta"}, {"text", " small"}}}}),
                 MessageDelta("end_turn", Json{{"output_tokens", 1}}), kStop}));
  auto out =
      CreateClient(Options(m))
          ->AskStream(base::Context::Background(), "q", nullptr, "", [](std::string_view) {});
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(out.result.Text, "big small");
}

TEST(AnthropicTest, PromptCacheMarksTheRequestOnly) {
  FakeModel m;
  m.Add(JSONStep(Message(Json::array({Use("u", "add", Json::object())}), 0, 0, "tool_use")));
  m.Add(JSONStep(Message(Json::array({Text("ok")}))));
  ClientOptions o = Options(m);
  o.SystemPrompt = "sys";
  o.PromptCache = PromptCacheOptions{"", false};
  o.RequestParams = Json{{"max_tokens", 100}, {"messages", Json::array()}};
  Tool other = AddTool();
  other.Name = "other";
  auto out = CreateClient(o)->Run(base::Context::Background(), "hi", Kit({AddTool(), other}));
  ASSERT_TRUE(out.ok()) << out.err->message();
  const Json mark{{"type", "ephemeral"}};
  auto reqs = m.requests();
  const Json& first = reqs[0].body;
  EXPECT_EQ(first["max_tokens"], 100);
  EXPECT_FALSE(first["tools"][0].contains("cache_control"));
  EXPECT_EQ(first["tools"][1]["cache_control"], mark);
  EXPECT_EQ(first["system"],
            Json::array({Json{{"type", "text"}, {"text", "sys"}, {"cache_control", mark}}}));
  EXPECT_EQ(first["messages"][0]["content"],
            Json::array({Json{{"type", "text"}, {"text", "hi"}, {"cache_control", mark}}}));
  // The breakpoint moves to the newest message; earlier ones go out as they are.
  const Json& second = reqs[1].body["messages"];
  EXPECT_EQ(second[0]["content"], "hi");
  EXPECT_EQ(second[2]["content"][0]["cache_control"], mark);
  // The run's own transcript carries no marks.
  EXPECT_EQ(out.result.Messages[0]["content"], "hi");
  EXPECT_FALSE(out.result.Messages[2]["content"][0].contains("cache_control"));
}

TEST(AnthropicTest, RunTimeoutWhileStreaming) {
  FakeModel m;
  m.Add(fake::StallStep());
  ClientOptions o = Options(m);
  o.TimeoutMs = 50;
  auto out = CreateClient(o)->AskStream(base::Context::Background(), "q", nullptr, "",
                                        [](std::string_view) {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.err->message(), "run timeout after 50ms");
  EXPECT_TRUE(out.err->Is(base::kDeadlineExceeded));
}

TEST(AnthropicTest, MetricsCountEveryCall) {
  std::atomic<int> runs{0};
  FakeModel m;
  m.Add(JSONStep(Message(Json::array({Use("u1", "add", Json{{"a", 1}})}), 10, 2, "tool_use")));
  m.Add(JSONStep(Message(Json::array({Use("u2", "ask", Json::object())}), 5, 1, "tool_use")));
  m.Add(StatusStep(400, "bad request"));
  ClientOptions o = Options(m);
  o.Model = "m\"1";
  auto client = CreateClient(o);
  auto kit = Kit({AddTool(), AskTool(&runs)});
  ASSERT_EQ(client->Run(base::Context::Background(), "go", kit).result.Status, "pending");
  ASSERT_FALSE(client->Run(base::Context::Background(), "again", kit).ok());
  auto s = client->Metrics();
  EXPECT_EQ(s.llmRequests, (std::map<std::string, int64_t>{{R"(model="m\"1",status="ok")", 2},
                                                           {R"(model="m\"1",status="error")", 1}}));
  EXPECT_EQ(s.llmTokens, (std::map<std::string, int64_t>{{R"(type="prompt")", 15},
                                                         {R"(type="completion")", 3}}));
  EXPECT_EQ(s.llmDuration[R"(model="m\"1")"].count, 3);
  EXPECT_EQ(s.toolCalls,
            (std::map<std::string, int64_t>{
                {R"(tool="add",source="native",is_error="false",pending="false")", 1},
                {R"(tool="ask",source="native",is_error="false",pending="true")", 1}}));
  EXPECT_EQ(s.toolDuration.size(), 2u);
  EXPECT_EQ(s.runErrors, (std::map<std::string, int64_t>{{R"(model="m\"1")", 1}}));
}

}  // namespace
}  // namespace kestrix
