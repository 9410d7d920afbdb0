/*
 * Pins down the exact bytes the JSON writer produces for numbers, strings, key order, indentation,
 * non-finite values and binary data. Most tests compare the output with literal text, either from
 * a table of cases or inline. The block-wise string writer is also run against ReferenceQuote, a
 * byte-by-byte encoder kept here, on strings assembled by a fixed-seed generator, so a failing
 * round comes back on each run. Valid strings are then parsed again to show that nothing was lost.
 * Each test builds its own values and shares no state with the others, so they can run in any
 * order.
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

TEST(JsonMarshalTest, NumbersInGoForm) {
  struct Case {
    ordered_json value;
    std::string go;
  };
  // Whole floats below 2^53 are printed as integers, so 100.0 gives 100, while -0.0 is handled
  // before that because an integer would lose its sign. 1e20 is past 2^53: its single digit with
  // exponent 20 fills 21 integer places, so 20 zeros follow it. 0.0000125 is 1.25e-05 in
  // scientific form, so four zeros come after the point, then 125. 9.99e-7 lies below the 1e-6
  // limit and drops the padding zero of e-07, whereas 1e-10 keeps both exponent digits.
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {int64_t{-42}, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {3.14, "3.14"},
      {-1.5, "-1.5"},
      {100.0, "100"},
      {123456789.0, "123456789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value (123456789012345677877).
      {1.2345678901234568e20, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.0000125, "0.0000125"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    // On a failure, dump() names the case in nlohmann's own rendering, which can differ from the
    // Go form: 100.0 shows as 100.0, not 100.
    EXPECT_EQ(Marshal(c.value), c.go) << c.value.dump();
  }
}

TEST(JsonMarshalTest, StringsEscapedAsGo) {
  struct Case {
    std::string in;
    std::string html;   // default: escape_html on
    std::string plain;  // escape_html off
  };
  // The NUL case passes its length, since a plain literal would end at the first byte. The
  // separator case is split into two literals because b is a hex digit and would otherwise be read
  // as part of the \xa8 escape.
  const Case cases[] = {
      {"plain text", R"("plain text")", R"("plain text")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")", R"("<b>&amp;</b>")"},
      {"say \"hi\" \\ /", R"("say \"hi\" \\ /")", R"("say \"hi\" \\ /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"caf\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      // Every byte that is not part of valid UTF-8 becomes the escape \ufffd, one per byte.
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe4\xb8x", R"("\ufffd\ufffdx")", R"("\ufffd\ufffdx")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Marshal(ordered_json(c.in)), c.html) << c.in;
    // Quote with its default argument must agree with Marshal under default options, as both end
    // in AppendQuoted.
    EXPECT_EQ(Quote(c.in), c.html) << c.in;
    EXPECT_EQ(Marshal(ordered_json(c.in), {.escape_html = false}), c.plain) << c.in;
    EXPECT_EQ(Quote(c.in, false), c.plain) << c.in;
  }
}

// Go's string encoding written the plain way, to check the block-wise writer against.
std::string ReferenceQuote(std::string_view s, bool html) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    // Held as unsigned so that bytes from 0x80 up compare as large values even where char is
    // signed.
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Decode one rune by the book: shortest form, no surrogates, at most U+10FFFF.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // Keeps the payload bits of the lead byte. For a stray continuation byte n is 0 and r is
    // meaningless, but ok is already false then.
    uint32_t r = n == 4 ? c & 0x07 : n == 3 ? c & 0x0F : c & 0x1F;
    // The length test has to precede the loop, which reads up to s[i + n - 1].
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      r = r << 6 | (s[i + k] & 0x3F);
    }
    // The lower bound for each length rejects overlong forms: C0 80 decodes to 0, below 0x80. ED
    // A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000, just past the last code
    // point.
    ok = ok &&
         r >= (n == 2   ? 0x80u
               : n == 3 ? 0x800u
                        : 0x10000u) &&
         r <= 0x10FFFF && !(r >= 0xD800 && r < 0xE000);
    if (!ok) {
      out += "\\ufffd";
      // Only one byte is skipped, so the bytes after it are judged afresh. That is why a cut-off
      // E2 82 yields two escapes.
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      // Escaped whatever `html` says, although both separators are valid UTF-8.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out + "\"";
}

TEST(JsonMarshalTest, BlockWiseWriterMatchesPlainRules) {
  // Pieces that land on every offset of the 8-byte blocks, tails included.
  const std::vector<std::string> pieces = {"a",
                                           "Zz",
                                           "hello wo",
                                           " ",
                                           "\"",
                                           "\\",
                                           "<",
                                           ">",
                                           "&",
                                           "\n",
                                           "\t",
                                           std::string(1, '\0'),
                                           "\x1f",
                                           "\x7f",
                                           "/",
                                           "\xc3\xa9",
                                           "\xe4\xb8\x96",
                                           "\xf0\x9f\x98\x80",
                                           "\xe2\x80\xa8",
                                           "\xe2\x80\xa9",
                                           "\xff",
                                           "\xe4\xb8",
                                           "\xc0\x80",
                                           "\xed\xa0\x80",
                                           "\xf4\x90\x80\x80",
                                           "\x80"};
  uint32_t seed = 12345;
  auto next = [&seed] {
    // The multiplication wraps modulo 2^32. The low 16 bits of such a generator repeat after short
    // periods, so only the upper half is handed out.
    seed = seed * 1103515245 + 12345;
    return seed >> 16;
  };
  // Must follow the order of the list: a new valid piece goes before "\xff" and raises this count,
  // a new invalid one goes after it.
  const size_t kValidPieces = 20;  // the pieces before "\xff" are valid UTF-8
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    std::string valid;
    // Zero pieces is a possible draw and covers the empty string, written as two quotes.
    int count = static_cast<int>(next() % 12);
    for (int k = 0; k < count; ++k) {
      // Neighbouring pieces may join into something new: "\xe4\xb8" followed by "\x80" is a valid
      // three-byte character. The expected text therefore has to come from the whole string, not
      // piece by piece.
      s += pieces[next() % pieces.size()];
      valid += pieces[next() % kValidPieces];
    }
    for (bool html : {true, false}) {
      ASSERT_EQ(Quote(s, html), ReferenceQuote(s, html)) << testing::PrintToString(s);
      // Starting from a non-empty string shows that earlier text survives when the buffer grows.
      std::string appended = "prefix ";
      AppendQuote(appended, s, html);
      ASSERT_EQ(appended, "prefix " + ReferenceQuote(s, html));
      // And the parser reads valid text back unchanged.
      auto back = Parse(Quote(valid, html));
      ASSERT_TRUE(back.has_value()) << testing::PrintToString(valid);
      ASSERT_EQ(back->get<std::string>(), valid);
    }
  }
  // A long string made only of escapes grows the output far past the input.
  std::string many(10000, '<');
  many += "\xff";
  EXPECT_EQ(Quote(many), ReferenceQuote(many, true));
  // Each of the 10000 '<' and the one bad byte takes 6 bytes, and the quotes add 2, so 60008 in
  // total.
  EXPECT_EQ(Quote(many).size(), 2 + 6 * 10001u);
}

TEST(JsonMarshalTest, KeysAreEscapedToo) {
  ordered_json v = {{"<k>", "\xff"}, {"a&b", 1}};
  EXPECT_EQ(Marshal(v), R"({"\u003ck\u003e":"\ufffd","a\u0026b":1})");
}

TEST(JsonMarshalTest, RecordOrderOrSortedKeys) {
  // In the braces, a list made up of pairs that start with a string becomes an object, while the
  // list under "aa" starts with 1 and becomes an array. Sorting must reach the object inside that
  // array too.
  ordered_json v = {{"b", 1},
                    {"a", {{"z", 1}, {"y", {{"d", 1}, {"c", 2}}}}},
                    {"B", 3},
                    {"\xc3\xa9", 4},
                    {"aa", {1, {{"k2", 1}, {"k1", 2}}}}};
  EXPECT_EQ(Marshal(v),
            R"({"b":1,"a":{"z":1,"y":{"d":1,"c":2}},"B":3,"é":4,"aa":[1,{"k2":1,"k1":2}]})");
  // Go's map order: ascending bytes, so capitals first and non-ASCII last, at every level.
  EXPECT_EQ(Marshal(v, {.sort_keys = true}),
            R"({"B":3,"a":{"y":{"c":2,"d":1},"z":1},"aa":[1,{"k1":2,"k2":1}],"b":1,"é":4})");
  // nlohmann::json is sorted by construction; the option changes nothing there.
  nlohmann::json sorted = v;
  // Converting to nlohmann::json reorders the members by key, so the plain call already matches
  // the sorted output.
  EXPECT_EQ(Marshal(sorted), Marshal(v, {.sort_keys = true}));
  EXPECT_EQ(Marshal(sorted, {.sort_keys = true}), Marshal(v, {.sort_keys = true}));
}

TEST(JsonMarshalTest, IndentLikeMarshalIndent) {
  ordered_json v = {{"a", ordered_json::array()},
                    {"b", ordered_json::object()},
                    {"c", {1, {{"d", nullptr}, {"e", {ordered_json::object()}}}}},
                    {"f", "<x>"}};
  // json.MarshalIndent(v, ">", "  "): no prefix before the first line; empty containers stay
  // on one line.
  EXPECT_EQ(MarshalIndent(v, ">", "  "),
            "{\n"
            ">  \"a\": [],\n"
            ">  \"b\": {},\n"
            ">  \"c\": [\n"
            ">    1,\n"
            ">    {\n"
            ">      \"d\": null,\n"
            ">      \"e\": [\n"
            ">        {}\n"
            ">      ]\n"
            ">    }\n"
            ">  ],\n"
            ">  \"f\": \"\\u003cx\\u003e\"\n"
            ">}");
  // The caller's sort_keys must survive, as MarshalIndent overwrites just the indentation fields
  // of the options.
  EXPECT_EQ(MarshalIndent(ordered_json{{"b", 1}, {"a", {2}}}, "", "\t", {.sort_keys = true}),
            "{\n\t\"a\": [\n\t\t2\n\t],\n\t\"b\": 1\n}");
  // Empty prefix and indent still break lines, as in Go.
  EXPECT_EQ(MarshalIndent(ordered_json{1, 2}, "", ""), "[\n1,\n2\n]");
  // A scalar or an empty container opens no level, so no line break is written and the prefix
  // never appears.
  EXPECT_EQ(MarshalIndent(ordered_json(5), "> ", "  "), "5");
  EXPECT_EQ(MarshalIndent(ordered_json::object(), "> ", "  "), "{}");
  EXPECT_EQ(MarshalIndent(nlohmann::json{{"b", 1}, {"a", 2}}, "", " "),
            "{\n \"a\": 2,\n \"b\": 1\n}");
}

TEST(JsonMarshalTest, NonFiniteNumbersAndBinary) {
  ordered_json v = {{"x", std::nan("")}, {"y", 1.0}};
  EXPECT_EQ(Marshal(v), R"({"x":null,"y":1})");
  auto strict = MarshalStrict(v);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "json: unsupported value: NaN");
  // The finite 1.0 ahead of the infinity must not be reported.
  EXPECT_EQ(
      MarshalStrict(ordered_json{1.0, std::numeric_limits<double>::infinity()}).error().message(),
      "json: unsupported value: +Inf");
  EXPECT_EQ(
      MarshalStrict(nlohmann::json(-std::numeric_limits<double>::infinity())).error().message(),
      "json: unsupported value: -Inf");
  EXPECT_EQ(MarshalStrict(ordered_json{{"a", 1.5}}).value(), R"({"a":1.5})");

  // Binary values are written as Go writes a []byte: standard base64 with padding.
  EXPECT_EQ(Marshal(ordered_json::binary({})), R"("")");
  // The byte 01 is padded to 0x010000, whose top two 6-bit groups are 0 and 16, hence A and Q,
  // then two '='.
  EXPECT_EQ(Marshal(ordered_json::binary({1})), R"("AQ==")");
  EXPECT_EQ(Marshal(ordered_json::binary({1, 2})), R"("AQI=")");
  // Four bytes make one full group and a rest of one byte. FB FF 3E splits into 62, 63, 60, 62,
  // which reaches both + and /.
  EXPECT_EQ(Marshal(ordered_json::binary({0xfb, 0xff, 0x3e, 0x04})), R"("+/8+BA==")");
}

TEST(JsonMarshalTest, AppendMarshalAppends) {
  std::string out = "data: ";
  AppendMarshal(out, ordered_json{{"type", "done"}});
  // Lands right behind the brace only because AppendMarshal has cut the string back to what it
  // wrote before returning.
  AppendQuote(out, "<");
  EXPECT_EQ(out, R"(data: {"type":"done"}"\u003c")");
}

// ---------------------------------------------------------------------------------------------
// Parsing

}  // namespace
}  // namespace base::json
