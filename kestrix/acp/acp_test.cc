/*
 * Runs LoadACP and the client it returns against a fake agent, a separate program named by
 * FAKE_ACP_AGENT. The agent's argument picks how it behaves, and FAKE_ACP_LOG tells it where to
 * log the lines it receives. A typical test starts a client, runs a turn and checks both sides:
 * the content, error or stream events the caller gets, and the messages read back from the log.
 * Cancellation, limits, floods and process cleanup run in real time with threads, polling and
 * /proc, so these tests need Linux. The last two tests call the prompt and tool-text functions
 * directly, without an agent.
 */
#include "kestrix/acp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"

namespace kestrix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using namespace std::chrono_literals;

// The lines the fake agent received, decoded.
std::vector<Json> ReadLog(const std::string& path) {
  // A file that does not exist yet gives an empty list, and a line that does not parse is dropped.
  // So a test may read the log while the agent is still writing it: a half-written last line is
  // skipped and turns up on the next read.
  std::ifstream in(path);
  std::vector<Json> out;
  std::string line;
  while (std::getline(in, line)) {
    auto j = base::json::Parse(line);
    if (j) out.push_back(*j);
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so tests do not see each other's logs. Clients
// loaded within one test do share the same log path.
class ACPTest : public ::testing::Test {
 protected:
  ACPOptions Options(const std::string& mode) {
    ACPOptions o;
    o.Command = FAKE_ACP_AGENT;
    o.Args = {mode};
    o.Env = {"FAKE_ACP_LOG=" + log_};
    return o;
  }
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed load is recorded
  // here and null is returned. The caller has to assert on the pointer before using it.
  std::shared_ptr<ACPClient> Load(ACPOptions o) {
    auto c = LoadACP(base::Context::Background(), std::move(o));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : nullptr;
  }
  static InProcessRequest UserAsks(const std::string& text) {
    InProcessRequest r;
    r.Messages.push_back(Json{{"role", "user"}, {"content", text}});
    return r;
  }
  // A message without a "method" is an answer from the client to the agent and is listed as
  // "<reply>", so an exact list of methods also proves that no reply was sent in between.
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const Json& m : ReadLog(log_)) out.push_back(m.value("method", std::string("<reply>")));
    return out;
  }

  // Must stay declared before log_, whose initializer reads dir_.path().
  base::TempDir dir_;
  std::string log_ = dir_.path() + "/log.jsonl";
};

TEST_F(ACPTest, HandshakeAndTurnsShareOneIdSequence) {
  auto client = Load(Options("ok"));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->SessionID(), "sess-1");

  std::vector<StreamEvent> events;
  auto resp = client->GenerateStream(base::Context::Background(), UserAsks("hi"),
                                     [&](StreamEvent ev) { events.push_back(std::move(ev)); });
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Content, "abc");
  // The agent's three chunks arrive as three events, while the returned content is the same chunks
  // joined.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Type, "text");
  EXPECT_EQ(events[2].Delta, "c");

  auto plain = client->GenerateCtx(base::Context::Background(), UserAsks("again"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Content, "abc");

  std::vector<Json> sent = ReadLog(log_);
  ASSERT_EQ(sent.size(), 4u);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Compared as text, so this also fixes the order of the members: Marshal without sort_keys keeps
  // "protocolVersion" ahead of "clientCapabilities".
  EXPECT_EQ(base::json::Marshal(sent[0]),
            R"({"jsonrpc":"2.0","id":"c-1","method":"initialize","params":{"protocolVersion":1,)"
            R"("clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false}}}})");
  EXPECT_EQ(sent[1]["id"], "c-2");
  // Options leaves Cwd empty, so LoadACP fills in the working directory of this process.
  EXPECT_EQ(sent[1]["params"]["cwd"], cwd);
  EXPECT_EQ(base::json::Marshal(sent[1]["params"]["mcpServers"]), "[]");
  EXPECT_EQ(sent[2]["id"], "c-3");
  EXPECT_EQ(sent[2]["method"], "session/prompt");
  EXPECT_EQ(sent[2]["params"]["sessionId"], "sess-1");
  // The transcript "user: hi" and its newline come first, then a blank line, then the marker
  // followed by the latest user text again.
  EXPECT_EQ(sent[2]["params"]["prompt"][0]["text"], "user: hi\n\nSUPERSEDES-ALL-PRIOR: hi");
  EXPECT_EQ(sent[3]["id"], "c-4");
}

