// Runs `ruvo daemon` as a separate process and talks to it the way a user would: through the
// command-line tool and through curl on the unix socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// What a service whose TCP surfaces are off says at start, in one line, after this.
constexpr char kSurfacesOff[] =
    "the settings page, MCP over HTTP and the OpenAI-compatible endpoint are off: ";

// A stand-in browser opener in a folder of its own that records what it was handed.
class RecordingOpener {
 public:
  RecordingOpener() {
    EXPECT_TRUE(base::WriteFile(bin_.Join("xdg-open"),
                                "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + opened() + ".tmp\nmv " +
                                    opened() + ".tmp " + opened() + "\n",
                                0755));
  }
  std::string dir() const { return bin_.path(); }
  std::string opened() const { return bin_.Join("opened"); }
  // What the opener was handed; waits for it (the command does not wait for the opener).
  std::string Wait() const {
    for (int i = 0; i < 6000 && !base::Exists(opened()); i++) std::this_thread::sleep_for(10ms);
    return base::ReadFile(opened()).value_or("");
  }

 private:
  base::TempDir bin_;
};

// A first service serves its page on a port the test learns from its `ruvo settings`; a second
// service in another data home told to use the same address says at start that its surfaces are
// off and why, in one line, and its `ruvo settings` says the same instead of opening the first
// service's page.
TEST_F(DaemonTest, ASecondServiceOnATakenAddressSaysSoAndOpensNoPage) {
  RecordingOpener opener;
  path_prefix_ = opener.dir();
  extra_env_ = {"RUVO_SERVE_ADDR=127.0.0.1:0"};
  StartDaemon();
  auto first = Ruvo({"settings"});
  ASSERT_EQ(first.status.code, 0) << first.stderr_data << Log();
  ASSERT_THAT(first.stdout_data, ::testing::StartsWith("opened http://127.0.0.1:"));
  const std::string page = first.stdout_data.substr(7, first.stdout_data.size() - 8);
  ASSERT_TRUE(page.ends_with("/settings")) << page;
  const std::string taken = page.substr(7, page.size() - 7 - 9);  // host:port
  ASSERT_NE(taken, "127.0.0.1:0");
  EXPECT_EQ(opener.Wait(), home_.Join("settings.html") + "\n");
  EXPECT_THAT(base::ReadFile(home_.Join("settings.html")).value_or(""),
              HasSubstr(page + "#token="));
  std::filesystem::remove(opener.opened());

  base::TempDir other;
  std::vector<std::string> env = Env();
  for (std::string& v : env) {
    if (v.starts_with("RUVO_HOME=")) v = "RUVO_HOME=" + other.path();
    if (v.starts_with("HOME=")) v = "HOME=" + other.path();
  }
  env.push_back("RUVO_SERVE_ADDR=" + taken);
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
  const std::string off = kSurfacesOff + taken +
                          " is in use (another Ruvo service, or another program, listens there); "
                          "start this one with RUVO_SERVE_ADDR set to a free loopback address "
                          "(for example 127.0.0.1:7879) or to off";
  EXPECT_THAT(log, HasSubstr(off + "\n"));
  EXPECT_THAT(log, HasSubstr("ruvod listening on "));

  base::Command settings{.path = RUVO_EXE, .args = {"settings"}, .env = env, .clear_env = true};
  auto [run_ctx, run_cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto refused = base::Run(run_ctx, settings);
  run_cancel();
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.stderr_data, "ruvo: this service serves no settings page: " + off + "\n");
  EXPECT_FALSE(base::Exists(other.Join("settings.html")));

  ASSERT_TRUE(second->Signal(SIGTERM).has_value());
  auto status = second->WaitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  // Nothing was opened for the second; the first still serves its own page.
  EXPECT_FALSE(base::Exists(opener.opened()));
  EXPECT_EQ(Ruvo({"settings"}).stdout_data, "opened " + page + "\n");
}

// A service told to listen on an address that is not a loopback one says so at start, once and
// without a doubled prefix, and its `ruvo settings` says the same.
TEST_F(DaemonTest, ANonLoopbackAddressIsSaidAtStartAndBySettings) {
  RecordingOpener opener;
  path_prefix_ = opener.dir();
  extra_env_ = {"RUVO_SERVE_ADDR=0.0.0.0:17894"};
  StartDaemon();
  const std::string off =
      std::string(kSurfacesOff) +
      "RUVO_SERVE_ADDR \"0.0.0.0:17894\" is not a loopback address, and they listen only on "
      "this machine; set it to 127.0.0.1:17894, localhost:17894 or [::1]:17894, or to off";
  EXPECT_THAT(Log(), HasSubstr(off + "\n"));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("serve: ")));
  auto refused = Ruvo({"settings"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.stderr_data, "ruvo: this service serves no settings page: " + off + "\n");
  EXPECT_FALSE(base::Exists(home_.Join("settings.html")));
  EXPECT_FALSE(base::Exists(opener.opened()));
}

