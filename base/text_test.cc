/*
 * Pins the exact bytes that the text helpers return for quoting, value forms, durations, white
 * space, splitting and joining, HTTP status texts and UTF-8. Larger sets of cases sit in tables
 * that a loop feeds to the function under test, smaller ones are single expectations. The tests
 * share no state, so their order does not matter. Several failure messages print the input through
 * Quote, so a broken Quote also spoils the messages of other tests.
 */
#include "base/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace base {
namespace {

using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The row that begins with a zero byte passes its length, since a plain literal would end there
  // and give an empty string.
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

// Checks both sides of each edge: 0x7E and 0x7F, 0xA0 and 0xA1. A surrogate and the first value
// past U+10FFFF must answer false like any other unprintable value.
TEST(QuoteTest, IsPrintBoundaries) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0x9F));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_TRUE(IsPrint(0xA1));
  EXPECT_FALSE(IsPrint(0xAD));
  EXPECT_TRUE(IsPrint(0x0301));  // combining mark
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_TRUE(IsPrint(0x1FAF8));  // added in Unicode 15.0
  EXPECT_FALSE(IsPrint(0x110000));
}

TEST(ValueTest, FormatBoolAndList) {
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatBool(false), "false");
  const std::vector<std::string> items = {"a", "b c", ""};
  // One blank goes between items and nothing is quoted, so "b c" reads like two items and the
  // empty last item leaves its blank before the bracket.
  EXPECT_EQ(FormatList(items), "[a b c ]");
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  const std::vector<std::string_view> views = {"x", "y"};
  EXPECT_EQ(FormatList(views), "[x y]");
}

