/*
 * Turns shortcut text such as "ctrl+shift+k" into a key code with modifier bits, or says why it
 * cannot be used. ParseHotkey and HotkeyFault both go through Parse, so they agree on what is
 * valid and differ only in wording. The code tables are built on first use and only read
 * afterwards. Apart from that, the code keeps one process-wide registrar behind a mutex.
 */
#include "settings/hotkey.h"

#include <mutex>
#include <optional>

#include "base/text.h"

namespace ruvo::settings {

const std::map<std::string, uint32_t>& HotkeyLetterCodes() {
  // Initialization of a local static is thread-safe and runs once, so callers may use the returned
  // reference from several threads.
  static const std::map<std::string, uint32_t> codes = [] {
    std::map<std::string, uint32_t> m;
    for (size_t i = 0; i < kLetterKeys.size(); i++) {
      // The position decides the letter: index 0 is "a", index 1 is "b". kLetterKeys has to be in
      // alphabetical order.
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
      // Index 0 becomes "f1", so the names run one ahead of the array.
      m["f" + std::to_string(i + 1)] = kFunctionKeys[i];
    }
    m["space"] = kSpaceKey;
    m["return"] = kReturnKey;
    // "enter" is a second name for the same key code as "return".
    m["enter"] = kReturnKey;
    return m;
  }();
  return codes;
}

namespace {

// What a shortcut names, or the first thing wrong with it.
struct Parsed {
  // A bad piece ends the parsing at once. The last two are decided only after all pieces were
  // read, and a missing key is reported before a missing modifier.
  enum class Fault { kNone, kBlankPiece, kUnknownPiece, kNoKey, kNoModifier };
  // Set only when `fault` is kNone.
  Hotkey hotkey;
  Fault fault = Fault::kNone;
  std::string piece;  // kUnknownPiece: the piece, lower-cased and trimmed
};

// Splits at "+", trims each piece and sorts it into modifier or key. "Ctrl + K" becomes the pieces
// "ctrl " and " k", which give the control bit and the code of "k".
Parsed Parse(std::string_view spec) {
  std::string lower(spec);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  Parsed out;
  std::optional<uint32_t> key;
  uint32_t mods = 0;
  size_t start = 0;
  for (;;) {
    const size_t plus = lower.find('+', start);
    std::string_view piece(lower.data() + start,
                           (plus == std::string::npos ? lower.size() : plus) - start);
    // An empty piece is skipped while one of blanks only is a fault: "ctrl++k" reads as "ctrl+k",
    // but "ctrl+ +k" is refused.
    if (!piece.empty()) {
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
        piece.remove_prefix(1);
      }
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) {
        piece.remove_suffix(1);
      }
      if (piece == "cmd" || piece == "command" || piece == "\u2318" || piece == "win" ||
          piece == "super") {
        // Modifiers are combined as bits, so their order and repeats make no difference.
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
        out.fault = Parsed::Fault::kBlankPiece;
        return out;
      } else {
        out.fault = Parsed::Fault::kUnknownPiece;
        // Copied, because the view points into `lower`, which ends with this function.
        out.piece = std::string(piece);
        return out;
      }
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  // "ctrl" alone and an empty text end here as kNoKey; "k" alone gets past this and ends as
  // kNoModifier.
  if (!key) {
    out.fault = Parsed::Fault::kNoKey;
  } else if (mods == 0) {
    out.fault = Parsed::Fault::kNoModifier;
  } else {
    out.hotkey = Hotkey{*key, mods};
  }
  return out;
}

// A key's name as the settings page writes names: the first letter in capitals ("esc" is
// "Esc", "f25" is "F25").
std::string KeyLabel(std::string piece) {
  if (!piece.empty() && piece[0] >= 'a' && piece[0] <= 'z') {
    piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
  }
  return piece;
}

}  // namespace

base::Result<Hotkey> ParseHotkey(std::string_view spec) {
  const Parsed parsed = Parse(spec);
  // Quotes the text as the user wrote it, not the lower-cased form that Parse works on.
  const std::string quoted = base::Quote(spec);
  switch (parsed.fault) {
    case Parsed::Fault::kNone:
      return parsed.hotkey;
    case Parsed::Fault::kBlankPiece:
      return base::Failf("shortcut {}: a piece between two \"+\" is blank", quoted);
    case Parsed::Fault::kUnknownPiece:
      return base::Failf(
          "shortcut {}: the panel cannot use {} (keys: a letter, a digit, F1 to F24, space or "
          "return; modifiers: ctrl, alt, shift or win)",
          quoted, base::Quote(parsed.piece));
    case Parsed::Fault::kNoKey:
      return base::Failf("shortcut {}: name a key (a letter, a digit, F1 to F24, space or return)",
                         quoted);
    case Parsed::Fault::kNoModifier:
      return base::Failf("shortcut {}: add a modifier (ctrl, alt, shift or win)", quoted);
  }
  // Each Fault value returns inside the switch; this covers a value outside the enumeration.
  return base::Failf("shortcut {}: not usable", quoted);
}

// An empty string means the shortcut can be used. Otherwise the result is the end of a sentence,
// which the caller has to introduce.
std::string HotkeyFault(std::string_view spec) {
  const Parsed parsed = Parse(spec);
  switch (parsed.fault) {
    case Parsed::Fault::kNone:
      return "";
    case Parsed::Fault::kBlankPiece:
      return "a piece between two \u201c+\u201d is blank.";
    case Parsed::Fault::kUnknownPiece:
      return "the panel cannot use " + KeyLabel(parsed.piece) + ".";
    case Parsed::Fault::kNoKey:
      return "it names no key.";
    case Parsed::Fault::kNoModifier:
      return "it has no modifier.";
  }
  return "the panel cannot use it.";
}

namespace {
// Guards the shared pointer itself, not the calls made on the registrar.
std::mutex registrar_mu;
std::shared_ptr<HotkeyRegistrar>& Registrar() {
  // Not deleted, so the pointer can still be read during exit.
  static auto* r = new std::shared_ptr<HotkeyRegistrar>();
  return *r;
}
}  // namespace

void SetHotkeyRegistrar(std::shared_ptr<HotkeyRegistrar> registrar) {
  std::lock_guard lock(registrar_mu);
  Registrar() = std::move(registrar);
}

// Returns a copy of the shared pointer, so the registrar stays alive for the caller even if
// another thread replaces it meanwhile. Null until one has been set.
std::shared_ptr<HotkeyRegistrar> CurrentHotkeyRegistrar() {
  std::lock_guard lock(registrar_mu);
  return Registrar();
}

}  // namespace ruvo::settings
