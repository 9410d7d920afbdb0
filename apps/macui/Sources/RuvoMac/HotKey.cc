#include "RuvoMac/HotKey.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace ruvo::mac {

const std::map<std::string, uint32_t>& HotKey::letterCodes() {
  static const std::map<std::string, uint32_t> codes = {
      {"a", 0},  {"s", 1},  {"d", 2},  {"f", 3},  {"h", 4},  {"g", 5},  {"z", 6},
      {"x", 7},  {"c", 8},  {"v", 9},  {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14},
      {"r", 15}, {"y", 16}, {"t", 17}, {"o", 31}, {"u", 32}, {"i", 34}, {"p", 35},
      {"l", 37}, {"j", 38}, {"k", 40}, {"n", 45}, {"m", 46}};
  return codes;
}

std::optional<HotKey::Combination> HotKey::parse(const std::string& spec) {
  std::string lower = spec;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::optional<uint32_t> key;
  uint32_t mods = 0;
  size_t start = 0;
  for (;;) {
    size_t plus = lower.find('+', start);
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
        mods |= platform::kCommandKey;
      } else if (piece == "shift" || piece == "\u21e7") {
        mods |= platform::kShiftKey;
      } else if (piece == "opt" || piece == "option" || piece == "alt" || piece == "\u2325") {
        mods |= platform::kOptionKey;
      } else if (piece == "ctrl" || piece == "control" || piece == "\u2303") {
        mods |= platform::kControlKey;
      } else if (piece == "space") {
        key = 49;
      } else if (piece == "return" || piece == "enter") {
        key = 36;
      } else if (piece.size() == 1) {
        auto it = letterCodes().find(std::string(piece));
        if (it == letterCodes().end()) return std::nullopt;
        key = it->second;
      } else {
        return std::nullopt;
      }
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (!key || mods == 0) return std::nullopt;
  return Combination{*key, mods};
}

std::unique_ptr<HotKey> HotKey::make(const std::string& spec, std::function<void(double)> action,
                                     platform::HotKeyCenter& center) {
  auto combination = parse(spec);
  if (!combination) return nullptr;
  std::unique_ptr<HotKey> hk(new HotKey(center, std::move(action)));
  HotKey* self = hk.get();
  // The registration calls back into this object only while it exists: the destructor
  // unregisters first.
  hk->ref_ = center.registerHotKey(combination->keyCode, combination->mods,
                                   [self](double t) { self->action_(t); });
  if (!hk->ref_) return nullptr;
  return hk;
}

HotKey::~HotKey() {
  if (ref_) center_.unregisterHotKey(*ref_);
}

}  // namespace ruvo::mac