// Help on every command, the tool's, the panel's and jux's: status 0, the text on standard
// output, and nothing started (no service: no token, no socket in the data home). Unknown flags
// are refused with the usage and status 2.
class HelpTest : public DaemonTest {
 protected:
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    int status;
    std::string says;  // a piece of standard output (status 0) or standard error
  };

  std::string Panel() {
    const std::string panel = home_.Join("bin/ruvo-panel");
    if (!base::Exists(panel)) {
      std::filesystem::create_directories(home_.Join("bin"));
      EXPECT_EQ(::symlink(RUVO_EXE, panel.c_str()), 0);
    }
    return panel;
  }
  static std::string Jux() { return std::filesystem::path(RUVO_EXE).parent_path() / "jux"; }

  // Runs every case, a few at a time (they are independent), and checks each; returns the runs.
  std::vector<base::RunResult> Expect(const std::vector<Case>& cases) {
    std::vector<base::RunResult> results(cases.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < cases.size(); i = next++) {
          base::Command cmd{
              .path = cases[i].exe, .args = cases[i].args, .env = Env(), .clear_env = true};
          auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
          results[i] = base::Run(ctx, cmd);
          cancel();
        }
      });
    }
    for (std::thread& t : workers) t.join();
    for (size_t i = 0; i < cases.size(); i++) {
      const Case& c = cases[i];
      const base::RunResult& r = results[i];
      const std::string name =
          std::filesystem::path(c.exe).filename().string() + " " + ::testing::PrintToString(c.args);
      EXPECT_EQ(r.status.code, c.status) << name << "\n" << r.stderr_data;
      if (c.status == 0) {
        EXPECT_THAT(r.stdout_data, HasSubstr(c.says)) << name;
        EXPECT_EQ(r.stderr_data, "") << name;
      } else {
        EXPECT_THAT(r.stderr_data, HasSubstr(c.says)) << name;
      }
    }
    EXPECT_FALSE(base::Exists(home_.Join("ruvod.sock")));
    EXPECT_FALSE(base::Exists(home_.Join("token")));
    return results;
  }
};

// A question that holds "--help" among other words is still a question (here it fails for want
// of a service, which shows it was to be asked).
TEST_F(HelpTest, TheToolAndEachOfItsCommands) {
  Expect({
      {RUVO_EXE, {"--help"}, 0, "  ask <text...>"},
      {RUVO_EXE, {"-h"}, 0, "RUVO_SERVE_ADDR"},
      {RUVO_EXE, {"help"}, 0, "  daemon "},
      {RUVO_EXE, {"help", "daemon"}, 0, "usage: ruvo daemon\n"},
      {RUVO_EXE, {"ctx", "--help"}, 0, "  --json "},
      {RUVO_EXE, {"ask", "--help"}, 0, "usage: ruvo ask <text...>"},
      {RUVO_EXE, {"ask", "-h"}, 0, "USER"},
      {RUVO_EXE, {"serve", "--help"}, 0, "  --stdio "},
      {RUVO_EXE, {"daemon", "--help"}, 0, "RUVO_AGENT"},
      {RUVO_EXE, {"daemon", "-h"}, 0, "claude-code-acp"},
      {RUVO_EXE, {"router", "--help"}, 0, "ruvo router eval"},
      {RUVO_EXE, {"router", "try", "--help"}, 0, "ruvo router try"},
      {RUVO_EXE, {"settings", "--help"}, 0, "usage: ruvo settings"},
      {RUVO_EXE, {"version", "--help"}, 0, "usage: ruvo version"},
      {RUVO_EXE, {"ctx", "--jsn"}, 2, "usage: ruvo ctx [--json]"},
      {RUVO_EXE, {"daemon", "--foreground"}, 2, "usage: ruvo daemon"},
      {RUVO_EXE, {"settings", "-x"}, 2, "usage: ruvo settings"},
      {RUVO_EXE, {"ask", "--verbose"}, 2, "usage: ruvo ask"},
      {RUVO_EXE, {"serve"}, 2, "usage: ruvo serve --stdio"},
      {RUVO_EXE, {"bogus"}, 2, "usage: ruvo ctx [--json] | ruvo ask"},
      {RUVO_EXE, {"router", "--bogus"}, 2, "usage: ruvo router try|add|test|eval|ids"},
      {RUVO_EXE,
       {"ask", "what", "does", "--help", "do"},
       1,
       "ruvo: no token (is ruvod running?): "},
  });
}

// The panel starts neither a second panel nor a service for its help or an argument it does not
// know; a command-line command given to it still goes to the tool.
TEST_F(HelpTest, ThePanel) {
  const std::string panel = Panel();
  Expect({
      {panel, {"--help"}, 0, "usage: ruvo-panel [--show]"},
      {panel, {"-h"}, 0, "RUVO_HOTKEY"},
      {panel, {"help"}, 0, "--show"},
      {panel, {"--show", "--help"}, 0, "--show"},
      {panel, {"ctx", "--help"}, 0, "usage: ruvo ctx [--json]"},
      {panel, {"router"}, 2, "run it as ruvo router"},
      {panel, {"--bogus"}, 2, "usage: ruvo-panel [--show]"},
  });
}

// jux's help lists its commands, or those that begin with the words asked about.
TEST_F(HelpTest, Jux) {
  const std::string jux = Jux();
  auto runs = Expect({
      {jux, {"--help"}, 0, "  system uptime"},
      {jux, {"-h"}, 0, "JUX_PUBLIC_IP_URL"},
      {jux, {"help"}, 0, "  window list"},
      {jux, {"help", "window"}, 0, "  window list"},
      {jux, {"window", "--help"}, 0, "  window list"},
      {jux, {"system", "uptime", "-h"}, 0, "  system uptime"},
      {jux, {"-x"}, 2, "jux: unknown flag -x"},
  });
  EXPECT_THAT(runs[4].stdout_data, ::testing::Not(HasSubstr("system uptime")));
}

}  // namespace
