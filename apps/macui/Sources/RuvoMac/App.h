// The panel app's start-up: which mode the executable runs in, the hotkey it registers, and the
// app delegate that assembles the client, the panel controller and the hotkey and wires the
// signals, the "--show" argument and URLs of the ruvo scheme. Main thread only.
#ifndef RUVO_MAC_APP_H_
#define RUVO_MAC_APP_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Platform.h"
#include "RuvoMac/HotKey.h"
#include "RuvoMac/Panel.h"
#include "base/error.h"
#include "settings/hotkey.h"

namespace ruvo::mac {

// True when the argument list (program path first) asks for the command-line tool: the program
// was started as "ruvo", or its first argument is ctx, ask, serve, daemon, version or --version.
bool isCommandLine(const std::vector<std::string>& arguments);

// The hotkey spec to register: RUVO_HOTKEY when set and not empty (unchecked); else the first
// shortcut that HotKey::parse accepts among, in the data home, the "hotkey" of config.json and
// the "Hotkey" of winui.json and of macui.json (the files and the order the service reads them
// in, keys matched without regard to case); else "ctrl+shift+space". A file that is missing,
// not a regular file, over 1 MiB or not a JSON object is passed over.
std::string configuredHotkey(const std::map<std::string, std::string>& environment);

// The app's one way to end, whichever asks first: SIGTERM or SIGINT, the main loop returning,
// or the display going away (the user's session ended, or the X server crashed). The service
// inside the process is stopped on a thread of this object's own, as `ruvo daemon` stops it, so
// the stop never waits on the main thread, which a window system that no longer answers may
// hold up forever. Once the service has stopped, the process exits with status 0: at once when
// the display is gone, else after the main thread has closed its windows (`finish`), or after
// `uiGrace` seconds when it does not.
class Ending {
 public:
  struct Options {
    platform::MainQueue& main;
    std::function<void()> quitLoop;     // on the main queue: makes the main loop return
    std::function<void()> stopService;  // the service's own stop; returns once it has stopped
    std::function<void(int status)> exitNow;  // ends the process without running its teardown
    double uiGrace = 5;
  };
  explicit Ending(Options options);
  // The thread must not outlive what it calls; it ends once the service has stopped.
  ~Ending();
  Ending(const Ending&) = delete;

  // Any thread. The first call counts: `reason`, when not empty, is logged as the one line
  // saying why the app stops. `displayGone`: nothing of the main thread is waited for. Returns
  // at once, unless the object has no thread (none could be started): the end then runs here.
  void request(std::string reason, bool displayGone = false);
  // Main thread, once its loop has returned and its windows are closed: waits until the service
  // has stopped (asking for the end first when nothing has).
  void finish();

 private:
  // The end itself, once asked for: on the thread, or on the caller's when it could not start.
  void end();

  Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false, displayGone_ = false, uiDone_ = false, stopped_ = false;
  std::string reason_;
  std::thread thread_;
  bool threaded_ = false;  // set once, before any request
};

class AppDelegate {
 public:
  explicit AppDelegate(platform::Platform& platform) : platform_(platform) {}
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;

  // Start-up: the client, the controller, the hotkey (or a line on standard error), the
  // signal sources, "--show", and the URL handler.
  void applicationDidFinishLaunching();
  // A URL event: "ruvo://ask?q=..." types and asks the question; other ruvo URLs show the panel.
  void openURL(const std::optional<std::string>& url);

  // Makes the panel answer to `spec` (empty: to no shortcut): the new combination is registered
  // before the old one is let go, so a refused one leaves the panel with the shortcut it had.
  // Fails with the reason, such as "Alt+F4 is taken by another program". The settings API asks
  // this (through the registrar installed at start-up) before it saves a changed shortcut.
  // With RUVO_HOTKEY set, the panel keeps the variable's shortcut and this succeeds.
  base::Result<void> switchHotkey(const std::string& spec);
  // The shortcut the panel answers to, and why `stored` (the settings file's) is not it.
  settings::HotkeyRegistrar::InUse hotkeyInUse(const std::string& stored) const;

  std::unique_ptr<PanelController> controller;
  std::unique_ptr<HotKey> hotkey;
  std::unique_ptr<platform::SignalSource> sigSource;
  std::unique_ptr<platform::SignalSource> peekSource;

 private:
  void toggle(double eventTime);
  void peek();

  std::unique_ptr<HotKey> makeHotkey(const std::string& spec);
  // Whether RUVO_HOTKEY names the shortcut (set and not empty).
  bool hotkeyFromEnvironment() const;

  platform::Platform& platform_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  // The spec the hotkey was made from ("" without one), and the spec refused at start-up with
  // the reason (as InUse::note words it).
  std::string hotkeySpec_;
  std::string refusedSpec_;
  std::string refusedWhy_;
  class Registrar;
  std::shared_ptr<Registrar> registrar_;
};

}  // namespace ruvo::mac

#endif  // RUVO_MAC_APP_H_
