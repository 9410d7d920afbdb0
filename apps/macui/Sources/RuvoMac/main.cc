// Process entry: the command-line tool when started as "ruvo" or with a command-line first
// argument, otherwise the panel app with the service running inside the same process.
#include <signal.h>

#include <cstdlib>
#include <cstring>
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
  (void)RuvoStart(nullptr);
  ruvo::platform::Platform platform(ruvo::platform::Platform::Options{
      .environment = ruvo::platform::processEnvironment(), .arguments = arguments});
  platform.activationPolicy = ruvo::platform::ActivationPolicy::accessory;
  auto delegate = std::make_unique<ruvo::mac::AppDelegate>(platform);
  // On a desktop the panel is drawn by GTK (loaded only now); without a display it runs headless.
  std::string broken;
  auto desktop = ruvo::platform::openDesktop(platform, &broken);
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
  return 0;
}
