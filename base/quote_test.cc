/*
 * Checks the quoting, line-escaping and value-formatting functions against literal expected texts,
 * with no fixture or state shared between tests. Quote and EscapeLine run through tables of input
 * and expected output, so a new case is usually one more row. The printable ranges, the list forms
 * and the length bound are checked by single calls at their edges.
 */
#include "base/quote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace base {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    // A std::string rather than a C string, so that a row can hold a NUL byte; such a row passes
    // its length explicitly, as with the 4 bytes 00 01 1b 7f, or the text would end at the NUL.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      // Invalid UTF-8: a lone continuation byte, a cut sequence, an overlong "/", a surrogate.
      {"a\x80z", R"("a\x80z")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xff", R"("\xff")"},
      // Printable non-ASCII text is kept as it is.
      {"héllo 日本 ½ €", "\"héllo 日本 ½ €\""},
      {"\U0001F600 \u2014 \uFFFD", "\"\U0001F600 \u2014 \uFFFD\""},
      // Spaces other than the ASCII blank, format and private characters are not printable.
      {"a\u00A0b", R"("a\u00a0b")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u00AD\u200B\uFEFF", R"("\u00ad\u200b\ufeff")"},
      {"\u0085", R"("\u0085")"},
      {"\u3000", R"("\u3000")"},
      {"\uE000", R"("\ue000")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      {"\u0378", R"("\u0378")"},  // unassigned
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in;
  }
}

TEST(QuoteTest, IsPrintBoundaries) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  // U+007E and U+007F, then U+009F, U+00A0 and U+00A1, are neighbours, so a range that is off by
  // one fails here.
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0x9F));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_TRUE(IsPrint(0xA1));
  EXPECT_FALSE(IsPrint(0xAD));
  EXPECT_TRUE(IsPrint(0x0301));  // combining mark
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_TRUE(IsPrint(0x1FAF8));  // added in Unicode 15.0
  // One past U+10FFFF, the last code point: a char32_t can hold it, so the lookup must cope with
  // it.
  EXPECT_FALSE(IsPrint(0x110000));
}

TEST(ValueTest, FormatBoolAndList) {
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatBool(false), "false");
  // The empty last item still gets its separator, hence the blank before "]"; "b c" shows that
  // item boundaries are lost in the output.
  const std::vector<std::string> items = {"a", "b c", ""};
  EXPECT_EQ(FormatList(items), "[a b c ]");
  // The vector's type selects the std::string overload; a bare {} would fit both.
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  const std::vector<std::string_view> views = {"x", "y"};
  EXPECT_EQ(FormatList(views), "[x y]");
}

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
      // Bidirectional overrides, embeddings and isolates are written out; the marks stay.
      {"Invoice \u202efdp.exe", "Invoice \\u202efdp.exe"},
      {"\u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069",
       "\\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069"},
      {"\u05e9\u05dc\u05d5\u05dd\u200f title\u200e", "\u05e9\u05dc\u05d5\u05dd\u200f title\u200e"},
  };
  for (const Case& c : cases) {
    std::string got = EscapeLine(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    // These two hold for every row whatever its `want` says, so a mistaken expectation cannot hide
    // a broken line.
    EXPECT_TRUE(base::ValidUTF8(got));
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

TEST(EscapeLineTest, ABoundCutsTheTextAtACharacterBeforeEscaping) {
  // Exactly at the bound, nothing is cut.
  EXPECT_EQ(EscapeLine("short", 5), "short");
  EXPECT_EQ(EscapeLine("abcdef", 4), "abc…");
  EXPECT_EQ(EscapeLine("日本語テキスト", 3), "日本…");
  // Each escape stands for one character of the text, and the cut never splits one.
  EXPECT_EQ(EscapeLine("\n\n\n\n", 3), "\\n\\n…");
  // Each invalid byte counts as one character, so this text has three: one is kept and "…" takes
  // the second place.
  EXPECT_EQ(EscapeLine("a\xff\xfe", 2), "a…");
  // A bound of 0 leaves no room even for the "…".
  EXPECT_EQ(EscapeLine("anything", 0), "");
}

}  // namespace
}  // namespace base
