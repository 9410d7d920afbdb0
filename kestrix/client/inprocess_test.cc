/*
 * Drives an in-process model function at two levels. Post and Reply send JSON straight to the
 * transport to pin its wire format, while the other tests build a client and go through Run,
 * AskStream or StreamWithID to check the loop, metrics, errors and cancellation. Model functions
 * are lambdas that script their answer from a captured counter or variable, so those locals have
 * to outlive the run that calls them. Echo repeats its argument in its output, which shows what
 * arguments reached the tool. The thread-start test changes process-wide state and has to restore
 * it before the next test.
 */
#include "kestrix/inprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "base/sync.h"

namespace kestrix {
namespace {

using ::testing::HasSubstr;

// One shared error value, so tests can ask with Is() whether this very error came back, not just
// whether some text matches.
const base::Error kStall("model stalled");

Tool Echo() {
  Tool t;
  t.Name = "echo";
  t.Description = "Echoes its text.";
  t.InputSchema = Json{{"type", "object"}};
  t.Source = "native";
  t.Execute = [](const Json& args, const ToolContext*) -> base::Result<ToolResult> {
    // A missing "text" falls back to an empty string, so a call without arguments yields "echo:".
    return ToolResult{"echo:" + args.value("text", std::string()), false, {}, nullptr};
  };
  return t;
}

// Leaves the built-in tools out, so echo is the sole tool a request lists; the loop test relies on
// that when it expects exactly one entry.
std::shared_ptr<const Toolkit> Kit() {
  auto tk = CreateToolkit(base::Context::Background(),
                          ToolkitOptions{.Tools = {Echo()}, .Builtins = false});
  EXPECT_TRUE(tk);
  return *tk;
}

// Posts one body straight to a transport and reads the whole answer.
std::string Post(inProcessRoundTripper& rt, const Json& body,
                 const base::Context& ctx = base::Context::Background()) {
  base::http::Request req;
  req.method = "POST";
  req.url = std::string(kInProcessBaseURL) + "/chat/completions";
  req.body = base::json::Marshal(body);
  auto resp = rt.RoundTrip(ctx, req);
  // EXPECT rather than ASSERT, because ASSERT macros can't be used in a function that returns a
  // value; the check on the next line is what stops a failed result from being dereferenced.
  EXPECT_TRUE(resp) << resp.error().message();
  if (!resp) return "";
  std::string out;
  auto read = (*resp)->ReadAll(&out, 1 << 20);
  EXPECT_TRUE(read);
  return out;
}

// Fits whole answers only: a streamed answer is a series of "data:" lines and does not parse as
// one JSON value. The default body has an empty message list.
Json Reply(inProcessRoundTripper& rt, const Json& body = Json{{"messages", Json::array()}}) {
  return Json::parse(Post(rt, body));
}

// Scripts two model turns: the first asks for three tool calls, the second gives the final text.
// The run's result, its metrics and the two recorded requests are then checked against each other.
TEST(InProcessTest, RunsTheLoopWithToolsWhole) {
  // Guards both seen and metrics. It isn't recursive, so a metric must not be reported from inside
  // Generate, which holds it until it returns. The checks below read without it because Run has
  // returned by then.
  std::mutex mu;
  std::vector<InProcessRequest> seen;
  InProcessOptions o;
  o.Model = "cli-default";
  o.SystemPrompt = "Be brief.";
  o.RequestParams = Json{{"temperature", 0}};
  std::vector<std::string> metrics;
  o.OnMetric = [&](const MetricEvent& e) {
    std::lock_guard lock(mu);
    metrics.push_back(e.Event);
  };
  o.Generate = [&](const InProcessRequest& r) -> base::Result<InProcessResponse> {
    std::lock_guard lock(mu);
    seen.push_back(r);
    // The request is pushed before this test, so a size of 1 means the first turn.
    if (seen.size() == 1) {
      InProcessResponse a;
      a.Content = "dropped with tool calls";
      // Covers the three argument forms: an object, a string that already holds JSON, and null.
      // The empty ids are filled from the call's position, not from a count of missing ids, so the
      // calls end up as call_0, mine and call_2.
      a.ToolCalls = {{"", "echo", Json{{"text", "a"}}},
                     {"mine", "echo", R"({"text":"b"})"},
                     {"", "echo", nullptr}};
      // A total of 0 counts as not given and is worked out as 7 + 5 = 12. The second turn reports
      // no usage, so the run's totals stay at 7 and 12.
      a.Usage = InProcessUsage{7, 5, 0};
      return a;
    }
    return InProcessResponse{"all echoed", {}, std::nullopt};
  };
  auto client = CreateInProcessClient(std::move(o));
  RunOutcome out = client->Run(base::Context::Background(), "echo please", Kit());
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(out.result.Status, "done");
  EXPECT_EQ(out.result.Text, "all echoed");
  EXPECT_EQ(out.result.Model, "cli-default");
  EXPECT_EQ(out.result.Usage.PromptTokens, 7);
  EXPECT_EQ(out.result.Usage.TotalTokens, 12);
  // ASSERT, since the lines below index up to 2.
  ASSERT_EQ(out.result.ToolCalls.size(), 3u);
  EXPECT_EQ(out.result.ToolCalls[0].CallID, "call_0");
  EXPECT_EQ(out.result.ToolCalls[1].CallID, "mine");
  EXPECT_EQ(out.result.ToolCalls[1].Output, "echo:b");
  EXPECT_EQ(out.result.ToolCalls[2].CallID, "call_2");
  EXPECT_EQ(out.result.ToolCalls[2].Output, "echo:");
  // The assistant turn of the tool calls has no text of its own.
  EXPECT_EQ(out.result.Messages[2]["content"], "");
  // One event for each model call and each tool call, in the order they finish, and the run's own
  // event last.
  EXPECT_EQ(metrics, (std::vector<std::string>{"llm", "tool", "tool", "tool", "llm", "run"}));

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Model, "cli-default");
  // The system prompt and the user's prompt.
  EXPECT_EQ(seen[0].Messages.size(), 2u);
  EXPECT_EQ(seen[0].Messages[0], (Json{{"role", "system"}, {"content", "Be brief."}}));
  ASSERT_EQ(seen[0].Tools.size(), 1u);
  EXPECT_EQ(seen[0].Tools[0]["function"]["name"], "echo");
  // RequestParams are merged into the body the model function sees.
  EXPECT_EQ(seen[0].Body["temperature"], 0);
  EXPECT_EQ(seen[0].Body["tool_choice"], "auto");
  // System, user, the assistant turn with the calls, then three tool results: 2 + 1 + 3 = 6. That
  // puts the assistant turn at index 2.
  EXPECT_EQ(seen[1].Messages.size(), 6u);
  // Arguments travel as JSON text: the object from the first turn is serialized, and the null one
  // becomes an empty object.
  EXPECT_EQ(seen[1].Messages[2]["tool_calls"][0]["function"]["arguments"], R"({"text":"a"})");
  EXPECT_EQ(seen[1].Messages[2]["tool_calls"][2]["function"]["arguments"], "{}");
}

TEST(InProcessTest, WholeAnswerShapes) {
  // Captured by reference, so assigning to it sets the answer to the next Post.
  InProcessResponse next;
  inProcessRoundTripper rt(
      [&](const InProcessRequest&) -> base::Result<InProcessResponse> { return next; }, nullptr);

  next = InProcessResponse{"", {}, std::nullopt};
  // Compares raw text, not parsed JSON, so it also pins the field order, the empty content that is
  // still written, and the zero counts used when the function reports no usage.
  EXPECT_EQ(Post(rt, Json::object()),
            R"({"choices":[{"index":0,"message":{"role":"assistant","content":""},)"
            R"("finish_reason":"stop"}],"usage":{"prompt_tokens":0,"completion_tokens":0,)"
            R"("total_tokens":0}})");

  // Here the total is given, so 3 is kept although 7 + 5 is 12. The text is left out because there
  // is a tool call, and arguments that aren't valid JSON pass through untouched.
  next = InProcessResponse{"text", {{"", "t", "not json"}}, InProcessUsage{7, 5, 3}};
  Json a = Reply(rt);
  EXPECT_FALSE(a["choices"][0]["message"].contains("content"));
  EXPECT_EQ(a["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(a["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], "not json");
  EXPECT_EQ(a["usage"]["total_tokens"], 3);

  // "stream" must be the boolean true to ask for a stream.
  next = InProcessResponse{"whole", {}, std::nullopt};
  Json b = Reply(rt, Json{{"stream", "true"}});
  EXPECT_EQ(b["choices"][0]["message"]["content"], "whole");
}

TEST(InProcessTest, EncodeArgs) {
  struct Case {
    Json in;
    std::string want;
  } cases[] = {
      {nullptr, "{}"},
      {"{\"a\":1}", "{\"a\":1}"},
      {"not json", "not json"},
      {Json{{"q", "<b>"}}, "{\"q\":\"\\u003cb\\u003e\"}"},
      {Json::array({1, 2}), "[1,2]"},
      {3, "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeArgs(c.in), c.want) << c.in.dump();
}

TEST(InProcessTest, StreamFunctionAnswersWholeRequests) {
  // With no whole-answer function, a plain request falls back to the stream function. It still
  // gets a callable event sink, but the pieces go nowhere and the returned answer is what counts.
  inProcessRoundTripper rt(
      nullptr,
      [](const base::Context&, const InProcessRequest&,
         const std::function<void(const StreamEvent&)>& on) -> base::Result<InProcessResponse> {
        StreamEvent e;
        e.Type = "text";
        e.Delta = "ignored";
        on(e);
        return InProcessResponse{"final", {}, std::nullopt};
      });
  Json a = Reply(rt);
  EXPECT_EQ(a["choices"][0]["message"]["content"], "final");
}

TEST(InProcessTest, StreamedAnswerChunks) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    InProcessResponse answer;
    std::string want;
  };
  // Has no blank line at its end, unlike the strings from content() and done, so each case adds
  // the line breaks itself.
  const std::string fin = R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
  const std::string done = "data: [DONE]\n\n";
  // Puts the text into the JSON without escaping, so pieces must not contain quotes, backslashes
  // or control characters.
  auto content = [](const std::string& t) {
    return R"(data: {"choices":[{"index":0,"delta":{"content":")" + t + "\"}}]}\n\n";
  };
  // The first case shows that an empty piece makes no chunk and that returned text is not sent
  // again once pieces were streamed. In the second, nothing was streamed, so the returned text
  // goes out as one chunk; usage follows the finish chunk with no choices and a total of 7 + 5 =
  // 12. In the third, pieces already sent stay, the returned text is dropped, and both calls share
  // one chunk.
  Case cases[] = {
      {"pieces not repeated",
       {"Hel", "", "lo"},
       {"Hello", {}, std::nullopt},
       content("Hel") + content("lo") + fin + "\n\n" + done},
      {"content when nothing streamed",
       {},
       {"Hi", {}, InProcessUsage{7, 5, 0}},
       content("Hi") + fin + "\n\n" +
           R"(data: {"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":5,"total_tokens":12}})" +
           "\n\n" + done},
      {"tool calls in one chunk",
       {"thinking"},
       {"dropped", {{"", "t", nullptr}, {"x", "u", "{}"}}, std::nullopt},
       content("thinking") +
           R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_0","type":"function","function":{"name":"t","arguments":"{}"}},{"index":1,"id":"x","type":"function","function":{"name":"u","arguments":"{}"}}]}}]})" +
           "\n\n" + R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})" +
           "\n\n" + done},
  };
  for (const Case& c : cases) {
    inProcessRoundTripper rt(
        nullptr,
        [&](const base::Context&, const InProcessRequest&,
            const std::function<void(const StreamEvent&)>& on) -> base::Result<InProcessResponse> {
          for (const auto& p : c.pieces) {
            StreamEvent e;
            e.Type = "text";
            e.Delta = p;
            on(e);
          }
          return c.answer;
        });
    // The boolean true selects the streamed form; the whole byte sequence is compared, end marker
    // included.
    EXPECT_EQ(Post(rt, Json{{"stream", true}}), c.want) << c.name;
  }
}