TEST_F(ACPTest, ModeIsSetAfterTheSession) {
  ACPOptions o = Options("ok");
  o.Mode = "plan";
  // LoadACP checks just for the leading slash and hands the path to the agent in session/new, so
  // the directory need not exist.
  o.Cwd = "/srv/work";
  // Only 0 is replaced by the default version 1, so a negative number has to reach the agent
  // unchanged.
  o.ProtocolVersion = -2;
  auto client = Load(o);
  ASSERT_TRUE(client);
  std::vector<Json> sent = ReadLog(log_);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["params"]["protocolVersion"], -2);
  EXPECT_EQ(sent[1]["params"]["cwd"], "/srv/work");
  EXPECT_EQ(base::json::Marshal(sent[2]),
            R"({"jsonrpc":"2.0","id":"c-3","method":"session/set_mode",)"
            R"("params":{"sessionId":"sess-1","modeId":"plan"}})");
}

// The cases follow the order of the steps in LoadACP: two are turned down before a process is
// started, one fails at the start itself, and two fail while waiting for the reply to
// "initialize". In those last messages the first "initialize:" names the step and the second comes
// from the timed-out call.
TEST_F(ACPTest, LoadFailures) {
  struct Case {
    std::string name;
    ACPOptions opts;
    std::string want;
  };
  ACPOptions relative = Options("ok");
  relative.Cwd = "work/dir";
  ACPOptions missing = Options("ok");
  missing.Command = "no-such-acp-agent-anywhere";
  ACPOptions silent = Options("silent");
  silent.RequestTimeout = 200ms;
  // The client's ids are strings such as "c-1". A reply that carries a number instead matches no
  // waiting request, so the call runs into its 200 ms limit just as with the silent agent.
  ACPOptions numeric = Options("numeric");
  numeric.RequestTimeout = 200ms;
  const std::vector<Case> cases = {
      {"no command", ACPOptions{}, "kestrix: acp: ACPOptions.Command is required"},
      {"relative cwd", relative, R"(kestrix: acp: Cwd must be absolute, got "work/dir")"},
      {"not found", missing,
       R"(kestrix: acp: start "no-such-acp-agent-anywhere": exec: "no-such-acp-agent-anywhere": )"
       R"(executable file not found in $PATH)"},
      {"never answers", silent,
       "kestrix: acp: initialize: acp: initialize timed out after 200ms"},
      {"numeric ids are never matched", numeric,
       "kestrix: acp: initialize: acp: initialize timed out after 200ms"},
  };
  for (const Case& c : cases) {
    auto r = LoadACP(base::Context::Background(), c.opts);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

// The caller's cancel and the request limit both end the same wait. The call looks at the caller's
// context first, so the error is the cancellation and not a timeout, and wrapping it with the step
// name keeps it recognizable to base::Is.
TEST_F(ACPTest, HandshakeEndsWithTheCallersContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto r = LoadACP(ctx, Options("silent"));
  // Joined before the assertions: an ASSERT that fails returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "kestrix: acp: initialize: context canceled");
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
}

TEST_F(ACPTest, JunkLinesAndStrayRepliesChangeNothing) {
  auto client = Load(Options("noise"));
  ASSERT_TRUE(client);
  auto resp = client->GenerateCtx(base::Context::Background(), UserAsks("hi"));
  ASSERT_TRUE(resp) << resp.error().message();
  // The same text as from the "ok" agent, so the extra lines neither ended the reading nor leaked
  // into the answer.
  EXPECT_EQ(resp->Content, "abc");
}

TEST_F(ACPTest, ToolEventsCarryTheirNamesAndOutputs) {
  auto client = Load(Options("tools"));
  ASSERT_TRUE(client);
  std::vector<StreamEvent> events;
  auto resp = client->GenerateStream(base::Context::Background(), UserAsks("x"),
                                     [&](StreamEvent ev) { events.push_back(std::move(ev)); });
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Content, "abc");
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.Type + ":" + e.Name);
  // A tool's name is its title, or its kind when the title is empty. The client remembers it under
  // the call id, so a result whose update has no title still gets a name. Text events carry no
  // name, hence the bare "text:".
  EXPECT_THAT(kinds, ElementsAre("tool_call:read", "tool_result:read", "tool_call:Run tests",
                                 "tool_result:Run tests", "text:", "text:", "text:"));
  EXPECT_EQ(events[0].Via, "acp");
  EXPECT_EQ(events[0].ID, "t1");
  EXPECT_EQ(events[0].Args, (Json{{"path", "/tmp/x"}}));
  // The text parts of a result are joined with nothing between them: "one" and "two" give
  // "onetwo".
  EXPECT_EQ(events[1].Output, "onetwo");
  EXPECT_FALSE(events[1].IsError);
  EXPECT_EQ(events[3].Output, "boom");
  EXPECT_TRUE(events[3].IsError);
}

