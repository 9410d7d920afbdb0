// The A2A client against an agent served by the A2A SDK's own server (a2a-agent.mjs).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/context.h"
#include "interop.h"
#include "kestrix/a2a/a2a.h"
#include "kestrix/toolkit.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using kestrix::Json;

// Starts a Node.js agent server as a child process for each test and runs kestrix's A2A client
// against it. SetUp hands the script a file path, waits until a port appears in that file, and
// builds the agent card address from it. One test lists the agent's tools with AgentTools and
// calls them directly; the other reaches the same agent through a toolkit's JSON config, then
// lists it again with a wrong token. The bearer token travels through an environment variable, so
// SetUp sets it before a test builds its client.
class A2AInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!interop::PackagesInstalled()) GTEST_SKIP();
    // The file is in this test's own temporary folder, so a port left by an earlier test cannot be
    // read by mistake.
    const std::string portFile = dir_.path() + "/port";
    auto p = base::Process::Start(base::Command{
        .path = interop::Node(),
        .args = {interop::Folder() + "/a2a-agent.mjs", portFile},
        .dir = interop::Folder(),
        .stdin_mode = base::StdinMode::kPipe,
        .stdout_sink = base::Sink::Discard(),
        .stderr_sink = base::Sink::Discard()});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    agent_ = std::make_unique<base::Process>(std::move(*p));
    auto port = interop::WaitForFile(portFile);
    ASSERT_TRUE(port.has_value()) << "the agent server did not start";
    card_ = "http://127.0.0.1:" + *port + "/.well-known/agent-card.json";
    setenv("KESTRIX_INTEROP_A2A_TOKEN", "s3cret", 1);
  }

  // The header carries the placeholder, not the token, so a request is accepted only if the client
  // fills it in from the environment.
  kestrix::Agent Agent() const {
    return kestrix::Agent{.Card = card_,
                          .Headers = {{"Authorization", "Bearer ${KESTRIX_INTEROP_A2A_TOKEN}"}},
                          .Timeout = 60000,
                          .PollEvery = 50};
  }

  base::TempDir dir_;
  std::unique_ptr<base::Process> agent_;
  std::string card_;
};

TEST_F(A2AInterop, SkillsBecomeToolsThatRunTasksToTheirEnd) {
  auto tools = kestrix::AgentTools(base::Context::Background(), Agent());
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  // The agent's name and the skill are joined with underscores, and the space in "Echo Agent"
  // becomes one too.
  EXPECT_EQ((*tools)[0].Name, "Echo_Agent_echo");
  EXPECT_EQ((*tools)[0].Description, "Repeats the task");
  EXPECT_EQ((*tools)[1].Name, "Echo_Agent_long_job");

  auto echo = (*tools)[0].Execute(Json{{"task", "hello there"}}, nullptr);
  ASSERT_TRUE(echo.has_value());
  EXPECT_FALSE(echo->IsError) << echo->Output;
  EXPECT_EQ(echo->Output, "echo: hello there");
  EXPECT_EQ(echo->Metadata["state"], "completed");
  EXPECT_EQ(echo->Metadata["agent"], "Echo Agent");
  EXPECT_FALSE(echo->Metadata["taskId"].get<std::string>().empty());

  // A task that works for a while is polled until it completes.
  auto slow = (*tools)[1].Execute(Json{{"task", "slow 400 report"}}, nullptr);
  ASSERT_TRUE(slow.has_value());
  EXPECT_FALSE(slow->IsError) << slow->Output;
  EXPECT_EQ(slow->Output, "echo: slow 400 report");
  // At least one poll shows that the result did not come with the agent's first reply.
  EXPECT_GE(slow->Metadata["polls"].get<int>(), 1);

  // A task that fails on the agent is still a completed call: the Result holds a value, and
  // IsError marks the failure.
  auto failed = (*tools)[0].Execute(Json{{"task", "fail please"}}, nullptr);
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->IsError);
  EXPECT_EQ(failed->Output, "A2A task " + failed->Metadata["taskId"].get<std::string>() +
                                " failed: the job broke");
}

TEST_F(A2AInterop, ThroughTheToolkitAndWithAWrongToken) {
  kestrix::ToolkitOptions opts;
  opts.Builtins = false;
  opts.Config = Json{{"agents", Json{{"echo", Json{{"card", card_},
                                                   {"headers", Json{{"Authorization",
                                                                     "Bearer ${KESTRIX_INTEROP_A2A_TOKEN}"}}},
                                                   {"pollEvery", 50}}}}}};
  auto tk = kestrix::CreateToolkit(base::Context::Background(), opts);
  ASSERT_TRUE(tk.has_value()) << tk.error().message();
  // The task is a number here; the agent must receive it as the text 42.
  auto r = (*tk)->executeCall(base::Context::Background(), "Echo_Agent_echo",
                              Json{{"task", 42}}, "c1", nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Output, "echo: 42");

  kestrix::Agent wrong = Agent();
  wrong.Headers["Authorization"] = "Bearer nope";
  // The refusal already shows while listing the tools, as a failed Result and not as an empty
  // list.
  auto refused = kestrix::AgentTools(base::Context::Background(), wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "HTTP 401: unauthorized");
}

}  // namespace
