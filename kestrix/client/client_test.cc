#include "kestrix/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "base/log.h"
#include "kestrix/client/client_impl.h"
#include "kestrix/client/testdata/fake_model.h"

namespace kestrix {
namespace {

using fake::Call;
using fake::Data;
using fake::FakeModel;
using fake::FinishChunk;
using fake::JSONStep;
using fake::kDone;
using fake::Reply;
using fake::SSEStep;
using fake::StatusStep;
using fake::TextChunk;
using fake::ToolChunk;
using fake::UsageChunk;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLong = std::chrono::seconds(10);

Tool AddTool() {
  Tool t;
  t.Name = "add";
  t.Description = "Adds two numbers.";
  t.InputSchema =
      Json{{"type", "object"},
           {"properties", Json{{"a", Json{{"type", "number"}}}, {"b", Json{{"type", "number"}}}}}};
  t.Source = "native";
  t.Hints = ToolHints{true, false, false};
  t.Execute = [](const Json& args, const ToolContext*) -> base::Result<ToolResult> {
    ToolResult r;
    r.Output = std::to_string(args.value("a", 0) + args.value("b", 0));
    return r;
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
  o.Model = "test-model";
  o.APIKey = "sk-test";
  return o;
}

// Reads every event of a streamed run.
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

TEST(ClientTest, WholeRunWithToolRoundTrip) {
  FakeModel m;
  m.Add(JSONStep(Reply("", Json::array({Call("call_1", "add", R"({"a":2,"b":3})")}), 11, 4)));
  m.Add(JSONStep(Reply("It is 5.", nullptr, 20, 3)));
  ClientOptions o = Options(m);
  o.BaseURL += "//";
  o.SystemPrompt = "Be brief.";
  std::vector<std::string> metrics;
  o.OnMetric = [&](const MetricEvent& e) { metrics.push_back(e.Event); };
  auto client = CreateClient(o);
  RunOutcome out = client->Run(base::Context::Background(), "What is 2+3?", Kit({AddTool()}));
  ASSERT_TRUE(out.ok()) << out.err->message();
  const RunResult& r = out.result;
  EXPECT_EQ(r.Status, "done");
  EXPECT_EQ(r.Text, "It is 5.");
  EXPECT_EQ(r.Turns, 2);
  EXPECT_EQ(r.Usage.PromptTokens, 31);
  EXPECT_EQ(r.Usage.CompletionTokens, 7);
  EXPECT_EQ(r.Usage.TotalTokens, 38);
  ASSERT_EQ(r.ToolCalls.size(), 1u);
  EXPECT_EQ(r.ToolCalls[0].Name, "add");
  EXPECT_EQ(r.ToolCalls[0].Output, "5");
  EXPECT_EQ(r.ToolCalls[0].CallID, "call_1");
  Messages want = {
      Json{{"role", "system"}, {"content", "Be brief."}},
      Json{{"role", "user"}, {"content", "What is 2+3?"}},
      Json{{"role", "assistant"},
           {"content", ""},
           {"tool_calls", Json::array({Call("call_1", "add", R"({"a":2,"b":3})")})}},
      Json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "5"}},
      Json{{"role", "assistant"}, {"content", "It is 5."}},
  };
  EXPECT_EQ(Json(r.Messages), Json(want));
  EXPECT_EQ(metrics, (std::vector<std::string>{"llm", "tool", "llm", "run"}));

  auto reqs = m.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].authorization, "Bearer sk-test");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body["model"], "test-model");
  EXPECT_EQ(reqs[0].body["tool_choice"], "auto");
  EXPECT_FALSE(reqs[0].body.contains("stream"));
  EXPECT_EQ(reqs[0].body["tools"][0],
            (Json{{"type", "function"},
                  {"function", Json{{"name", "add"},
                                    {"description", "Adds two numbers."},
                                    {"parameters", AddTool().InputSchema}}}}));
  EXPECT_EQ(reqs[1].body["messages"], Json(Messages(want.begin(), want.begin() + 4)));

  // The result's JSON keeps its record order and leaves out what is empty.
  Json j = r;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "messages", "toolCalls", "files",
                                            "toolCallCount", "turns", "usage", "model", "status"}));
  EXPECT_EQ(j["usage"].dump(), R"({"promptTokens":31,"completionTokens":7,"totalTokens":38})");
}

