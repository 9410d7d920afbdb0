// The panel app (the real executable started as `ruvo-panel`, its service inside) when its
// display goes away under it: the X server ends, as at the end of the user's session or in a
// crash, or stops answering. The app stops as the service stops, and none of the programs it
// started is left behind: a kept-running agent program (a stand-in for claude that never ends by
// itself) and the desktop program's window watch (the real `jux`, on the same display).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "tests/desktop/desktop.h"
#include "tests/integration/service.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The fields of /proc/PID/stat after the command name: the state and the parent's pid.
struct Stat {
  char state = 0;
  int ppid = 0;
};
std::optional<Stat> ReadStat(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  Stat s;
  if (close == std::string::npos ||
      std::sscanf(stat->c_str() + close + 1, " %c %d", &s.state, &s.ppid) != 2) {
    return std::nullopt;
  }
  return s;
}

std::vector<int> AllPids() {
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

bool Running(int pid) {
  auto s = ReadStat(pid);
  return s && s->state != 'Z';
}

class PanelDisplayTest : public ruvo::testing::ServiceTest {
 protected:
  void SetUp() override {
    std::string missing;
    if (!ruvo::testing::XDisplay::Installed(ruvo::testing::XDisplay::Options{}, &missing)) {
      GTEST_SKIP() << "no desktop for the test: " << missing;
    }
    if (!base::LookPath("xdotool")) GTEST_SKIP() << "no xdotool to find the panel's window";
    // A display of the test's own, with openbox on it, that the test can take away.
    auto started = ruvo::testing::XDisplay::Start(ruvo::testing::XDisplay::Options{});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    x_ = std::move(*started);
    for (int pid : AllPids()) {
      auto s = ReadStat(pid);
      auto comm = base::ReadFile("/proc/" + std::to_string(pid) + "/comm");
      if (s && s->ppid == ::getpid() && s->state != 'Z' && comm && *comm == "Xvfb\n") {
        xvfb_ = pid;
      }
    }
    ASSERT_GT(xvfb_, 0) << "the display's X server is not among the test's children";

    // A kept-running agent program: started by the service at once (warmed), it never answers,
    // and it does not end when its input closes, so only its parent's stop ends it.
    ASSERT_TRUE(base::WriteFile(bin_.Join("claude"),
                                "#!/bin/sh\necho $$ > \"" + bin_.Join("claude.pid") +
                                    "\"\nexec sleep 600\n")
                    .has_value());
    ASSERT_EQ(::chmod(bin_.Join("claude").c_str(), 0755), 0);

    std::random_device random;
    mark_ = "RUVO_DISPLAY_TEST_MARK=" + std::to_string(random()) + std::to_string(::getpid());
    jux_ = RUVO_JUX_EXE;
    // No session bus: without one the toolkit would start one for the display (dbus-launch),
    // which belongs to the X session, not to the app.
    extra_env_ = {"DISPLAY=" + x_->name(), "GSK_RENDERER=cairo", "GTK_A11Y=none",
                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bin_.Join("no-bus"),
                  "ASAN_OPTIONS=detect_leaks=0", "RUVO_AGENT=claude",
                  "RUVO_CLI_CMD=" + bin_.Join("claude"), mark_};
  }

  void TearDown() override {
    if (xvfb_ > 0) ::kill(xvfb_, SIGCONT);
    if (daemon_ && !daemon_->Done()) {
      (void)daemon_->Signal(SIGKILL);
      daemon_->WaitFor(30s);
    }
    // Whatever the app left behind goes now, so that no test leaves a program running.
    for (int pid : Marked()) ::kill(pid, SIGKILL);
    x_.reset();
    ServiceTest::TearDown();
  }

  // Starts the app as `ruvo-panel` with its panel shown, and waits until the panel's window is
  // on the display (the app has opened the display and runs); its log is kept.
  void StartPanel() {
    const std::string exe = bin_.Join("ruvo-panel");
    ASSERT_EQ(::symlink(RUVO_EXE, exe.c_str()), 0);
    base::Command cmd{.path = exe, .args = {"--show"}, .env = Env(), .clear_env = true};
    cmd.stdout_sink = base::Sink::Discard();
    cmd.stderr_sink = base::Sink::Lines([this](std::string line) {
      std::lock_guard lock(log_mu_);
      log_ += line + "\n";
    });
    auto proc = base::Process::Start(cmd);
    ASSERT_TRUE(proc.has_value()) << proc.error().message();
    daemon_ = std::make_unique<base::Process>(std::move(*proc));
    ASSERT_TRUE(ruvo::testing::WaitUntil([&] {
      auto r = x_->Run({"xdotool", "search", "--onlyvisible", "--name", "^Ruvo$"});
      return r.status.code == 0 && !r.stdout_data.empty();
    })) << "no panel window\n"
        << AppLog();
  }

  std::string AppLog() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // The running processes that carry the test's mark in their environment: the app and every
  // process it started, wherever they were moved in the process tree.
  std::vector<int> Marked() const {
    std::vector<int> out;
    for (int pid : AllPids()) {
      auto env = base::ReadFile("/proc/" + std::to_string(pid) + "/environ");
      if (!env || !Running(pid)) continue;
      const std::string entry = mark_ + '\0';
      if (env->starts_with(entry) || env->find('\0' + entry) != std::string::npos) {
        out.push_back(pid);
      }
    }
    return out;
  }

  // The command line of a process, its arguments joined by spaces.
  static std::string CommandLine(int pid) {
    std::string line = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
  }

  // Waits until the app has started its children: the agent program and the window watch.
  void WaitForChildren() {
    ASSERT_TRUE(ruvo::testing::WaitUntil([&] {
      auto pid = base::ReadFile(bin_.Join("claude.pid"));
      if (!pid || pid->empty() || !Running(std::atoi(pid->c_str()))) return false;
      const auto marked = Marked();
      return std::any_of(marked.begin(), marked.end(), [](int p) {
        return CommandLine(p).find("jux watch window") != std::string::npos;
      });
    })) << "the app did not start the agent program and the window watch\n"
        << AppLog();
  }

  // True once every process the app started has ended.
  void ExpectNothingLeft() {
    std::string left;
    EXPECT_TRUE(ruvo::testing::WaitUntil([&] {
      left.clear();
      for (int pid : Marked()) left += std::to_string(pid) + ": " + CommandLine(pid) + "\n";
      return left.empty();
    })) << "left running after the app:\n"
        << left;
  }

  std::unique_ptr<ruvo::testing::XDisplay> x_;
  int xvfb_ = 0;
  base::TempDir bin_;
  std::string mark_;
  std::mutex log_mu_;
  std::string log_;
};

// The X server ends with the session (SIGTERM at logout) or crashes (SIGKILL).
class DisplayEndsTest : public PanelDisplayTest, public ::testing::WithParamInterface<int> {};

TEST_P(DisplayEndsTest, TheAppStopsLikeTheServiceAndLeavesNoChild) {
  StartPanel();
  WaitForChildren();
  if (HasFatalFailure()) return;

  ASSERT_EQ(::kill(xvfb_, GetParam()), 0);
  auto status = daemon_->WaitFor(120s);
  ASSERT_TRUE(status.has_value()) << "the app did not end with its display\n" << AppLog();
  EXPECT_TRUE(status->Success()) << status->String() << "\n" << AppLog();
  const std::string log = AppLog();
  EXPECT_THAT(log, HasSubstr("the display closed"));
  // One line says why, however many connections found the display gone.
  size_t lines = 0;
  for (size_t at = log.find("the display closed"); at != std::string::npos;
       at = log.find("the display closed", at + 1)) {
    lines++;
  }
  EXPECT_EQ(lines, 1u) << log;
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Signals, DisplayEndsTest, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "Logout" : "Crash");
                         });

