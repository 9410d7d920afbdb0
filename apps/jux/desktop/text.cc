#include "jux/desktop/text.h"

#include <algorithm>

#include "base/utf8.h"

namespace ruvo::jux::text {

std::string Bounded(std::string_view s, size_t max_chars) {
  std::string valid = base::ReplaceInvalidUTF8(s);
  if (max_chars == 0) return {};
  if (base::RuneCount(valid) <= max_chars) return valid;
  std::string out(base::TruncateRunes(valid, max_chars - 1));
  out += "…";
  return out;
}

size_t FieldLimit(size_t records, size_t fields, size_t budget, size_t cap) {
  constexpr size_t kFloor = 32;
  if (records == 0 || fields == 0) return cap;
  return std::clamp(budget / (records * fields * 6), std::min(kFloor, cap), cap);
}

}  // namespace ruvo::jux::text
