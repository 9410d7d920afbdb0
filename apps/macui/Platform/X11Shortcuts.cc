/*
 * Grabs key combinations on the X root window and reports their presses in the app's own key codes
 * and modifier bits. The table in `keys` serves both ways: from code to key symbol for a grab, and
 * back from symbol to code in `poll`. `poll` drains the queue without blocking, passes presses on
 * at once and stores focus changes until `takeFocusChanges` moves them out.
 */
#include "Platform/X11Shortcuts.h"

#include <X11/keysym.h>

#include <utility>

#include "settings/hotkey_codes.h"

namespace ruvo::platform::gtk {

namespace {

// The lock modifiers a grab is made with too, so that Caps Lock and Num Lock do not matter.
constexpr unsigned kLocks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

XHotKeys::~XHotKeys() { XCloseDisplay(x_); }

bool XHotKeys::grab(uint32_t keyCode, uint32_t mods) {
  const KeyCode kc = keycodeOf(keyCode);
  if (kc == 0) {
    refusal_ = "is not on this keyboard";
    return false;
  }
  refusal_ = "is taken by another program";
  failed_ = false;
  // XGrabKey returns no verdict: a conflict comes back later as an X error, which Xlib's default
  // handler answers by ending the process. The handler is process-wide and takes no context, hence
  // the static flag.
  auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) -> int {
    failed_ = true;
    return 0;
  });
  for (unsigned extra : kLocks) {
    XGrabKey(x_, kc, xMods(mods) | extra, DefaultRootWindow(x_), True, GrabModeAsync,
             GrabModeAsync);
  }
  // The round trip brings in the errors of the grabs above, so it must come before the old handler
  // is put back.
  XSync(x_, False);
  XSetErrorHandler(previous);
  // Some lock variants may have been grabbed before another failed; all are given up together.
  if (failed_) release(keyCode, mods);
  return !failed_;
}

void XHotKeys::release(uint32_t keyCode, uint32_t mods) {
  const KeyCode kc = keycodeOf(keyCode);
  if (kc == 0) return;
  for (unsigned extra : kLocks) XUngrabKey(x_, kc, xMods(mods) | extra, DefaultRootWindow(x_));
  XSync(x_, False);
}

void XHotKeys::watchFocus(::Window w) {
  XSelectInput(x_, w, FocusChangeMask);
  XFlush(x_);
}

unsigned long XHotKeys::sync() {
  // Read before XSync, so this is the serial of XSync's own request; events caused earlier carry a
  // lower one.
  const unsigned long serial = NextRequest(x_);
  XSync(x_, False);
  return serial;
}

std::vector<XHotKeys::FocusChange> XHotKeys::takeFocusChanges() {
  return std::exchange(focus_, {});
}

void XHotKeys::poll(HotKeyCenter& center, double now) {
  while (XPending(x_) > 0) {
    XEvent ev;
    XNextEvent(x_, &ev);
    if (ev.type == FocusIn || ev.type == FocusOut) {
      const XFocusChangeEvent& f = ev.xfocus;
      // Moves to a child window or ones that merely follow the pointer are skipped too.
      if (f.mode == NotifyGrab || f.mode == NotifyUngrab || f.detail == NotifyInferior ||
          f.detail == NotifyPointer || f.detail == NotifyPointerRoot ||
          f.detail == NotifyDetailNone) {
        continue;
      }
      focus_.push_back(FocusChange{f.window, ev.type == FocusIn, f.serial});
      continue;
    }
    if (ev.type != KeyPress) continue;
    // Index 0 is the unshifted symbol, so Shift+A still matches XK_a; Shift is taken from `state`.
    const KeySym sym = XLookupKeysym(&ev.xkey, 0);
    uint32_t mods = 0;
    if (ev.xkey.state & ShiftMask) mods |= kShiftKey;
    if (ev.xkey.state & ControlMask) mods |= kControlKey;
    if (ev.xkey.state & Mod1Mask) mods |= kOptionKey;
    if (ev.xkey.state & Mod4Mask) mods |= kCommandKey;
    for (const auto& [code, s] : keys()) {
      if (s == sym) center.press(code, mods, now);
    }
  }
}

// The app's key codes (those of the ANSI layout, as the shortcut parser gives them) and the X
// key symbols they stand for.
const std::map<uint32_t, KeySym>& XHotKeys::keys() {
  static const std::map<uint32_t, KeySym> k = [] {
    std::map<uint32_t, KeySym> m = {{settings::kSpaceKey, XK_space},
                                    {settings::kReturnKey, XK_Return}};
    for (KeySym i = 0; i < settings::kLetterKeys.size(); i++) {
      m[settings::kLetterKeys[i]] = XK_a + i;
    }
    for (KeySym i = 0; i < settings::kDigitKeys.size(); i++) {
      m[settings::kDigitKeys[i]] = XK_0 + i;
    }
    for (KeySym i = 0; i < settings::kFunctionKeys.size(); i++) {
      m[settings::kFunctionKeys[i]] = XK_F1 + i;
    }
    return m;
  }();
  return k;
}

// Returns 0 both for a code outside the table and for a symbol no key produces.
KeyCode XHotKeys::keycodeOf(uint32_t code) const {
  auto it = keys().find(code);
  return it == keys().end() ? 0 : XKeysymToKeycode(x_, it->second);
}

unsigned XHotKeys::xMods(uint32_t mods) {
  unsigned m = 0;
  if (mods & kShiftKey) m |= ShiftMask;
  if (mods & kControlKey) m |= ControlMask;
  if (mods & kOptionKey) m |= Mod1Mask;
  if (mods & kCommandKey) m |= Mod4Mask;
  return m;
}

}  // namespace ruvo::platform::gtk