TEST(InProcessTest, StreamsThroughTheLoopWithSideEvents) {
  InProcessOptions o;
  o.Model = "m";
  int turn = 0;
  o.GenerateStream =
      [&](const base::Context&, const InProcessRequest&,
          const std::function<void(const StreamEvent&)>& on) -> base::Result<InProcessResponse> {
    // The first call reports a status event and asks for a tool; the second streams the final text
    // in three pieces.
    if (turn++ == 0) {
      StreamEvent note;
      note.Type = "status";
      note.Output = "working";
      on(note);
      return InProcessResponse{"", {{"c1", "echo", Json{{"text", "x"}}}}, std::nullopt};
    }
    for (const char* p : {"It ", "is ", "x."}) {
      StreamEvent e;
      e.Type = "text";
      e.Delta = p;
      on(e);
    }
    return InProcessResponse{"It is x.", {}, InProcessUsage{3, 2, 0}};
  };
  auto client = CreateInProcessClient(std::move(o));
  auto stream = client->StreamWithID(base::Context::Background(), "go", Kit(), "");
  ASSERT_TRUE(stream);
  std::vector<std::string> types;
  std::string text;
  std::shared_ptr<const RunResult> result;
  // Next() gives an empty value when the stream is over. An error event only records a failure, so
  // the stream is still read to its end.
  while (auto e = (*stream)->Next()) {
    types.push_back(e->Type);
    if (e->Type == "text") text += e->Delta;
    if (e->Type == "status") {
      EXPECT_EQ(e->Output, "working");
    }
    if (e->Type == "done") result = e->Result;
    if (e->Type == "error") ADD_FAILURE() << e->Err->message();
  }
  // The status event reaches the reader in its place, ahead of the tool call. There is one usage
  // event because only the second turn reports usage, and "done" comes last with the result.
  EXPECT_EQ(types, (std::vector<std::string>{"status", "tool_call", "tool_result", "text", "text",
                                             "text", "usage", "done"}));
  EXPECT_EQ(text, "It is x.");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Text, "It is x.");
  // 3 + 2, as the function left the total at 0.
  EXPECT_EQ(result->Usage.TotalTokens, 5);
  EXPECT_EQ(result->ToolCalls.at(0).Output, "echo:x");
}

