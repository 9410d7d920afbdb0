// Runs `ruvo daemon` as a separate process and talks to it the way a user would: through the
// command-line tool and through curl on the unix socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/sync.h"
#include "tests/integration/service.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class DaemonTest : public ruvo::testing::ServiceTest {
 protected:
  // Runs `ruvo ctx` until its output contains `want` (the context refreshes in the background).
  base::RunResult CtxUntil(const std::string& want) {
    base::RunResult ctx;
    for (int i = 0; i < 200; i++) {
      ctx = Ruvo({"ctx"});
      if (ctx.stdout_data.find(want) != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    return ctx;
  }

  base::RunResult Curl(std::vector<std::string> args) {
    std::vector<std::string> all = {"-s", "-i", "--unix-socket", home_.Join("ruvod.sock")};
    all.insert(all.end(), args.begin(), args.end());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto result = base::Run(ctx, base::Command{.path = "curl", .args = all});
    cancel();
    return result;
  }

  std::string Token() { return base::ReadFile(home_.Join("token")).value_or(""); }
};

TEST_F(DaemonTest, ServesTheCommandLineAndStopsOnSigterm) {
  StartDaemon();
  std::string sock = home_.Join("ruvod.sock");
  EXPECT_THAT(Log(), HasSubstr("ruvod listening on " + sock + "\n"));

  struct stat st;
  ASSERT_EQ(::stat(home_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token = Token();
  ASSERT_EQ(token.size(), 65u);
  EXPECT_EQ(token.back(), '\n');

  // A second service on the same home refuses to start and leaves the first one serving.
  auto second = Ruvo({"daemon"});
  EXPECT_EQ(second.status.code, 1);
  EXPECT_THAT(second.stderr_data, HasSubstr("ruvo: ruvod already running on " + sock + "\n"));

  // No jux here: once the first listing has run, the context says why it is empty.
  base::RunResult ctx = CtxUntil("warning: ");
  EXPECT_EQ(ctx.status.code, 0) << ctx.stderr_data;
  EXPECT_THAT(ctx.stdout_data,
              HasSubstr("\nwarning: windows: jux [window list --json]: fork/exec /nonexistent/jux: "
                        "no such file or directory\n"));
  auto json = Ruvo({"ctx", "--json"});
  EXPECT_EQ(json.status.code, 0);
  EXPECT_THAT(json.stdout_data, HasSubstr("\"summary\":"));
  EXPECT_TRUE(json.stdout_data.ends_with("}\n"));

  auto ask = Ruvo({"ask", "what", "time", "is", "it"});
  EXPECT_EQ(ask.status.code, 1);
  EXPECT_EQ(ask.stderr_data, "ruvo: no API key: set APIKey or OPENROUTER_API_KEY\n");

  token.pop_back();
  auto unauthorized = Curl({"http://ruvod/context"});
  EXPECT_THAT(unauthorized.stdout_data, HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(unauthorized.stdout_data, HasSubstr("\r\n\r\nunauthorized\n"));
  auto query = Curl(
      {"-H", "Authorization: Bearer " + token, "-d", R"({"text":"hi"})", "http://ruvod/query"});
  EXPECT_THAT(query.stdout_data, HasSubstr("Content-Type: text/event-stream"));
  EXPECT_THAT(query.stdout_data, HasSubstr("event: context\ndata: {\"type\":\"context\""));
  EXPECT_THAT(
      query.stdout_data,
      HasSubstr("event: error\ndata: {\"type\":\"error\",\"reason\":\"no API key: set APIKey "
                "or OPENROUTER_API_KEY\"}\n\n"));
  auto blank = Curl(
      {"-H", "Authorization: Bearer " + token, "-d", R"({"text":"  "})", "http://ruvod/query"});
  EXPECT_THAT(blank.stdout_data, HasSubstr("\r\n\r\nbad query\n"));

  ASSERT_TRUE(daemon_->Signal(SIGTERM).has_value());
  auto status = daemon_->WaitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(base::Exists(sock));
}

TEST_F(DaemonTest, ContextFollowsTheDesktopProgram) {
  base::TempDir desk;
  jux_ = RUVO_FAKEJUX;
  extra_env_ = {"FAKEJUX_DIR=" + desk.path()};
  auto write = [&](const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::WriteFile(desk.Join(name), text).has_value());
  };
  write("windows.json",
        R"([{"id":"w1","title":"Docs - Browser","app":"Web","pid":812,"monitor":1,"focused":true,)"
        R"("kind":"browser"},{"id":"w2","title":"todo","app":"Editor","pid":90}])");
  write("tabs.json",
        R"([{"id":"t1","app":"Web","window":"w3","title":"Mail","url":"https://mail.example/",)"
        R"("active":true},{"id":"t2","app":"Web","window":"w1","title":"Docs",)"
        R"("url":"https://docs.example/a?b=1&c=2","active":true}])");
  StartDaemon();

  auto ctx = CtxUntil("Mail, Docs");
  EXPECT_EQ(ctx.stdout_data,
            "Foreground: Web → “Docs - Browser” (https://docs.example/a?b=1&c=2) · Open: Web(2 "
            "tabs: Mail, Docs), Editor\n");
  auto json = Ruvo({"ctx", "--json"});
  EXPECT_THAT(json.stdout_data,
              HasSubstr(R"("foreground":{"app":"Web","pid":812,"title":"Docs - Browser",)"
                        R"("kind":"browser","url":"https://docs.example/a?b=1\u0026c=2"})"));

  // The editor comes to the front; a line on the window watch makes the service look again.
  write("windows.json", R"([{"id":"w2","title":"todo","app":"Editor","pid":90,"focused":true}])");
  for (int i = 0; i < 100 && !base::Exists(desk.Join("watch.pid")); i++) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(base::AppendLine(desk.Join("watch"), "{\"event\":\"focus\"}").has_value());
  ctx = CtxUntil("Foreground: Editor");
  EXPECT_THAT(ctx.stdout_data, HasSubstr("Foreground: Editor → “todo”"));

  ASSERT_TRUE(daemon_->Signal(SIGTERM).has_value());
  EXPECT_TRUE(daemon_->WaitFor(30s).has_value());
}

TEST_F(DaemonTest, StaleSocketIsReplaced) {
  ASSERT_TRUE(base::MkdirAll(home_.path(), 0700).has_value());
  ASSERT_TRUE(base::WriteFile(home_.Join("ruvod.sock"), "left behind").has_value());
  StartDaemon();
  EXPECT_EQ(Ruvo({"ctx"}).status.code, 0);
  ASSERT_TRUE(daemon_->Signal(SIGINT).has_value());
  auto status = daemon_->WaitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

}  // namespace
