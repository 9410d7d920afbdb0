#include "base/utf8.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/quote.h"

namespace base {
namespace {

TEST(UTF8Test, DecodeAndValidate) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("plain é 日本 \U0001F600"));
  EXPECT_FALSE(ValidUTF8("\x80"));
  EXPECT_FALSE(ValidUTF8("\xe2\x82"));          // cut
  EXPECT_FALSE(ValidUTF8("\xe0\x80\xaf"));      // overlong
  EXPECT_FALSE(ValidUTF8("\xed\xbf\xbf"));      // surrogate
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_TRUE(ValidUTF8("\xf4\x8f\xbf\xbf"));   // U+10FFFF

  DecodedRune d = DecodeRune("€x");
  EXPECT_EQ(d.rune, U'€');
  EXPECT_EQ(d.size, 3u);
  d = DecodeRune("\xef\xbf\xbd");  // a real U+FFFD is three bytes
  EXPECT_EQ(d.rune, kRuneError);
  EXPECT_EQ(d.size, 3u);
  d = DecodeRune("\xc3");
  EXPECT_EQ(d.rune, kRuneError);
  EXPECT_EQ(d.size, 1u);

  std::string out;
  for (char32_t r : {U'a', U'é', U'€', U'\U0001F600'}) AppendRune(&out, r);
  AppendRune(&out, 0xD800);
  EXPECT_EQ(out, "aé€\U0001F600\uFFFD");
}

TEST(UTF8Test, ReplaceInvalidBytes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain é 日本 \U0001F600", "plain é 日本 \U0001F600"},
      {"\xef\xbf\xbd", "\uFFFD"},  // a real U+FFFD stays one
      {"a\xff!", "a\uFFFD!"},
      {"\x80\x80", "\uFFFD\uFFFD"},                      // one replacement per byte
      {"x\xe2\x82", "x\uFFFD\uFFFD"},                    // a cut character at the end
      {"\xe2\x82€", "\uFFFD\uFFFD€"},                    // ... and before a whole one
      {"\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},            // overlong
      {"\xed\xbf\xbf!", "\uFFFD\uFFFD\uFFFD!"},          // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {std::string("a\0\xc3", 3), std::string("a\0\uFFFD", 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceInvalidUTF8(c.in), c.want) << Quote(c.in);
    EXPECT_TRUE(ValidUTF8(ReplaceInvalidUTF8(c.in))) << Quote(c.in);
    std::string out = "pre";
    AppendReplacingInvalidUTF8(&out, c.in);
    EXPECT_EQ(out, "pre" + c.want) << Quote(c.in);
  }
}

TEST(UTF8Test, CountAndTruncate) {
  const std::string text = "aé€\U0001F600";  // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(RuneCount(text), 4u);
  EXPECT_EQ(RuneCount("a\xff\xfe"), 3u);
  EXPECT_EQ(TruncateRunes(text, 0), "");
  EXPECT_EQ(TruncateRunes(text, 2), "aé");
  EXPECT_EQ(TruncateRunes(text, 4), text);
  EXPECT_EQ(TruncateRunes(text, 10), text);
  EXPECT_EQ(TruncateRunes("a\xffz", 2), "a\xff");

  // Byte limits never cut a character in two.
  EXPECT_EQ(TruncateBytes(text, 10), text);
  EXPECT_EQ(TruncateBytes(text, 9), "aé€");
  EXPECT_EQ(TruncateBytes(text, 5), "aé");
  EXPECT_EQ(TruncateBytes(text, 3), "aé");
  EXPECT_EQ(TruncateBytes(text, 2), "a");
  EXPECT_EQ(TruncateBytes("ab\xff\xff", 3), "ab\xff");

  // The same from the other end: the latest bytes, never starting inside a character.
  struct FrontCase {
    std::string in;
    size_t max;
    std::string want;
  };
  const FrontCase front[] = {
      {text, 10, text},
      {text, 9, "é€\U0001F600"},
      {text, 8, "€\U0001F600"},
      {text, 7, "€\U0001F600"},
      {text, 6, "\U0001F600"},
      {text, 4, "\U0001F600"},
      {text, 3, ""},
      {text, 0, ""},
      // Invalid bytes count one each; stray continuation bytes are kept, not skipped over.
      {"\xff\xff"
       "ab",
       3,
       "\xff"
       "ab"},
      {std::string(6, '\x80') + "ab", 4,
       "\x80\x80"
       "ab"},
      // A cut, overlong or surrogate sequence is no character to keep whole.
      {"\xe2\x82"
       "ab",
       3,
       "\x82"
       "ab"},
      {"\xe0\x80\xaf"
       "a",
       2,
       "\xaf"
       "a"},
      {"\xed\xa0\x80"
       "a",
       2,
       "\x80"
       "a"},
  };
  for (const FrontCase& c : front) {
    EXPECT_EQ(TruncateBytesFront(c.in, c.max), c.want) << Quote(c.in) << " " << c.max;
  }

  // The tools' clip: 8000 multi-byte characters are within the limit, 8001 are cut.
  std::string wide;
  for (int i = 0; i < 8000; ++i) wide += "é";
  EXPECT_EQ(RuneCount(wide), 8000u);
  EXPECT_EQ(TruncateRunes(wide + "é", 8000), wide);
}

}  // namespace
}  // namespace base
