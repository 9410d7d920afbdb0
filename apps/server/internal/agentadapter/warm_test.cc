// The child-process layer and the warm executors, against small shell children and the scripted
// agent program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "agentadapter/agentadapter.h"
#include "agentadapter/proc.h"
#include "base/files.h"

namespace ruvo::agentadapter {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Reads the log as one JSON value a line and, with `event` given, keeps the entries of that event.
// A log that does not exist yet gives an empty list, because getline fails at once on an unopened
// stream; the polling loops below count on that when they look before the agent has written
// anything.
std::vector<Json> ReadLog(const std::string& path, const std::string& event = "") {
  std::vector<Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The `false` turns exceptions off: a half-written line comes back as a discarded value
    // instead of throwing out of the test.
    Json j = Json::parse(line, nullptr, false);  // a line being written is skipped
    if (j.is_discarded()) continue;
    if (event.empty() || j.value("event", "") == event) out.push_back(j);
  }
  return out;
}

// Pops every line until the queue closes (with a generous limit); returns them.
std::vector<std::string> Drain(proc& p) {
  std::vector<std::string> out;
  // One context serves the whole loop, so the 30 s bound the entire drain and not a single line.
  // When they run out, the lines read so far are returned without a failure; the caller's
  // comparison has to notice the gap.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  while (auto line = p.lines->Pop(ctx)) out.push_back(*line);
  cancel();
  return out;
}

TEST(ProcTest, LinesStatusAndStderrTail) {
  // The output covers three line endings: "a" with CRLF, an empty line, and "last" with no newline
  // at all. The expected list shows that the "\r" is dropped, the empty line is kept and the
  // unterminated rest still arrives as a line.
  auto p = proc::start("/bin/sh",
                       {"-c", "printf 'a\\r\\n\\nb\\nlast'; head -c 10000 /dev/zero | tr '\\0' x >&2;"
                              " printf y >&2; exit 2"},
                       {}, "", "tag-1");
  // An ASSERT and not an EXPECT, since the lines below dereference `*p` and must not be reached
  // without a process.
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->tag, "tag-1");
  EXPECT_THAT(Drain(**p), ElementsAreArray({"a", "", "b", "last"}));
  base::Error e = (*p)->exitErr("claude");
  // The child writes 10000 times "x" and one "y" to stderr, 10001 bytes. The message holds the
  // last 4096 of them: 4095 "x" and the "y", so it is the end of the output that is kept.
  EXPECT_EQ(e.message(),
            "claude: the process stopped (exit status 2); stderr: " + std::string(4095, 'x') + "y");
  // The process has ended by now. The two calls of kill that follow check that killing an ended
  // process, even twice, returns normally.
  EXPECT_FALSE((*p)->alive());
  (*p)->kill();
  (*p)->kill();

  // A program that cannot be run is reported by start itself, not later as an exit error.
  auto missing = proc::start("/nonexistent/agent", {}, {}, "", "");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("start /nonexistent/agent: fork/exec "));
}

TEST(ProcTest, EnvironmentAndFolder) {
  base::TempDir dir;
  // No variables are passed here, yet the child must still see the HOME of the test process.
  auto inherit = proc::start("/bin/sh", {"-c", "echo \"$HOME\"; pwd"}, {}, dir.path(), "");
  ASSERT_TRUE(inherit);
  const char* home = std::getenv("HOME");
  auto lines = Drain(**inherit);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], home != nullptr ? home : "");
  // Compared in canonical form, so that a temporary folder reached through a symbolic link still
  // matches what `pwd` prints.
  EXPECT_EQ(lines[1], std::filesystem::canonical(dir.path()).string());
  // With the same variable given twice the later entry wins: the child prints 2.
  auto twice = proc::start("/bin/sh", {"-c", "echo \"$RV_A\""}, {"RV_A=1", "RV_A=2"}, "", "");
  ASSERT_TRUE(twice);
  EXPECT_THAT(Drain(**twice), ElementsAreArray({"2"}));
}

