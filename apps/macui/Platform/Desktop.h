// The desktop that draws the panel, loaded only when the panel is drawn. The GTK backend and the
// ~90 libraries it needs live in a module installed beside the executable (ruvo-gtk.so), so the
// service and the command-line tool, which never draw, never map them.
// Main thread only.
#ifndef RUVO_PLATFORM_DESKTOP_H_
#define RUVO_PLATFORM_DESKTOP_H_

#include <memory>
#include <string>

#include "Platform/Platform.h"
#include "Platform/View.h"

namespace ruvo::platform {

// A backend that draws windows of the view model as real windows and runs the main queue inside
// the desktop's event loop (see GtkBackend for the one we have).
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Draws `window` from now on: shown while its model is visible, redrawn when it changes.
  virtual void attach(std::shared_ptr<Window> window) = 0;
  // Handles pending events, runs the due tasks of the main queue, redraws; never waits.
  virtual void step() = 0;
  // Steps until quit() (never returns otherwise), sleeping between events.
  virtual void run() = 0;
  virtual void quit() = 0;
};

// The module's file name, looked for in the executable's own folder.
inline constexpr const char* kDesktopModule = "ruvo-gtk.so";

// Loads the desktop module and opens the display. nullptr when there is no display, or when the
// module is missing or broken: then `broken` (when given) says why, for the log.
std::unique_ptr<Desktop> openDesktop(Platform& platform, std::string* broken = nullptr);

}  // namespace ruvo::platform

// The one entry point of the module: the backend for `platform`, or nullptr without a display.
// The caller owns the result.
extern "C" ruvo::platform::Desktop* ruvo_desktop_open(ruvo::platform::Platform* platform);

#endif  // RUVO_PLATFORM_DESKTOP_H_