// An X server that no longer answers (stopped) holds the app's main thread in its next call to
// it; SIGTERM still stops the service and ends the app, and its children with it.
TEST_F(PanelDisplayTest, TermStopsTheAppWhoseDisplayNoLongerAnswers) {
  StartPanel();
  WaitForChildren();
  if (HasFatalFailure()) return;

  ASSERT_EQ(::kill(xvfb_, SIGSTOP), 0);
#if defined(__x86_64__)
  // The app's main thread talks to the display every few milliseconds: wait until it is stuck
  // in a wait for the server without a time limit.
  const std::string syscall = "/proc/" + std::to_string(daemon_->Pid()) + "/syscall";
  EXPECT_TRUE(ruvo::testing::WaitUntil([&] {
    // poll(2) (number 7) with no time-out: its third argument is -1.
    std::istringstream fields(base::ReadFile(syscall).value_or(""));
    std::string number, fds, count, timeout;
    fields >> number >> fds >> count >> timeout;
    return number == "7" && (timeout == "0xffffffff" || timeout == "0xffffffffffffffff");
  })) << "the app's main thread never waited on the stopped display: "
      << base::ReadFile(syscall).value_or("?");
#endif

  ASSERT_TRUE(daemon_->Signal(SIGTERM).has_value());
  auto status = daemon_->WaitFor(120s);
  ASSERT_TRUE(status.has_value()) << "the app did not end on SIGTERM\n" << AppLog();
  EXPECT_TRUE(status->Success()) << status->String() << "\n" << AppLog();
  EXPECT_THAT(AppLog(), ::testing::Not(HasSubstr("the display closed")));
  ExpectNothingLeft();
}

}  // namespace
