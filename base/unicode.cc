/*
 * Lower-cases text one code point at a time, independent of locale: ASCII by arithmetic,
 * everything else decoded, mapped by ICU's u_tolower and encoded again.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>

#include "base/text.h"

namespace base {

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // ASCII, most of what is matched, goes byte by byte without decoding.
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    AppendRune(&out, ToLowerRune(d.rune));
    // The loop ends only if each decode consumes at least one byte.
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace base