TEST(ClientTest, StreamedRunAssemblesFragmentsInOrder) {
  FakeModel m;
  m.Add(SSEStep(
      {": keep-alive\n\n", Data(TextChunk("Let me")), Data(ToolChunk(0, "call_a", "add", "")),
       Data(ToolChunk(1, "call_b", "add", "{\"a\":")), Data(ToolChunk(0, "", "", "{\"a\": 1,")),
       ": keep-alive\n\n", Data(ToolChunk(0, "", "", " \"b\": 2}")),
       Data(ToolChunk(1, "", "", "10, \"b\": 20}")), Data(FinishChunk("tool_calls")),
       Data(UsageChunk(10, 5)), kDone}));
  m.Add(SSEStep({Data(TextChunk("Sum")), Data(TextChunk(" is 3 and 30")), Data(FinishChunk("stop")),
                 Data(UsageChunk(20, 7)), kDone}));
  auto client = CreateClient(Options(m));
  auto stream = client->StreamWithID(base::Context::Background(), "sums?", Kit({AddTool()}), "");
  ASSERT_TRUE(stream);
  auto events = Drain(**stream);
  ASSERT_EQ(Types(events),
            (std::vector<std::string>{"text", "tool_call", "tool_call", "tool_result",
                                      "tool_result", "text", "text", "usage", "done"}));
  EXPECT_EQ(events[1].ID, "call_a");
  EXPECT_EQ(events[1].Args, (Json{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(events[2].ID, "call_b");
  EXPECT_EQ(events[3].Output, "3");
  EXPECT_EQ(events[4].Output, "30");
  const RunResult& r = *events.back().Result;
  EXPECT_EQ(r.Text, "Sum is 3 and 30");
  EXPECT_EQ(r.Turns, 2);
  EXPECT_EQ(r.Usage.TotalTokens, 42);
  EXPECT_EQ(events[7].Usage->PromptTokens, 30);
  ASSERT_EQ(r.ToolCalls.size(), 2u);
  EXPECT_EQ(r.ToolCalls[1].Args, (Json{{"a", 10}, {"b", 20}}));
  ASSERT_EQ(r.Messages.size(), 5u);
  EXPECT_EQ(r.Messages[1]["tool_calls"][0]["function"]["arguments"], "{\"a\": 1, \"b\": 2}");
  EXPECT_EQ(r.Messages[1]["content"], "Let me");
  EXPECT_EQ(r.Messages[3]["tool_call_id"], "call_b");

  auto reqs = m.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body["stream"], true);
  EXPECT_EQ(reqs[0].body["stream_options"], (Json{{"include_usage", true}}));
  EXPECT_EQ(reqs[1].body["messages"].size(), 4u);
}

TEST(ClientTest, StreamedCallToolEventsNameTheTarget) {
  FakeModel m;
  m.Add(SSEStep(
      {Data(ToolChunk(0, "call_t", "call_tool", R"({"name":"add","arguments":{"a":4,"b":5}})")),
       Data(FinishChunk("tool_calls")), kDone}));
  m.Add(SSEStep({Data(TextChunk("9")), Data(FinishChunk("stop")), kDone}));
  ClientOptions o = Options(m);
  o.ToolTiers = ToolTierOptions{};
  auto client = CreateClient(o);
  auto stream = client->StreamWithID(base::Context::Background(), "4+5?", Kit({AddTool()}), "");
  ASSERT_TRUE(stream);
  auto events = Drain(**stream);
  ASSERT_EQ(Types(events),
            (std::vector<std::string>{"tool_call", "tool_result", "text", "usage", "done"}));
  for (const StreamEvent& e : {events[0], events[1]}) {
    EXPECT_EQ(e.ID, "call_t");
    EXPECT_EQ(e.Name, "add");
    EXPECT_EQ(e.Via, "call_tool");
  }
  EXPECT_EQ(events[0].Args, (Json{{"a", 4}, {"b", 5}}));
  EXPECT_EQ(events[1].Output, "9");
  const RunResult& r = *events.back().Result;
  ASSERT_EQ(r.ToolCalls.size(), 1u);
  EXPECT_EQ(r.ToolCalls[0].Name, "add");
  EXPECT_EQ(r.ToolCalls[0].Args, (Json{{"a", 4}, {"b", 5}}));
}

TEST(ClientTest, AskStreamDeliversEachDeltaAsItArrives) {
  // Declared before the server, so that they outlive its handlers.
  base::Signal firstSeen;
  std::atomic<bool> seenBeforeRest{false};
  FakeModel m;
  m.Add([&](base::http::ResponseWriter& w, base::http::ServerRequest&) {
    w.header().Set("Content-Type", "text/event-stream");
    (void)w.Write(Data(TextChunk("Hel")));
    (void)w.Flush();
    // The rest is only sent once the client has handed the first piece to its callback.
    seenBeforeRest = firstSeen.WaitFor(kLong);
    (void)w.Write(Data(TextChunk("lo")) + Data(FinishChunk("stop")) + kDone);
  });
  auto client = CreateClient(Options(m));
  std::vector<std::string> pieces;
  RunOutcome out =
      client->AskStream(base::Context::Background(), "hi", nullptr, "", [&](std::string_view d) {
        pieces.emplace_back(d);
        firstSeen.Notify();
      });
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_TRUE(seenBeforeRest);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(out.result.Text, "Hello");
}

TEST(ClientTest, BrokenStreamsAreFailedTurns) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto chunk = [](const std::string& s) {
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", s.size());
    return size + s + "\r\n";
  };
  const std::string text = Data(TextChunk("partial"));
  struct Case {
    const char* name;
    std::string reply;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"cut mid-stream", head + chunk(text), ""},
      {"ended without end", head + chunk(text) + "0\r\n\r\n", "ended before its end"},
      {"error object",
       head +
           chunk(text + "data: {\"error\":{\"message\":\"overloaded\",\"org_id\":\"o-1\"}}\n\n") +
           "0\r\n\r\n",
       "kestrix: model stream error: overloaded"},
      {"finish then close", head + chunk(text + Data(FinishChunk("stop"))) + "0\r\n\r\n", nullptr},
      // Each data line is a chunk of its own, read at once: no blank line is needed between
      // them, nor after the last one, nor a blank after the colon.
      {"data lines one by one",
       head + chunk(": note\r\n" + text.substr(0, text.size() - 1) + "data:" +
                    base::json::Marshal(FinishChunk("stop"))) +
           "0\r\n\r\n",
       nullptr},
  };
  for (const auto& c : cases) {
    fake::RawServer server(c.reply);
    ClientOptions o;
    o.BaseURL = server.url();
    o.APIKey = "k";
    auto client = CreateClient(o);
    std::string seen;
    RunOutcome out = client->AskStream(base::Context::Background(), "hi", nullptr, "",
                                       [&](std::string_view d) { seen += d; });
    EXPECT_EQ(seen, "partial") << c.name;
    if (c.error == nullptr) {
      EXPECT_TRUE(out.ok()) << c.name << ": " << out.err->message();
      EXPECT_EQ(out.result.Text, "partial") << c.name;
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_THAT(out.err->message(), HasSubstr(c.error)) << c.name;
      EXPECT_EQ(out.result.Status, "") << c.name;
    }
  }
}

