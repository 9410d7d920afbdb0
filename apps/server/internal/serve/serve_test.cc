/*
 * Tests the question path, the approvals guard, the MCP tools and the stdio server against
 * scripted fakes. A test fills a FakeAsker or FakeMemory with what it should deliver, runs a
 * question through runAsk or a tool through Call, then compares the text that comes out and the
 * queries the fake recorded. Most MCP tests hand requests straight to HandleRequest, with no
 * transport between. The last two run ServeStdio on a thread over two pipes; there the order of
 * closing pipe ends and joining threads decides whether the test can finish.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "serve/fakes_test.h"
#include "serve/serve.h"

namespace ruvo::serve {
namespace {

using testing::Answer;
using testing::Ev;
using testing::FakeAsker;
using testing::FakeMemory;
using Json = nlohmann::ordered_json;

// Pins the precedence in the rendered text: an answer hides an abstain reason, and a result with
// neither gives an empty string. In the sources row the quote's inner quotation marks and line
// feed come out escaped, so a citation stays on one line, and the citation with an empty quote
// loses its colon too.
TEST(RenderText, AnswersAbstentionsAndSources) {
  struct Case {
    const char* name;
    result r;
    std::string want;
  } cases[] = {
      {"answer", {"It is 4.", {}, "", false}, "It is 4."},
      {"abstain", {"", {}, "not in memory", false}, "ruvo abstained: not in memory"},
      {"answer wins over abstain", {"yes", {}, "why", false}, "yes"},
      {"nothing", {}, ""},
      {"sources",
       {"Answer.", {{"notes/a.md", "he said \"hi\"\n"}, {"https://x.test/b", ""}}, "", false},
       "Answer.\n\nSources:\n- notes/a.md: \"he said \\\"hi\\\"\\n\"\n- https://x.test/b"},
  };
  // The row's name goes into the failure message, since all rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(renderText(c.r), c.want) << c.name;
}

// Pins how events fold into one result. The last answer event wins even when its text is empty: in
// the third row the token "x" is replaced by "", so renderText falls through to the abstain
// reason. Citations work differently and add up, so two answer events leave the text "B" with both
// s1 and s2 below it.
TEST(RunAsk, CollectsTheAnswerFromTheEvents) {
  struct Case {
    const char* name;
    std::vector<core::Event> events;
    std::string rendered;  // renderText of the result, or the error text
    bool ok;
    // Compared only in rows that succeed; in the error row it has no effect, because a failed
    // runAsk returns no result to look at.
    bool streamed;
  } cases[] = {
      {"answer event wins over tokens",
       {Ev("context"), Ev("token", "He"), Ev("token", "llo"), Answer("Hello there"), Ev("done")},
       "Hello there", true, true},
      {"tokens alone", {Ev("token", "He"), Ev("token", ""), Ev("token", "llo")}, "Hello", true, true},
      {"empty answer after tokens, then abstain",
       {Ev("token", "x"), Answer(""), Ev("abstain", "text", "no idea")}, "ruvo abstained: no idea",
       true, true},
      {"abstain text stands in for its reason", {Ev("abstain", "cannot say")},
       "ruvo abstained: cannot say", true, false},
      {"citations of every answer event",
       {Answer("A", {{"s1", ""}}), Answer("B", {{"s2", "q"}})}, "B\n\nSources:\n- s1\n- s2: \"q\"",
       true, false},
      {"error event", {Ev("token", "a"), Ev("error", "first"), Ev("error", "model down")},
       "model down", false, false},
      {"tool and approval events are ignored",
       {Ev("tool", "t"), Ev("approval", "a"), Answer("ok")}, "ok", true, false},
  };
  for (const auto& c : cases) {
    // A new asker for each row, so no events or recorded queries carry over.
    auto asker = std::make_shared<FakeAsker>();
    asker->events = c.events;
    Deps deps{asker, nullptr, nullptr, {}};
    // Without a chunk receiver the tokens must still be collected, as the "tokens alone" row
    // shows.
    auto res = runAsk(base::Context::Background(), deps, core::Query{"q", "ask", ""}, nullptr);
    // Must stop the test on a mismatch: the branches below read either the value or the error, and
    // a row's `rendered` means something different in each.
    ASSERT_EQ(res.has_value(), c.ok) << c.name;
    if (res) {
      EXPECT_EQ(renderText(*res), c.rendered) << c.name;
      EXPECT_EQ(res->Streamed, c.streamed) << c.name;
    } else {
      EXPECT_EQ(res.error().message(), c.rendered) << c.name;
    }
  }

  // An asker that delivers an answer and then fails: its own error wins and "partial" is dropped.
  auto failing = std::make_shared<FakeAsker>();
  failing->events = {Answer("partial")};
  failing->fail = base::Error("agent: boom");
  auto res = runAsk(base::Context::Background(), Deps{failing, nullptr, nullptr, {}},
                    core::Query{"q", "ask", ""}, nullptr);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "agent: boom");

  // A default Deps has a null Asker, which has to give an error and not a crash.
  auto none = runAsk(base::Context::Background(), Deps{}, core::Query{"q", "ask", ""}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "serve: no asker configured");
}

// Pins the two ways an answer reaches the chunk receiver: piece by piece when tokens arrive, or
// rendered as one piece after the asker returns.
TEST(RunAsk, ChunksTokensAsTheyComeOrTheWholeAnswerAtTheEnd) {
  auto asker = std::make_shared<FakeAsker>();
  Deps deps{asker, nullptr, nullptr, {}};
  std::vector<std::string> chunks;
  // Copies the bytes of each piece, so the checks do not depend on how long the memory behind the
  // view lives.
  auto collect = [&](std::string_view piece) { chunks.emplace_back(piece); };

  // The empty token yields no chunk. As tokens were streamed, neither the final text "ab" nor its
  // source is sent again, which leaves exactly "a" and "b".
  asker->events = {Ev("token", "a"), Ev("token", ""), Ev("token", "b"),
                   Answer("ab", {{"src", ""}})};
  ASSERT_TRUE(runAsk(base::Context::Background(), deps, {"q", "ask", ""}, collect));
  EXPECT_EQ(chunks, (std::vector<std::string>{"a", "b"}));

  chunks.clear();
  // With no token the receiver gets renderText's output, so here the sources are part of the
  // single chunk.
  asker->events = {Answer("whole", {{"src", ""}})};
  ASSERT_TRUE(runAsk(base::Context::Background(), deps, {"q", "ask", ""}, collect));
  EXPECT_EQ(chunks, (std::vector<std::string>{"whole\n\nSources:\n- src"}));

  // An event that comes after the asker returned changes nothing and reaches nobody.
  chunks.clear();
  asker->events = {Answer("done")};
  auto res = runAsk(base::Context::Background(), deps, {"q", "ask", ""}, collect);
  ASSERT_TRUE(res);
  // Calls the emit function that the fake kept from the finished run. The late token must change
  // neither the chunks nor the result already returned.
  asker->last_emit()(Ev("token", "late"));
  EXPECT_EQ(chunks, (std::vector<std::string>{"done"}));
  EXPECT_EQ(res->Answer, "done");
}

// An approvals store that records whether it was asked.
class RecordingApprovals final : public core::Approvals {
 public:
  // Counts the requests that got past the guard; zero shows that the guard refused by itself.
  int requests = 0;
  // Allows everything, so a refusal seen by the test can only have come from the guard.
  base::Result<core::Choice> Request(const base::Context&, const std::string&,
                                     const std::vector<std::string>&, const core::Emit&) override {
    ++requests;
    return core::Choice{"Allow", "mac-ui"};
  }
  base::Result<void> Resolve(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
};

// Checks both halves of the approval rule: runAsk marks the context it gives to the asker, and
// GuardApprovals refuses requests made under such a context.
TEST(RunAsk, QuestionsFromTheSurfacesNeverWaitForAnApproval) {
  auto asker = std::make_shared<FakeAsker>();
  asker->events = {Answer("x")};
  ASSERT_TRUE(runAsk(base::Context::Background(), Deps{asker, nullptr, nullptr, {}},
                     {"q", "ask", ""}, nullptr));
  // The caller passed a plain Background context, so the single recorded `true` means runAsk added
  // the mark itself.
  EXPECT_EQ(asker->no_approvals(), std::vector<bool>{true});

  auto store = std::make_shared<RecordingApprovals>();
  auto guarded = GuardApprovals(store);
  auto refused = guarded->Request(WithoutApprovals(base::Context::Background()), "stop pid 1",
                                  {"Allow", "Deny"}, nullptr);
  ASSERT_FALSE(refused);
  // Compares with the kNoApprovals error itself and not with its wording, so callers can tell this
  // refusal from other failures.
  EXPECT_TRUE(base::Is(refused.error(), kNoApprovals));
  EXPECT_EQ(store->requests, 0);
  // Questions from the panel still reach the store.
  auto asked = guarded->Request(base::Context::Background(), "stop pid 1", {"Allow", "Deny"},
                                nullptr);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->Option, "Allow");
  EXPECT_EQ(store->requests, 1);
}

// Calls one tool of a new MCP server and returns the result's text and error flag.
std::pair<std::string, bool> Call(const Deps& deps, const std::string& tool, Json args) {
  // Each call gets its own server, so nothing but `deps` is shared between two calls in a test.
  auto server = NewMCPServer(deps);
  Json params = {{"name", tool}};
  // A null `args` leaves the "arguments" member out of the request altogether, which lets tests
  // cover a client that sends none.
  if (!args.is_null()) params["arguments"] = std::move(args);
  auto r = server->HandleRequest(base::Context::Background(),
                                 kestrix::jsonrpc::MakeRequest(kestrix::jsonrpc::ID(1),
                                                               "tools/call", params));
  // GoogleTest evaluates the streamed message only when the check fails, so error() is not read on
  // a successful result.
  EXPECT_TRUE(r) << r.error().message();
  // EXPECT_TRUE does not end the function, and ASSERT_TRUE cannot be used in one that returns a
  // value, so the failed case has to leave here before `*r` is read.
  if (!r) return {"", false};
  EXPECT_EQ((*r)["content"].size(), 1u);
  // A result without an "isError" member counts as a success.
  return {(*r)["content"][0]["text"].get<std::string>(), r->value("isError", false)};
}

// Listing works with an empty Deps, as the tools look for their backends only when called. The
// whole list is compared as text, so a change in wording, member order or tool order shows up
// here; ordered_json keeps members in the order they were added.
TEST(MCPServer, ListsTheThreeTools) {
  auto server = NewMCPServer(Deps{});
  auto list = server->HandleRequest(
      base::Context::Background(),
      kestrix::jsonrpc::MakeRequest(kestrix::jsonrpc::ID(1), "tools/list", Json::object()));
  ASSERT_TRUE(list);
  EXPECT_EQ(
      base::json::Marshal((*list)["tools"]),
      R"([{"name":"ruvo_context","description":"The user's current desktop context: focused window, open windows and browser tabs (JSON).","inputSchema":{"type":"object","properties":{}}},)"
      R"({"name":"ruvo_ask","description":"Ask ruvo a question. It answers with the user's current context and cited memory, or abstains.","inputSchema":{"type":"object","properties":{"question":{"type":"string","description":"The question."},"agent":{"type":"string","description":"Optional ruvo agent name; runs agent mode."}},"required":["question"]}},)"
      R"({"name":"ruvo_recall","description":"Search the user's memory. Returns cited hits (quote + source) or an abstain reason.","inputSchema":{"type":"object","properties":{"query":{"type":"string","description":"What to recall."}},"required":["query"]}}])");
}

// Only a non-empty string in "agent" selects agent mode. An empty string, a number and null all
// fall back to "ask" with no agent name.
TEST(MCPServer, RuvoAskPassesTheQuestionAndTheAgent) {
  auto asker = std::make_shared<FakeAsker>();
  asker->events = {Ev("token", "4")};
  // "mail" has to be listed in Agents, because a name that is not offered is refused before the
  // asker is reached.
  Deps deps{asker, nullptr, nullptr, {"mail"}};

  struct Case {
    Json args;
    std::string mode, agent;
  } cases[] = {
      {{{"question", "  two plus two  "}}, "ask", ""},
      {{{"question", "q"}, {"agent", ""}}, "ask", ""},
      {{{"question", "q"}, {"agent", 5}}, "ask", ""},
      {{{"question", "q"}, {"agent", nullptr}}, "ask", ""},
      {{{"question", "q"}, {"agent", "mail"}}, "agent", "mail"},
  };
  for (const auto& c : cases) {
    auto [text, is_error] = Call(deps, "ruvo_ask", c.args);
    EXPECT_EQ(text, "4");
    EXPECT_FALSE(is_error);
    // One asker serves all rows, so the newest query is the one this row caused.
    auto q = asker->queries().back();
    // The question is passed on untouched: "  two plus two  " keeps its outer spaces, although a
    // question of nothing but blanks is refused below.
    EXPECT_EQ(q.Text, c.args["question"].get<std::string>());
    EXPECT_EQ(q.Mode, c.mode) << c.args.dump();
    EXPECT_EQ(q.Agent, c.agent) << c.args.dump();
  }

  // A blank question, one of the wrong type, a missing one and a request without arguments must
  // all give the same message.
  for (Json args : {Json{{"question", " \t\n"}}, Json{{"question", 3}}, Json::object(), Json()}) {
    EXPECT_EQ(Call(deps, "ruvo_ask", args), std::make_pair(std::string("question is required"), true))
        << args.dump();
  }

  // A failed question comes back as a tool result with the error flag set and not as a JSON-RPC
  // error, which Call would report as a test failure.
  asker->events = {Ev("error", "model unreachable")};
  EXPECT_EQ(Call(deps, "ruvo_ask", {{"question", "q"}}),
            std::make_pair(std::string("ask failed: model unreachable"), true));
  EXPECT_EQ(Call(Deps{}, "ruvo_ask", {{"question", "q"}}),
            std::make_pair(std::string("ask failed: serve: no asker configured"), true));
}

// Covers the two tools that do not use the asker. Each has to name what is lacking when its part
// of Deps is empty.
TEST(MCPServer, RuvoContextAndRuvoRecall) {
  EXPECT_EQ(Call(Deps{}, "ruvo_context", Json()),
            std::make_pair(std::string("no context snapshot yet"), true));
  Deps empty_snap;
  // A Snap function that returns null must read the same as having no Snap function at all.
  empty_snap.Snap = [] { return ctxsnap::SnapshotPtr(); };
  EXPECT_EQ(Call(empty_snap, "ruvo_context", Json()).first, "no context snapshot yet");

  auto snap = std::make_shared<ctxsnap::Snapshot>();
  snap->Foreground.App = "Safari";
  // Holds the characters <, > and &, so escaping them differently from ctxsnap::Marshal would make
  // the comparison below fail.
  snap->Summary = "Reading <docs> & notes";
  Deps with_snap;
  with_snap.Snap = [snap] { return snap; };
  auto [json, is_error] = Call(with_snap, "ruvo_context", Json::object());
  EXPECT_FALSE(is_error);
  EXPECT_EQ(json, ctxsnap::Marshal(*snap));

  auto memory = std::make_shared<FakeMemory>();
  Deps deps;
  deps.Memory = memory;
  // Memory is set here, so the message can only come from the blank query.
  EXPECT_EQ(Call(deps, "ruvo_recall", {{"query", "  "}}),
            std::make_pair(std::string("query is required"), true));
  EXPECT_EQ(Call(Deps{}, "ruvo_recall", {{"query", "x"}}),
            std::make_pair(std::string("no memory configured"), true));

  // No hit list at all is written as "hits":null and keeps the abstain reason; with hits and an
  // empty reason, as in the next case, the "abstain" member is left out.
  memory->recall = core::Recall{std::nullopt, "nothing relevant"};
  EXPECT_EQ(Call(deps, "ruvo_recall", {{"query", " trip "}}),
            std::make_pair(std::string(R"({"hits":null,"abstain":"nothing relevant"})"), false));
  // The query also reaches the memory with its outer spaces.
  EXPECT_EQ(memory->questions.back(), " trip ");
  memory->recall = core::Recall{std::vector<core::Hit>{{"quote", "qa:1", 1.5}}, ""};
  EXPECT_EQ(Call(deps, "ruvo_recall", {{"query", "trip"}}).first,
            R"({"hits":[{"quote":"quote","source":"qa:1","score":1.5}]})");
  memory->fail = base::Error("index broken");
  EXPECT_EQ(Call(deps, "ruvo_recall", {{"query", "trip"}}),
            std::make_pair(std::string("recall failed: index broken"), true));
}

TEST(MCPServer, RuvoAskOverStdioRefusesAnUnknownAgent) {
  // As `ruvo serve --stdio` serves it: the agent name is checked before anything is asked, so a
  // name the surfaces do not offer fails alike here and over HTTP.
  auto asker = std::make_shared<FakeAsker>();
  asker->events = {Ev("token", "4")};
  Deps deps{asker, nullptr, nullptr, {}};
  int to_server[2], from_server[2];
  ASSERT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
  // Once the server returns, the thread closes the write end of the reply pipe, so a reader still
  // waiting gets end of file and does not hang.
  std::thread server([&] {
    (void)ServeStdio(base::Context::Background(), to_server[0], from_server[1], deps);
    ::close(from_server[1]);
  });
  const std::string calls =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ruvo_ask",)"
      R"("arguments":{"question":"q","agent":"nobody"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ruvo_ask",)"
      R"("arguments":{"question":"q"}}})"
      "\n";
  ASSERT_EQ(::write(to_server[1], calls.data(), calls.size()),
            static_cast<ssize_t>(calls.size()));
  // Two answers, in any order; then the input ends and so does the server.
  std::map<int, Json> replies;
  // Holds bytes not yet parsed: one read may bring half a reply or several at once.
  std::string got;
  char buf[4096];
  while (replies.size() < 2) {
    ssize_t n = ::read(from_server[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
    // Takes out each complete line and leaves an unfinished tail in `got` for the next read.
    for (size_t nl; (nl = got.find('\n')) != std::string::npos; got.erase(0, nl + 1)) {
      auto reply = base::json::Parse(got.substr(0, nl));
      ASSERT_TRUE(reply) << got;
      // Stored by request id, because the order of the replies is not fixed.
      replies[(*reply)["id"].get<int>()] = *reply;
    }
  }
  ::close(to_server[1]);
  // Returns because the writing end of the server's input was closed just above. The server's own
  // reading end is closed only after this, when nothing uses it any more.
  server.join();
  ::close(to_server[0]);
  ::close(from_server[0]);

  const Json& refused = replies[1]["result"];
  EXPECT_EQ(refused["content"][0]["text"], "ask failed: unknown agent \"nobody\"");
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(replies[2]["result"]["content"][0]["text"], "4");
  ASSERT_EQ(asker->queries().size(), 1u);  // only the question without an agent was asked
  EXPECT_EQ(asker->queries()[0].Mode, "ask");
}

TEST(MCPServer, StdioStopsWithItsContextWhenTheClientStopsReading) {
  // A client that sends many requests and reads none of the answers: once the pipe back is
  // full, the server's writes wait; ending the server's context still ends them and the server.
  Deps deps{std::make_shared<FakeAsker>(), nullptr, nullptr, {}};
  int to_server[2], from_server[2];
  ASSERT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Signal stopped;
  // Gives the thread its own copy of the context instead of a reference to the structured binding.
  std::thread server([&, ctx = ctx] {
    (void)ServeStdio(ctx, to_server[0], from_server[1], deps);
    // std::thread::join has no time limit, so the test waits on this signal to be able to give up.
    stopped.Notify();
  });
  std::string calls;
  for (int i = 0; i < 400; ++i) {
    calls += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/list"})"
             "\n";
  }
  // Writes from a thread of its own, because these writes may block too once the server stops
  // taking requests.
  std::thread client([&] {
    for (size_t off = 0; off < calls.size();) {
      ssize_t n = ::write(to_server[1], calls.data() + off, calls.size() - off);
      if (n <= 0) break;
      // A pipe may accept only part of the data, so the next write continues where this one
      // stopped.
      off += static_cast<size_t>(n);
    }
  });
  // The answers fill the pipe back (far more are asked for than it holds): wait until what it
  // holds no longer grows, the server's writes waiting for room.
  int held = 0, steady = 0;
  // Waits for 50 equal readings in a row, about half a second, and gives up after 6000 rounds of
  // 10 ms, about a minute.
  for (int i = 0; i < 6000 && steady < 50; ++i) {
    int now = 0;
    ASSERT_EQ(::ioctl(from_server[0], FIONREAD, &now), 0);
    // Growth or an empty pipe sets the count back to 0. Readings of 0, 4096, 8192, 8192 give 0, 0,
    // 0, 1, so a server that has not yet answered is not mistaken for one that is blocked.
    steady = now > 0 && now == held ? steady + 1 : 0;
    held = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(held, 0);
  cancel();
  const bool ended = stopped.WaitFor(std::chrono::seconds(60));
  // Must not end the test: destroying a std::thread that was not joined terminates the process, so
  // the cleanup below has to run either way.
  EXPECT_TRUE(ended);
  // Frees whatever still waits (before the fix: the server's writes), so the test can end.
  ::close(from_server[0]);
  ::close(to_server[1]);
  // The two pipe ends the server uses stay open until it is joined, so their numbers cannot be
  // given to other files while it still runs.
  server.join();
  client.join();
  ::close(to_server[0]);
  ::close(from_server[1]);
}

}  // namespace
}  // namespace ruvo::serve
