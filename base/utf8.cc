#include "base/utf8.h"

namespace base {
namespace {

// The byte length of the character at the start of the non-empty `s` for the prefix walkers: a
// valid character's size, or 1 for an invalid byte.
size_t RuneSize(std::string_view s) { return DecodeRune(s).size; }

}  // namespace

void AppendRune(std::string* out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

void AppendReplacingInvalidUTF8(std::string* out, std::string_view s) {
  while (!s.empty()) {
    // Runs of valid text are copied whole; each invalid byte becomes U+FFFD.
    size_t i = 0;
    for (;;) {
      while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
      if (i == s.size()) break;
      const DecodedRune d = DecodeRune(s.substr(i));
      if (d.rune == kRuneError && d.size == 1) break;
      i += d.size;
    }
    out->append(s.substr(0, i));
    if (i == s.size()) return;
    AppendRune(out, kRuneError);
    s.remove_prefix(i + 1);
  }
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendReplacingInvalidUTF8(&out, s);
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += RuneSize(s.substr(i))) ++n;
  return n;
}

std::string_view TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  while (end < s.size()) {
    size_t size = RuneSize(s.substr(end));
    if (end + size > max_bytes) break;
    end += size;
  }
  return s.substr(0, end);
}

std::string_view TruncateBytesFront(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t start = s.size() - max_bytes;
  // A valid character that begins before `start` and runs past it is dropped whole. Its first
  // byte is the nearest byte before `start` that is no continuation byte, at most 3 back.
  for (size_t back = 1; back <= 3 && back <= start; ++back) {
    const unsigned char c = static_cast<unsigned char>(s[start - back]);
    if ((c & 0xC0) == 0x80) continue;
    const size_t size = ValidMultiByteSize(s.substr(start - back));
    if (size > back) start += size - back;
    break;
  }
  return s.substr(start);
}

std::string_view TruncateRunes(std::string_view s, size_t max_runes) {
  size_t end = 0;
  for (size_t n = 0; n < max_runes && end < s.size(); ++n) end += RuneSize(s.substr(end));
  return s.substr(0, end);
}

}  // namespace base