TEST(ClientTest, RetriesAndBackoff) {
  struct Case {
    const char* name;
    std::vector<fake::Step> steps;
    std::function<void(ClientOptions&)> tune;
    size_t attempts;
    std::vector<std::pair<int64_t, int64_t>> waits;  // each wait's range in ms
    int failStatus;                                  // 0: success
  };
  auto ok = JSONStep(Reply("fine"));
  std::vector<Case> cases;
  cases.push_back({"503 every time",
                   {StatusStep(503, "busy"), StatusStep(503, "busy"), StatusStep(503, "busy")},
                   nullptr,
                   3,
                   {{500, 599}, {1000, 1099}},
                   503});
  cases.push_back(
      {"429 with Retry-After", {StatusStep(429, "slow", "2"), ok}, nullptr, 2, {{2000, 2000}}, 0});
  cases.push_back({"Retry-After 0", {StatusStep(429, "slow", "0"), ok}, nullptr, 2, {{0, 0}}, 0});
  cases.push_back(
      {"Retry-After not whole", {StatusStep(429, "slow", "1.5"), ok}, nullptr, 2, {{500, 599}}, 0});
  cases.push_back({"400 not retried", {StatusStep(400, "bad")}, nullptr, 1, {}, 400});
  cases.push_back(
      {"OnError retries 400",
       {StatusStep(400, "bad"), ok},
       [](ClientOptions& o) { o.OnError = [](const ErrorInfo&) { return Tier("retry"); }; },
       2,
       {{500, 599}},
       0});
  cases.push_back(
      {"OnError fails 503",
       {StatusStep(503, "busy")},
       [](ClientOptions& o) { o.OnError = [](const ErrorInfo&) { return Tier("fail"); }; },
       1,
       {},
       503});
  cases.push_back({"extra retryable 408",
                   {StatusStep(408, "late"), ok},
                   [](ClientOptions& o) { o.RetryableStatuses = {408}; },
                   2,
                   {{500, 599}},
                   0});
  cases.push_back({"Retries -1",
                   {StatusStep(503, "busy")},
                   [](ClientOptions& o) { o.Retries = -1; },
                   1,
                   {},
                   503});
  for (auto& c : cases) {
    FakeModel m;
    for (auto& s : c.steps) m.Add(s);
    ClientOptions o = Options(m);
    if (c.tune) c.tune(o);
    auto client = createClientImpl(o);
    std::vector<int64_t> waits;
    client->SetSleepForTesting(
        [&](const base::Context&, base::Duration d) -> std::optional<base::Error> {
          waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
          return std::nullopt;
        });
    RunOutcome out = client->Run(base::Context::Background(), "hi", nullptr);
    EXPECT_EQ(m.requests().size(), c.attempts) << c.name;
    ASSERT_EQ(waits.size(), c.waits.size()) << c.name;
    for (size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GE(waits[i], c.waits[i].first) << c.name;
      EXPECT_LE(waits[i], c.waits[i].second) << c.name;
    }
    if (c.failStatus == 0) {
      EXPECT_TRUE(out.ok()) << c.name << ": " << out.err->message();
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      auto pe = AsProviderError(*out.err);
      ASSERT_TRUE(pe) << c.name;
      EXPECT_EQ(pe->Status, c.failStatus) << c.name;
    }
  }
}

