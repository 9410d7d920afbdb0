#include "runtime/acp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "approvals/approvals.h"
#include "base/files.h"
#include "runtime/steps.h"

namespace ruvo::runtime {
namespace {

using ::testing::ElementsAre;

class ACPAgentTest : public ::testing::Test {
 protected:
  std::shared_ptr<ACPAgent> Agent(const std::string& mode) {
    return NewACPAgent({.Command = FAKE_ACP_AGENT, .Args = {mode}, .Env = {"FAKE_ACP_LOG=" + log_}});
  }
  // How many times a program was started (each start opens with "initialize").
  int Starts() {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"initialize\"") != std::string::npos) ++n;
    }
    return n;
  }

  base::TempDir dir_;
  std::string log_ = dir_.path() + "/log.jsonl";
};

TEST_F(ACPAgentTest, StreamsTheAgentsTextAndKeepsItsProgram) {
  auto agent = Agent("ok");
  EXPECT_EQ(agent->Opts.PermissionTimeout, std::chrono::seconds(600));
  std::vector<std::string> tokens;
  auto answer = agent->PromptStream(
      base::Context::Background(), "hi", [&](std::string_view t) { tokens.emplace_back(t); },
      nullptr);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "abc");
  EXPECT_THAT(tokens, ElementsAre("a", "b", "c"));
  ASSERT_TRUE(agent->Prompt(base::Context::Background(), "again"));
  EXPECT_EQ(Starts(), 1);
  // The program is killed, or exits by itself first once its input closes: either way it is
  // gone, and a later question starts it again.
  static_cast<void>(agent->Close());
  EXPECT_TRUE(agent->Close());  // nothing left to close
  ASSERT_TRUE(agent->Prompt(base::Context::Background(), "once more"));
  EXPECT_EQ(Starts(), 2);
}

TEST_F(ACPAgentTest, PermissionRequestsGoToTheApprover) {
  struct Case {
    std::string name;
    base::Result<std::string> answer;
    std::string outcome;  // what the agent received
  };
  const std::vector<Case> cases = {
      {"by name", "Allow once", R"({"optionId":"a2","outcome":"selected"})"},
      {"by id", "a1", R"({"optionId":"a1","outcome":"selected"})"},
      {"unknown answer rejects", "maybe", R"({"optionId":"r1","outcome":"selected"})"},
      {"approver failure rejects", base::Fail(base::Errorf("question ended")),
       R"({"optionId":"r1","outcome":"selected"})"},
  };
  for (const Case& c : cases) {
    auto agent = Agent("permission");
    std::string asked;
    std::vector<std::string> options;
    auto answer = agent->PromptStream(
        base::Context::Background(), "edit", nullptr,
        [&](const base::Context&, const std::string& text, const std::vector<std::string>& opts) {
          asked = text;
          options = opts;
          return c.answer;
        });
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
    EXPECT_EQ(*answer, c.outcome) << c.name;
    EXPECT_EQ(asked, "Edit file") << c.name;
    EXPECT_THAT(options, ElementsAre("Reject", "Allow always", "Allow once")) << c.name;
  }
}

TEST_F(ACPAgentTest, PermissionRequestsOutsideATurnAreRefused) {
  auto agent = Agent("ok");
  const kestrix::Json request = {{"toolCall", {{"title", "Edit"}}},
                                 {"options", {{{"optionId", "x1"}, {"name", "Allow"}}}}};
  // Outside a turn nobody can answer.
  auto none = agent->onPermission(base::Context::Background(), request);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no approver for this turn");
  EXPECT_FALSE(agent->onPermission(base::Context::Background(), kestrix::Json{{"options", 3}}));
}

TEST_F(ACPAgentTest, OnlyTextChunksReachTheTokenCallback) {
  // The "tools" agent sends tool calls, their updates and a thought before its text.
  auto agent = Agent("tools");
  std::vector<std::string> tokens;
  auto answer = agent->PromptStream(
      base::Context::Background(), "hi", [&](std::string_view t) { tokens.emplace_back(t); },
      nullptr);
  ASSERT_TRUE(answer);
  EXPECT_THAT(tokens, ElementsAre("a", "b", "c"));
}