TEST(ProcTest, KillWithAFullQueueDrainsAndEnds) {
  // `exec` puts `yes` in the place of the shell, so the started process is itself the endless
  // writer.
  auto p = proc::start("/bin/sh", {"-c", "exec yes"}, {}, "", "");
  ASSERT_TRUE(p);
  // Nothing pops here, so the queue can only grow. The loop waits up to 6000 * 5 ms = 30 s for it
  // to fill.
  for (int i = 0; i < 6000 && (*p)->lines->Size() < kLineQueueSize; i++) {
    std::this_thread::sleep_for(5ms);
  }
  // Checks that the loop ended because the queue was full and not because time ran out; otherwise
  // the kill below would not meet a full queue.
  ASSERT_EQ((*p)->lines->Size(), kLineQueueSize);
  (*p)->kill();
  EXPECT_TRUE((*p)->quit().Done());
  // The queue must still close after the kill, although it was full when the kill came. Reading it
  // to the end comes before the wait for the exit.
  Drain(**p);
  EXPECT_TRUE((*p)->waitExit(30s));
  EXPECT_FALSE((*p)->alive());
  EXPECT_THAT((*p)->exitErr("codex").message(), StartsWith("codex: the process stopped (signal: killed)"));
}

// The program is the leader of a group of its own, and what it starts there ends with it:
// whether it is killed or exits by itself, the helper it left running (holding its output or
// not) does not outlive it.
TEST(ProcTest, TheProgramsHelpersEndWithIt) {
  struct Case {
    std::string name;
    std::string script;
    bool kill;
  };
  // `$!` is the pid of the helper, printed as the first line. The helper sleeps for 300 s, longer
  // than the waits below add up to (30 + 60 + 60 s), so a helper found gone was ended and did not
  // simply finish. `read` holds the shell until it is killed or gets a line.
  const std::vector<Case> cases = {
      {"killed", "sleep 300 & echo $!; read -r line", true},
      {"exits by itself", "sleep 300 & echo $!; read -r line", false},
      {"exits by itself, the helper on its own output",
       "sleep 300 >/dev/null 2>&1 & echo $!; read -r line", false},
  };
  for (const Case& c : cases) {
    auto p = proc::start("/bin/sh", {"-c", c.script}, {}, "", "");
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto line = (*p)->lines->Pop(ctx);
    cancel();
    ASSERT_TRUE(line.has_value()) << c.name;
    const std::string stat = "/proc/" + *line + "/stat";
    // A helper is gone once its stat is gone or says it is a zombie.
    auto gone = [&] {
      std::ifstream in(stat);
      std::string text;
      if (!std::getline(in, text)) return true;
      // The stat line reads like "123 (sleep) S 1 ...". The name in parentheses may itself hold
      // spaces or a ")", so the last ")" is searched for; the state letter stands two characters
      // after it.
      const size_t paren = text.rfind(')');
      return paren != std::string::npos && text.substr(paren + 2, 1) == "Z";
    };
    // The helper must be seen running first, or the check at the end would pass without proving
    // anything.
    ASSERT_FALSE(gone()) << c.name;
    if (c.kill) {
      (*p)->kill();
    } else {
      // Any line satisfies the script's `read`; the shell then reaches the end of its script and
      // exits by itself.
      ASSERT_TRUE((*p)->write(base::Context::Background(), "done")) << c.name;
    }
    EXPECT_TRUE((*p)->waitExit(60s)) << c.name;
    // The program's exit and the helper's end are separate events, so the helper gets up to 60 s
    // of its own to disappear.
    for (int i = 0; i < 6000 && !gone(); i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone()) << c.name;
  }
}

