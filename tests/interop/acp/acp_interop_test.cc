// The real service, with RUVO_AGENT=acp, answering through an agent written on the official ACP
// SDK: message chunks stream as tokens, the session lasts across questions, a permission request
// becomes an approval that `ruvo ask` answers over POST /approvals/{id}, and a turn whose agent
// dies fails that question while the next one starts a new agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/integration/service.h"

namespace ruvo::testing {
namespace {

using ::testing::HasSubstr;

class ACPInteropTest : public ServiceTest {
 protected:
  void SetUp() override {
    extra_env_ = {"RUVO_AGENT=acp", "RUVO_ACP_CMD=node",
                  std::string("RUVO_ACP_ARGS=") + ACP_AGENT_SCRIPT};
    StartDaemon();
  }
  // The agent's process id in an answer "Hello from agent PID, turn N".
  static std::string AgentPid(const std::string& answer) {
    std::smatch m;
    static const std::regex re("from agent ([0-9]+), turn ([0-9]+)");
    return std::regex_search(answer, m, re) ? m[1].str() + "/" + m[2].str() : "";
  }
};

TEST_F(ACPInteropTest, AnswersKeepTheSessionAndSurviveADeadAgent) {
  auto first = Ruvo({"ask", "hello there"});
  ASSERT_TRUE(first.ok()) << first.stderr_data << Log();
  const std::string one = AgentPid(first.stdout_data);
  ASSERT_FALSE(one.empty()) << first.stdout_data;
  EXPECT_THAT(first.stdout_data, HasSubstr("Hello from agent"));

  // Same program, same session: the turn count goes on.
  auto second = Ruvo({"ask", "and again"});
  ASSERT_TRUE(second.ok()) << second.stderr_data;
  const std::string pid = one.substr(0, one.find('/'));
  EXPECT_EQ(AgentPid(second.stdout_data), pid + "/2");

  // The agent dies in the middle of the turn: the question fails at once with a clear error.
  auto crashed = Ruvo({"ask", "please-crash now"});
  EXPECT_FALSE(crashed.ok());
  EXPECT_THAT(crashed.stderr_data, HasSubstr("acp: agent process exited"));

  // The next question starts a new agent and a new session.
  auto after = Ruvo({"ask", "are you back"});
  ASSERT_TRUE(after.ok()) << after.stderr_data << Log();
  const std::string fresh = AgentPid(after.stdout_data);
  ASSERT_FALSE(fresh.empty()) << after.stdout_data;
  EXPECT_NE(fresh.substr(0, fresh.find('/')), pid);
  EXPECT_EQ(fresh.substr(fresh.find('/')), "/1");
}

TEST_F(ACPInteropTest, PermissionRequestsAreAskedAndAnswered) {
  struct Case {
    std::string input;  // what the user types at the approval prompt
    std::string outcome;
  };
  for (const Case& c : {Case{"1\n", "allow-1"}, Case{"Reject\n", "reject-1"}}) {
    auto r = Ruvo({"ask", "need-permission to write notes"}, c.input);
    ASSERT_TRUE(r.ok()) << r.stderr_data << Log();
    EXPECT_THAT(r.stderr_data, HasSubstr("approval needed: Write notes.txt"));
    EXPECT_THAT(r.stderr_data, HasSubstr("1) Allow once"));
    EXPECT_THAT(r.stderr_data, HasSubstr("2) Reject"));
    EXPECT_THAT(r.stdout_data, HasSubstr("permission outcome: " + c.outcome));
  }
}

}  // namespace
}  // namespace ruvo::testing
