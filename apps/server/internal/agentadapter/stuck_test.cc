// Agent programs that get stuck or leave helpers behind: every wait on them ends with the program
// itself, at the turn's time limit or at a cancel, never with a helper that holds its output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fstream>
#include <thread>

#include "agentadapter/agentadapter.h"
#include "agentadapter/testdata/stuck_programs.h"
#include "base/files.h"

namespace ruvo::agentadapter {
namespace {

using namespace std::chrono_literals;

const std::string kStuckAgent = RUVO_SOURCE_DIR "/testdata/stuck_agent.sh";
const std::string kLeavesHelper = RUVO_SOURCE_DIR "/testdata/answer_and_leave_helper.sh";

// The programs report their pids and the helpers' in one file; whatever of them still runs is
// killed when the test ends.
class StuckProgramTest : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const { return {"STUCK_PIDS=" + pids_, "STUCK_LOG=" + log_}; }

  int LiveHelpers() const { return testdata::LiveHelpers(pids_); }
  // Waits (generously) until no reported helper runs; false when one still does.
  bool HelpersEnd() const {
    for (int i = 0; i < 12000 && LiveHelpers() > 0; i++) std::this_thread::sleep_for(5ms);
    return LiveHelpers() == 0;
  }
  // Whether the program has begun to receive the question.
  bool Asked() const {
    std::ifstream in(log_);
    std::string word;
    return static_cast<bool>(in >> word);
  }
  // Waits (generously) until the question has begun to arrive, then cancels.
  std::thread CancelWhenAsked(base::CancelFunc cancel) const {
    return std::thread([this, cancel] {
      for (int i = 0; i < 12000 && !Asked(); i++) std::this_thread::sleep_for(5ms);
      cancel();
    });
  }

  void TearDown() override { testdata::KillReported(pids_); }

  kestrix::InProcessRequest Question(const std::string& text) const {
    kestrix::InProcessRequest r;
    r.Body = Json{{"messages", Json::array({Json{{"role", "user"}, {"content", text}}})}};
    return r;
  }

  base::TempDir dir_;
  std::string pids_ = dir_.Join("pids");
  std::string log_ = dir_.Join("log");
};

TEST_F(StuckProgramTest, OneShotProgramIsWaitedForByItsOwnEnd) {
  struct Case {
    std::string name;
    std::string script;     // run by /bin/sh
    bool cancel;            // cancel once the program has the question, else wait for the limit
    std::string want;       // the answer, or "!" and the start of the error
  };
  const std::string stuck = "sleep 300 & echo $! >> \"$STUCK_PIDS\"; echo asked >> \"$STUCK_LOG\"; wait";
  const Case cases[] = {
      {"answers at once, helper left behind", kLeavesHelper, false, "answered"},
      {"hangs with a helper, time limit", stuck, false, "!stuck did not answer within 1 s"},
      {"hangs with a helper, cancelled", stuck, true, "!stuck stopped: the question was cancelled"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(log_);
    auto agent = std::make_shared<CommandAgent>();
    agent->Label = "stuck";
    agent->Bin = "/bin/sh";
    agent->Args = c.script.starts_with("/") ? std::vector<std::string>{c.script}
                                             : std::vector<std::string>{"-c", c.script};
    agent->Env = Env();
    Adapter a({.Agent = agent,
               .Workdir = dir_.path(),
               .Timeout = c.cancel || c.want[0] != '!' ? 600s : 1s});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread stop = c.cancel ? CancelWhenAsked(cancel) : std::thread();
    auto r = a.GenerateCtx(ctx, Question("hi"));
    if (stop.joinable()) stop.join();
    cancel();
    if (c.want[0] == '!') {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want.substr(1)) << c.name;
      EXPECT_TRUE(base::Is(r.error(), c.cancel ? base::kCanceled : base::kDeadlineExceeded))
          << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->Content, c.want) << c.name;
    }
    // The answer did not wait for the helper: it still runs.
    EXPECT_GE(LiveHelpers(), 1) << c.name;
  }
}

TEST_F(StuckProgramTest, OneShotKeepsTheEndOfItsErrorOutput) {
  auto agent = std::make_shared<CommandAgent>();
  agent->Label = "noisy";
  agent->Bin = "/bin/sh";
  agent->Args = {"-c", "head -c 100000 /dev/zero | tr '\\0' x >&2; printf y >&2; exit 1"};
  auto r = agent->Execute(base::Context::Background(), Turn{.Prompt = "p", .Workdir = dir_.path()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "noisy: exit status 1: " + std::string(4095, 'x') + "y");
}

// A kept-running program that stops reading in the middle of a long question (1 MiB, far more
// than a pipe holds): the write gives up at the turn's time limit or cancel, and a later turn
// waiting for the turn lock gives up at its own.
TEST_F(StuckProgramTest, KeptRunningProgramThatStopsReading) {
  const std::string question(1 << 20, 'q');
  for (const std::string kind : {"claude", "codex"}) {
    for (bool cancelled : {false, true}) {
      const std::string name = kind + (cancelled ? ", cancelled" : ", time limit");
      std::filesystem::remove(log_);
      std::shared_ptr<WarmAgent> agent;
      if (kind == "claude") {
        auto c = std::make_shared<ClaudeStream>();
        c->Bin = kStuckAgent;
        c->Env = Env();
        agent = c;
      } else {
        auto c = std::make_shared<CodexServer>();
        c->Bin = kStuckAgent;
        c->Env = Env();
        agent = c;
      }
      Adapter a({.Agent = agent, .Workdir = dir_.path(), .Timeout = cancelled ? 600s : 2s});
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      base::Result<std::string> waiter = "not run";
      std::thread stop;
      if (cancelled) {
        stop = std::thread([&, cancel = cancel] {
          for (int i = 0; i < 12000 && !Asked(); i++) std::this_thread::sleep_for(5ms);
          // A second turn waits for the one in flight only as long as its own context lasts.
          auto [short_ctx, release] = base::WithTimeout(base::Context::Background(), 200ms);
          waiter = agent->Execute(short_ctx, Turn{.Prompt = "later"});
          release();
          cancel();
        });
      }
      auto r = a.GenerateCtx(ctx, Question(question));
      if (stop.joinable()) stop.join();
      cancel();
      ASSERT_FALSE(r) << name;
      if (cancelled) {
        EXPECT_EQ(r.error().message(), kind + " stopped: the question was cancelled") << name;
        EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << name;
        ASSERT_FALSE(waiter) << name;
        EXPECT_TRUE(base::Is(waiter.error(), base::kDeadlineExceeded)) << name;
      } else {
        EXPECT_EQ(r.error().message(), kind + " did not answer within 2 s") << name;
        EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << name;
      }
      // Closing kills the program and the helper it started, which holds its output.
      EXPECT_TRUE(agent->Close()) << name;
      agent.reset();
      EXPECT_TRUE(HelpersEnd()) << name;
    }
  }
}

}  // namespace
}  // namespace ruvo::agentadapter
