// Runs `ruvo daemon` as a separate process and talks to it the way a user would: through the
// command-line tool and through curl on the unix socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

// A first service's TCP surfaces on a port the test learns from its `ruvo settings`; a second
// service in another data home told to use the same address, or a non-loopback one, says at
// start that its surfaces are off and why, in one line, and its `ruvo settings` says the same
// instead of opening the first service's page.
TEST_F(DaemonTest, ASecondServiceWhoseAddressIsTakenSaysSoAndOpensNoPage) {
  // A stand-in browser opener that records what it was handed.
  base::TempDir bin;
  const std::string opened = bin.Join("opened");
  ASSERT_TRUE(base::WriteFile(bin.Join("xdg-open"),
                              "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + opened + "\n", 0755));
  path_prefix_ = bin.path();
  extra_env_ = {"RUVO_SERVE_ADDR=127.0.0.1:0"};
  StartDaemon();
  auto first = Ruvo({"settings"});
  ASSERT_EQ(first.status.code, 0) << first.stderr_data << Log();
  ASSERT_THAT(first.stdout_data, ::testing::StartsWith("opened http://127.0.0.1:"));
  const std::string page = first.stdout_data.substr(7, first.stdout_data.size() - 8);
  ASSERT_TRUE(page.ends_with("/settings")) << page;
  const std::string taken = page.substr(7, page.size() - 7 - 9);  // host:port
  ASSERT_NE(taken, "127.0.0.1:0");
  EXPECT_EQ(base::ReadFile(opened).value_or(""), home_.Join("settings.html") + "\n");
  EXPECT_THAT(base::ReadFile(home_.Join("settings.html")).value_or(""),
              HasSubstr(page + "#token="));
  std::filesystem::remove(opened);

  struct Case {
    std::string addr;
    std::string why;
  };
  for (const Case& c : std::vector<Case>{
           {taken, taken + " is in use (another Ruvo service, or another program, listens "
                           "there); start this one with RUVO_SERVE_ADDR set to a free loopback "
                           "address (for example 127.0.0.1:7879) or to off"},
           {"0.0.0.0:17894",
            "RUVO_SERVE_ADDR \"0.0.0.0:17894\" is not a loopback address, and they listen only on "
            "this machine; set it to 127.0.0.1:17894, localhost:17894 or [::1]:17894, or to off"},
       }) {
    SCOPED_TRACE(c.addr);
    base::TempDir other;
    std::vector<std::string> env = Env();
    for (std::string& v : env) {
      if (v.starts_with("RUVO_HOME=")) v = "RUVO_HOME=" + other.path();
      if (v.starts_with("HOME=")) v = "HOME=" + other.path();
    }
    env.push_back("RUVO_SERVE_ADDR=" + c.addr);
    auto lines = std::make_shared<base::Queue<std::string>>();
    base::Command cmd{.path = RUVO_EXE, .args = {"daemon"}, .env = env, .clear_env = true};
    cmd.stderr_sink = base::Sink::LineQueue(lines);
    cmd.stdout_sink = base::Sink::Discard();
    auto second = base::Process::Start(cmd);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    std::string log;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    while (auto line = lines->Pop(ctx)) {
      log += *line + "\n";
      if (line->find("ruvod listening on ") != std::string::npos) break;
    }
    cancel();
    const std::string off =
        "the settings page, MCP over HTTP and the OpenAI-compatible endpoint are off: " + c.why;
    EXPECT_THAT(log, HasSubstr(off + "\n"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("serve: serve:")));
    EXPECT_THAT(log, HasSubstr("ruvod listening on "));

    base::Command settings{.path = RUVO_EXE, .args = {"settings"}, .env = env, .clear_env = true};
    auto [run_ctx, run_cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto refused = base::Run(run_ctx, settings);
    run_cancel();
    EXPECT_EQ(refused.status.code, 1);
    EXPECT_EQ(refused.stderr_data, "ruvo: this service serves no settings page: " + off + "\n");
    EXPECT_FALSE(base::Exists(opened));
    EXPECT_FALSE(base::Exists(other.Join("settings.html")));

    ASSERT_TRUE(second->Signal(SIGTERM).has_value());
    auto status = second->WaitFor(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
  }
  // The first service still serves its own page.
  EXPECT_EQ(Ruvo({"settings"}).stdout_data, "opened " + page + "\n");
}

// Help on every command, the tool's, the panel's and jux's: status 0, the text on standard
// output, and nothing started (no service: no token, no socket in the data home). Unknown flags
// are refused with the usage and status 2, and a question that holds "--help" among other words
// is still a question (here it fails for want of a service, which shows it was to be asked).
TEST_F(DaemonTest, HelpOnEveryCommandStartsNothing) {
  const std::string panel = home_.Join("bin/ruvo-panel");
  std::filesystem::create_directories(home_.Join("bin"));
  ASSERT_EQ(::symlink(RUVO_EXE, panel.c_str()), 0);
  const std::string jux = std::filesystem::path(RUVO_EXE).parent_path() / "jux";
  auto run = [&](const std::string& exe, std::vector<std::string> args) {
    base::Command cmd{.path = exe, .args = std::move(args), .env = Env(), .clear_env = true};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto r = base::Run(ctx, cmd);
    cancel();
    return r;
  };
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::string says;  // a piece of the help
  };
  const std::vector<Case> helps = {
      {RUVO_EXE, {"--help"}, "  ask <text...>"},
      {RUVO_EXE, {"-h"}, "RUVO_SERVE_ADDR"},
      {RUVO_EXE, {"help"}, "  daemon "},
      {RUVO_EXE, {"help", "daemon"}, "usage: ruvo daemon\n"},
      {RUVO_EXE, {"ctx", "--help"}, "  --json "},
      {RUVO_EXE, {"ask", "--help"}, "usage: ruvo ask <text...>"},
      {RUVO_EXE, {"ask", "-h"}, "USER"},
      {RUVO_EXE, {"serve", "--help"}, "  --stdio "},
      {RUVO_EXE, {"daemon", "--help"}, "RUVO_AGENT"},
      {RUVO_EXE, {"daemon", "-h"}, "claude-code-acp"},
      {RUVO_EXE, {"router", "--help"}, "ruvo router eval"},
      {RUVO_EXE, {"router", "try", "--help"}, "ruvo router try"},
      {RUVO_EXE, {"settings", "--help"}, "usage: ruvo settings"},
      {RUVO_EXE, {"version", "--help"}, "usage: ruvo version"},
      {panel, {"--help"}, "usage: ruvo-panel [--show]"},
      {panel, {"-h"}, "RUVO_HOTKEY"},
      {panel, {"help"}, "--show"},
      {panel, {"--show", "--help"}, "--show"},
      {panel, {"ctx", "--help"}, "usage: ruvo ctx [--json]"},
      {jux, {"--help"}, "  system uptime"},
      {jux, {"-h"}, "JUX_PUBLIC_IP_URL"},
      {jux, {"help"}, "  window list"},
      {jux, {"help", "window"}, "  window list"},
      {jux, {"window", "--help"}, "  window list"},
      {jux, {"system", "uptime", "-h"}, "  system uptime"},
  };
  for (const Case& c : helps) {
    const std::string name =
        std::filesystem::path(c.exe).filename().string() + " " + ::testing::PrintToString(c.args);
    auto r = run(c.exe, c.args);
    EXPECT_EQ(r.status.code, 0) << name << "\n" << r.stderr_data;
    EXPECT_THAT(r.stdout_data, HasSubstr(c.says)) << name;
    EXPECT_EQ(r.stderr_data, "") << name;
  }
  // jux's help lists only the commands that begin with the words asked about.
  EXPECT_THAT(run(jux, {"window", "--help"}).stdout_data,
              ::testing::Not(HasSubstr("system uptime")));

  const std::vector<Case> refused = {
      {RUVO_EXE, {"ctx", "--jsn"}, "usage: ruvo ctx [--json]"},
      {RUVO_EXE, {"daemon", "--foreground"}, "usage: ruvo daemon"},
      {RUVO_EXE, {"settings", "-x"}, "usage: ruvo settings"},
      {RUVO_EXE, {"ask", "--verbose"}, "usage: ruvo ask"},
      {RUVO_EXE, {"serve"}, "usage: ruvo serve --stdio"},
      {RUVO_EXE, {"bogus"}, "usage: ruvo ctx [--json] | ruvo ask"},
      {panel, {"router"}, "run it as ruvo router"},
      {panel, {"--bogus"}, "usage: ruvo-panel [--show]"},
      {jux, {"-x"}, "jux: unknown flag -x"},
  };
  for (const Case& c : refused) {
    const std::string name =
        std::filesystem::path(c.exe).filename().string() + " " + ::testing::PrintToString(c.args);
    auto r = run(c.exe, c.args);
    EXPECT_EQ(r.status.code, 2) << name << "\n" << r.stderr_data;
    EXPECT_THAT(r.stderr_data, HasSubstr(c.says)) << name;
  }

  auto question = run(RUVO_EXE, {"ask", "what", "does", "--help", "do"});
  EXPECT_EQ(question.status.code, 1);
  EXPECT_THAT(question.stderr_data, HasSubstr("ruvo: no token (is ruvod running?): "));

  EXPECT_FALSE(base::Exists(home_.Join("ruvod.sock")));
  EXPECT_FALSE(base::Exists(home_.Join("token")));
}

}  // namespace
