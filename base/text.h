// Text helpers that reproduce the exact forms our messages, logs and wire formats use: quoted
// strings with backslash escapes, value lists, durations such as "1m30s", Unicode white space,
// HTTP status texts and UTF-8 handling. URL escaping and queries live in base/url.h.
//
// Every function here is pure (no shared state) and safe to call from any thread.
#ifndef RUVO_BASE_TEXT_H_
#define RUVO_BASE_TEXT_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// ---------------------------------------------------------------------------------------------
// UTF-8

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

// ---------------------------------------------------------------------------------------------
// Quoting, the "%q" of our messages

// True for letters, marks, numbers, punctuation, symbols (Unicode 15.0 general categories L, M,
// N, P, S) and the ASCII space; false for other spaces, controls, format characters, surrogates,
// private use and unassigned code points.
bool IsPrint(char32_t r);

// `s` as a double-quoted string literal: `"` and `\` escaped by a backslash; \a \b \f \n \r \t \v
// for those controls; \xhh (lower-case hex) for other controls below U+0020, DEL and each byte
// that is not valid UTF-8; \uhhhh or \Uhhhhhhhh for other non-printable characters; printable
// characters, non-ASCII ones included, as they are. Quote("a\tb") == "\"a\\tb\"".
std::string Quote(std::string_view s);
void AppendQuote(std::string* out, std::string_view s);

// ---------------------------------------------------------------------------------------------
// The "%v" of plain values. A string's %v is the string itself.

// "true" or "false".
std::string_view FormatBool(bool b);

// A list of strings as "[a b c]": the items joined by single blanks inside brackets, "[]" when
// empty. Items are written as they are (no quoting).
std::string FormatList(std::span<const std::string> items);
std::string FormatList(std::span<const std::string_view> items);

// ---------------------------------------------------------------------------------------------
// Durations

// The duration in hours, minutes and seconds with unit letters, leading zero units left out and
// the seconds always present, fractions as decimals without trailing zeros: "0s", "2ns",
// "850µs", "1.5ms", "1.5s", "1m30s", "10m0s", "1h0m0s", "-1.5s". Below one second the unit is
// "ns", "µs" (U+00B5) or "ms".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses a duration such as "300ms", "-1.5h" or "2h45m": an optional sign, then one or more
// decimal numbers each with a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"). "0" alone is
// allowed without a unit. Errors: `time: invalid duration "x"`, `time: missing unit in duration
// "90"`, `time: unknown unit "d" in duration "1d"`; values beyond about 292 years are invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// ---------------------------------------------------------------------------------------------
// White space and simple string operations

// True for the Unicode white-space characters: \t \n \v \f \r, the blank, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);

// `s` without leading and trailing white space (IsSpace). Invalid bytes are never white space.
std::string_view TrimSpace(std::string_view s);

// The pieces of `s` between runs of white space (IsSpace), without empty pieces. The views point
// into `s`. Fields("  a b\u3000c ") == {"a", "b", "c"}.
std::vector<std::string_view> Fields(std::string_view s);

// The pieces of `s` between each occurrence of `sep`; {""} for the empty `s` with a non-empty
// `sep`. An empty `sep` splits after each UTF-8 character (each invalid byte on its own).
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// The pieces of `s` between line feeds, as views into `s`: Split(s, "\n") without copies. A
// text that ends with a line feed gives a last empty piece, and the empty text one empty piece;
// callers that count lines the usual way drop that last empty piece. A "\r" before a line feed
// stays part of its line.
std::vector<std::string_view> SplitLines(std::string_view s);

// The items joined with `sep` between each two.
std::string Join(std::span<const std::string> items, std::string_view sep);
std::string Join(std::span<const std::string_view> items, std::string_view sep);

// `s` with every non-overlapping occurrence of `from` replaced by `to`, left to right. An empty
// `from` inserts `to` at the start and after each UTF-8 character.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// `s` with the ASCII letters A to Z lowered; every other byte unchanged.
std::string ToLowerASCII(std::string_view s);

// The value of a hexadecimal digit ("0"-"9", "a"-"f", "A"-"F"), or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---------------------------------------------------------------------------------------------
// HTTP

// The standard reason phrase of an HTTP status ("OK", "Not Found", "I'm a teapot"), or the empty
// text for a code without one.
std::string_view StatusText(int code);

namespace internal {
// The quoting of "time:" and "parsing time" error texts: `"` and `\` escaped, controls and
// non-ASCII characters written byte by byte as \xhh.
std::string TimeQuote(std::string_view s);
}  // namespace internal

}  // namespace base

#endif  // RUVO_BASE_TEXT_H_
