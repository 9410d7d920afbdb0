#include "settings/hotkey.h"

#include <optional>

#include "base/text.h"

namespace ruvo::settings {

const std::map<std::string, uint32_t>& HotkeyLetterCodes() {
  static const std::map<std::string, uint32_t> codes = {
      {"a", 0},  {"s", 1},  {"d", 2},  {"f", 3},  {"h", 4},  {"g", 5},  {"z", 6},
      {"x", 7},  {"c", 8},  {"v", 9},  {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14},
      {"r", 15}, {"y", 16}, {"t", 17}, {"o", 31}, {"u", 32}, {"i", 34}, {"p", 35},
      {"l", 37}, {"j", 38}, {"k", 40}, {"n", 45}, {"m", 46}};
  return codes;
}

base::Result<Hotkey> ParseHotkey(std::string_view spec) {
  std::string lower(spec);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string quoted = base::Quote(spec);
  std::optional<uint32_t> key;
  uint32_t mods = 0;
  size_t start = 0;
  for (;;) {
    const size_t plus = lower.find('+', start);
    std::string_view piece(lower.data() + start,
                           (plus == std::string::npos ? lower.size() : plus) - start);
    if (!piece.empty()) {
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
        piece.remove_prefix(1);
      }
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) {
        piece.remove_suffix(1);
      }
      if (piece == "cmd" || piece == "command" || piece == "\u2318") {
        mods |= kCommandKey;
      } else if (piece == "shift" || piece == "\u21e7") {
        mods |= kShiftKey;
      } else if (piece == "opt" || piece == "option" || piece == "alt" || piece == "\u2325") {
        mods |= kOptionKey;
      } else if (piece == "ctrl" || piece == "control" || piece == "\u2303") {
        mods |= kControlKey;
      } else if (piece == "space") {
        key = kSpaceKey;
      } else if (piece == "return" || piece == "enter") {
        key = kReturnKey;
      } else if (auto it = HotkeyLetterCodes().find(std::string(piece));
                 it != HotkeyLetterCodes().end()) {
        key = it->second;
      } else if (piece.empty()) {
        return base::Failf("shortcut {}: a piece between two \"+\" is blank", quoted);
      } else {
        return base::Failf(
            "shortcut {}: the panel cannot use {} (keys: a letter, space or return; modifiers: "
            "ctrl, alt, shift or cmd)",
            quoted, base::Quote(piece));
      }
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (!key) return base::Failf("shortcut {}: name a key (a letter, space or return)", quoted);
  if (mods == 0) return base::Failf("shortcut {}: add a modifier (ctrl, alt, shift or cmd)", quoted);
  return Hotkey{*key, mods};
}

}  // namespace ruvo::settings
