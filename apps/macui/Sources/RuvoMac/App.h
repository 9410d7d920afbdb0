// The panel app's start-up: which mode the executable runs in, the hotkey it registers, and the
// app delegate that assembles the client, the panel controller and the hotkey and wires the
// signals, the "--show" argument and URLs of the ruvo scheme. Main thread only.
#ifndef RUVO_MAC_APP_H_
#define RUVO_MAC_APP_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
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

  platform::Platform& platform_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  // The spec the hotkey was made from ("" without one), and the spec refused at start-up with
  // the reason.
  std::string hotkeySpec_;
  std::string refusedSpec_;
  std::string refusedWhy_;
  class Registrar;
  std::shared_ptr<Registrar> registrar_;
};

}  // namespace ruvo::mac

#endif  // RUVO_MAC_APP_H_
