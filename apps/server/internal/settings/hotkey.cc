#include "settings/hotkey.h"

#include <mutex>
#include <optional>

#include "base/text.h"

namespace ruvo::settings {

const std::map<std::string, uint32_t>& HotkeyLetterCodes() {
  static const std::map<std::string, uint32_t> codes = [] {
    std::map<std::string, uint32_t> m;
    for (size_t i = 0; i < kLetterKeys.size(); i++) {
      m[std::string(1, static_cast<char>('a' + i))] = kLetterKeys[i];
    }
    return m;
  }();
  return codes;
}

const std::map<std::string, uint32_t>& HotkeyKeyCodes() {
  static const std::map<std::string, uint32_t> codes = [] {
    std::map<std::string, uint32_t> m = HotkeyLetterCodes();
    for (size_t i = 0; i < kDigitKeys.size(); i++) {
      m[std::string(1, static_cast<char>('0' + i))] = kDigitKeys[i];
    }
    for (size_t i = 0; i < kFunctionKeys.size(); i++) {
      m["f" + std::to_string(i + 1)] = kFunctionKeys[i];
    }
    m["space"] = kSpaceKey;
    m["return"] = kReturnKey;
    m["enter"] = kReturnKey;
    return m;
  }();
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
      if (piece == "cmd" || piece == "command" || piece == "\u2318" || piece == "win" ||
          piece == "super") {
        mods |= kCommandKey;
      } else if (piece == "shift" || piece == "\u21e7") {
        mods |= kShiftKey;
      } else if (piece == "opt" || piece == "option" || piece == "alt" || piece == "\u2325") {
        mods |= kOptionKey;
      } else if (piece == "ctrl" || piece == "control" || piece == "\u2303") {
        mods |= kControlKey;
      } else if (auto it = HotkeyKeyCodes().find(std::string(piece));
                 it != HotkeyKeyCodes().end()) {
        key = it->second;
      } else if (piece.empty()) {
        return base::Failf("shortcut {}: a piece between two \"+\" is blank", quoted);
      } else {
        return base::Failf(
            "shortcut {}: the panel cannot use {} (keys: a letter, a digit, F1 to F24, space or "
            "return; modifiers: ctrl, alt, shift or win)",
            quoted, base::Quote(piece));
      }
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (!key) return base::Failf("shortcut {}: name a key (a letter, a digit, F1 to F24, space or return)", quoted);
  if (mods == 0) return base::Failf("shortcut {}: add a modifier (ctrl, alt, shift or win)", quoted);
  return Hotkey{*key, mods};
}

namespace {
std::mutex registrar_mu;
std::shared_ptr<HotkeyRegistrar>& Registrar() {
  static auto* r = new std::shared_ptr<HotkeyRegistrar>();
  return *r;
}
}  // namespace

void SetHotkeyRegistrar(std::shared_ptr<HotkeyRegistrar> registrar) {
  std::lock_guard lock(registrar_mu);
  Registrar() = std::move(registrar);
}

std::shared_ptr<HotkeyRegistrar> CurrentHotkeyRegistrar() {
  std::lock_guard lock(registrar_mu);
  return Registrar();
}

}  // namespace ruvo::settings
