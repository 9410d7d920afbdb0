// A private Linux desktop for the tests and benchmarks of jux's desktop side: a virtual X display
// (Xvfb, on a display number it picks itself), a session D-Bus of its own, the openbox window
// manager and the AT-SPI accessibility bus of at-spi2-core, each a real program started here and
// stopped when the session ends. Every program the session runs gets its environment (Env()), so
// nothing reaches the machine's own display or buses.
#ifndef RUVO_TESTS_JUX_DESKTOP_DESKTOP_SESSION_H_
#define RUVO_TESTS_JUX_DESKTOP_DESKTOP_SESSION_H_

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/sync.h"

namespace ruvo::testing {

class DesktopSession {
 public:
  DesktopSession() = default;
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;
  ~DesktopSession() {
    for (auto it = services_.rbegin(); it != services_.rend(); ++it)
      (*it)->Stop(std::chrono::seconds(5));
  }

  // Whether every program the session needs is installed; the first missing one in `*why`.
  static bool Installed(std::string* why) {
    for (const char* program : {"Xvfb", "openbox", "dbus-daemon", "xdotool", "xprop", "gdbus"}) {
      if (!base::LookPath(program)) {
        *why = std::string(program) + " is not installed";
        return false;
      }
    }
    if (!base::Exists(kBusLauncher)) {
      *why = "at-spi2-core is not installed";
      return false;
    }
    return true;
  }

  // Starts the display, the bus, the window manager and the accessibility bus. False, with the
  // reason in `*why`, when a piece is missing or does not come up within its limit.
  bool Start(std::string* why) {
    using namespace std::chrono_literals;
    if (!Installed(why)) return false;
    (void)base::MkdirAll(dir_.Join("runtime"), 0700);
    (void)base::MkdirAll(dir_.Join("data/applications"), 0700);
    (void)base::MkdirAll(dir_.Join("config"), 0700);

    std::optional<std::string> display = StartWithLine(
        {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    if (!display) {
      *why = "Xvfb gave no display";
      return false;
    }
    display_ = ":" + *display;
    std::optional<std::string> bus =
        StartWithLine({"dbus-daemon", "--session", "--print-address", "--nofork"});
    if (!bus) {
      *why = "dbus-daemon gave no address";
      return false;
    }
    bus_ = *bus;
    if (!StartService({"openbox"}) || !WaitUntil([&] {
          return Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"})
                     .stdout_data.find("window id") != std::string::npos;
        })) {
      *why = "openbox did not come up";
      return false;
    }
    if (!StartService({kBusLauncher}) || !WaitUntil([&] {
          return Run({"gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                      "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner",
                      "org.a11y.Bus"})
                     .stdout_data.find("true") != std::string::npos;
        })) {
      *why = "the accessibility bus did not come up";
      return false;
    }
    return true;
  }

  // The environment of every program of the session: added to the test's own.
  std::vector<std::string> Env() const {
    return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_,
            "XDG_RUNTIME_DIR=" + dir_.Join("runtime"), "XDG_DATA_HOME=" + dir_.Join("data"),
            "XDG_CONFIG_HOME=" + dir_.Join("config"),
            // Settings stay in memory: nothing is written to the machine's user settings.
            "GSETTINGS_BACKEND=memory", "GDK_BACKEND=x11", "GSK_RENDERER=cairo", "GTK_A11Y=atspi"};
  }

  const std::string& display() const { return display_; }
  const base::TempDir& dir() const { return dir_; }

  // Runs a program of the session to its end, within `limit`.
  base::RunResult Run(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
                      std::chrono::seconds limit = std::chrono::seconds(60)) const {
    base::Command cmd{.path = argv.front(), .args = {argv.begin() + 1, argv.end()}, .env = Env()};
    cmd.env.insert(cmd.env.end(), extra_env.begin(), extra_env.end());
    cmd.new_process_group = true;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto r = base::Run(ctx, cmd);
    cancel();
    return r;
  }

  // Starts a long-lived program of the session that the session stops at its end. Null when it
  // cannot start.
  base::Process* StartService(std::vector<std::string> argv, bool stdin_pipe = false) {
    base::Command cmd{.path = argv.front(), .args = {argv.begin() + 1, argv.end()}, .env = Env()};
    cmd.new_process_group = true;
    cmd.stdout_sink = base::Sink::Discard();
    cmd.stderr_sink = base::Sink::Discard();
    if (stdin_pipe) cmd.stdin_mode = base::StdinMode::kPipe;
    auto p = base::Process::Start(cmd);
    if (!p) return nullptr;
    services_.push_back(std::make_unique<base::Process>(std::move(*p)));
    return services_.back().get();
  }

  // Polls `done` every 20 ms until it holds or `limit` passes.
  static bool WaitUntil(const std::function<bool()>& done,
                        std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  static constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";

  // Starts a service that prints one line when it is ready (Xvfb's display number, the bus
  // address) and returns that line.
  std::optional<std::string> StartWithLine(std::vector<std::string> argv) {
    auto lines = std::make_shared<base::Queue<std::string>>();
    base::Command cmd{.path = argv.front(), .args = {argv.begin() + 1, argv.end()}, .env = Env()};
    cmd.new_process_group = true;
    cmd.stdout_sink = base::Sink::LineQueue(lines);
    cmd.stderr_sink = base::Sink::Discard();
    auto p = base::Process::Start(cmd);
    if (!p) return std::nullopt;
    services_.push_back(std::make_unique<base::Process>(std::move(*p)));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
    auto line = lines->Pop(ctx);
    cancel();
    return line;
  }

  base::TempDir dir_{"jux-desktop-"};
  std::string display_ = ":invalid";
  std::string bus_ = "unix:path=/nonexistent";
  std::vector<std::unique_ptr<base::Process>> services_;
};

}  // namespace ruvo::testing

#endif  // RUVO_TESTS_JUX_DESKTOP_DESKTOP_SESSION_H_
