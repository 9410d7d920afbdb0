// Finding an object's member by name without regard to case, as Go's decoder matches struct
// fields.
#include "base/json.h"
#include "base/json_internal.h"
#include "base/utf8.h"

namespace base::json {
namespace {

using nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Keys without regard to case

// Go folds a rune as unicode.ToUpper(unicode.ToLower(r)). For names made of ASCII letters only
// these runes matter: the ASCII letters and four non-ASCII letters that fold onto them.
inline uint32_t FoldRune(uint32_t r) {
  if (r >= 'a' && r <= 'z') return r - ('a' - 'A');
  switch (r) {
    case 0x212A:  // KELVIN SIGN
      return 'K';
    case 0x017F:  // LATIN SMALL LETTER LONG S
      return 'S';
    case 0x0130:  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    case 0x0131:  // LATIN SMALL LETTER DOTLESS I
      return 'I';
    default:
      return r;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = a[i];
    unsigned char cb = b[j];
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && FoldRune(ca) != FoldRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    const DecodedRune ra = DecodeRune(a.substr(i));
    const DecodedRune rb = DecodeRune(b.substr(j));
    if (FoldRune(ra.rune) != FoldRune(rb.rune)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

// The member for `key` (see Find), or nullptr.
const ordered_json::object_t::value_type* internal::FindMember(
    const ordered_json::object_t& members, std::string_view key) {
  const ordered_json::object_t::value_type* folded = nullptr;
  for (const auto& member : members) {
    if (member.first == key) return &member;
    if (EqualFold(member.first, key)) folded = &member;
  }
  return folded;
}

const nlohmann::ordered_json* Find(const nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto* member = internal::FindMember(object.get_ref<const nlohmann::ordered_json::object_t&>(), key);
  return member == nullptr ? nullptr : &member->second;
}

const nlohmann::json* Find(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const nlohmann::json::object_t&>();
  if (auto it = members.find(key); it != members.end()) return &it->second;
  const nlohmann::json* folded = nullptr;
  for (const auto& member : members) {
    if (EqualFold(member.first, key)) folded = &member.second;
  }
  return folded;
}

}  // namespace base::json
