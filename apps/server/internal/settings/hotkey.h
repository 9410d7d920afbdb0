// The panel's global shortcut, written as text: pieces joined by "+" such as "ctrl+shift+space",
// matched without regard to case. One parser for every place that reads or saves a shortcut (the
// settings API, the settings page through it, and the panel that registers it), so a shortcut
// that is saved is one the panel can register. Pure functions; safe from any thread.
#ifndef RUVO_SETTINGS_HOTKEY_H_
#define RUVO_SETTINGS_HOTKEY_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ruvo::settings {

// Modifier masks of a shortcut. Command is the Super (Windows logo) key on Linux desktops.
inline constexpr uint32_t kCommandKey = 0x100;
inline constexpr uint32_t kShiftKey = 0x200;
inline constexpr uint32_t kOptionKey = 0x800;
inline constexpr uint32_t kControlKey = 0x1000;

// Key codes of the ANSI keyboard layout.
inline constexpr uint32_t kSpaceKey = 49;
inline constexpr uint32_t kReturnKey = 36;

struct Hotkey {
  uint32_t keyCode = 0;
  uint32_t mods = 0;  // an OR of the masks above
  bool operator==(const Hotkey&) const = default;
};

// The key code of each letter "a" to "z".
const std::map<std::string, uint32_t>& HotkeyLetterCodes();

// The key and modifiers `spec` names. Modifiers: cmd/command/⌘, shift/⇧, opt/option/alt/⌥,
// ctrl/control/⌃; keys: space, return/enter and the letters a to z (a later key replaces an
// earlier one). Spaces and tabs around a piece are ignored and empty pieces are skipped. Fails
// with a sentence the user can act on, for example
//   shortcut "Ctrl+1": the panel cannot use "1" (keys: a letter, space or return; modifiers: ...)
//   shortcut "K": add a modifier (ctrl, alt, shift or cmd)
base::Result<Hotkey> ParseHotkey(std::string_view spec);

}  // namespace ruvo::settings

#endif  // RUVO_SETTINGS_HOTKEY_H_
