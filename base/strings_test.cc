/*
 * Runs the white-space functions over characters of one to three bytes and over broken sequences,
 * and the other functions over empty pieces, empty separators and non-ASCII text.
 */
#include "base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SpaceTest, TrimAndFields) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimSpace("\u0085\u00A0\u3000word\u2028\u205F"), "word");
  EXPECT_EQ(TrimSpace("\u200Bword"), "\u200Bword");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  // Invalid bytes are never white space, also when they look like the tail of one.
  EXPECT_EQ(TrimSpace("\x85 a \xa0"), "\x85 a \xa0");
  // E3 80 is U+3000 (E3 80 80) without its last byte; cut short, it stops the trim from both
  // sides.
  EXPECT_EQ(TrimSpace(" \xe3\x80 "), "\xe3\x80");

  EXPECT_THAT(Fields("  a b\u3000c\u00A0\u00A0d\n"), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(Fields("one"), ElementsAre("one"));
  EXPECT_THAT(Fields(" \u1680 "), IsEmpty());
  // The invalid byte neither ends the piece nor is dropped from it.
  EXPECT_THAT(Fields("x\xffy z"), ElementsAre("x\xffy", "z"));
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'a', U'\u200B', U'\u180E', U'\u0000', U'\uFEFF'}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
}

TEST(StringsTest, SplitJoinReplaceLower) {
  EXPECT_THAT(Split("a,b,,c", ","), ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split("abc", "::"), ElementsAre("abc"));
  // The two bytes of "é" stay together, while the invalid byte becomes a piece of its own.
  EXPECT_THAT(Split("aé\xff", ""), ElementsAre("a", "é", "\xff"));
  // SplitLines: the same pieces as Split(s, "\n"), as views into the text.
  for (std::string_view text : {"", "\n", "a", "a\n", "a\nb", "a\r\n\nb\n\n"}) {
    std::vector<std::string> pieces;
    for (std::string_view line : SplitLines(text)) {
      // Each view must lie inside `text`; a view into a copy would fail here.
      EXPECT_TRUE(line.data() >= text.data() &&
                  line.data() + line.size() <= text.data() + text.size());
      pieces.emplace_back(line);
    }
    EXPECT_EQ(pieces, Split(text, "\n")) << Quote(text);
  }
  EXPECT_THAT(SplitLines("a\r\n\nb\n"), ElementsAre("a\r", "", "b", ""));
  const std::vector<std::string> parts = {"x", "", "y"};
  EXPECT_EQ(Join(parts, ", "), "x, , y");
  EXPECT_EQ(Join(std::vector<std::string>{}, ","), "");
  EXPECT_EQ(ReplaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(ReplaceAll("abab", "ab", ""), "");
  // Insertion goes by characters, not bytes: "xé" has three bytes but two characters, hence three
  // dashes.
  EXPECT_EQ(ReplaceAll("xé", "", "-"), "-x-é-");
  // "Ä" is C3 84 in UTF-8, and neither byte is an ASCII letter.
  EXPECT_EQ(ToLowerASCII("Hello ÄB"), "hello Äb");
}

}  // namespace
}  // namespace base
