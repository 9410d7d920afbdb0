// The desktop backend of the platform layer on GTK 4: it draws windows of the view model as
// real windows and hands the keyboard, clicks and focus changes back to the model, and it runs
// the main queue inside GTK's main loop. It only draws; what the model does stays the model's.
// Main thread only.
#ifndef RUVO_PLATFORM_GTK_H_
#define RUVO_PLATFORM_GTK_H_

#include <memory>

#include "Platform/Platform.h"
#include "Platform/View.h"

namespace ruvo::platform {

class GtkBackend {
 public:
  // nullptr when GTK cannot open a display.
  static std::unique_ptr<GtkBackend> open(Platform& platform);
  ~GtkBackend();
  GtkBackend(const GtkBackend&) = delete;

  // Draws `window` from now on: shown while its model is visible, redrawn when it changes.
  void attach(std::shared_ptr<Window> window);
  // Handles pending window-system events, runs the due tasks of the main queue, and redraws
  // what changed. Returns without waiting.
  void step();
  // Steps until `quit` (never returns otherwise), sleeping between events.
  void run();
  void quit() { quit_ = true; }

 private:
  struct Impl;
  explicit GtkBackend(Platform& platform);
  Platform& platform_;
  std::unique_ptr<Impl> impl_;
  bool quit_ = false;
};

}  // namespace ruvo::platform

#endif  // RUVO_PLATFORM_GTK_H_