// The agent returns the outcome it received as the text of its answer, so the content of the
// response shows what was really sent to it. Without a handler the first option whose kind starts
// with "allow" is taken. A handler's non-empty answer is sent as it is, and an error or an empty
// string falls back to the first option whose kind starts with "reject".
TEST_F(ACPTest, PermissionAnswers) {
  struct Case {
    std::string name;
    std::function<base::Result<std::string>(const base::Context&, const Json&)> on_permission;
    std::string outcome;  // what the agent received, as it echoes it back
  };
  const std::vector<Case> cases = {
      {"automatic: first allow", nullptr, R"({"optionId":"a1","outcome":"selected"})"},
      {"host choice", [](const base::Context&, const Json&) -> base::Result<std::string> {
         return "a2";
       },
       R"({"optionId":"a2","outcome":"selected"})"},
      {"host failure: first reject",
       [](const base::Context&, const Json&) -> base::Result<std::string> {
         return base::Failf("no");
       },
       R"({"optionId":"r1","outcome":"selected"})"},
      {"host empty answer: first reject",
       [](const base::Context&, const Json&) -> base::Result<std::string> { return ""; },
       R"({"optionId":"r1","outcome":"selected"})"},
  };
  for (const Case& c : cases) {
    ACPOptions o = Options("permission");
    Json seen;
    // The automatic case must leave OnPermission unset. Wrapping the null function would make the
    // option look set, so the client would call the handler instead of choosing by itself.
    if (c.on_permission) {
      o.OnPermission = [&, f = c.on_permission](const base::Context& ctx, const Json& params) {
        // Written on a worker thread of the connection. The test reads it after the turn has
        // returned, and the agent's answer, which echoes the outcome, cannot come before this
        // handler has finished.
        seen = params;
        return f(ctx, params);
      };
    }
    auto client = Load(o);
    ASSERT_TRUE(client);
    auto resp = client->GenerateCtx(base::Context::Background(), UserAsks("edit it"));
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->Content, c.outcome) << c.name;
    if (c.on_permission) {
      EXPECT_EQ(seen["toolCall"]["title"], "Edit file") << c.name;
    }
  }
}

TEST_F(ACPTest, AgentErrorReply) {
  auto client = Load(Options("error"));
  ASSERT_TRUE(client);
  auto resp = client->GenerateCtx(base::Context::Background(), UserAsks("x"));
  ASSERT_FALSE(resp);
  // During a turn the agent's error is reported as code and message alone, without the step prefix
  // that LoadACP adds to handshake failures.
  EXPECT_EQ(resp.error().message(), "acp error -32601: Method not found");
}

// PermissionTimeout limits the turn as a whole, so it also ends one in which no permission was
// asked for, and the error text stays the same. The list of methods shows that a turn ended by
// this limit sends no session/cancel.
TEST_F(ACPTest, TurnLimitCoversTheWholeTurn) {
  ACPOptions o = Options("deaf");
  o.PermissionTimeout = 300ms;
  auto client = Load(o);
  ASSERT_TRUE(client);
  auto resp = client->GenerateCtx(base::Context::Background(), UserAsks("x"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(),
            "kestrix: acp: turn hung waiting on session/request_permission for 300ms");
  // The waited time travels with the error as a typed detail, so a caller need not parse it out of
  // the message.
  const auto* detail = resp.error().Detail<ACPPermissionTimeoutError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Waited, 300ms);
  EXPECT_THAT(Methods(), ElementsAre("initialize", "session/new", "session/prompt"));
}