TEST(ClientTest, ProviderErrorCarriesRedactedBodyAndRetryAfter) {
  FakeModel m;
  m.Add(StatusStep(429, R"({"error":{"message":"slow","organization":"org-1"}})", "7"));
  ClientOptions o = Options(m);
  o.Retries = -1;
  auto client = CreateClient(o);
  RunOutcome out =
      client->AskStream(base::Context::Background(), "hi", nullptr, "", [](std::string_view) {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.err->message(),
            R"(LLM 429: {"error":{"message":"slow","organization":"«redacted»"}})");
  EXPECT_EQ(AsProviderError(*out.err)->RetryAfter, "7");
}

TEST(ClientTest, RunTimeLimit) {
  FakeModel m;
  m.Add(fake::StallStep());
  m.Add(fake::StallStep());
  ClientOptions o = Options(m);
  o.TimeoutMs = 150;
  std::vector<MetricEvent> runEvents;
  std::mutex mu;
  o.OnMetric = [&](const MetricEvent& e) {
    std::lock_guard lock(mu);
    if (e.Event == "run") runEvents.push_back(e);
  };
  auto client = CreateClient(o);
  RunOutcome whole = client->Run(base::Context::Background(), "hi", nullptr);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.err->message(), "run timeout after 150ms");
  EXPECT_TRUE(whole.err->Is(base::kDeadlineExceeded));
  EXPECT_EQ(whole.result.Status, "incomplete");
  EXPECT_EQ(whole.result.Limit, "timeout");
  EXPECT_EQ(whole.result.Messages.size(), 1u);
  ASSERT_EQ(runEvents.size(), 1u);
  EXPECT_EQ(runEvents[0].Error, "context deadline exceeded");

  RunOutcome streamed =
      client->AskStream(base::Context::Background(), "hi", nullptr, "", [](std::string_view) {});
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.err->message(), "run timeout after 150ms");
  EXPECT_EQ(streamed.result.Status, "");
}

TEST(ClientTest, CancelStopsStalledRequest) {
  for (bool stream : {false, true}) {
    base::Signal received;  // outlives the server's handlers
    FakeModel m;
    m.Add(fake::StallStep(&received));
    auto client = CreateClient(Options(m));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto done = std::async(std::launch::async, [&, ctx = ctx] {
      if (stream) return client->AskStream(ctx, "hi", nullptr, "", [](std::string_view) {});
      return client->Run(ctx, "hi", nullptr);
    });
    ASSERT_TRUE(received.WaitFor(kLong));
    cancel();
    ASSERT_EQ(done.wait_for(kLong), std::future_status::ready) << "stream=" << stream;
    RunOutcome out = done.get();
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.err->Is(base::kCanceled)) << out.err->message();
  }
}

// A tool that waits until `expect` calls run at the same time (or a long time passed), then
// finishes in reverse order of its "n" argument.
struct Overlap {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int started = 0;
  int peak = 0;
  int finished = 0;
  int expect = 0;
  int total = 0;

  Tool tool() {
    Tool t;
    t.Name = "wait";
    t.Source = "native";
    t.Hints = ToolHints{true, false, false};
    t.Execute = [this](const Json& args, const ToolContext*) -> base::Result<ToolResult> {
      int n = args.value("n", 0);
      std::unique_lock lock(mu);
      peak = std::max(peak, ++running);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, kLong, [&] { return started >= expect; });
      // Finish last-started first when all run together.
      if (expect == total) cv.wait_for(lock, kLong, [&] { return finished == total - 1 - n; });
      --running;
      ++finished;
      cv.notify_all();
      ToolResult r;
      r.Output = "r" + std::to_string(n);
      return r;
    };
    return t;
  }
};

