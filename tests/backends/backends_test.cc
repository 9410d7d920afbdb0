// `ruvo ask` against the real service with a command-line agent backend selected: the answer
// comes from the agent program through the adapter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include "agentadapter/testdata/stuck_programs.h"
#include "base/files.h"
#include "base/json.h"
#include "tests/integration/service.h"

namespace {

using ::testing::HasSubstr;

class BackendsTest : public ruvo::testing::ServiceTest {
 protected:
  void Use(const std::string& backend) {
    ASSERT_TRUE(base::MkdirAll(tmp_, 0700).has_value());
    extra_env_ = {"RUVO_AGENT=" + backend, std::string("RUVO_CLI_CMD=") + FAKE_CLI_AGENT,
                  "FAKE_AGENT_LOG=" + log_, "TMPDIR=" + tmp_, "USER=ada"};
  }

  // The events the agent program logged, one JSON object each.
  std::vector<nlohmann::ordered_json> Logged() {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      auto v = base::json::Parse(line);
      if (v) out.push_back(*v);
    }
    return out;
  }

  // A stand-in program of the test data in place of the scripted one; it reports its pid and
  // its helpers' in `pids_` and that it has the question in `stuck_log_`.
  void UseScript(const std::string& backend, const std::string& script) {
    Use(backend);
    extra_env_[1] = "RUVO_CLI_CMD=" + std::string(AGENT_TESTDATA) + "/" + script;
    extra_env_.push_back("STUCK_PIDS=" + pids_);
    extra_env_.push_back("STUCK_LOG=" + stuck_log_);
  }

  int LiveHelpers() { return ruvo::agentadapter::testdata::LiveHelpers(pids_); }

