// Process entry: the command-line tool when started as "ruvo" or with a command-line first
// argument, otherwise the panel app with the service running inside the same process.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Desktop.h"
#include "Platform/Platform.h"
#include "RuvoMac/App.h"
#include "apps/server/cmd/libruvo/libruvo.h"
#include "base/log.h"
#include "base/process.h"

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

  // A toggle or peek signal that arrives before the panel is ready must not end the app.
  ruvo::platform::ignoreSignal(SIGUSR1);
  ruvo::platform::ignoreSignal(SIGUSR2);
  ruvo::platform::Platform platform(ruvo::platform::Platform::Options{
      .environment = ruvo::platform::processEnvironment(), .arguments = arguments});
  platform.activationPolicy = ruvo::platform::ActivationPolicy::accessory;
  std::unique_ptr<ruvo::platform::Desktop> desktop;
  // However the app ends, it ends the way `ruvo daemon` does: the service inside this process is
  // stopped (its child programs with it) before the exit, with status 0.
  ruvo::mac::Ending ending(ruvo::mac::Ending::Options{
      .main = platform.main,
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