TEST(ClientTest, SafeCallsRunSideBySideResultsInModelOrder) {
  Overlap ov;
  ov.expect = 4;
  ov.total = 4;
  Json calls = Json::array();
  for (int i = 0; i < 4; ++i)
    calls.push_back(Call("c" + std::to_string(i), "wait", "{\"n\":" + std::to_string(i) + "}"));
  FakeModel m;
  m.Add(JSONStep(Reply("", calls)));
  m.Add(JSONStep(Reply("ok")));
  auto client = CreateClient(Options(m));
  RunOutcome out = client->Run(base::Context::Background(), "go", Kit({ov.tool()}));
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(ov.peak, 4);
  ASSERT_EQ(out.result.ToolCalls.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out.result.ToolCalls[i].Output, "r" + std::to_string(i));
    EXPECT_EQ(out.result.Messages[2 + i]["content"], "r" + std::to_string(i));
  }
}

TEST(ClientTest, ConcurrencyLimitAndUnsafeCalls) {
  std::mutex mu;
  int running = 0, peak = 0, runningAtNote = -1;
  Tool quick;
  quick.Name = "quick";
  quick.Source = "native";
  quick.Hints = ToolHints{true, false, false};
  quick.Execute = [&](const Json&, const ToolContext*) -> base::Result<ToolResult> {
    {
      std::lock_guard lock(mu);
      peak = std::max(peak, ++running);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mu);
    --running;
    return ToolResult{"q", false, {}, nullptr};
  };
  Tool note;
  note.Name = "note";
  note.Source = "native";  // no hints: runs alone
  note.Execute = [&](const Json&, const ToolContext*) -> base::Result<ToolResult> {
    std::lock_guard lock(mu);
    runningAtNote = running;
    return ToolResult{"noted", false, {}, nullptr};
  };
  Json calls = Json::array();
  for (int i = 0; i < 6; ++i) calls.push_back(Call("q" + std::to_string(i), "quick", "{}"));
  calls.push_back(Call("n", "note", "{}"));
  calls.push_back(Call("q6", "quick", "{}"));
  FakeModel m;
  m.Add(JSONStep(Reply("", calls)));
  m.Add(JSONStep(Reply("ok")));
  ClientOptions o = Options(m);
  o.MaxToolConcurrency = 2;
  auto client = CreateClient(o);
  RunOutcome out = client->Run(base::Context::Background(), "go", Kit({quick, note}));
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_LE(peak, 2);
  EXPECT_EQ(runningAtNote, 0);
  ASSERT_EQ(out.result.ToolCalls.size(), 8u);
  EXPECT_EQ(out.result.ToolCalls[6].Output, "noted");
}

Tool AskTool(std::atomic<int>* runs, std::shared_ptr<const Answer>* seen) {
  Tool t;
  t.Name = "ask";
  t.Source = "native";
  t.Execute = [runs, seen](const Json&, const ToolContext* tc) -> base::Result<ToolResult> {
    ++*runs;
    if (tc != nullptr && tc->Answer) {
      *seen = tc->Answer;
      return ToolResult{"picked " + tc->Answer->Data.value("choice", ""), false, {}, nullptr};
    }
    Request req;
    req.Kind = "question";
    req.Prompt = "Pick one";
    return Pending(req);
  };
  return t;
}

TEST(ClientTest, HostRequestPausesRun) {
  std::atomic<int> runs{0};
  std::shared_ptr<const Answer> seen;
  FakeModel m;
  m.Add(JSONStep(
      Reply("", Json::array({Call("c1", "ask", "{}"), Call("c2", "add", R"({"a":1,"b":1})")}))));
  auto client = CreateClient(Options(m));
  RunOutcome out =
      client->Run(base::Context::Background(), "go", Kit({AskTool(&runs, &seen), AddTool()}));
  ASSERT_TRUE(out.ok()) << out.err->message();
  const RunResult& r = out.result;
  EXPECT_EQ(r.Status, "pending");
  EXPECT_EQ(r.Text, "Pick one");
  ASSERT_TRUE(r.Pending);
  EXPECT_EQ(r.Pending->Kind, "question");
  EXPECT_EQ(runs, 1);
  // The call that ran after the pausing one keeps its answer, so every call has a result.
  ASSERT_EQ(r.Messages.size(), 4u);
  EXPECT_EQ(r.Messages[2],
            (Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "Pick one"}}));
  EXPECT_EQ(r.Messages[3]["content"], "2");
  ASSERT_EQ(r.ToolCalls.size(), 2u);
  EXPECT_TRUE(r.ToolCalls[0].IsError);
  Json j = r;
  EXPECT_EQ(j["pending"]["prompt"], "Pick one");

  // Continuing with the resume marker adds no user message.
  FakeModel m2;
  m2.Add(JSONStep(Reply("thanks")));
  auto client2 = CreateClient(Options(m2));
  RunOutcome resumed =
      client2->RunWithHistory(base::Context::Background(), resumeMarker, nullptr, r.Messages);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(m2.requests()[0].body["messages"], Json(r.Messages));
}

