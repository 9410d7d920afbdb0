/*
 * Turns a textual spec into a registered system key combination whose lifetime is that of the
 * returned object. Parsing is left to the settings library; make registers what parse yields, and
 * the destructor gives the registration back.
 */
#include "RuvoMac/HotKey.h"

#include "settings/hotkey.h"

namespace ruvo::mac {

const std::map<std::string, uint32_t>& HotKey::letterCodes() {
  return settings::HotkeyLetterCodes();
}

std::optional<HotKey::Combination> HotKey::parse(const std::string& spec) {
  auto parsed = settings::ParseHotkey(spec);
  if (!parsed) return std::nullopt;
  return Combination{parsed->keyCode, parsed->mods};
}

std::unique_ptr<HotKey> HotKey::make(const std::string& spec, std::function<void(double)> action,
                                     platform::HotKeyCenter& center) {
  auto combination = parse(spec);
  if (!combination) return nullptr;
  // Built before registering, since the callback needs its address. If registration fails, ref_
  // stays empty and the destructor unregisters nothing.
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
