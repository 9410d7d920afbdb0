// Global shortcuts on an X11 display, on a connection of their own: the combination is grabbed
// on the root window (also with Caps Lock and Num Lock on), and its presses come back through
// `poll`. The same connection reports the focus changes of the windows it is asked to watch.
// Main thread only.
#ifndef RUVO_PLATFORM_X11SHORTCUTS_H_
#define RUVO_PLATFORM_X11SHORTCUTS_H_

#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Platform/Platform.h"

namespace ruvo::platform::gtk {

class XHotKeys : public HotKeyCenter::System {
 public:
  // Takes over `x`, which it closes.
  explicit XHotKeys(Display* x) : x_(x) {}
  ~XHotKeys() override;
  XHotKeys(const XHotKeys&) = delete;

  bool grab(uint32_t keyCode, uint32_t mods) override;
  std::string refusal() const override { return refusal_; }
  void release(uint32_t keyCode, uint32_t mods) override;

  // A window of ours gaining (in) or losing the keyboard focus, with the request serial of this
  // connection at the time.
  struct FocusChange {
    ::Window window;
    bool in;
    unsigned long serial;
  };

  // Reports focus changes of `w` from now on (polled with the presses).
  void watchFocus(::Window w);
  // Waits until the server has handled everything so far; focus changes it reports from then on
  // carry this serial or a later one.
  unsigned long sync();
  // The focus changes polled since the last call.
  std::vector<FocusChange> takeFocusChanges();

  // Hands each grabbed press to `center` and keeps the focus changes. A change caused by a key
  // grab (the shortcut being held) is no change: the keyboard comes back when it is released.
  void poll(HotKeyCenter& center, double now);

 private:
  static const std::map<uint32_t, KeySym>& keys();
  KeyCode keycodeOf(uint32_t code) const;
  static unsigned xMods(uint32_t mods);

  Display* x_;
  std::string refusal_;
  std::vector<FocusChange> focus_;
  static inline bool failed_ = false;
};

}  // namespace ruvo::platform::gtk

#endif  // RUVO_PLATFORM_X11SHORTCUTS_H_