TEST(ClientTest, HostRequestAnsweredByWaiter) {
  for (bool accept : {true, false}) {
    std::atomic<int> runs{0};
    std::shared_ptr<const Answer> seen;
    FakeModel m;
    m.Add(SSEStep({Data(ToolChunk(0, "c1", "ask", "{}")), kDone}));
    m.Add(SSEStep({Data(TextChunk("done")), kDone}));
    ClientOptions o = Options(m);
    o.WaitFor = [](const Request&) -> base::Result<Answer> {
      return Answer{"x", false, nullptr, "no"};
    };
    o.WaitForCtx = [accept](const base::Context&, const Request& req) -> base::Result<Answer> {
      Answer a;
      a.ID = req.ID;
      a.Ok = accept;
      a.Data = Json{{"choice", "blue"}};
      return a;
    };
    auto client = CreateClient(o);
    auto stream =
        client->StreamWithID(base::Context::Background(), "go", Kit({AskTool(&runs, &seen)}), "");
    ASSERT_TRUE(stream);
    auto events = Drain(**stream);
    ASSERT_EQ(Types(events), (std::vector<std::string>{"tool_call", "pending", "tool_result",
                                                       "text", "usage", "done"}))
        << accept;
    const RunResult& r = *events.back().Result;
    if (accept) {
      EXPECT_EQ(runs, 2);
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->Data["choice"], "blue");
      EXPECT_EQ(r.ToolCalls[0].Output, "picked blue");
    } else {
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(r.ToolCalls[0].Output, "declined/expired: Pick one");
    }
  }
}

TEST(ClientTest, StreamedPauseEndsWithDone) {
  std::atomic<int> runs{0};
  std::shared_ptr<const Answer> seen;
  FakeModel m;
  m.Add(SSEStep({Data(ToolChunk(0, "c1", "ask", "{}")), Data(FinishChunk("tool_calls")), kDone}));
  auto client = CreateClient(Options(m));
  auto stream =
      client->StreamWithID(base::Context::Background(), "go", Kit({AskTool(&runs, &seen)}), "");
  ASSERT_TRUE(stream);
  auto events = Drain(**stream);
  ASSERT_EQ(Types(events), (std::vector<std::string>{"tool_call", "pending", "done"}));
  EXPECT_EQ(events.back().Result->Status, "pending");
  EXPECT_EQ(events.back().Result->Messages[1]["content"], nullptr);
}

TEST(ClientTest, KeyErrorsAndRedirects) {
  ClientOptions o;
  o.BaseURL = "https://user:hunter2@llm.example.test/v1?key=abc";
  auto out = CreateClient(o)->Run(base::Context::Background(), "hi", nullptr);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(
      out.err->message(),
      "no API key: set APIKey or APIKeyEnv (provider env vars are only used for "
      "https://api.openai.com, https://api.anthropic.com and https://openrouter.ai, never for "
      "\"https://llm.example.test/v1\")");
  o.APIKeyEnv = "KESTRIX_TEST_UNSET_KEY";
  unsetenv("KESTRIX_TEST_UNSET_KEY");
  EXPECT_EQ(CreateClient(o)->Run(base::Context::Background(), "hi", nullptr).err->message(),
            "no API key: set APIKey or KESTRIX_TEST_UNSET_KEY");
  EXPECT_EQ(keyEnvForBaseURL("https://API.openai.com/v1"), "OPENAI_API_KEY");
  EXPECT_EQ(keyEnvForBaseURL("http://api.openai.com/v1"), "");
  EXPECT_EQ(keyEnvForBaseURL("https://eu.openrouter.ai:443/api"), "OPENROUTER_API_KEY");
  EXPECT_EQ(keyEnvForBaseURL("https://notopenrouter.ai"), "");

  // Key headers stay with the host they were meant for.
  FakeModel other("127.0.0.2");
  other.Add(JSONStep(Reply("moved")));
  FakeModel first;
  std::string target = "http://" + other.addr() + "/v1/chat/completions";
  first.Add([target](base::http::ResponseWriter& w, base::http::ServerRequest&) {
    w.header().Set("Location", target);
    w.WriteHeader(307);
  });
  ClientOptions ro = Options(first);
  ro.Headers = {{"x-api-key", "sk-extra"}, {"X-Title", "ruvo"}};
  auto moved = CreateClient(ro)->Run(base::Context::Background(), "hi", nullptr);
  ASSERT_TRUE(moved.ok()) << moved.err->message();
  EXPECT_EQ(moved.result.Text, "moved");
  EXPECT_EQ(first.requests()[0].authorization, "Bearer sk-test");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].authorization, "");
  EXPECT_EQ(other.requests()[0].header.Get("x-api-key"), "");
}