TEST(InProcessTest, ErrorsKeepTheirIdentity) {
  // Whole: the generate function's error is the run's cause.
  InProcessOptions whole;
  whole.Generate = [](const InProcessRequest&) -> base::Result<InProcessResponse> {
    return base::Fail(kStall);
  };
  int metrics = 0;
  whole.OnMetric = [&](const MetricEvent&) { ++metrics; };
  auto c1 = CreateInProcessClient(std::move(whole));
  RunOutcome a = c1->Run(base::Context::Background(), "q", nullptr);
  ASSERT_FALSE(a.ok());
  // The cause must still be found under whatever wrapping the run adds; the message check alone
  // would not prove that.
  EXPECT_TRUE(a.err->Is(kStall));
  EXPECT_THAT(a.err->message(), HasSubstr("model stalled"));
  EXPECT_EQ(metrics, 2);  // one failed model call, one failed run: no retry

  // No stream function: a streamed run fails and says how to run it.
  InProcessOptions noStream;
  noStream.Generate = [](const InProcessRequest&) -> base::Result<InProcessResponse> {
    return InProcessResponse{"x", {}, std::nullopt};
  };
  auto c2 = CreateInProcessClient(std::move(noStream));
  RunOutcome b =
      c2->AskStream(base::Context::Background(), "q", nullptr, "", [](std::string_view) {});
  ASSERT_FALSE(b.ok());
  EXPECT_THAT(b.err->message(), HasSubstr("does not support streaming"));

  // A stream that fails after two pieces: the reader gets both, then the error.
  InProcessOptions broken;
  broken.GenerateStream =
      [](const base::Context&, const InProcessRequest&,
         const std::function<void(const StreamEvent&)>& on) -> base::Result<InProcessResponse> {
    for (const char* p : {"a", "b"}) {
      StreamEvent e;
      e.Type = "text";
      e.Delta = p;
      on(e);
    }
    return base::Fail(kStall);
  };
  auto c3 = CreateInProcessClient(std::move(broken));
  std::string seen;
  RunOutcome c = c3->AskStream(base::Context::Background(), "q", nullptr, "",
                               [&](std::string_view d) { seen += d; });
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.err->Is(kStall));
  // Text delivered before the failure is not held back or taken away.
  EXPECT_EQ(seen, "ab");
}

