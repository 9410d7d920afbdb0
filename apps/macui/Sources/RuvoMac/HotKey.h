// One system-wide key combination that calls an action each time it is pressed, whichever
// application is in front. Made from a spec such as "ctrl+shift+space". Main thread only.
#ifndef RUVO_MAC_HOTKEY_H_
#define RUVO_MAC_HOTKEY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Platform.h"

namespace ruvo::mac {

class HotKey {
 public:
  struct Combination {
    uint32_t keyCode = 0;
    uint32_t mods = 0;
    bool operator==(const Combination&) const = default;
  };

  // The key code of each letter "a" to "z" on the ANSI layout.
  static const std::map<std::string, uint32_t>& letterCodes();

  // The key and modifiers a spec names, read by the settings' shortcut parser (the same
  // function the settings API applies to a changed shortcut, so a saved shortcut is one that
  // parses here): pieces joined by "+", matched without regard to case; modifiers
  // ctrl/control/⌃, opt/option/alt/⌥, shift/⇧ and cmd/command/⌘/win/super (Super); keys a
  // letter, a digit, f1 to f24, space and return/enter. nullopt unless exactly usable: a key and
  // at least one modifier, and no piece that is neither.
  static std::optional<Combination> parse(const std::string& spec);

  // Registers the spec's combination; nullptr when the spec does not parse or the system
  // refuses it. The action receives each press's event time in seconds since boot.
  static std::unique_ptr<HotKey> make(const std::string& spec,
                                      std::function<void(double)> action,
                                      platform::HotKeyCenter& center);
  // Unregisters the combination.
  ~HotKey();
  HotKey(const HotKey&) = delete;

 private:
  HotKey(platform::HotKeyCenter& center, std::function<void(double)> action)
      : center_(center), action_(std::move(action)) {}

  platform::HotKeyCenter& center_;
  std::optional<int> ref_;
  std::function<void(double)> action_;
};

}  // namespace ruvo::mac

#endif  // RUVO_MAC_HOTKEY_H_