TEST(ClientTest, WholeBodiesAreCapped) {
  FakeModel m;
  m.Add([](base::http::ResponseWriter& w, base::http::ServerRequest&) {
    std::string block(1 << 20, ' ');
    for (int i = 0; i < 33; ++i) {
      if (!w.Write(block)) return;
    }
  });
  auto out = CreateClient(Options(m))->Run(base::Context::Background(), "hi", nullptr);
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.err->message(), HasSubstr("model response body over 33554432 bytes"));
}

TEST(ClientTest, ToolErrorEndsRunAfterOtherCallsFinish) {
  Tool boom;
  boom.Name = "boom";
  boom.Source = "native";
  boom.Hints = ToolHints{true, false, false};
  boom.Execute = [](const Json&, const ToolContext*) -> base::Result<ToolResult> {
    return base::Failf("boom failed");
  };
  FakeModel m;
  m.Add(JSONStep(Reply("", Json::array({Call("a", "add", "{\"a\":1}"), Call("b", "boom", "{}"),
                                        Call("c", "add", "[1]")}))));
  auto client = CreateClient(Options(m));
  auto holder = std::make_shared<partialTranscript>();
  RunOutcome out = client->Run(withPartialSink(base::Context::Background(), holder), "go",
                               Kit({AddTool(), boom}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.err->message(), "boom failed");
  ASSERT_TRUE(holder->set);
  // user, assistant, tool a, tool c, and the sealed result of b.
  ASSERT_EQ(holder->messages.size(), 5u);
  EXPECT_EQ(holder->messages[2]["tool_call_id"], "a");
  EXPECT_EQ(holder->messages[3]["tool_call_id"], "c");
  EXPECT_EQ(holder->messages[3]["content"], "0");  // "[1]" reached the tool as {}
  EXPECT_EQ(holder->messages[4]["tool_call_id"], "b");
  EXPECT_EQ(holder->messages[4]["content"], kInterruptedText);
}

TEST(ClientTest, TurnLimitAndConversations) {
  FakeModel m;
  for (int i = 0; i < 2; ++i) m.Add(JSONStep(Reply("", Json::array({Call("x", "add", "{}")}))));
  ClientOptions o = Options(m);
  o.MaxTurns = 2;
  auto client = CreateClient(o);
  RunOutcome out = client->Ask(base::Context::Background(), "loop", Kit({AddTool()}), "conv");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.result.Status, "incomplete");
  EXPECT_EQ(out.result.Limit, "maxTurns");
  EXPECT_EQ(out.result.Turns, 2);

  // The next run of the conversation starts from the saved transcript.
  m.Add(SSEStep({Data(TextChunk("again")), kDone}));
  std::string seen;
  RunOutcome next = client->AskStream(base::Context::Background(), "more", nullptr, "conv",
                                      [&](std::string_view d) { seen += d; });
  ASSERT_TRUE(next.ok()) << next.err->message();
  auto reqs = m.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].body["messages"].size(), out.result.Messages.size() + 1);
  EXPECT_EQ(next.result.Messages.size(), out.result.Messages.size() + 2);
}

TEST(ClientTest, ConnectionIsReusedAcrossTurnsAndRuns) {
  FakeModel m;
  m.Add(SSEStep({Data(ToolChunk(0, "c", "add", "{}")), kDone}));
  m.Add(SSEStep({Data(TextChunk("a")), kDone}));
  m.Add(SSEStep({Data(TextChunk("b")), kDone}));
  auto client = CreateClient(Options(m));
  auto kit = Kit({AddTool()});
  ASSERT_TRUE(
      client->AskStream(base::Context::Background(), "1", kit, "", [](std::string_view) {}).ok());
  ASSERT_TRUE(
      client->AskStream(base::Context::Background(), "2", kit, "", [](std::string_view) {}).ok());
  auto reqs = m.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].remote, reqs[0].remote);
  EXPECT_EQ(reqs[2].remote, reqs[0].remote);
}

TEST(ClientTest, RequestParamsAndHooks) {
  FakeModel m;
  m.Add(JSONStep(Reply("hi")));
  ClientOptions o = Options(m);
  o.RequestParams = Json{{"temperature", 0.5}, {"stream", true}};
  Hooks hooks;
  hooks.BeforeLLM = [](const base::Context&,
                       const BeforeLLMEvent& e) -> base::Result<std::optional<LLMOverride>> {
    EXPECT_EQ(e.Turn, 0);
    LLMOverride ov;
    ov.Model = "other-model";
    return ov;
  };
  o.Hooks = hooks;
  base::ScopedLogCapture log;
  auto out = CreateClient(o)->Run(base::Context::Background(), "hi", nullptr);
  ASSERT_TRUE(out.ok());
  auto body = m.requests()[0].body;
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body["model"], "other-model");
  EXPECT_EQ(out.result.Model, "other-model");
  EXPECT_THAT(log.Text(), HasSubstr("[kestrix] "));
  EXPECT_THAT(
      log.Text(),
      HasSubstr("requestParams key \"stream\" is not allowed — ignored (use BodyTransform)"));
}

}  // namespace
}  // namespace kestrix