TEST(DurationTest, Format) {
  using namespace std::chrono_literals;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Below one second a single unit carries the fraction; from one second on, lower units stay even
  // when zero, as in 1h0m0s. The last row's magnitude is one more than int64_t can hold, so a
  // plain negation would overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {2ns, "2ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1100ns, "1.1µs"},
      {850us, "850µs"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {600s, "10m0s"},
      {3600s, "1h0m0s"},
      {5400s, "1h30m0s"},
      {nanoseconds(3661000000001), "1h1m1.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // Only zero may lack a unit. The two rows with a non-ASCII unit differ in the letter, a micro
  // sign and a Greek mu. Units add up: 2h45m10.5s is 7200 + 2700 + 10.5 = 9910.5 seconds. The
  // smallest int64_t is accepted although its digits without the sign would not fit.
  const Case ok[] = {
      {"0", 0},
      {"-0", 0},
      {"1.5h", 5400000000000},
      {"1h30m", 5400000000000},
      {"90m", 5400000000000},
      {"300ms", 300000000},
      {"-1.5s", -1500000000},
      {"+2s", 2000000000},
      {"1us", 1000},
      {"1µs", 1000},
      {"1μs", 1000},
      {"3ns", 3},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"2h45m10.5s", 9910500000000},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : ok) {
    auto got = ParseDuration(c.in);
    // Stops the test before the value of a failed result is read; the streamed error is evaluated
    // only when the assertion fails.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want) << c.in;
  }
  struct Bad {
    std::string in;
    std::string message;
  };
  // A unit runs on to the next digit or dot, which is why "1h x" reports "h x". 3000000h is
  // refused because int64_t nanoseconds end shortly after 2562047 hours.
  const Bad bad[] = {
      {"", R"(time: invalid duration "")"},
      {"90", R"(time: missing unit in duration "90")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-", R"(time: invalid duration "-")"},
      {"1h x", R"(time: unknown unit "h x" in duration "1h x")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
  };
  for (const Bad& b : bad) {
    auto got = ParseDuration(b.in);
    ASSERT_FALSE(got.has_value()) << b.in;
    EXPECT_EQ(got.error().message(), b.message);
  }
}

TEST(SpaceTest, TrimAndFields) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimSpace("\u0085\u00A0\u3000word\u2028\u205F"), "word");
  EXPECT_EQ(TrimSpace("\u200Bword"), "\u200Bword");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  // Invalid bytes are never white space, also when they look like the tail of one.
  EXPECT_EQ(TrimSpace("\x85 a \xa0"), "\x85 a \xa0");
  // These are the first two of the three bytes of U+3000; the cut character must stay while the
  // blanks around it go.
  EXPECT_EQ(TrimSpace(" \xe3\x80 "), "\xe3\x80");

  // Runs of white space count as one gap and the ends give nothing, so Fields returns no empty
  // pieces, unlike Split.
  EXPECT_THAT(Fields("  a b\u3000c\u00A0\u00A0d\n"), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(Fields("one"), ElementsAre("one"));
  EXPECT_THAT(Fields(" \u1680 "), IsEmpty());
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
  // Three separators give four pieces and none gives one, so even an empty text yields a single
  // empty piece.
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split("abc", "::"), ElementsAre("abc"));
  // An empty separator cuts between characters, not bytes: "é" stays whole and the invalid byte is
  // a piece of its own.
  EXPECT_THAT(Split("aé\xff", ""), ElementsAre("a", "é", "\xff"));
  // SplitLines: the same pieces as Split(s, "\n"), as views into the text.
  for (std::string_view text : {"", "\n", "a", "a\n", "a\nb", "a\r\n\nb\n\n"}) {
    std::vector<std::string> pieces;
    for (std::string_view line : SplitLines(text)) {
      // Each line must point into the text itself, not into a copy. An empty last line may begin
      // exactly at the end, hence <= there.
      EXPECT_TRUE(line.data() >= text.data() && line.data() + line.size() <= text.data() + text.size());
      pieces.emplace_back(line);
    }
    EXPECT_EQ(pieces, Split(text, "\n")) << Quote(text);
  }
  // Only "\n" separates, so the carriage return stays in its line, and the final newline leaves an
  // empty last piece.
  EXPECT_THAT(SplitLines("a\r\n\nb\n"), ElementsAre("a\r", "", "b", ""));
  const std::vector<std::string> parts = {"x", "", "y"};
  EXPECT_EQ(Join(parts, ", "), "x, , y");
  EXPECT_EQ(Join(std::vector<std::string>{}, ","), "");
  EXPECT_EQ(ReplaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(ReplaceAll("abab", "ab", ""), "");
  // An empty search text matches before each character and at the end, so two characters get three
  // dashes and "é" is not split.
  EXPECT_EQ(ReplaceAll("xé", "", "-"), "-x-é-");
  EXPECT_EQ(ToLowerASCII("Hello ÄB"), "hello Äb");
}

TEST(StatusTextTest, Table) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(204), "No Content");
  EXPECT_EQ(StatusText(400), "Bad Request");
  EXPECT_EQ(StatusText(401), "Unauthorized");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(405), "Method Not Allowed");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(501), "Not Implemented");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  // Codes without a text give an empty string.
  EXPECT_EQ(StatusText(299), "");
  EXPECT_EQ(StatusText(0), "");
}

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
  // A real U+FFFD and a decoding error return the same rune; the size, 3 or 1, tells them apart.
  d = DecodeRune("\xef\xbf\xbd");  // a real U+FFFD is three bytes
  EXPECT_EQ(d.rune, kRuneError);
  EXPECT_EQ(d.size, 3u);
  d = DecodeRune("\xc3");
  EXPECT_EQ(d.rune, kRuneError);
  EXPECT_EQ(d.size, 1u);

  std::string out;
  for (char32_t r : {U'a', U'é', U'€', U'\U0001F600'}) AppendRune(&out, r);
  // A surrogate cannot be encoded, so U+FFFD is appended in its place.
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
  // Both forms must agree. Starting from "pre" shows that the appending form keeps what the string
  // already holds.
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
  // The last character takes bytes 6 to 9, so a limit of 9 would cut it and the result falls back
  // to 6 bytes.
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
  // With 10 bytes and a limit of 8 the cut lands on byte 2, inside "é", and moves forward to byte
  // 3, leaving 7 bytes. Literals such as "\xff" "ab" are written in two parts because a and b are
  // hex digits and would join the escape.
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
      {"\xff\xff" "ab", 3, "\xff" "ab"},
      {std::string(6, '\x80') + "ab", 4, "\x80\x80" "ab"},
      // A cut, overlong or surrogate sequence is no character to keep whole.
      {"\xe2\x82" "ab", 3, "\x82" "ab"},
      {"\xe0\x80\xaf" "a", 2, "\xaf" "a"},
      {"\xed\xa0\x80" "a", 2, "\x80" "a"},
  };
  for (const FrontCase& c : front) {
    EXPECT_EQ(TruncateBytesFront(c.in, c.max), c.want) << Quote(c.in) << " " << c.max;
  }

  // The tools' clip: 8000 multi-byte characters are within the limit, 8001 are cut.
  std::string wide;
  // Each "é" is two bytes, so 16000 bytes pass a limit of 8000: it counts characters.
  for (int i = 0; i < 8000; ++i) wide += "é";
  EXPECT_EQ(RuneCount(wide), 8000u);
  EXPECT_EQ(TruncateRunes(wide + "é", 8000), wide);
}

}  // namespace
}  // namespace base
