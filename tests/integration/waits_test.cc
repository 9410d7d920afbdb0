// Waits on outside programs end with those programs, against the real `ruvo daemon`: an opener
// that leaves its "browser" running with the opener's output, and a `jux` that hangs and leaves a
// helper holding its output, cost a question no more than the program itself (or its limit).
// The stand-ins are in testdata/lingering; each helper is still running when the answer comes,
// which shows that nothing waited for it (each ends by itself after two minutes, or at the end of
// the test).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/text.h"
#include "commands/commands.h"
#include "runtime/testdata/rt_fake_llm.h"
#include "tests/integration/service.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// True when pid no longer runs (gone, or a zombie waiting for its new parent).
bool Gone(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && stat->substr(paren + 2, 1) == "Z";
}

class LingeringTest : public ruvo::testing::ServiceTest {
 protected:
  void SetUp() override {
    path_prefix_ = kLingering;  // the opener
    jux_ = std::string(kLingering) + "/jux";
    extra_env_ = {"LINGER_DIR=" + linger_.path(), "RUVO_LLM_BASE_URL=" + llm_.url(),
                  "OPENROUTER_API_KEY=test-key",
                  // Nothing listens there: the play runner opens the results page at once.
                  "RUVO_VIDEO_SITE=http://127.0.0.1:9"};
  }

  void TearDown() override {
    ServiceTest::TearDown();
    for (const char* name : {"xdg-open.helper", "jux.helper"}) {
      if (auto pid = base::ReadFile(linger_.Join(name))) kill(std::stoi(*pid), SIGKILL);
    }
  }

  // The pid a stand-in wrote to `name` in the linger folder.
  int Helper(const std::string& name) {
    auto pid = base::ReadFile(linger_.Join(name));
    return pid ? std::stoi(*pid) : 0;
  }

  static constexpr const char* kLingering = RUVO_INTEGRATION_TESTDATA "/lingering";
  base::TempDir linger_;
  ruvo::runtime::fake::LLMServer llm_;
};

TEST_F(LingeringTest, PlayAnswersWhenTheOpenerExits) {
  if (ruvo::commands::Catalog().empty()) GTEST_SKIP() << "this build has no built-in catalogue";
  StartDaemon();
  base::RunResult r = Ruvo({"ask", "play lofi beats"});  // given up after a minute
  EXPECT_EQ(r.status.code, 0) << r.stderr_data << Log();
  EXPECT_EQ(r.stdout_data, "▶ Playing lofi beats\n");
  EXPECT_EQ(*base::ReadFile(linger_.Join("xdg-open.args")),
            "http://127.0.0.1:9/results?search_query=lofi+beats\n");
  int browser = Helper("xdg-open.helper");
  ASSERT_NE(browser, 0);
  EXPECT_FALSE(Gone(browser));  // the answer did not wait for it
}

TEST_F(LingeringTest, HealthAnswersAtTheLimitOfAHungJux) {
  const std::string addr = [] {
    auto l = base::http::ListenTCP("127.0.0.1:0");
    return (*l)->addr();
  }();
  extra_env_.push_back("RUVO_SERVE_ADDR=" + addr);
  StartDaemon();

  // The token and the listener come up in their own time; two minutes bound the whole check.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  base::http::Client client;
  auto ask = [&]() -> base::Result<base::http::Response> {
    auto token = base::ReadFile(home_.Join("token"));
    if (!token) return base::Fail(token.error());
    base::http::Request req;
    req.url = "http://" + addr + "/settings/api/health";
    req.headers.Set("Authorization", "Bearer " + std::string(base::TrimSpace(*token)));
    return client.Do(ctx, req);
  };
  base::Result<base::http::Response> resp = ask();
  while (!resp && !ctx.Done()) {
    std::this_thread::sleep_for(20ms);
    resp = ask();
  }
  cancel();
  ASSERT_TRUE(resp.has_value()) << resp.error().message() << Log();
  ASSERT_EQ(resp->status_code, 200) << resp->body;
  auto rows = base::json::Parse(resp->body);
  ASSERT_TRUE(rows.has_value()) << resp->body;
  ASSERT_TRUE(rows->is_array() && !rows->empty()) << resp->body;
  EXPECT_EQ((*rows)[0]["name"], "jux (this computer)");
  EXPECT_EQ((*rows)[0]["ok"], false);  // killed at its limit, so counted as missing
  int helper = Helper("jux.helper");
  ASSERT_NE(helper, 0);
  EXPECT_FALSE(Gone(helper));
}

}  // namespace