// After the cancel notice the turn keeps waiting for the agent's reply, for at most the request
// limit. The "hang" agent replies and ends the turn early; the "deaf" one does not, so its round
// lasts about the 3 seconds set below.
TEST_F(ACPTest, CancellingATurnTellsTheAgent) {
  for (const char* mode : {"hang", "deaf"}) {
    ACPOptions o = Options(mode);
    // The limit also bounds each handshake request, which a loaded machine may slow down: the
    // agent that answers the cancel ends the turn before it anyway.
    o.RequestTimeout = std::string(mode) == "deaf" ? 3s : 60s;
    auto client = Load(o);
    ASSERT_TRUE(client);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto resp = client->GenerateCtx(ctx, UserAsks("x"));
    canceller.join();
    ASSERT_FALSE(resp) << mode;
    EXPECT_TRUE(base::Is(resp.error(), base::kCanceled)) << mode;
    EXPECT_THAT(Methods(),
                ElementsAre("initialize", "session/new", "session/prompt", "session/cancel"))
        << mode;
    // Both rounds use the same log path, so the four messages of the first must be gone before the
    // second compares its own list.
    std::remove(log_.c_str());
  }
}

// The context is over before the turn begins. When writing the prompt fails for that reason,
// sendPrompt writes it again under the request limit with the same id, so the agent sees a prompt
// first and then the cancel that belongs to it.
TEST_F(ACPTest, AnEndedContextStillSendsThePromptThenTheCancel) {
  auto client = Load(Options("hang"));
  ASSERT_TRUE(client);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto resp = client->GenerateCtx(ctx, UserAsks("x"));
  ASSERT_FALSE(resp);
  EXPECT_THAT(Methods(),
              ElementsAre("initialize", "session/new", "session/prompt", "session/cancel"));
}

TEST_F(ACPTest, AnAgentThatExitsFailsTheTurnAtOnce) {
  struct Case {
    const char* mode;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exit", "acp: agent process exited"},
      // A line over the reading limit is named as such, not taken for the agent's exit.
      {"longline", "acp: agent output: jsonrpc: message too long: a line over 16 MiB"},
  };
  for (const Case& c : cases) {
    ACPOptions o = Options(c.mode);
    // With limits of an hour, a prompt failure can only come from the end of the connection. If
    // that went unnoticed, the test would hang instead of passing on a timeout.
    o.PermissionTimeout = std::chrono::hours(1);
    o.RequestTimeout = std::chrono::hours(1);
    auto client = Load(o);
    ASSERT_TRUE(client);
    auto resp = client->GenerateCtx(base::Context::Background(), UserAsks("x"));
    ASSERT_FALSE(resp) << c.mode;
    EXPECT_EQ(resp.error().message(), c.want) << c.mode;
    // Later requests fail at once too.
    auto again = client->GenerateCtx(base::Context::Background(), UserAsks("y"));
    ASSERT_FALSE(again) << c.mode;
    EXPECT_EQ(again.error().message(), c.want) << c.mode;
  }
}

TEST_F(ACPTest, AFloodedAnswerEndsTheTurn) {
  ACPOptions o = Options("flood");
  o.PermissionTimeout = std::chrono::hours(1);
  auto client = Load(o);
  ASSERT_TRUE(client);
  // A plain counter is enough although the callback runs on the reading thread: that thread flags
  // the overflow after its last callback has returned, and the turn reads the flag under the same
  // mutex before it reports the error.
  size_t streamed = 0;
  auto resp = client->GenerateStream(base::Context::Background(), UserAsks("x"),
                                     [&](StreamEvent ev) { streamed += ev.Delta.size(); });
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), kACPAnswerTooLong)) << resp.error().message();
  EXPECT_EQ(resp.error().message(),
            "kestrix: acp: the agent's answer passed 16 MiB; the turn was ended");
  // A chunk is added to the answer before it is streamed, and the one that would pass 16 MiB is
  // dropped, so the callback never sees more than the limit. The lower bound shows that the turn
  // was not ended much too early.
  EXPECT_LE(streamed, size_t{16} << 20);
  EXPECT_GT(streamed, size_t{15} << 20);
}

// The virtual memory of this process, in bytes.
size_t VirtualMemory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives the value in kB after the 7 characters of "VmSize:"; stoull skips the
    // blanks before the number and stops at the unit. "VmSize:  2048 kB" gives 2048 * 1024 =
    // 2097152.
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

