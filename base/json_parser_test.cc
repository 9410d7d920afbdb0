/*
 * Checks that Parse and ParseFirst turn text into the expected value or the exact error text, and
 * that FirstValueScanner finds where the first value of a stream ends. Several tests loop over a
 * table of inputs and name the failing input in the assertion message. Values are often compared
 * through Marshal, so such a failure can come from the writer as well as from the parser. Error
 * texts are compared byte for byte, so rewording a message in the parser breaks tests here. The
 * tests share no state and can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace base::json {
namespace {

using nlohmann::ordered_json;

// Expected bytes below are what Go's encoding/json (1.22 and later) prints for the same value.

TEST(JsonParseTest, ValuesAndRoundTrip) {
  // Raw string literals keep the backslashes, so the escapes reach the parser undecoded. The
  // numbers sit on both sides of the integer limits: the largest uint64_t, the smallest int64_t,
  // and one more than the largest uint64_t.
  const std::string text =
      R"({"text":"caf\u00e9 \ud83d\ude00 \/ \"q\"","n":[0,-3,18446744073709551615,)"
      R"(-9223372036854775808,2.5,1.5e3,1e-400,18446744073709551616],"ok":true,"no":false,)"
      R"("none":null,"empty":{},"list":[]})";
  auto v = Parse(text);
  // ASSERT rather than EXPECT, because the lines below dereference v and must not run when parsing
  // failed.
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ((*v)["text"], "caf\xc3\xa9 \xf0\x9f\x98\x80 / \"q\"");
  const ordered_json& n = (*v)["n"];
  // A literal without a minus sign is tried as uint64_t and one with it as int64_t, so 0 is stored
  // as unsigned.
  EXPECT_TRUE(n[0].is_number_unsigned());
  EXPECT_TRUE(n[1].is_number_integer());
  EXPECT_EQ(n[2].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(n[3].get<int64_t>(), std::numeric_limits<int64_t>::min());
  // 1.5e3 is a whole number, but a fraction or an exponent in the literal rules out the integer
  // path, so it is stored as a double and printed as 1500.
  EXPECT_TRUE(n[5].is_number_float());
  EXPECT_EQ(n[6].get<double>(), 0.0);  // underflow reads as zero, as in Go
  // 18446744073709551616 does not fit uint64_t, so Number falls through to the double path instead
  // of failing.
  EXPECT_TRUE(n[7].is_number_float());
  // Record order is kept; our writer prints it back in Go's form.
  EXPECT_EQ(Marshal(*v),
            R"({"text":"café 😀 / \"q\"","n":[0,-3,18446744073709551615,)"
            R"(-9223372036854775808,2.5,1500,0,18446744073709552000],"ok":true,"no":false,)"
            R"("none":null,"empty":{},"list":[]})");
}

TEST(JsonParseTest, NumbersAtTheEdgesOfFloat64) {
  // Subnormals and the largest double read back exactly; what rounds to infinity is refused,
  // what rounds to zero reads as (signed) zero, as Go's strconv.ParseFloat does.
  auto v = Parse("[5e-324,2.2250738585072014e-308,1.7976931348623158e308,-1e-400,0.1e-99999]");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // Signs survive underflow: -1e-400 has magnitude 1 and exponent -400, a sum that is not
  // positive, so it becomes -0.0 instead of a range error. The third number prints with a final 7,
  // not 8, because both spellings name the same double and the writer picks its own.
  EXPECT_EQ(Marshal(*v), "[5e-324,2.2250738585072014e-308,1.7976931348623157e+308,-0,0]");
  EXPECT_EQ(Parse("1.7976931348623159e308").error().message(),
            "json: cannot unmarshal number 1.7976931348623159e308 into Go value of type float64");
  // Overflows caps the exponent at 1000000 while reading its digits, so this long exponent cannot
  // overflow the int64_t that holds it; 1 + 1000000 is still positive and the number is refused.
  EXPECT_EQ(Parse("-1e99999999999999999999").error().message(),
            "json: cannot unmarshal number -1e99999999999999999999 into Go value of type float64");
}

TEST(JsonParseTest, StringsRepairedLikeGo) {
  struct Case {
    std::string json;
    // A std::string, so that the expected NUL byte counts in the comparison instead of ending the
    // text.
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud800")", "\xef\xbf\xbd"},    // lone high surrogate
      {R"("\udc00x")", "\xef\xbf\xbdx"},  // lone low surrogate
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},  // not a pair: both read on their own
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},                                         // invalid byte
      {"\"\xe4\xb8\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // cut-off sequence
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\x7f\"", "\x7f"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.json);
    ASSERT_TRUE(v.has_value()) << c.json << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.json;
  }
}

TEST(JsonParseTest, RepeatedKeysKeepFirstPlaceAndLastValue) {
  // The repeated key reuses the slot of the first one, and its new value replaces the old one
  // whole: the object under b becomes an array, with no merging.
  EXPECT_EQ(Marshal(*Parse(R"({"a":1,"b":{"x":1},"a":3,"b":[2]})")), R"({"a":3,"b":[2]})");
  // Same for an object large enough to be indexed.
  std::string text = "{";
  // Member searches linearly while the object has fewer than 16 members. Reading k16 finds 16 of
  // them, builds the index from k0 to k15, and adds later keys one at a time.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The two repeats cover both ways into the index: k3 was entered when it was built, k39 when its
  // own member was added.
  text += R"("k3":"again","k39":"last"})";
  auto v = Parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 40u);
  EXPECT_EQ((*v)["k3"], "again");
  // object_t is a vector of pairs here, so front and back show the members' stored order.
  const auto& members = v->get_ref<const ordered_json::object_t&>();
  EXPECT_EQ(members.front().first, "k0");
  EXPECT_EQ(members.back().first, "k39");
  EXPECT_EQ((*v)["k39"], "last");
}

// The scanner finds the end of the first value however the text is cut into pieces, and the text
// up to that end parses to the same value as the whole text.
TEST(FirstValueScannerTest, EndOfTheFirstValueAcrossPieces) {
  struct Case {
    std::string text;
    size_t end;  // std::string::npos: not whole yet
  };
  // A closing bracket or quote belongs to the value and is counted, while a number or literal ends
  // before the first byte that cannot continue it: in " \n12 ," that is the blank at offset 4. A
  // byte that starts no value is counted too, giving 1, so that the parser gets it and can report
  // it.
  const Case cases[] = {
      {R"({"text":"hi"} and then more)", 13},
      {R"( {"a":"}{[\"","b":[1,{"c":"]"}]}{"next":1})", 32},
      {R"([1,[2,"]"],3]])", 13},
      {R"("a\"b\\" rest)", 8},
      {" \n12 ,", 4},
      {"-1.5e+3}", 7},
      {"true}", 4},
      {"x and more", 1},
      {"}", 1},
      {R"({"a":1)", std::string::npos},
      {R"("open)", std::string::npos},
      {"  ", std::string::npos},
      {"12", std::string::npos},  // a number may go on; the body's end decides
  };
  for (const Case& c : cases) {
    // Both ends are included, so one of the pieces may be empty, and cuts also fall inside escapes
    // and literals.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      FirstValueScanner scan;
      size_t end = scan.Feed(std::string_view(c.text).substr(0, cut));
      if (end == std::string::npos) {
        end = scan.Feed(std::string_view(c.text).substr(cut));
        // The second result counts from the start of the second piece. For "true}" cut at 4, the
        // first call returns npos and the second returns 0, which makes 4. Adding cut to npos
        // would wrap around, hence the check.
        if (end != std::string::npos) end += cut;
      }
      EXPECT_EQ(end, c.end) << c.text << " cut at " << cut;
      EXPECT_EQ(scan.done(), c.end != std::string::npos) << c.text;
    }
    if (c.end != std::string::npos) {
      auto whole = ParseFirst(c.text);
      auto prefix = ParseFirst(c.text.substr(0, c.end));
      // Inputs that are no value, such as "x and more", must fail both ways; only parsed ones have
      // values to compare.
      ASSERT_EQ(whole.has_value(), prefix.has_value()) << c.text;
      if (whole) {
        EXPECT_EQ(Marshal(*whole), Marshal(*prefix)) << c.text;
      }
    }
  }
}

TEST(JsonParseTest, FirstValueOnly) {
  struct Case {
    std::string text;
    std::string want;  // Marshal of the value read
  };
  // ParseFirst does not look at what follows the value. In "01" the number ends after its leading
  // zero, so the 1 counts as trailing text.
  const Case cases[] = {
      {" \t\r\n{\"a\":1} trailing", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {"[1,2]]", "[1,2]"},
      {"123abc", "123"},
      {"01", "0"},
      {"truex", "true"},
      {"\"s\"\n", R"("s")"},
  };
  for (const Case& c : cases) {
    auto v = ParseFirst(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    EXPECT_EQ(Marshal(*v), c.want) << c.text;
  }
}

TEST(JsonParseTest, ErrorsAsGo) {
  struct Case {
    std::string text;
    std::string whole;  // json.Unmarshal's error
    std::string first;  // json.Decoder.Decode's error ("" when it reads a value)
  };
  // Where the input ends too early, Parse may name a blank as the offending character, while
  // ParseFirst reports "unexpected EOF". Bytes above 0x7f are quoted as the rune of the same
  // number, so the first byte of a byte order mark, 0xEF, shows as U+00EF. In the last case the
  // range error of -2.5e999 is set aside while parsing goes on, and the syntax error at x wins.
  const Case cases[] = {
      {"", "unexpected end of JSON input", "EOF"},
      {" \n\t", "unexpected end of JSON input", "EOF"},
      {"{", "unexpected end of JSON input", "unexpected EOF"},
      {"[1,", "unexpected end of JSON input", "unexpected EOF"},
      {R"({"a":)", "unexpected end of JSON input", "unexpected EOF"},
      {R"("abc)", "unexpected end of JSON input", "unexpected EOF"},
      // At the end of input Go's Unmarshal names the state that cannot take a blank.
      {"nul", "invalid character ' ' in literal null (expecting 'l')", "unexpected EOF"},
      {"1.", "invalid character ' ' after decimal point in numeric literal", "unexpected EOF"},
      {"-", "invalid character ' ' in numeric literal", "unexpected EOF"},
      {"1e+", "invalid character ' ' in exponent of numeric literal", "unexpected EOF"},
      {R"("\)", "invalid character ' ' in string escape code", "unexpected EOF"},
      {R"("\u12)", "invalid character ' ' in \\u hexadecimal character escape", "unexpected EOF"},
      {"{} x", "invalid character 'x' after top-level value", ""},
      {"01", "invalid character '1' after top-level value", ""},
      {"x", "invalid character 'x' looking for beginning of value",
       "invalid character 'x' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key",
       "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair",
       "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element",
       "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string",
       "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string",
       "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value",
       "invalid character ']' looking for beginning of value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal",
       "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code",
       "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"tru e", "invalid character ' ' in literal true (expecting 'e')",
       "invalid character ' ' in literal true (expecting 'e')"},
      {"-x", "invalid character 'x' in numeric literal",
       "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal",
       "invalid character 'e' after decimal point in numeric literal"},
      {"1ea", "invalid character 'a' in exponent of numeric literal",
       "invalid character 'a' in exponent of numeric literal"},
      {"'a'", "invalid character '\\'' looking for beginning of value",
       "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value",
       "invalid character '\\x01' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value",
       "invalid character '\xc3\xaf' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value",
       "invalid character '\\u0085' looking for beginning of value"},
      // A number a float64 cannot hold is a decoding error, reported after the syntax check.
      {"[1e400]", "json: cannot unmarshal number 1e400 into Go value of type float64",
       "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"[-2.5e999, x]", "invalid character 'x' looking for beginning of value",
       "invalid character 'x' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    auto whole = Parse(c.text);
    ASSERT_FALSE(whole.has_value()) << c.text;
    EXPECT_EQ(whole.error().message(), c.whole) << c.text;
    auto first = ParseFirst(c.text);
    // These inputs are wrong only after their first value, so ParseFirst must succeed where Parse
    // fails.
    if (c.first.empty()) {
      EXPECT_TRUE(first.has_value()) << c.text;
    } else {
      ASSERT_FALSE(first.has_value()) << c.text;
      EXPECT_EQ(first.error().message(), c.first) << c.text;
    }
  }
  // A caller reading a stream can thus tell that no value is left from a value that was cut short.
  EXPECT_TRUE(Is(ParseFirst("  ").error(), kEOF));
  EXPECT_FALSE(Is(ParseFirst("{").error(), kEOF));
}

TEST(JsonParseTest, NestingLimitAndDeepDocuments) {
  constexpr int kLimit = 10000;
  // The limit is checked before a container is opened: the last bracket finds 9999 frames on the
  // stack and still passes.
  std::string deep = std::string(kLimit, '[') + std::string(kLimit, ']');
  auto v = Parse(deep);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(Marshal(*v), deep);  // the writer copes with it too
  auto reread = Parse(MarshalIndent(*v, "", ""));
  ASSERT_TRUE(reread.has_value());
  // Compared as values, since the indented text need not match deep byte for byte.
  EXPECT_EQ(*reread, *v);

  // The object takes one level, so the last of the 10000 brackets finds 10000 frames and is
  // refused. Nothing is closed here, yet the depth error comes first because it is raised before
  // the end of input is reached.
  std::string too_deep = "{\"a\":" + std::string(kLimit, '[');
  EXPECT_EQ(Parse(too_deep).error().message(), "invalid character '[' exceeded max depth");
}

// ---------------------------------------------------------------------------------------------
// Reading records

}  // namespace
}  // namespace base::json
