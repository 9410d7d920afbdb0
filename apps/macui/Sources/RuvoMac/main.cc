// Process entry: the command-line tool when started as "ruvo" or with a command-line first
// argument, otherwise the panel app with the service running inside the same process.
#include <signal.h>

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
  // SIGTERM and SIGINT end the app the way they end `ruvo daemon`: the loop stops, and the
  // service inside this process is stopped (its child programs with it) before the exit. They
  // are caught before the service starts, so no signal can end the process around it.
  auto quit = [&] {
    if (desktop) {
      desktop->quit();
    } else {
      platform.main.stop();
    }
  };
  ruvo::platform::SignalSource term(SIGTERM, platform.main, quit);
  ruvo::platform::SignalSource interrupt(SIGINT, platform.main, quit);
  // A source that cannot watch its signal leaves it as it was: it then ends the app at once.
  for (const auto* source : {&term, &interrupt}) {
    if (source->error()) base::Logf("{}", source->error()->message());
  }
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
  RuvoStop();
  return 0;
}
