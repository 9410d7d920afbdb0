// The panel's global shortcut, written as text: pieces joined by "+" such as "ctrl+shift+space",
// matched without regard to case. This is the one parser of shortcuts: the panel reads its
// configured shortcut with it and registers what it returns, and the settings API refuses a
// changed shortcut that it does not accept (the settings page learns the verdict through the
// API). What it accepts is what the panel can grab on an X11 display: the modifiers Ctrl, Alt,
// Shift and Super, and a letter, digit, F1 to F24, space or return. A shortcut already stored is
// not parsed again when other settings are saved, so one written by hand or by an older version
// may still be one the panel cannot use; the panel then passes it over at start (for the legacy
// file's shortcut or its default).
// Pure functions; safe from any thread.
#ifndef RUVO_SETTINGS_HOTKEY_H_
#define RUVO_SETTINGS_HOTKEY_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "settings/hotkey_codes.h"

namespace ruvo::settings {

struct Hotkey {
  uint32_t keyCode = 0;
  uint32_t mods = 0;  // an OR of the masks of hotkey_codes.h
  bool operator==(const Hotkey&) const = default;
};

// The key code of each letter "a" to "z".
const std::map<std::string, uint32_t>& HotkeyLetterCodes();

// The key code of every key a shortcut can name, by its lower-case name: the letters, the
// digits "0" to "9", "f1" to "f24", "space", "return" and "enter" (the same key as "return").
const std::map<std::string, uint32_t>& HotkeyKeyCodes();

// The key and modifiers `spec` names. Modifiers: ctrl/control/⌃, opt/option/alt/⌥, shift/⇧,
// cmd/command/⌘/win/super (all one key, Super); keys: those of HotkeyKeyCodes (a later key
// replaces an earlier one). Spaces and tabs around a piece are ignored and empty pieces are
// skipped. Fails with a sentence the user can act on, for example
//   shortcut "Ctrl+Esc": the panel cannot use "esc" (keys: a letter, a digit, F1 to F24, ...)
//   shortcut "K": add a modifier (ctrl, alt, shift or win)
base::Result<Hotkey> ParseHotkey(std::string_view spec);

// Why the panel cannot use `spec`, in words that do not name the shortcut itself and end with a
// full stop, a key named as the settings page shows keys: "the panel cannot use Esc.", "it names
// no key.", "it has no modifier.", "a piece between two “+” is blank."; "" when ParseHotkey
// accepts `spec`.
std::string HotkeyFault(std::string_view spec);

// The running panel's side of its shortcut, installed by the panel app that runs the service in
// its own process. The settings API asks it before it saves a changed shortcut, so a shortcut the
// window system refuses is never saved, and reports through it the shortcut in use. Called from
// the HTTP server's threads; an implementation does its work on the panel's own thread.
class HotkeyRegistrar {
 public:
  virtual ~HotkeyRegistrar() = default;
  // Makes the panel answer to `spec` from now on: the new combination is grabbed first and only
  // then the one the panel had is let go. On failure the panel keeps the shortcut it had, and
  // the error says why, for example "Alt+F4 is taken by another program". An empty `spec` lets
  // go of the shortcut the panel has. While the panel's shortcut is set by its environment
  // (RUVO_HOTKEY), that one wins over the settings file's, now as after a restart: the panel
  // keeps it and the call succeeds, so the setting is saved for a start without the variable.
  virtual base::Result<void> Switch(const std::string& spec) = 0;

  struct InUse {
    std::string spec;  // the shortcut the panel answers to; "" when it has none
    // Why `stored` is not in use, "" when it is: words that follow "… is not in use: " on the
    // settings page, ending with a full stop and naming no shortcut ("it is taken by another
    // program.", "RUVO_HOTKEY is set when Ruvo starts, and wins over this setting.").
    std::string note;
  };
  // The shortcut in use, measured against `stored`, the shortcut of the settings file.
  virtual InUse Current(const std::string& stored) = 0;
};

// Installs the registrar of the running panel (null removes it). Safe from any thread.
void SetHotkeyRegistrar(std::shared_ptr<HotkeyRegistrar> registrar);
// The installed registrar, or null when no panel runs in this process.
std::shared_ptr<HotkeyRegistrar> CurrentHotkeyRegistrar();

}  // namespace ruvo::settings

#endif  // RUVO_SETTINGS_HOTKEY_H_
