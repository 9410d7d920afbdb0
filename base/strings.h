// White space by Unicode's rules and the simple string operations our texts need: trimming,
// splitting, joining, replacing, ASCII lower case, hex digits. Pure functions, safe from any
// thread.
#ifndef RUVO_BASE_STRINGS_H_
#define RUVO_BASE_STRINGS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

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

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case (header
// names, schemes, tokens); other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The value of a hexadecimal digit ("0"-"9", "a"-"f", "A"-"F"), or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base

#endif  // RUVO_BASE_STRINGS_H_