TEST(InProcessTest, CancelReachesTheStreamFunction) {
  // Orders the two threads: the cancel is sent once the model function is running, so the test
  // covers a call in progress and not one that never began.
  base::Signal started;
  InProcessOptions o;
  o.GenerateStream =
      [&](const base::Context& ctx, const InProcessRequest&,
          const std::function<void(const StreamEvent&)>&) -> base::Result<InProcessResponse> {
    started.Notify();
    // Returns as soon as the context is cancelled; the 60 seconds only bound the wait if the
    // cancel never arrives.
    ctx.WaitFor(std::chrono::seconds(60));
    return base::Fail(*ctx.Err());
  };
  auto client = CreateInProcessClient(std::move(o));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The wait is bounded too, so even if the model function never starts, this thread ends and the
  // join below returns.
  std::thread stopper([&, cancel = cancel] {
    started.WaitFor(std::chrono::seconds(30));
    cancel();
  });
  RunOutcome out = client->AskStream(ctx, "q", nullptr, "", [](std::string_view) {});
  // Must come before the first ASSERT: an early return would destroy a thread that is still
  // joinable, which terminates the process.
  stopper.join();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.err->Is(base::kCanceled)) << out.err->message();
}

// A thread that cannot be started (the process is at its limit) fails the work that needed it,
// with the reason, or the work is done without it; the process goes on either way.
TEST(InProcessTest, RefusedThreadStartsAreErrorsOrDoneWithout) {
  // Deadlines are fired by one thread of the process, started here before starts are refused.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::hours(1));
    cancel();
  }
  Tool peek = Echo();
  peek.Name = "peek";
  // Describes the tool as read-only and without side effects, for the batch case below.
  peek.Hints = ToolHints{.ReadOnly = true, .Destructive = false, .OpenWorld = false};
  auto kit = CreateToolkit(base::Context::Background(),
                           ToolkitOptions{.Tools = {peek}, .Builtins = false});
  ASSERT_TRUE(kit);
  // Called inside each case, so the client itself is also built while thread starts are refused.
  auto streaming = [] {
    InProcessOptions o;
    o.GenerateStream =
        [](const base::Context&, const InProcessRequest&,
           const std::function<void(const StreamEvent&)>&) -> base::Result<InProcessResponse> {
      return InProcessResponse{"streamed", {}, std::nullopt};
    };
    return CreateInProcessClient(std::move(o));
  };
  struct Case {
    std::string name;
    std::function<void()> run;  // runs while every thread start is refused
  };
  // The three cases differ in where the refusal shows. The first fails when the stream is opened,
  // so there is no stream to read. The second fails inside the run, as the error of the model
  // call. The third succeeds: the calls are still carried out and their results keep the order of
  // the calls.
  const std::vector<Case> cases = {
      {"a stream's task",
       [&] {
         auto stream = streaming()->StreamWithID(base::Context::Background(), "q", nullptr, "");
         ASSERT_FALSE(stream);
         EXPECT_EQ(stream.error().message(),
                   "kestrix: stream: start thread: Resource temporarily unavailable");
       }},
      {"a streamed model answer",
       [&] {
         RunOutcome out = streaming()->AskStream(base::Context::Background(), "q", nullptr, "",
                                                 [](std::string_view) {});
         ASSERT_FALSE(out.ok());
         EXPECT_THAT(out.err->message(),
                     HasSubstr("kestrix: in-process stream: start thread: Resource temporarily "
                               "unavailable"));
       }},
      {"a batch of side-by-side tool calls",
       [&] {
         InProcessOptions o;
         int turn = 0;
         o.Generate = [&](const InProcessRequest&) -> base::Result<InProcessResponse> {
           // The second model call ends the run with plain text.
           if (turn++ > 0) return InProcessResponse{"seen", {}, std::nullopt};
           InProcessResponse a;
           a.ToolCalls = {{"", "peek", Json{{"text", "a"}}},
                          {"", "peek", Json{{"text", "b"}}},
                          {"", "peek", Json{{"text", "c"}}}};
           return a;
         };
         RunOutcome out =
             CreateInProcessClient(std::move(o))->Run(base::Context::Background(), "look", *kit);
         ASSERT_TRUE(out.ok()) << out.err->message();
         ASSERT_EQ(out.result.ToolCalls.size(), 3u);
         EXPECT_EQ(out.result.ToolCalls[0].Output, "echo:a");
         EXPECT_EQ(out.result.ToolCalls[2].Output, "echo:c");
         EXPECT_EQ(out.result.Text, "seen");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Allows for 1,048,576 refusals, far more than a case can use up.
    base::FailThreadStartsForTest(1 << 20);
    c.run();
    // Reached even when a case fails, because an ASSERT in the case's lambda returns from that
    // lambda only. Without the reset, later tests could not start threads.
    base::FailThreadStartsForTest(0);
  }
}

// The DeathTest suffix makes GoogleTest run this suite before the others, ahead of the tests that
// start threads. The expected text is a regular expression, hence the escaped parentheses.
TEST(InProcessDeathTest, NeedsAModelFunction) {
  EXPECT_DEATH(CreateInProcessClient(InProcessOptions{}),
               "CreateInProcessClient requires a Generate \\(or GenerateStream\\) function");
}

}  // namespace
}  // namespace kestrix