TEST(BackoffTest, DelaysDoubleUpToTenSeconds) {
  base::Clock::time_point now{std::chrono::hours(1)};
  backoff bo;
  // The back-off reads this variable instead of the real clock. Time stands still until the test
  // moves `now`, which makes the exact delays below comparable.
  bo.now = [&] { return now; };
  EXPECT_EQ(bo.remaining(), 0ns);
  std::vector<int64_t> delays;
  for (int i = 0; i < 8; i++) {
    bo.failed();
    delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(bo.remaining()).count());
  }
  // The delay starts at 250 ms and doubles with each failure in a row: the sixth gives 8000 ms,
  // the seventh would give 16000 and is held at 10000.
  EXPECT_THAT(delays, ElementsAreArray({250, 500, 1000, 2000, 4000, 8000, 10000, 10000}));
  bo.ok();
  EXPECT_TRUE(bo.wait(base::Context::Background()));
  // After ok() the count starts over: this failure costs 250 ms again, not 10 s.
  bo.failed();
  EXPECT_EQ(bo.remaining(), 250ms);
  // A context that has ended returns at once while the wait lies in the future.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto w = bo.wait(ctx);
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::kCanceled));
  // Now exactly at the end of the delay. Nothing is left to wait for, so wait succeeds even though
  // its context has been cancelled.
  now += 250ms;
  EXPECT_TRUE(bo.wait(ctx));
}

// ---------------------------------------------------------------------------------------------
// The claude executor.

class ClaudeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.Bin = FAKE_CLI_AGENT;
    c_.Env = {"FAKE_AGENT_LOG=" + log_};
  }
  // Runs one turn that cannot be cancelled and returns the raw reply, which the tests pass to
  // ParseReply where they need the content. An empty `model` asks for no particular one.
  base::Result<std::string> Ask(const std::string& q, const std::string& model = "") {
    return c_.Execute(base::Context::Background(), Turn{.Index = 1, .Attempt = 1, .Model = model, .Prompt = q});
  }
  // The pid of the process that served each logged turn, in log order. Two equal entries mean that
  // one process served both turns.
  std::vector<int> TurnPids() {
    std::vector<int> out;
    for (const auto& e : ReadLog(log_, "turn")) out.push_back(e["pid"].get<int>());
    return out;
  }
  // The order of these members matters: `log_` is built from `dir_`, and since members are
  // destroyed in reverse, the executor goes before the folder its agent logs into.
  base::TempDir dir_;
  std::string log_ = dir_.Join("agent.log");
  ClaudeStream c_;
};

TEST_F(ClaudeTest, EachTurnOnAFreshProcessStartedAhead) {
  ASSERT_TRUE(c_.Warm(base::Context::Background()));
  EXPECT_TRUE(c_.running());
  auto r = Ask("hello");
  ASSERT_TRUE(r) << r.error().message();
  auto parsed = ParseReply(*r);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Content, "echo: hello");
  EXPECT_TRUE(c_.running());  // the next one is already up
  ASSERT_TRUE(Ask("again"));
  auto starts = ReadLog(log_, "start");
  // At least two, not an exact number: two processes have served turns, while the one started
  // ahead for a third may or may not have logged its start yet.
  ASSERT_GE(starts.size(), 2u);
  std::vector<std::string> want = ClaudeStreamArgs;
  EXPECT_EQ(starts[0]["args"].get<std::vector<std::string>>(), want);
  auto pids = TurnPids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_EQ(ReadLog(log_, "turn")[0]["type"], "user");

  // A turn on another model replaces the process with one started for that model.
  ASSERT_TRUE(Ask("third", "m1"));
  // Read again, because the earlier copy was taken before the turn on m1.
  starts = ReadLog(log_, "start");
  want.push_back("--model");
  want.push_back("m1");
  bool found = false;
  // The whole log is searched, since processes started ahead also log their starts and the
  // position of this one is not fixed.
  for (const auto& s : starts) found |= s["args"].get<std::vector<std::string>>() == want;
  EXPECT_TRUE(found);
}

