/*
 * Scans byte strings that hold UTF-8, decoding characters only where their extent or white-space
 * class matters. TrimSpace and Fields measure white space at the front with SpaceAt, and TrimSpace
 * measures it at the back with SpaceBefore; both helpers ask IsSpace. Split and ReplaceAll search
 * for plain bytes and decode only when the separator or pattern is empty. Returned views point
 * into the caller's text, which must outlive them.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace base {
namespace {

// Puts `sep` before each item but the first, so empty items still get their separators and an
// empty span gives "".
template <typename T>
std::string JoinImpl(std::span<const T> items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

}  // namespace

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
      default:
        return false;
    }
  }
  if (r >= 0x2000 && r <= 0x200A) return true;
  switch (r) {
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

namespace {

// The size of the white-space character at the start of `s`, or 0 when it starts otherwise.
size_t SpaceAt(std::string_view s) {
  // `s` must not be empty; both callers check that first.
  unsigned char c = static_cast<unsigned char>(s[0]);
  // Bytes from 0x80 up must be decoded before IsSpace sees them: as bare values 0x85 and 0xA0
  // would count as white space.
  if (c < 0x80) return IsSpace(c) ? 1 : 0;
  DecodedRune d = DecodeRune(s);
  if (d.rune == kRuneError && d.size == 1) return 0;
  return IsSpace(d.rune) ? d.size : 0;
}

// The last character of `s`, decoded as DecodeRune would decode it from its first byte; an
// invalid or cut sequence at the end gives {kRuneError, 1}.
DecodedRune DecodeLastRune(std::string_view s) {
  const size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) return {static_cast<char32_t>(s[end - 1]), 1};
  const size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = DecodeRune(s.substr(start));
  // The decoded character must reach exactly to the end. In C3 A9 80 the walk stops at C3, whose
  // character covers two of the three bytes, so the stray 80 is reported as invalid.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

// The size of the white-space character that ends `s`, or 0.
size_t SpaceBefore(std::string_view s) {
  DecodedRune d = DecodeLastRune(s);
  if (d.rune == kRuneError && d.size == 1) return 0;
  return IsSpace(d.rune) ? d.size : 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = SpaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // The first loop may have emptied `s`, and SpaceBefore reads its last byte.
  while (!s.empty()) {
    size_t n = SpaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no piece is open; otherwise this is the offset of the open piece's first byte.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t space = SpaceAt(s.substr(i));
    if (space > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
    } else {
      if (start == std::string_view::npos) start = i;
      i += DecodeRune(s.substr(i)).size;
    }
  }
  // A piece that runs to the end has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty `sep` would match at `start` again and again, so the search loop below would never
  // end.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t n = DecodeRune(s.substr(i)).size;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    // Resuming after the match keeps matches from overlapping: Split("aaa", "aa") gives "" and
    // "a".
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) break;
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

std::string Join(std::span<const std::string> items, std::string_view sep) {
  return JoinImpl(items, sep);
}

std::string Join(std::span<const std::string_view> items, std::string_view sep) {
  return JoinImpl(items, sep);
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    out.append(to);
    for (size_t i = 0; i < s.size();) {
      size_t n = DecodeRune(s.substr(i)).size;
      out.append(s.substr(i, n));
      out.append(to);
      i += n;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search goes on in `s`, so text brought in by `to` is not itself searched.
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside A to Z whether char is signed or not, so they
    // pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

}  // namespace base
