#include "jux/desktop/text.h"

#include <cstdio>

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

std::string EscapeLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    const char32_t r = d.rune;
    char buf[16];
    if (r == '\\') {
      out += "\\\\";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x20 || r == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
      out += buf;
    } else if ((r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else if (r == base::kRuneError && d.size == 1) {
      out += "\uFFFD";  // a byte that is not valid UTF-8
    } else {
      out.append(s.data(), d.size);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace ruvo::jux::text