TEST_F(ACPAgentTest, AFailedTurnStartsANewProgramNextTime) {
  auto agent = Agent("error");
  auto first = agent->Prompt(base::Context::Background(), "x");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "acp error -32601: Method not found");
  auto second = agent->Prompt(base::Context::Background(), "y");
  ASSERT_FALSE(second);
  EXPECT_EQ(Starts(), 2);
}

TEST_F(ACPAgentTest, AProgramThatExitsIsRestartedByTheNextQuestion) {
  auto agent = Agent("exit");
  auto first = agent->Prompt(base::Context::Background(), "x");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "acp: agent process exited");
  static_cast<void>(agent->Prompt(base::Context::Background(), "y"));
  EXPECT_EQ(Starts(), 2);
}

TEST_F(ACPAgentTest, AFloodedAnswerFailsTheQuestionAndEndsItsProgram) {
  auto agent = Agent("flood");
  size_t streamed = 0;
  auto answer = agent->PromptStream(
      base::Context::Background(), "x", [&](std::string_view t) { streamed += t.size(); },
      nullptr);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            "kestrix: acp: the agent's answer passed 16 MiB; the turn was ended");
  // Past the limit the update callback sees at most the one chunk that crossed it.
  EXPECT_LT(streamed, size_t{17} << 20);
  EXPECT_TRUE(agent->Close());  // the failed turn already closed the program
}

// The user's approval of an agent's permission request is waited for no longer than the turn
// that asked: when the agent fails the turn, or the turn's time limit passes, while the question
// itself goes on, the approval is withdrawn at once.
TEST_F(ACPAgentTest, APermissionWaitEndsWithItsTurn) {
  struct Case {
    std::string name;
    std::string mode;
    base::Duration limit;  // the turn's time limit; zero: the agent's default
  };
  const Case cases[] = {
      {"the agent fails the turn", "askandfail", base::Duration::zero()},
      {"the turn's time limit passes", "permission", std::chrono::seconds(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string go = dir_.path() + "/go-" + c.mode;
    auto agent = NewACPAgent({.Command = FAKE_ACP_AGENT,
                              .Args = {c.mode},
                              .Env = {"FAKE_ACP_LOG=" + log_, "FAKE_ACP_GO=" + go}});
    if (c.limit > base::Duration::zero()) agent->Opts.PermissionTimeout = c.limit;
    auto store = approvals::New();
    std::mutex mu;
    std::string id;  // of the approval asked for
    core::Emit emit = [&](const core::Event& e) {
      if (e.Type != "approval") return;
      {
        std::lock_guard lock(mu);
        id = e.ID;
      }
      ASSERT_TRUE(base::WriteFile(go, "go"));
    };
    // The question never ends by itself.
    auto answer =
        agent->PromptStream(base::Context::Background(), "edit", nullptr,
                            StoreApprover(base::Context::Background(), store, nullptr, emit));
    ASSERT_FALSE(answer);
    std::string asked;
    {
      std::lock_guard lock(mu);
      asked = id;
    }
    if (asked.empty()) continue;  // the turn ended before the agent's request was read
    bool withdrawn = false;
    for (int i = 0; i < 6000 && !withdrawn; ++i) {
      auto resolved = store->Resolve(asked, "no such option", "test");
      withdrawn = !resolved && base::Is(resolved.error(), approvals::ErrNotFound);
      if (!withdrawn) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(withdrawn);
    static_cast<void>(store->Resolve(asked, "Allow", "test"));  // lets a wait still going end
    static_cast<void>(agent->Close());
  }
}

TEST_F(ACPAgentTest, StartFailureIsReturnedAndRetried) {
  auto agent = NewACPAgent({.Command = "no-such-acp-program"});
  auto r = agent->Prompt(base::Context::Background(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            R"(kestrix: acp: start "no-such-acp-program": exec: "no-such-acp-program": )"
            R"(executable file not found in $PATH)");
  EXPECT_TRUE(agent->Close());
}

}  // namespace
}  // namespace ruvo::runtime