TEST_F(ClaudeTest, ResultErrorsAndEmptyTurns) {
  // The prompt selects what the scripted agent does: "error result", "empty", "huge line", "please
  // fail" and "sleep" each set off a behaviour of their own, while other text is echoed.
  auto r = Ask("error result");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "claude: error_during_execution: it broke");
  auto e = Ask("empty");
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), ErrEmptyTurn));
  // Neither failure was a dead process: no back-off, and a replacement runs.
  EXPECT_EQ(c_.backoffForTest().fails, 0);
  EXPECT_TRUE(c_.running());
}

TEST_F(ClaudeTest, AnOverLongLineIsNamedNotTakenForAStop) {
  auto r = Ask("huge line");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "claude: the process wrote more than 64 MiB in one line");
  // The program was still running: no back-off, and a fresh process answers the next turn.
  EXPECT_EQ(c_.backoffForTest().fails, 0);
  auto next = Ask("hello");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(ParseReply(*next)->Content, "echo: hello");
}

TEST_F(ClaudeTest, ADeadProcessBacksOffAndSuccessClearsIt) {
  auto r = Ask("please fail");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "claude: the process stopped (exit status 3); stderr: claude crashed");
  EXPECT_EQ(c_.backoffForTest().fails, 1);
  EXPECT_FALSE(c_.running());  // nothing is started at once
  // No process is left, so this turn depends on a new one being started for it. Its success sets
  // the failure count back to 0.
  auto ok = Ask("fine now");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(c_.backoffForTest().fails, 0);
}

TEST_F(ClaudeTest, ReuseKeepsOneProcess) {
  c_.Reuse = true;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(Ask("turn " + std::to_string(i)));
  auto pids = TurnPids();
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_EQ(pids[0], pids[2]);
  // A failed turn ends the reuse. It is logged as the fourth turn (pids[3]) and the next as the
  // fifth (pids[4]), and those two must come from different processes.
  ASSERT_FALSE(Ask("error result"));
  ASSERT_TRUE(Ask("after"));
  pids = TurnPids();
  EXPECT_NE(pids[3], pids[4]);
}

TEST_F(ClaudeTest, CancelStopsTheTurnAndCloseIsFinal) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels only once the log shows the turn, so that the cancel meets a running turn and not one
  // that has yet to start. If the turn never shows up, it cancels after 30 s anyway and Execute is
  // not left waiting.
  std::thread stop([&, cancel = cancel] {
    for (int i = 0; i < 6000 && TurnPids().empty(); i++) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto r = c_.Execute(ctx, Turn{.Prompt = "sleep"});
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable would terminate the whole program.
  stop.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  EXPECT_TRUE(c_.running());  // replaced at once

  ASSERT_TRUE(c_.Close());
  // A second Close succeeds as well. After it both Execute and Warm answer with the closed error
  // instead of starting a process.
  ASSERT_TRUE(c_.Close());
  EXPECT_FALSE(c_.running());
  auto after = Ask("hi");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "agentadapter: agent is closed");
  EXPECT_TRUE(base::Is(c_.Warm(base::Context::Background()).error(), ErrClosed));
}

TEST_F(ClaudeTest, WarmPromptRunsATurn) {
  c_.WarmPrompt = "warm up";
  ASSERT_TRUE(c_.Warm(base::Context::Background()));
  // The warm-up is a real turn and is already in the log when Warm returns.
  EXPECT_EQ(TurnPids().size(), 1u);
  EXPECT_TRUE(c_.running());
  // The process of the warm-up turn was replaced by a fresh one.
  for (int i = 0; i < 6000 && ReadLog(log_, "start").size() < 2; i++) std::this_thread::sleep_for(5ms);
  auto starts = ReadLog(log_, "start");
  // Exactly two starts: the process that took the warm-up turn and its replacement, which then
  // waits for a prompt and starts no other.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[1]["pid"], ReadLog(log_, "turn")[0]["pid"]);

  ClaudeStream missing;
  missing.Bin = "/nonexistent/claude";
  auto w = missing.Warm(base::Context::Background());
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), StartsWith("start /nonexistent/claude: "));
  // A program that cannot be started counts as a failure for the back-off, unlike a turn that
  // fails while its process lives.
  EXPECT_EQ(missing.backoffForTest().fails, 1);
}

}  // namespace
}  // namespace ruvo::agentadapter

namespace ruvo::agentadapter {
namespace {

// ---------------------------------------------------------------------------------------------
// The codex executor.

class CodexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.Bin = FAKE_CLI_AGENT;
    c_.Env = {"FAKE_AGENT_LOG=" + log_};
    // This folder comes back as "cwd" in the thread/start parameters checked below.
    c_.Workdir = dir_.path();
  }
  // Unlike the helper of the claude tests, this one parses the reply too and returns its content;
  // a failed turn and an unreadable reply both come back as the error.
  base::Result<std::string> Ask(const std::string& q, const std::string& model = "") {
    auto r = c_.Execute(base::Context::Background(), Turn{.Model = model, .Prompt = q});
    if (!r) return r;
    auto parsed = ParseReply(*r);
    if (!parsed) return base::Fail(parsed.error());
    return parsed->Content;
  }
  // "method" of every message the server received, with the thread for turn/start and the model
  // for thread/start.
  std::vector<std::string> Rpc() {
    std::vector<std::string> out;
    for (const auto& e : ReadLog(log_, "rpc")) {
      std::string m = e["method"].get<std::string>();
      if (m == "turn/start") m += " " + e["params"]["threadId"].get<std::string>();
      if (m == "thread/start" && e["params"].contains("model")) m += " " + e["params"]["model"].get<std::string>();
      // An entry with an empty method is the client's answer to a request of the server. dump()
      // keeps the JSON form, so a string id shows with its quotes: response "srv-1" {...}.
      if (m.empty()) m = "response " + e["id"].dump() + " " + e["error"].dump();
      out.push_back(m);
    }
    return out;
  }
  base::TempDir dir_;
  std::string log_ = dir_.Join("agent.log");
  CodexServer c_;
};

TEST_F(CodexTest, WarmThreadServesTheFirstTurnAndTheNextIsPrepared) {
  ASSERT_TRUE(c_.Warm(base::Context::Background()));
  auto r = Ask("hello");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "echo: hello");
  // The next thread is prepared in the background. Without this wait the last thread/start could
  // be missing from the log when it is compared.
  c_.waitSpares();
  EXPECT_THAT(Rpc(), ElementsAreArray({"initialize", "initialized", "thread/start",
                                       "turn/start thr-1", "thread/start"}));
  auto log = ReadLog(log_, "rpc");
  EXPECT_EQ(log[0]["params"], Json::parse(R"({"clientInfo":{"name":"plovex-agentadapter","version":"1"}})"));
  EXPECT_EQ(log[0]["id"], 1);
  EXPECT_TRUE(log[1]["params"].is_null());
  // No "model" member appears, because neither Warm nor the turn named one.
  EXPECT_EQ(log[2]["params"], Json::parse(R"({"approvalPolicy":"never","cwd":")" + dir_.path() + R"(","sandbox":"read-only"})"));
  // "initialized" is a notification and uses up no id: initialize has 1, thread/start 2 and this
  // turn/start 3.
  EXPECT_EQ(log[3]["id"], 3);
  EXPECT_EQ(log[3]["params"]["input"][0]["type"], "text");
  EXPECT_EQ(ReadLog(log_, "start")[0]["args"], Json::parse(R"(["app-server"])"));

  // The spare was made for no model: a turn on model m2 drops it and starts its own thread.
  ASSERT_TRUE(Ask("on m2", "m2"));
  c_.waitSpares();
  auto rpc = Rpc();
  // The first five messages were checked above and are skipped. thr-1 served the first turn and
  // thr-2 was the dropped spare, so this turn runs on thr-3. The closing thread/start shows that
  // the new spare is made for m2, the model used last.
  EXPECT_THAT(std::vector<std::string>(rpc.begin() + 5, rpc.end()),
              ElementsAreArray({"thread/start m2", "turn/start thr-3", "thread/start m2"}));
}

TEST_F(CodexTest, FailedTurnsKillTheServer) {
  auto r = Ask("error result");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "codex: turn failed: model overloaded");
  // Here a failed turn leaves no server running, whereas the claude executor has a replacement up
  // after a failed result. The next turn starts the server.
  EXPECT_FALSE(c_.running());
  EXPECT_EQ(c_.backoffForTest().fails, 0);  // the process was alive

  auto e = Ask("empty");
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), ErrEmptyTurn));

  auto dead = Ask("please fail");
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().message(), "codex: the process stopped (exit status 4); stderr: codex crashed");
  EXPECT_EQ(c_.backoffForTest().fails, 1);

  auto ok = Ask("fine");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(c_.backoffForTest().fails, 0);
  c_.waitSpares();
  // One server each for the failed, the empty, the crashed and the successful turn.
  EXPECT_EQ(ReadLog(log_, "start").size(), 4u);  // a new server after every failure
}

TEST_F(CodexTest, ReuseKeepsOneThreadAndServerRequestsAreRefused) {
  c_.Reuse = true;
  // "ask back two" makes the server send a request of its own in the middle of the turn. The
  // client must refuse it and still bring the turn to its end.
  for (const char* q : {"one", "ask back two", "three"}) {
    auto r = Ask(q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }
  auto rpc = Rpc();
  // A single thread/start for three turns, and no further one after them: with Reuse no spare
  // thread is prepared. The refusal repeats the server's id as the string it was and carries
  // -32601, the JSON-RPC code for an unknown method.
  EXPECT_THAT(rpc, ElementsAreArray({"initialize", "initialized", "thread/start", "turn/start thr-1",
                                     "turn/start thr-1",
                                     "response \"srv-1\" {\"code\":-32601,\"message\":\"not supported by this client\"}",
                                     "turn/start thr-1"}));
}

TEST_F(CodexTest, CloseDuringInitialize) {
  const std::string gate = dir_.Join("gate");
  // Set before Warm, since the variable has to be in the environment of the server when it starts.
  c_.Env.push_back("FAKE_CODEX_INIT_GATE=" + gate);
  base::Result<void> warmed;
  std::thread warm([&] { warmed = c_.Warm(base::Context::Background()); });
  // Waits until the server has logged its first message, so that Close falls into the handshake
  // and not before it.
  for (int i = 0; i < 6000 && Rpc().empty(); i++) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(Rpc().empty());
  ASSERT_TRUE(c_.Close());
  // The gate file appears only after Close has returned; a handshake that goes on from here must
  // not bring the executor back to life.
  ASSERT_TRUE(base::WriteFile(gate, "").has_value());
  // `warmed` is written by the other thread, so it is read only after this join.
  warm.join();
  ASSERT_FALSE(warmed);
  EXPECT_TRUE(base::Is(warmed.error(), ErrClosed));
  EXPECT_FALSE(c_.running());
  auto after = Ask("hi");
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrClosed));
}

// The connection against a scripted server: responses are matched by their numeric id only,
// notifications reach the turn of their own thread only, and the end of the process ends a
// waiting turn with its exit error.
TEST(CodexConnTest, RoutesByIdAndThreadAndEndsWithTheProcess) {
  base::TempDir dir;
  // Each `read` holds the script until the client has sent its next message, which fixes the order
  // of the exchange. The first answer carries the string "1" as its id and must be passed over in
  // favour of the numeric 1.
  const std::string script = R"(
read -r l; echo "$l" >> "$LOG"
echo '{"jsonrpc":"2.0","id":"1","result":"a string id"}'
echo '{"id":1,"result":{"ok":true}}'
read -r l; echo "$l" >> "$LOG"
echo '{"method":"turn/completed","params":{"threadId":"other","turn":{"status":"completed","items":[{"type":"agentMessage","text":"not ours"}]}}}'
echo '{"method":"turn/completed","params":{"turn":{"status":"completed","items":[{"type":"agentMessage","text":"no thread"}]}}}'
echo '{"jsonrpc":"2.0","id":2,"result":{}}'
echo '{"method":"error","params":{"threadId":"t1","error":{"message":"overloaded"}}}'
echo '{"method":"turn/completed","params":{"threadId":"t1","turn":{"status":"failed"}}}'
read -r l; echo "$l" >> "$LOG"
echo '{"jsonrpc":"2.0","id":3,"result":{}}'
echo bye >&2
exit 5
)";
  // The path of the log goes in through the environment, so it needs no quoting inside the script.
  auto p = proc::start("/bin/sh", {"-c", script}, {"LOG=" + dir.Join("log")}, "", "");
  ASSERT_TRUE(p) << p.error().message();
  auto opened = codexConn::open(*p);
  ASSERT_TRUE(opened) << opened.error().message();
  codexConn& conn = **opened;
  auto bg = base::Context::Background();

  auto first = conn.call(bg, "x", Json{{"a", 1}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, R"({"ok":true})");
  // Two completed turns arrive first, one for another thread and one without a thread, and neither
  // may end this turn. Its own turn/completed has status "failed" but no message, so the text
  // comes from the error notification before it.
  auto failed = conn.turn(bg, "t1", "q1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "codex: turn failed: overloaded");
  // The request is answered, but the process exits before any turn/completed. The waiting turn
  // must then end with the exit error instead of hanging.
  auto ended = conn.turn(bg, "t1", "q2");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "codex: the process stopped (exit status 5); stderr: bye");

  std::vector<Json> sent;
  std::ifstream log(dir.Join("log"));
  for (std::string line; std::getline(log, line);) sent.push_back(Json::parse(line));
  // The one call and the two turns sent one message each, with the ids 1, 2 and 3. Opening the
  // connection sent nothing of its own.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"a":1}})"));
  EXPECT_EQ(sent[1]["id"], 2);
  EXPECT_EQ(sent[2], Json::parse(R"({"jsonrpc":"2.0","id":3,"method":"turn/start","params":)"
                                 R"({"threadId":"t1","input":[{"type":"text","text":"q2"}]}})"));
}

TEST(CodexAnswerTest, Shapes) {
  struct Case {
    const char* params;
    const char* last;
    const char* want;  // answer, or "!" and the error
  };
  // The last agentMessage wins and is trimmed: "a" then "  b  " gives "b", while the reasoning
  // item is ignored. Text of blanks alone counts as none. For a turn that did not complete, its
  // own message comes first ("stopped" beats "x"), then `last`, and with neither the text after
  // the colon stays empty.
  const Case cases[] = {
      {R"({"turn":{"status":"completed","items":[{"type":"reasoning","text":"r"},{"type":"agentMessage","text":"a"},{"type":"agentMessage","text":"  b  "}]}})", "", "b"},
      {R"({"turn":{"status":"completed","items":[{"type":"agentMessage","text":"  "}]}})", "", "!the session produced no text"},
      {R"({"turn":{"status":"failed","error":null}})", "overloaded", "!codex: turn failed: overloaded"},
      {R"({"turn":{"status":"interrupted","error":{"message":"stopped"}}})", "x", "!codex: turn interrupted: stopped"},
      {R"({"turn":{"status":"failed"}})", "", "!codex: turn failed: "},
      {R"({"turn":"nope"})", "", "!codex: turn/completed: json: cannot unmarshal turn"},
  };
  for (const auto& c : cases) {
    auto r = codexAnswer(Json::parse(c.params), c.last);
    // The "!" puts answers and errors into one string, so a single comparison also catches an
    // error where an answer was expected, and the reverse.
    std::string got = r ? *r : "!" + r.error().message();
    EXPECT_EQ(got, c.want) << c.params;
  }
}

}  // namespace
}  // namespace ruvo::agentadapter
