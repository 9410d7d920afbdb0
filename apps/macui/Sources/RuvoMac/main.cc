// Process entry: the command-line tool when started as "ruvo" or with a command-line first
// argument, otherwise the panel app with the service running inside the same process.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop.h"
#include "Platform/Platform.h"
#include "RuvoMac/App.h"
#include "apps/server/cmd/libruvo/libruvo.h"
#include "base/log.h"
#include "base/process.h"
#include "base/quote.h"

namespace {

// The panel's help: what it is, its one argument and the variables that matter.
std::string PanelHelp(const std::string& name) {
  return name +
         ": the Ruvo panel app. It starts the service (ruvod) inside itself and shows a floating\n"
         "search panel on a global shortcut; answers stream in, with approval buttons when the\n"
         "agent needs your consent. Started as \"ruvo\" (or with ctx, ask, serve, daemon or\n"
         "version first) the same executable is the command-line tool: ruvo --help.\n"
         "\n"
         "usage: " +
         name +
         " [--show]\n"
         "  --show     show the panel at once\n"
         "  --help     this help (also -h)\n"
         "\n"
         "The panel toggles on the shortcut and on SIGUSR1, and peeks without taking the keyboard\n"
         "on SIGUSR2; SIGTERM, SIGINT or the display closing stop it and its service.\n"
         "\n"
         "variables:\n"
         "  RUVO_HOME        the data home (default ~/.ruvo); one service per data home\n"
         "  RUVO_HOTKEY      the shortcut (default: the settings' \"hotkey\", else\n"
         "                   ctrl+shift+space); X11 desktops only\n"
         "  RUVO_SERVE_ADDR  the settings page's loopback address (default 127.0.0.1:7878; off)\n"
         "  DISPLAY          the X display to draw on; without one the panel runs headless\n"
         "  RUVO_AGENT and the others that choose the agent: ruvo daemon --help\n";
}

// App mode's arguments: nothing, or "--show" (anywhere). Returns the exit status when the
// arguments ask for the help (0) or hold anything else (2, the usage on standard error), so
// that nothing is started; nullopt to run the app.
std::optional<int> PanelArguments(const std::vector<std::string>& arguments) {
  const std::string name =
      arguments.empty() ? "ruvo-panel" : std::filesystem::path(arguments[0]).filename().string();
  for (size_t i = 1; i < arguments.size(); i++) {
    const std::string& a = arguments[i];
    if (a == "--help" || a == "-h" || (i == 1 && a == "help")) {
      std::fputs(PanelHelp(name).c_str(), stdout);
      return 0;
    }
  }
  for (size_t i = 1; i < arguments.size(); i++) {
    const std::string& a = arguments[i];
    if (a == "--show") continue;
    std::string line = name + ": unknown argument " + base::Quote(a);
    if (a == "router" || a == "settings") {
      line += " (a command of the command-line tool: run it as ruvo " + a + ")";
    }
    std::fprintf(stderr, "%s\nusage: %s [--show]   (%s --help says more)\n", line.c_str(),
                 name.c_str(), name.c_str());
    return 2;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  base::IgnoreSigpipe();
  std::vector<std::string> arguments(argv, argv + argc);
  if (ruvo::mac::isCommandLine(arguments)) {
    // The tool gets its own copies of the arguments; they live as long as the process.
    std::vector<char*> copies;
    for (const std::string& a : arguments) copies.push_back(strdup(a.c_str()));
    copies.push_back(nullptr);
    std::exit(RuvoMain(argc, copies.data()));
  }
  // Neither a second service nor a second panel for an argument the app does not know.
  if (std::optional<int> status = PanelArguments(arguments)) return *status;

  // A toggle or peek signal that arrives before the panel is ready must not end the app.
  ruvo::platform::ignoreSignal(SIGUSR1);
  ruvo::platform::ignoreSignal(SIGUSR2);
  ruvo::platform::Platform platform(ruvo::platform::Platform::Options{
      .environment = ruvo::platform::processEnvironment(), .arguments = arguments});
  platform.activationPolicy = ruvo::platform::ActivationPolicy::accessory;
  std::unique_ptr<ruvo::platform::Desktop> desktop;
  // However the app ends, it ends the way `ruvo daemon` does: the service inside this process is
  // stopped (its child programs with it) before the exit, with status 0.
  ruvo::mac::Ending ending(
      ruvo::mac::Ending::Options{.main = platform.main,
                                 .quitLoop =
                                     [&] {
                                       if (desktop) {
                                         desktop->quit();
                                       } else {
                                         platform.main.stop();
                                       }
                                     },
                                 .stopService = [] { RuvoStop(); },
                                 .exitNow = [](int status) { ::_exit(status); }});
  // SIGTERM and SIGINT are caught before the service starts, so no signal can end the process
  // around it, and seen on threads of their own, so a main thread held up by a display that no
  // longer answers does not keep the service from stopping.
  ruvo::platform::SignalSource term(SIGTERM, [&] { ending.request(""); });
  ruvo::platform::SignalSource interrupt(SIGINT, [&] { ending.request(""); });
  // A source that cannot watch its signal leaves it as it was: it then ends the app at once.
  for (const auto* source : {&term, &interrupt}) {
    if (source->error()) base::Logf("{}", source->error()->message());
  }
  // The user's session ending (or the X server crashing) takes the display away: the same end.
  platform.displayClosed = [&] { ending.request("the display closed", /*displayGone=*/true); };
  (void)RuvoStart(nullptr);
  auto delegate = std::make_unique<ruvo::mac::AppDelegate>(platform);
  // On a desktop the panel is drawn by GTK (loaded only now); without a display it runs headless.
  std::string broken;
  desktop = ruvo::platform::openDesktop(platform, &broken);
  if (!broken.empty()) base::Logf("panel runs headless: {}", broken);
  platform.main.async([&] {
    delegate->applicationDidFinishLaunching();
    if (desktop) desktop->attach(delegate->controller->panel);
  });
  if (desktop) {
    desktop->run();
  } else {
    platform.main.run();
  }
  delegate.reset();
  desktop.reset();
  ending.finish();
  return 0;
}