TEST_F(ACPTest, PermissionAnswersDoNotPileUp) {
  // Each host answer runs on a thread of its own; finished ones are reaped, so a long session
  // keeps neither their threads nor their stacks.
  // One malloc arena: otherwise the C library reserves up to 64 MiB of address space for each
  // new arena that a busy machine makes its short-lived threads open, which is not what this
  // test measures.
  mallopt(M_ARENA_MAX, 1);
  ACPOptions o = Options("permissions");
  o.PermissionTimeout = std::chrono::hours(1);
  // Atomic because the handler runs on the connection's workers, up to four at once.
  std::atomic<int> asked = 0;
  o.OnPermission = [&](const base::Context&, const Json&) -> base::Result<std::string> {
    ++asked;
    return "a1";
  };
  auto client = Load(o);
  ASSERT_TRUE(client);
  // Taken after the handshake, so the reading thread and the client's own buffers are already
  // counted.
  const size_t before = VirtualMemory();
  auto resp = client->GenerateCtx(base::Context::Background(), UserAsks("x"));
  // A single refused request would have ended the turn with kACPTooManyRequests, so success also
  // means that the 1000 requests stayed within the connection's bound.
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Content, "1000");
  EXPECT_EQ(asked.load(), 1000);
  // A thread's stack alone is 8 MiB: a thousand kept ones would be gigabytes.
  EXPECT_LT(VirtualMemory(), before + (size_t{200} << 20));
}

// An agent that asks for permission 1,500 times at once while nobody answers: at most a few
// requests reach the owner at a time, the rest are refused, and the turn ends with an error that
// says why instead of waiting out its limit. The agent is told to cancel.
TEST_F(ACPTest, APermissionFloodEndsTheTurn) {
  ACPOptions o = Options("permissionflood");
  o.PermissionTimeout = std::chrono::hours(1);
  std::atomic<int> asking = 0, most = 0;
  o.OnPermission = [&](const base::Context& ctx, const Json&) -> base::Result<std::string> {
    int now = ++asking;
    int seen = most.load();
    // Raises the maximum without a lock. When another worker has changed it meanwhile, the failed
    // exchange loads the new value into `seen`, and the loop goes on only while `now` is still
    // larger. With `most` at 2 and `now` at 3 it stores 3; if another worker stored 4 first, it
    // stops.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // This context derives from the turn's own, which sendPrompt ends as it cleans up. That is
    // what releases the blocked workers once the flood has ended the turn.
    ctx.Wait();  // nobody answers
    --asking;
    return base::Fail(*ctx.Err());
  };
  auto client = Load(o);
  ASSERT_TRUE(client);
  auto resp = client->GenerateCtx(base::Context::Background(), UserAsks("x"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), kACPTooManyRequests)) << resp.error().message();
  EXPECT_EQ(resp.error().message(),
            "kestrix: acp: the agent sent more than 36 requests at once; the turn was ended");

  // The agent reads the refusals and the cancel.
  bool cancelled = false;
  int refusals = 0;
  // The agent may still be working through its input when the turn returns, so the log is polled
  // for up to 6000 * 10 ms, one minute.
  for (int i = 0; i < 6000 && !cancelled; ++i) {
    // Each pass reads the whole log again, so the count starts over; otherwise earlier refusals
    // would be counted once per pass.
    refusals = 0;
    for (const Json& m : ReadLog(log_)) {
      if (m.value("method", "") == "session/cancel") cancelled = true;
      if (m.contains("error") && m["error"].value("code", 0) == jsonrpc::kServerBusy) ++refusals;
    }
    if (!cancelled) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(cancelled);
  EXPECT_GT(refusals, 0);
  // Four is kRequestWorkers. The 32 requests that may be queued behind them do not reach the
  // handler while those four are blocked.
  EXPECT_LE(most.load(), 4);
  (void)client->Close();
}

// The shutdown runs once and its result is stored, so a later Close, the destructor's included,
// repeats that result and does not touch the process again.
TEST_F(ACPTest, CloseKillsOnceAndKeepsItsResult) {
  auto client = Load(Options("ok"));
  ASSERT_TRUE(client);
  auto first = client->Close();
  auto second = client->Close();
  // The agent may exit by itself as soon as its input closes, before the kill arrives: either
  // way the program is gone, and every call reports the same end.
  if (!first) {
    EXPECT_EQ(first.error().message(), "signal: killed");
  }
  ASSERT_EQ(first.has_value(), second.has_value());
  if (!second) {
    EXPECT_EQ(second.error().message(), first.error().message());
  }
  auto resp = client->GenerateCtx(base::Context::Background(), UserAsks("x"));
  ASSERT_FALSE(resp);
  // A turn on a closed client fails like one whose agent has exited: an end of the connection
  // other than an over-long line is reported as kACPAgentExited.
  EXPECT_TRUE(base::Is(resp.error(), kACPAgentExited)) << resp.error().message();
}