namespace kestrix {
namespace {

TEST(ClientTest, CallSafeRules) {
  Tool ro = AddTool();
  Tool both = AddTool();
  both.Name = "both";
  both.Hints = ToolHints{true, true, false};
  Tool vetoed = AddTool();
  vetoed.Name = "vetoed";
  vetoed.ConcurrencySafe = [](const Json&) { return false; };
  Tool plain = AddTool();
  plain.Name = "plain";
  plain.Hints.reset();
  auto kit = Kit({ro, both, vetoed, plain});
  ClientOptions o;
  auto flat = createClientImpl(o);
  EXPECT_TRUE(flat->callSafe(kit.get(), "add", Json::object()));
  EXPECT_TRUE(flat->callSafe(kit.get(), "both", Json::object()));
  EXPECT_FALSE(flat->callSafe(kit.get(), "vetoed", Json::object()));
  EXPECT_FALSE(flat->callSafe(kit.get(), "plain", Json::object()));
  EXPECT_FALSE(flat->callSafe(kit.get(), "missing", Json::object()));
  EXPECT_FALSE(flat->callSafe(nullptr, "add", Json::object()));
  EXPECT_FALSE(flat->callSafe(kit.get(), "tool_search", Json::object()));
  o.ToolTiers = ToolTierOptions{};
  auto tiered = createClientImpl(o);
  EXPECT_TRUE(tiered->callSafe(kit.get(), "tool_search", Json::object()));
  EXPECT_TRUE(tiered->callSafe(kit.get(), "call_tool",
                               Json{{"name", "add"}, {"arguments", Json::array()}}));
  EXPECT_FALSE(tiered->callSafe(kit.get(), "call_tool", Json{{"name", 3}}));
}

TEST(ClientTest, BackoffWaits) {
  ClientOptions o;
  o.RetryBaseMs = 100;
  auto client = createClientImpl(o);
  auto ms = [](base::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  EXPECT_GE(ms(client->backoff(2, "")), 400);
  EXPECT_LE(ms(client->backoff(2, "")), 499);
  EXPECT_EQ(ms(client->backoff(5, " 3 ")), 3000);
  for (const char* bad : {"", "-1", "1.5", "Wed, 21 Oct 2015 07:28:00 GMT", "2147483648"}) {
    EXPECT_FALSE(retryAfterSeconds(bad)) << bad;
  }
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(*retryAfterSeconds("2147483647")).count(),
      2147483647);
  // Far attempts stay within what a duration holds.
  EXPECT_GT(client->backoff(80, ""), base::Duration::zero());
}

TEST(ClientTest, WholeResponseShapes) {
  struct Case {
    const char* name;
    Json body;
    size_t messages;    // transcript length of a finished run
    const char* error;  // nullptr: finished
  };
  const Case cases[] = {
      {"no choices", Json{{"choices", Json::array()}}, 1, nullptr},
      {"choice without message", Json{{"choices", Json::array({Json{{"index", 0}}})}}, 2, nullptr},
      {"null content",
       Json{{"choices", Json::array({Json{{"message", Json{{"content", nullptr}}}}})}}, 2, nullptr},
      {"content as list",
       Json{{"choices", Json::array({Json{{"message", Json{{"content", Json::array()}}}}})}}, 0,
       "json: cannot unmarshal array"},
      {"arguments as object",
       Json{{"choices",
             Json::array({Json{
                 {"message", Json{{"tool_calls",
                                   Json::array({Json{
                                       {"id", "x"},
                                       {"function", Json{{"name", "a"},
                                                         {"arguments", Json::object()}}}}})}}}}})}},
       0, "json: cannot unmarshal object"},
  };
  for (const auto& c : cases) {
    FakeModel m;
    m.Add(JSONStep(c.body));
    auto out = CreateClient(Options(m))->Run(base::Context::Background(), "hi", nullptr);
    if (c.error == nullptr) {
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.err->message();
      EXPECT_EQ(out.result.Status, "done") << c.name;
      EXPECT_EQ(out.result.Text, "") << c.name;
      EXPECT_EQ(out.result.Messages.size(), c.messages) << c.name;
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_THAT(out.err->message(), HasSubstr(c.error)) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrix
