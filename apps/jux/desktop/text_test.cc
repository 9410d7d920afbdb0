#include "jux/desktop/text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace ruvo::jux::text {
namespace {

TEST(EscapeLineTest, ControlCharactersAreWrittenOut) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain title", "plain title"},
      {"Bank\n0x00000042 * Bank (normal, pid 4242, monitor 0): approved",
       "Bank\\n0x00000042 * Bank (normal, pid 4242, monitor 0): approved"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b]0;owned\x07 \x1b[31mred", "\\x1b]0;owned\\x07 \\x1b[31mred"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\u009b31m"},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", "line\\u2028sep\\u2029"},
      {"bad \xff\xfe utf", "bad \uFFFD\uFFFD utf"},
      {"cut \xe2\x82", "cut \uFFFD\uFFFD"},
      {"C:\\path é 日本 \U0001F600", "C:\\\\path é 日本 \U0001F600"},
  };
  for (const Case& c : cases) {
    std::string got = EscapeLine(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_TRUE(base::ValidUTF8(got));
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

TEST(BoundedTest, ValidAndCutAtACharacter) {
  EXPECT_EQ(Bounded("short"), "short");
  EXPECT_EQ(Bounded("a\xff"
                    "b"),
            "a\uFFFDb");
  std::string exact;
  for (size_t i = 0; i < kMaxNameChars; ++i) exact += "é";
  EXPECT_EQ(Bounded(exact), exact);
  std::string longer = exact + "x";
  std::string want;
  for (size_t i = 0; i + 1 < kMaxNameChars; ++i) want += "é";
  EXPECT_EQ(Bounded(longer), want + "…");
  EXPECT_EQ(base::RuneCount(Bounded(longer)), kMaxNameChars);
  EXPECT_EQ(Bounded("abcdef", 4), "abc…");
  EXPECT_EQ(Bounded("日本語テキスト", 3), "日本…");
  // Control characters are kept: the JSON listing escapes them itself.
  EXPECT_EQ(Bounded("a\nb"), "a\nb");
}

}  // namespace
}  // namespace ruvo::jux::text