// The number of live processes whose environment holds `marker`.
int ProcessesMarked(const std::string& marker) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries that are not processes, processes that have just ended and those of other users
    // cannot be read here. They give an empty string and are not counted.
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The state letter stands two characters after the parenthesis that closes the program name.
    // The name may itself contain parentheses, so the last one is searched: in "42 (a) b) Z 1"
    // that finds the Z. A zombie has ended and merely waits to be reaped, so it does not count as
    // live.
    const size_t close = line.rfind(')');
    const bool zombie = close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
    if (!zombie && env.find(marker) != std::string::npos) ++n;
  }
  return n;
}

bool PollUntil(const std::function<bool()>& done) {
  // The pause is the loop's step, so the condition is tried at once and then about every 20 ms.
  // The call after the loop gives it one last chance when the deadline passed during a pause.
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

TEST_F(ACPTest, WhatTheAgentStartedEndsWithIt) {
  // The process id and the temporary directory make the marker unique to this run, so agents of
  // tests running in parallel are not counted. It is put in the agent's environment and not in
  // this process's own, so the test does not count itself.
  const std::string marker = "FAKE_ACP_MARK=" + std::to_string(::getpid()) + "-" + dir_.path();
  ACPOptions o = Options("helper");
  o.Env.push_back(marker);
  auto client = Load(std::move(o));
  ASSERT_TRUE(client);
  // The agent and its helper.
  ASSERT_TRUE(PollUntil([&] { return ProcessesMarked(marker) == 2; })) << ProcessesMarked(marker);
  (void)client->Close();
  // The helper is no child of this process; it goes because the agent's whole process group is
  // ended. Polled, since a killed process may stay visible for a moment after Close returns.
  EXPECT_TRUE(PollUntil([&] { return ProcessesMarked(marker) == 0; })) << ProcessesMarked(marker);
}

TEST(ACPPrompt, Rendering) {
  auto req = [](std::vector<Json> messages) {
    InProcessRequest r;
    r.Messages = std::move(messages);
    return r;
  };
  struct Case {
    std::string name;
    InProcessRequest req;
    std::string want;
  };
  // The text after the marker is that of the last user message that has any, or of the last
  // message of whatever role when there is none. A message is skipped when both role and text are
  // empty, so one with text but no role still gives a line that starts with a colon.
  const std::vector<Case> cases = {
      {"no messages", req({}), "\nSUPERSEDES-ALL-PRIOR: "},
      {"system and user",
       req({Json{{"role", "system"}, {"content", "Be brief."}},
            Json{{"role", "user"}, {"content", "Hi"}}}),
       "system: Be brief.\nuser: Hi\n\nSUPERSEDES-ALL-PRIOR: Hi"},
      {"only an assistant", req({Json{{"role", "assistant"}, {"content", "Done."}}}),
       "assistant: Done.\n\nSUPERSEDES-ALL-PRIOR: Done."},
      {"an empty later user text keeps the earlier one",
       req({Json{{"role", "user"}, {"content", "first"}}, Json{{"role", "user"}, {"content", ""}}}),
       "user: first\nuser: \n\nSUPERSEDES-ALL-PRIOR: first"},
      {"parts as sorted compact JSON",
       req({Json{{"role", "user"},
                 {"content", Json::array({Json{{"type", "text"}, {"text", "a<b"}}})}}}),
       "user: [{\"text\":\"a\\u003cb\",\"type\":\"text\"}]\n\nSUPERSEDES-ALL-PRIOR: "
       "[{\"text\":\"a\\u003cb\",\"type\":\"text\"}]"},
      {"non-objects and empty messages are skipped",
       req({Json("loose"), Json::object(), Json{{"content", "no role"}}}),
       ": no role\n\nSUPERSEDES-ALL-PRIOR: no role"},
  };
  for (const Case& c : cases) EXPECT_EQ(renderACPPrompt(c.req), c.want) << c.name;
}

TEST(ACPPrompt, ToolContentText) {
  EXPECT_EQ(acpToolContentText(Json()), "");
  EXPECT_EQ(acpToolContentText(Json("text")), "");
  // An item without a "content" object, such as the terminal one, is passed over and the texts
  // around it are still joined. An item that is not an object at all would instead empty the whole
  // result.
  EXPECT_EQ(acpToolContentText(Json::array({Json{{"content", Json{{"text", "x"}}}},
                                            Json{{"type", "terminal"}},
                                            Json{{"content", Json{{"text", "y"}}}}})),
            "xy");
}

}  // namespace
}  // namespace kestrix
