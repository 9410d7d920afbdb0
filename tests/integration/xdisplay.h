// A virtual X display for the desktop tests: Xvfb on a display number it picks itself, managed
// by openbox (a real window manager) when that is installed, and X clients run on it.
#ifndef RUVO_TESTS_INTEGRATION_XDISPLAY_H_
#define RUVO_TESTS_INTEGRATION_XDISPLAY_H_

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/sync.h"

namespace ruvo::testing {

class XDisplay {
 public:
  // Starts Xvfb (and openbox); nullopt when Xvfb is not installed or gives no display.
  static std::unique_ptr<XDisplay> Start() {
    using namespace std::chrono_literals;
    if (!base::LookPath("Xvfb")) return nullptr;
    auto lines = std::make_shared<base::Queue<std::string>>();
    base::Command cmd{.path = "Xvfb",
                      .args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten",
                               "tcp"}};
    cmd.stdout_sink = base::Sink::LineQueue(lines);
    cmd.stderr_sink = base::Sink::Discard();
    auto proc = base::Process::Start(cmd);
    if (!proc) return nullptr;
    std::unique_ptr<XDisplay> d(new XDisplay);
    d->xvfb_ = std::make_unique<base::Process>(std::move(*proc));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto number = lines->Pop(ctx);
    cancel();
    if (!number) return nullptr;
    d->name_ = ":" + *number;
    if (base::LookPath("openbox")) {
      base::Command wm{.path = "openbox", .args = {}, .env = {"DISPLAY=" + d->name_}};
      wm.stdout_sink = base::Sink::Discard();
      wm.stderr_sink = base::Sink::Discard();
      if (auto started = base::Process::Start(wm)) {
        d->wm_ = std::make_unique<base::Process>(std::move(*started));
        // Managing once it has announced itself on the root window.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!d->wm_->Done() && std::chrono::steady_clock::now() < deadline &&
               d->Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).stdout_data.find(
                   "window id") == std::string::npos) {
          std::this_thread::sleep_for(20ms);
        }
      }
    }
    return d;
  }

  ~XDisplay() {
    using namespace std::chrono_literals;
    for (auto* p : {&wm_, &xvfb_}) {
      if (*p == nullptr) continue;
      (void)(*p)->Signal(SIGTERM);
      (*p)->WaitFor(30s);
    }
  }

  // The display's name, such as ":7".
  const std::string& name() const { return name_; }

  // Runs an X client (xdotool, xwininfo, xprop) on the display, for at most a minute.
  base::RunResult Run(std::vector<std::string> argv) const {
    using namespace std::chrono_literals;
    base::Command cmd{.path = argv.front(),
                      .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                      .env = {"DISPLAY=" + name_}};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto r = base::Run(ctx, cmd);
    cancel();
    return r;
  }

 private:
  XDisplay() = default;
  std::unique_ptr<base::Process> xvfb_;
  std::unique_ptr<base::Process> wm_;
  std::string name_;
};

}  // namespace ruvo::testing

#endif  // RUVO_TESTS_INTEGRATION_XDISPLAY_H_