  // A question in flight on a program that got stuck in the middle of reading it, then the
  // service's stop: it ends well within the limit, whatever the program and its helper do.
  void StopWithAQuestionOnAStuckProgram(const std::string& backend) {
    UseScript(backend, "stuck_agent.sh");
    StartDaemon();
    WaitForFirstSnapshot();
    // Longer than a pipe holds, so that writing it blocks once the program stops reading.
    const std::string question = "summarise " + std::string(100 * 1024, 'x');
    base::RunResult asked;
    std::thread ask([&] { asked = Ruvo({"ask", question}); });
    bool in_flight = false;
    for (int i = 0; i < 1200 && !in_flight; i++) {
      in_flight = base::ReadFile(stuck_log_).has_value();
      if (!in_flight) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(in_flight) << Log();
    ASSERT_TRUE(daemon_->Signal(SIGTERM));
    auto stopped = daemon_->WaitFor(std::chrono::seconds(60));
    ask.join();
    ASSERT_TRUE(stopped.has_value()) << backend << ": the service did not stop\n" << Log();
    EXPECT_TRUE(stopped->Success()) << stopped->String() << Log();
    EXPECT_NE(asked.status.code, 0);
    // Nothing waited for the helper, which holds the program's output, and it ended with it.
    EXPECT_TRUE(Polled([&] { return LiveHelpers() == 0; })) << LiveHelpers() << " left";
  }

  // Polls `done` for up to two minutes.
  static bool Polled(const std::function<bool()>& done) {
    for (int i = 0; i < 2400; i++) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  void TearDown() override {
    ServiceTest::TearDown();
    ruvo::agentadapter::testdata::KillReported(pids_);
    ruvo::agentadapter::testdata::KillMarked(mark_);
  }

  // The helpers of helper_agent.sh that still run.
  size_t MarkedHelpers() { return ruvo::agentadapter::testdata::MarkedHelpers(mark_).size(); }

  std::string log_ = home_.Join("agent.log");
  std::string tmp_ = home_.Join("tmp");
  std::string pids_ = home_.Join("pids");
  std::string stuck_log_ = home_.Join("stuck.log");
  // Carried by the helpers of this test's agent programs alone (the data home is its own).
  std::string mark_ = "backends-" + home_.path();
};

TEST_F(BackendsTest, OneShotBackendAnswersAndRepairs) {
  Use("gemini");
  StartDaemon();
  WaitForFirstSnapshot();
  auto ask = Ruvo({"ask", "what time is it"});
  EXPECT_EQ(ask.status.code, 0) << ask.stderr_data << Log();
  EXPECT_EQ(ask.stdout_data, "echo: Question: what time is it\n");

  // A reply without the message object is sent back once and then answered.
  auto repaired = Ruvo({"ask", "garble it"});
  EXPECT_EQ(repaired.status.code, 0) << repaired.stderr_data;
  EXPECT_EQ(repaired.stdout_data, "echo: Question: garble it\n");

  // A tool call in the reply runs in the service's loop, and its result goes back to the program.
  auto called = Ruvo({"ask", "please call remember"});
  EXPECT_EQ(called.status.code, 0) << called.stderr_data;
  EXPECT_THAT(called.stdout_data, ::testing::StartsWith("tool said: remembered in "));

  // A failing program's error reaches the user.
  auto failed = Ruvo({"ask", "please fail"});
  EXPECT_EQ(failed.status.code, 1);
  EXPECT_THAT(failed.stderr_data, HasSubstr("gemini: exit status 1: boom"));

  int runs = 0;
  for (const auto& e : Logged()) {
    if (e.value("event", "") != "oneshot") continue;
    runs++;
    EXPECT_EQ(e["via"], "arg");
  }
  EXPECT_EQ(runs, 6);  // one each, the garbled question and the tool call twice
}

TEST_F(BackendsTest, OneShotAnswerIsNotHeldByAHelperOfTheProgram) {
  UseScript("gemini", "answer_and_leave_helper.sh");
  StartDaemon();
  WaitForFirstSnapshot();
  auto ask = Ruvo({"ask", "what time is it"});
  EXPECT_EQ(ask.status.code, 0) << ask.stderr_data << Log();
  EXPECT_EQ(ask.stdout_data, "answered\n");
  // The answer came while the helper, which holds the program's output, still runs.
  EXPECT_EQ(LiveHelpers(), 1);
}

TEST_F(BackendsTest, StopWithAQuestionOnAStuckClaude) { StopWithAQuestionOnAStuckProgram("claude"); }

TEST_F(BackendsTest, StopWithAQuestionOnAStuckCodex) { StopWithAQuestionOnAStuckProgram("codex"); }

TEST_F(BackendsTest, ClaudeProcessIsWarmedAndReplacedAfterEachTurn) {
  Use("claude");
  StartDaemon();
  WaitForFirstSnapshot();
  // The warm-up starts the program before the first question.
  for (int i = 0; i < 600 && Logged().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(Logged().empty()) << Log();
  for (const std::string q : {"first question", "second question"}) {
    auto ask = Ruvo({"ask", q});
    EXPECT_EQ(ask.status.code, 0) << ask.stderr_data << Log();
    EXPECT_EQ(ask.stdout_data, "echo: Question: " + q + "\n");
  }
  std::vector<int> turn_pids;
  int starts = 0;
  for (const auto& e : Logged()) {
    if (e.value("event", "") == "turn") turn_pids.push_back(e["pid"].get<int>());
    if (e.value("event", "") == "start") starts++;
  }
  ASSERT_EQ(turn_pids.size(), 2u);
  EXPECT_NE(turn_pids[0], turn_pids[1]);
  EXPECT_GE(starts, 2);
}

TEST_F(BackendsTest, CodexServerAnswersOnThreadsOfItsOwn) {
  Use("codex");
  StartDaemon();
  WaitForFirstSnapshot();
  for (const std::string q : {"first question", "second question"}) {
    auto ask = Ruvo({"ask", q});
    EXPECT_EQ(ask.status.code, 0) << ask.stderr_data << Log();
    EXPECT_EQ(ask.stdout_data, "echo: Question: " + q + "\n");
  }
  // One server for both questions, initialised once; each turn ran on a thread of its own.
  int starts = 0, inits = 0;
  std::vector<std::string> threads;
  for (const auto& e : Logged()) {
    if (e.value("event", "") == "start") starts++;
    if (e.value("method", "") == "initialize") inits++;
    if (e.value("method", "") == "turn/start") threads.push_back(e["params"]["threadId"].get<std::string>());
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(inits, 1);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_NE(threads[0], threads[1]);
}

// A kept-running agent program and whatever it starts end with the service: a helper of the
// program (as a real one starts shells and language servers) is left neither when claude's
// program is replaced after a turn nor when the service stops.
TEST_F(BackendsTest, NothingTheAgentProgramStartedOutlivesTheService) {
  for (const std::string backend : {"claude", "codex"}) {
    SCOPED_TRACE(backend);
    Use(backend);
    extra_env_[1] = "RUVO_CLI_CMD=" + std::string(AGENT_TESTDATA) + "/helper_agent.sh";
    extra_env_.push_back(std::string("FAKE_CLI_AGENT=") + FAKE_CLI_AGENT);
    extra_env_.push_back("HELPER_MARK=" + mark_);
    StartDaemon();
    WaitForFirstSnapshot();
    auto ask = Ruvo({"ask", "first question"});
    EXPECT_EQ(ask.status.code, 0) << ask.stderr_data << Log();
    EXPECT_EQ(ask.stdout_data, "echo: Question: first question\n");
    // One program runs now (claude's was replaced after the turn, codex's is kept), and so does
    // one helper: the replaced program's helper went with it.
    EXPECT_TRUE(Polled([&] { return MarkedHelpers() == 1; })) << MarkedHelpers() << "\n" << Log();

    ASSERT_TRUE(daemon_->Signal(SIGTERM));
    auto stopped = daemon_->WaitFor(std::chrono::seconds(60));
    ASSERT_TRUE(stopped.has_value()) << "the service did not stop\n" << Log();
    EXPECT_TRUE(stopped->Success()) << stopped->String() << Log();
    EXPECT_TRUE(Polled([&] { return MarkedHelpers() == 0; })) << MarkedHelpers() << " left";
    ServiceTest::TearDown();
    ruvo::agentadapter::testdata::KillMarked(mark_);
  }
}

}  // namespace
