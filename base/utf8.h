// UTF-8: decoding one character, validating, replacing invalid bytes, counting characters and
// cutting text without splitting a character. Pure functions, safe from any thread.
#ifndef RUVO_BASE_UTF8_H_
#define RUVO_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The replacement character U+FFFD, returned for bytes that are not valid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;

// One decoded character: the code point and the number of bytes it took. Invalid input decodes
// as {kRuneError, 1} (one byte consumed); the empty input as {kRuneError, 0}. Overlong forms,
// surrogates and values above U+10FFFF are invalid. This is the one UTF-8 decoder of the tree;
// it is always inlined because the JSON codec and the tokenizer call it once per character.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
[[gnu::always_inline]] inline DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  // The allowed range of the second byte depends on the first, which rules out overlong forms,
  // surrogates and code points above U+10FFFF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n >= 2 && cont(p[1])) return {(char32_t{c0} & 0x1F) << 6 | (p[1] & 0x3F), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (n >= 3 && p[1] >= lo && p[1] <= hi && cont(p[2])) {
      return {(char32_t{c0} & 0x0F) << 12 | (char32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F), 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (n >= 4 && p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) {
      return {(char32_t{c0} & 0x07) << 18 | (char32_t{p[1]} & 0x3F) << 12 |
                  (char32_t{p[2]} & 0x3F) << 6 | (p[3] & 0x3F),
              4};
    }
  }
  return {kRuneError, 1};
}

// The size of the valid multi-byte character at the start of `s`, or 0 when `s` starts with an
// ASCII byte, an invalid byte or nothing. For scanners that copy valid text through unchanged.
inline size_t ValidMultiByteSize(std::string_view s) {
  const DecodedRune d = DecodeRune(s);
  return d.size > 1 ? d.size : 0;
}

// Appends the UTF-8 form of `r`; surrogates and values above U+10FFFF append U+FFFD.
void AppendRune(std::string* out, char32_t r);

// True when `s` is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// `s` with each byte that is not part of a valid sequence replaced by U+FFFD (one replacement
// per byte, as RuneCount counts them); valid text is copied as it is.
// ReplaceInvalidUTF8("a\xffb") == "a\uFFFDb".
std::string ReplaceInvalidUTF8(std::string_view s);
void AppendReplacingInvalidUTF8(std::string* out, std::string_view s);

// The number of characters in `s`; each byte that is not part of a valid sequence counts as one.
size_t RuneCount(std::string_view s);

// The longest prefix of `s` with at most `max_bytes` bytes that does not end inside a valid
// multi-byte character.
std::string_view TruncateBytes(std::string_view s, size_t max_bytes);

// The longest suffix of `s` with at most `max_bytes` bytes that does not begin inside a valid
// multi-byte character: TruncateBytes from the other end, for keeping the latest of an output.
std::string_view TruncateBytesFront(std::string_view s, size_t max_bytes);

// The prefix of `s` made of its first `max_runes` characters (counted as RuneCount does); the
// whole of `s` when it has no more than that. Bytes are kept as they are.
std::string_view TruncateRunes(std::string_view s, size_t max_runes);

}  // namespace base

#endif  // RUVO_BASE_UTF8_H_
