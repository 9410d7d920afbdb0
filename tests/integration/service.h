// A real `ruvo daemon` in a temporary data home, and the `ruvo` command line pointed at it: the
// fixture of the integration tests. RUVO_EXE names the executable under test.
#ifndef RUVO_TESTS_INTEGRATION_SERVICE_H_
#define RUVO_TESTS_INTEGRATION_SERVICE_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/sync.h"

namespace ruvo::testing {

class ServiceTest : public ::testing::Test {
 protected:
  // The whole environment of every process the test starts: PATH (with `path_prefix_` first),
  // HOME and RUVO_HOME at the data home, no TCP surfaces, a closed usage endpoint, RUVO_JUX at
  // `jux_`, no session or system bus and no sound server (never the machine's: a test that
  // starts its own names it), then `extra_env_`.
  std::vector<std::string> Env() const {
    const char* path = std::getenv("PATH");
    std::string search = path != nullptr ? path : "/usr/bin:/bin";
    if (!path_prefix_.empty()) search = path_prefix_ + ":" + search;
    std::vector<std::string> env = {"PATH=" + search,
                                    "HOME=" + home_.path(),
                                    "RUVO_HOME=" + home_.path(),
                                    "RUVO_SERVE_ADDR=off",
                                    "RUVO_USAGE_URL=http://127.0.0.1:9/usage",
                                    "RUVO_JUX=" + jux_,
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home_.Join("no-bus"),
                                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + home_.Join("no-bus"),
                                    "PULSE_SERVER=unix:" + home_.Join("no-pulse")};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  // Starts `ruvo daemon` into `daemon_` and waits for its "listening" line; its log is kept.
  void StartDaemon() {
    using namespace std::chrono_literals;
    auto lines = std::make_shared<base::Queue<std::string>>();
    base::Command cmd{.path = RUVO_EXE, .args = {"daemon"}, .env = Env(), .clear_env = true};
    cmd.stderr_sink = base::Sink::LineQueue(lines);
    cmd.stdout_sink = base::Sink::Discard();
    auto proc = base::Process::Start(cmd);
    ASSERT_TRUE(proc.has_value()) << proc.error().message();
    daemon_ = std::make_unique<base::Process>(std::move(*proc));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    while (auto line = lines->Pop(ctx)) {
      AddLog(*line);
      if (line->find("ruvod listening on ") != std::string::npos) break;
    }
    cancel();
    // Keep draining, so the daemon never blocks on its log.
    drain_ = std::thread([this, lines] {
      while (auto line = lines->Pop()) AddLog(*line);
    });
  }

  // Runs `ruvo` with `args`, and `input` on its standard input when not empty.
  base::RunResult Ruvo(std::vector<std::string> args, const std::string& input = "") {
    using namespace std::chrono_literals;
    base::Command cmd{.path = RUVO_EXE, .args = std::move(args), .env = Env(), .clear_env = true};
    if (!input.empty()) {
      cmd.stdin_mode = base::StdinMode::kBytes;
      cmd.stdin_data = input;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto result = base::Run(ctx, cmd);
    cancel();
    return result;
  }

  // Waits until the service has taken its first desktop snapshot, so a question asked now sees
  // the context rather than "Context not ready yet." (the first refresh runs in the background).
  void WaitForFirstSnapshot() {
    using namespace std::chrono_literals;
    for (int i = 0; i < 600; i++) {
      auto ctx = Ruvo({"ctx"});
      if (ctx.status.code == 0 && ctx.stdout_data.find("not ready") == std::string::npos) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the service took no desktop snapshot";
  }

  // Everything the daemon has logged so far.
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  void TearDown() override {
    using namespace std::chrono_literals;
    if (daemon_ && !daemon_->Done()) {
      (void)daemon_->Signal(SIGTERM);
      daemon_->WaitFor(30s);
    }
    daemon_.reset();
    if (drain_.joinable()) drain_.join();
  }

  base::TempDir home_;
  std::string jux_ = "/nonexistent/jux";
  std::string path_prefix_;
  std::vector<std::string> extra_env_;
  std::unique_ptr<base::Process> daemon_;

 private:
  void AddLog(const std::string& line) {
    std::lock_guard lock(mu_);
    log_ += line + "\n";
  }

  std::thread drain_;
  std::mutex mu_;
  std::string log_;
};

}  // namespace ruvo::testing

#endif  // RUVO_TESTS_INTEGRATION_SERVICE_H_
