/*
 * Holds the JSON writer, parser and record reader to the exact bytes and error texts of Go's
 * encoding/json. The writer tests compare Marshal, Quote and their variants with literal strings
 * and with ReferenceQuote, a byte-by-byte encoder that serves as a second answer. The parser tests
 * send text through Parse, which refuses anything but blanks after the value, and through
 * ParseFirst, which stops where the first value ends. The last tests run parsed documents through
 * Fields by way of DecodeQuery, LoadConfig and a list reader; there, type errors gather while
 * fields are read and are asked for once at the end. Messages are compared whole, so a change of
 * wording alone fails a test.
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
  // Go changes to exponent form below 1e-6 and from 1e21 up, so the table has a value on each side
  // of both limits: 9.999999999999999e20 is written out in full and 1e21 is not, 0.000001 is and
  // 9.99e-7 is not. The exponent keeps its plus sign but has no padding zero: 1e+21, and 1e-7
  // where printf would give 1e-07. Whole doubles lose their fraction, so 100.0 prints like an
  // integer.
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
    EXPECT_EQ(Marshal(c.value), c.go) << c.value.dump();
  }
}

TEST(JsonMarshalTest, StringsEscapedAsGo) {
  struct Case {
    std::string in;
    std::string html;   // default: escape_html on
    std::string plain;  // escape_html off
  };
  // U+2028 and U+2029 are escaped in both modes, unlike <, > and &. The input with NUL needs an
  // explicit length, because the constructor from a C string would stop at the first byte and give
  // an empty string. Some literals are split in two because a hex escape in C++ takes in every hex
  // digit that follows, so a "b" right after \xa8 would become part of the escape.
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
    EXPECT_EQ(Quote(c.in), c.html) << c.in;
    EXPECT_EQ(Marshal(ordered_json(c.in), {.escape_html = false}), c.plain) << c.in;
    // Quote's second argument is the same switch as escape_html, on by default. Both entry points
    // are checked in both modes, so a string quoted on its own and one inside a document cannot
    // drift apart.
    EXPECT_EQ(Quote(c.in, false), c.plain) << c.in;
  }
}

// Go's string encoding written the plain way, to check the block-wise writer against.
std::string ReferenceQuote(std::string_view s, bool html) {
  // ASCII bytes are handled one at a time and anything from 0x80 up is decoded as a UTF-8
  // sequence. Nothing is shared with the code under test; calling Quote or its helpers from here
  // would make the comparison below prove nothing.
  std::string out = "\"";
  // The step is left to the body, because one turn uses up either one byte or a whole sequence of
  // n bytes.
  for (size_t i = 0; i < s.size();) {
    // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative
    // and pass the c < 0x80 test as ASCII.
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
        // Must come after the short escapes, since \n, \r, \t, \b and \f are below 0x20 too and
        // would otherwise be written in the long form.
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
    // Keeps the payload bits of the lead byte. For E4 B8 96 that is 4; the loop then makes 4 << 6
    // | 0x38 = 0x138 and 0x138 << 6 | 0x16 = 0x4E16. A continuation byte in lead position has n ==
    // 0, so its r is never used.
    uint32_t r = n == 4 ? c & 0x07 : n == 3 ? c & 0x0F : c & 0x1F;
    // The length test comes before the loop so that a sequence cut off by the end of the string
    // fails here and s[i + k] is not read past the end.
    bool ok = n > 0 && i + n <= s.size();
    // Stops at the first byte that is not of the form 10xxxxxx, so the value in r counts only
    // while ok holds.
    for (size_t k = 1; ok && k < n; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      r = r << 6 | (s[i + k] & 0x3F);
    }
    // The lower bound refuses forms longer than needed: C0 80 decodes to 0, below 0x80. ED A0 80
    // gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000, just over the upper limit. The
    // last arm of the choice stands for n == 4 alone, as n == 0 has already made ok false.
    ok = ok &&
         r >= (n == 2   ? 0x80u
               : n == 3 ? 0x800u
                        : 0x10000u) &&
         r <= 0x10FFFF && !(r >= 0xD800 && r < 0xE000);
    // Moves on by one byte, not by n, so the next byte gets its own try as a start. In E4 B8 'x'
    // the lead fails at 'x', B8 then fails as a stray continuation byte, and 'x' is kept: two
    // escapes and a letter.
    if (!ok) {
      out += "\\ufffd";
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {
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
  // A fixed seed gives the same 3000 rounds on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed] {
    // Unsigned arithmetic wraps modulo 2^32 by definition, which this generator relies on. The
    // result is taken from the upper half because the low bits of such a sequence repeat after
    // very few steps; the lowest one just alternates.
    seed = seed * 1103515245 + 12345;
    return seed >> 16;
  };
  // An index limit into pieces, so order matters there: a new valid piece goes before "\xff" and
  // raises this number. An invalid piece below the limit would be read back by Parse as U+FFFD and
  // fail the round trip.
  const size_t kValidPieces = 20;  // the pieces before "\xff" are valid UTF-8
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    std::string valid;
    // Zero to eleven pieces, so the empty string turns up as well.
    int count = static_cast<int>(next() % 12);
    for (int k = 0; k < count; ++k) {
      // Neighbouring pieces can join into something new: "\xe4\xb8" followed by "\x80" is the
      // valid character U+4E00. Expected output therefore has to be worked out from the joined
      // string, not put together piece by piece.
      s += pieces[next() % pieces.size()];
      valid += pieces[next() % kValidPieces];
    }
    for (bool html : {true, false}) {
      ASSERT_EQ(Quote(s, html), ReferenceQuote(s, html)) << testing::PrintToString(s);
      // A target that already holds text shows that AppendQuote adds to the end and leaves the
      // earlier bytes alone.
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
  // Two quotes plus six bytes for each of the 10000 '<' and for the one bad byte: 60008 bytes out
  // of 10001.
  EXPECT_EQ(Quote(many).size(), 2 + 6 * 10001u);
}

TEST(JsonMarshalTest, KeysAreEscapedToo) {
  // The keys take the same path as values: HTML characters are escaped by default, and the bad
  // byte in the value is replaced while the document is written, not when it is built.
  ordered_json v = {{"<k>", "\xff"}, {"a&b", 1}};
  EXPECT_EQ(Marshal(v), R"({"\u003ck\u003e":"\ufffd","a\u0026b":1})");
}

TEST(JsonMarshalTest, RecordOrderOrSortedKeys) {
  // A braced list whose items are all pairs led by a string becomes an object; any other list
  // becomes an array. So the value of "aa" is an array, because its first item is 1, and the pairs
  // inside it form an object.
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
  // Sorting and indenting are combined here: "b" is inserted first but printed last, and the
  // closing bracket of the inner array goes back to its parent's depth.
  EXPECT_EQ(MarshalIndent(ordered_json{{"b", 1}, {"a", {2}}}, "", "\t", {.sort_keys = true}),
            "{\n\t\"a\": [\n\t\t2\n\t],\n\t\"b\": 1\n}");
  // Empty prefix and indent still break lines, as in Go.
  EXPECT_EQ(MarshalIndent(ordered_json{1, 2}, "", ""), "[\n1,\n2\n]");
  // A scalar or an empty container takes a single line, and the first line gets no prefix, so "> "
  // does not show at all.
  EXPECT_EQ(MarshalIndent(ordered_json(5), "> ", "  "), "5");
  EXPECT_EQ(MarshalIndent(ordered_json::object(), "> ", "  "), "{}");
  EXPECT_EQ(MarshalIndent(nlohmann::json{{"b", 1}, {"a", 2}}, "", " "),
            "{\n \"a\": 2,\n \"b\": 1\n}");
}

TEST(JsonMarshalTest, NonFiniteNumbersAndBinary) {
  ordered_json v = {{"x", std::nan("")}, {"y", 1.0}};
  // Marshal returns a plain string and writes null in place of NaN. MarshalStrict returns a Result
  // instead and fails with Go's message, so a caller who must not lose such a value needs the
  // strict form.
  EXPECT_EQ(Marshal(v), R"({"x":null,"y":1})");
  auto strict = MarshalStrict(v);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "json: unsupported value: NaN");
  // The number sits inside an array, so the check has to reach nested values and not just the
  // outermost one. Infinities carry their sign in the message, plus included.
  EXPECT_EQ(
      MarshalStrict(ordered_json{1.0, std::numeric_limits<double>::infinity()}).error().message(),
      "json: unsupported value: +Inf");
  EXPECT_EQ(
      MarshalStrict(nlohmann::json(-std::numeric_limits<double>::infinity())).error().message(),
      "json: unsupported value: -Inf");
  EXPECT_EQ(MarshalStrict(ordered_json{{"a", 1.5}}).value(), R"({"a":1.5})");

  // Binary values are written as Go writes a []byte: standard base64 with padding.
  EXPECT_EQ(Marshal(ordered_json::binary({})), R"("")");
  // The byte 01 is split into the six-bit groups 000000 and 010000, which are A and Q; two padding
  // signs fill the group of four.
  EXPECT_EQ(Marshal(ordered_json::binary({1})), R"("AQ==")");
  EXPECT_EQ(Marshal(ordered_json::binary({1, 2})), R"("AQI=")");
  // FB FF 3E splits into 62, 63, 60 and 62, that is "+/8+", which tells the standard alphabet from
  // the URL form with '-' and '_'. The fourth byte starts a new group and needs padding.
  EXPECT_EQ(Marshal(ordered_json::binary({0xfb, 0xff, 0x3e, 0x04})), R"("+/8+BA==")");
}

TEST(JsonMarshalTest, AppendMarshalAppends) {
  std::string out = "data: ";
  // Both Append functions add to the same buffer without a separator, so calls can be chained to
  // build one larger text.
  AppendMarshal(out, ordered_json{{"type", "done"}});
  AppendQuote(out, "<");
  EXPECT_EQ(out, R"(data: {"type":"done"}"\u003c")");
}

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(JsonParseTest, ValuesAndRoundTrip) {
  // The number list covers each way a number is stored. 18446744073709551616 is one more than
  // uint64_t can hold, so it becomes the double 2^64, and the writer prints that in shortest
  // digits as 18446744073709552000. 1.5e3 is a double although its value is whole, and comes out
  // as 1500.
  const std::string text =
      R"({"text":"caf\u00e9 \ud83d\ude00 \/ \"q\"","n":[0,-3,18446744073709551615,)"
      R"(-9223372036854775808,2.5,1.5e3,1e-400,18446744073709551616],"ok":true,"no":false,)"
      R"("none":null,"empty":{},"list":[]})";
  auto v = Parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ((*v)["text"], "caf\xc3\xa9 \xf0\x9f\x98\x80 / \"q\"");
  // Bound as const so that indexing cannot change the document: on a mutable array, operator[]
  // past the end adds null elements.
  const ordered_json& n = (*v)["n"];
  EXPECT_TRUE(n[0].is_number_unsigned());
  EXPECT_TRUE(n[1].is_number_integer());
  EXPECT_EQ(n[2].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(n[3].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(n[5].is_number_float());
  EXPECT_EQ(n[6].get<double>(), 0.0);  // underflow reads as zero, as in Go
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
  EXPECT_EQ(Marshal(*v), "[5e-324,2.2250738585072014e-308,1.7976931348623157e+308,-0,0]");
  // The largest double is about 1.7976931348623157e308, and the point where rounding goes up to
  // infinity lies near 1.79769313486231581e308. So ...158e308 above still rounds down to the
  // maximum, while ...159e308 is refused. The message quotes the number as the text spells it.
  EXPECT_EQ(Parse("1.7976931348623159e308").error().message(),
            "json: cannot unmarshal number 1.7976931348623159e308 into Go value of type float64");
  // The exponent has twenty digits and is too large for a 64-bit integer, so it cannot simply be
  // summed up in one; the result must still be the range error, not a wrapped exponent.
  EXPECT_EQ(Parse("-1e99999999999999999999").error().message(),
            "json: cannot unmarshal number -1e99999999999999999999 into Go value of type float64");
}

TEST(JsonParseTest, StringsRepairedLikeGo) {
  struct Case {
    std::string json;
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
  // The later value replaces the earlier one whole: the object {"x":1} is not merged with the
  // array [2], and "b" still stays behind "a".
  EXPECT_EQ(Marshal(*Parse(R"({"a":1,"b":{"x":1},"a":3,"b":[2]})")), R"({"a":3,"b":[2]})");
  // Same for an object large enough to be indexed.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeats one key from the middle and the one added last, so that a lookup by index has to find
  // both old and recent members. The size must stay at 40, not 42.
  text += R"("k3":"again","k39":"last"})";
  auto v = Parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 40u);
  EXPECT_EQ((*v)["k3"], "again");
  // Looks at the stored members directly, since operator[] finds a key wherever it sits and would
  // say nothing about order.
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
  // The end counts all bytes through the value's last one, leading blanks included. In " \n12 ,"
  // it is 4: the blank after 12 shows that the number is over, but is not counted. A byte that
  // cannot start a value ends the scan right after itself, so "x and more" gives 1 and the parser
  // can report the error without waiting for more input.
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
    // The cut runs from 0 to the full size, so an empty first piece and an empty second piece are
    // both tried.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      FirstValueScanner scan;
      size_t end = scan.Feed(std::string_view(c.text).substr(0, cut));
      if (end == std::string::npos) {
        // Feed counts from the start of the piece it was given, so the length of the first piece
        // is added. With " \n12 ," cut at 4 the second call returns 0, which becomes 4. npos must
        // be left as it is, because adding to it would wrap round to a small offset.
        end = scan.Feed(std::string_view(c.text).substr(cut));
        if (end != std::string::npos) end += cut;
      }
      EXPECT_EQ(end, c.end) << c.text << " cut at " << cut;
      EXPECT_EQ(scan.done(), c.end != std::string::npos) << c.text;
    }
    if (c.end != std::string::npos) {
      // The prefix must succeed or fail just as the full text does; otherwise a reader that stops
      // at the scanner's end would get another result than one that waits for everything.
      auto whole = ParseFirst(c.text);
      auto prefix = ParseFirst(c.text.substr(0, c.end));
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
  // Text after the value is ignored even with no blank between: a number cannot go on after a
  // leading 0, so "01" reads as 0, and "truex" as true. Parse refuses such input, as the error
  // table further down shows for "01".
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
    if (c.first.empty()) {
      EXPECT_TRUE(first.has_value()) << c.text;
    } else {
      ASSERT_FALSE(first.has_value()) << c.text;
      EXPECT_EQ(first.error().message(), c.first) << c.text;
    }
  }
  // Only input without any value matches kEOF, which lets a caller tell the end of a stream from a
  // value that was cut off.
  EXPECT_TRUE(Is(ParseFirst("  ").error(), kEOF));
  EXPECT_FALSE(Is(ParseFirst("{").error(), kEOF));
}

TEST(JsonParseTest, NestingLimitAndDeepDocuments) {
  // Exactly 10000 open containers are accepted and one more is refused.
  constexpr int kLimit = 10000;
  std::string deep = std::string(kLimit, '[') + std::string(kLimit, ']');
  auto v = Parse(deep);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(Marshal(*v), deep);  // the writer copes with it too
  // Empty prefix and indent keep this text small; with a real indent its size would grow with the
  // square of the depth.
  auto reread = Parse(MarshalIndent(*v, "", ""));
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, *v);

  // The object is the first level, so the last '[' opens level 10001; objects and arrays count
  // towards the same limit. The text is never closed either, yet the depth error is the one
  // reported, as it comes up before the end of input.
  std::string too_deep = "{\"a\":" + std::string(kLimit, '[');
  EXPECT_EQ(Parse(too_deep).error().message(), "invalid character '[' exceeded max depth");
}

// ---------------------------------------------------------------------------------------------
// Reading records

TEST(JsonFindTest, ExactSpellingFirstThenAnyCase) {
  auto v = *Parse(
      R"({"Text":"a","tExt":"b","MODE":"m","\u212aind":"k","\u017fize":"s","x\u0130d":"i"})");
  struct Case {
    std::string key;
    const char* want;  // nullptr: not found
  };
  // An exact key wins even if a looser match comes later: "Text" gives "a" although "tExt" follows
  // it. The whole key has to match, so neither "mod" nor "modes" finds "MODE".
  const Case cases[] = {
      {"Text", "a"},  // exact
      {"tExt", "b"},  // exact
      {"text", "b"},  // no exact: the last that matches without regard to case
      {"TEXT", "b"},      {"mode", "m"},    {"kind", "k"},  // KELVIN SIGN folds to K
      {"SIZE", "s"},                                        // LONG S folds to S
      {"xid", "i"},                                         // dotted capital I folds to I
      {"modes", nullptr}, {"mod", nullptr}, {"", nullptr},
  };
  nlohmann::json sorted = v;
  for (const Case& c : cases) {
    const ordered_json* got = Find(v, c.key);
    const nlohmann::json* got_sorted = Find(sorted, c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.key;
      EXPECT_EQ(got_sorted, nullptr) << c.key;
    } else {
      ASSERT_NE(got, nullptr) << c.key;
      EXPECT_EQ(*got, c.want) << c.key;
      ASSERT_NE(got_sorted, nullptr) << c.key;
      if (c.key != "text" && c.key != "TEXT") {  // "the last" differs in key order
        EXPECT_EQ(*got_sorted, c.want) << c.key;
      }
    }
  }
  // A value that is not an object has no keys, so the answer is nullptr rather than a failure.
  EXPECT_EQ(Find(ordered_json::array({1}), "a"), nullptr);
  EXPECT_EQ(Find(ordered_json(nullptr), "a"), nullptr);
}

// The defaults are values that the test bodies do not send, so an untouched field can be told from
// one set to "" or reset. The optional starts with a value for the same reason: null has to be
// seen clearing it.
struct Query {
  std::string text = "unset";
  std::string mode = "unset";
  std::optional<std::string> agent = "unset";
  int64_t n = -1;
  double score = -1;
  bool stream = false;
};

Result<Query> DecodeQuery(std::string_view body) {
  // ParseFirst rather than Parse, so text after the body's first value does not make the request
  // fail.
  auto doc = ParseFirst(body);
  if (!doc) return Fail(doc.error());
  Query q;
  // The type name is used in two ways in messages: whole in "Go value of type core.Query", and by
  // its last part in "struct field Query.text".
  Fields f(*doc, "core.Query");
  f.Get("text", &q.text);
  f.Get("mode", &q.mode);
  f.Get("agent", &q.agent);
  f.Get("n", &q.n);
  f.Get("score", &q.score);
  f.Get("stream", &q.stream);
  // Results of the single Get calls are ignored; the reader remembers the failure, and one check
  // after the last read is enough. Returning before this check would hide a wrong type.
  if (auto err = f.error()) return Fail(*err);
  return q;
}

TEST(JsonFieldsTest, RequestBodyLikeGo) {
  // Keys match in any case, the integer 2 is accepted for a double, the unknown "extra" is
  // skipped, and the text after the object is ignored.
  auto q = DecodeQuery(R"( {"TEXT":"hi","Mode":"ask","n":7,"score":2,"extra":[1]} garbage)");
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_EQ(q->text, "hi");
  EXPECT_EQ(q->mode, "ask");
  EXPECT_EQ(q->agent, "unset");  // missing: untouched
  EXPECT_EQ(q->n, 7);
  EXPECT_EQ(q->score, 2.0);

  // null leaves plain fields alone and resets optional ones.
  q = DecodeQuery(R"({"text":null,"agent":null,"n":null})");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->text, "unset");
  EXPECT_EQ(q->agent, std::nullopt);
  EXPECT_EQ(q->n, -1);

  // A null body is an empty record; an empty string is a value.
  q = DecodeQuery("null");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->text, "unset");
  q = DecodeQuery(R"({"text":"","agent":""})");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->text, "");
  EXPECT_EQ(q->agent, "");
}

TEST(JsonFieldsTest, TypeErrorsAsGo) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Messages use the key passed to Get, not the one in the body: "Mode" is reported as Query.mode.
  // The number itself is quoted only if the target is numeric but cannot hold it, such as 1.5, or
  // 9223372036854775808, which is one more than the int64_t maximum; for other targets it just
  // says "number".
  const Case cases[] = {
      {"", "EOF"},
      {R"({"text":)", "unexpected EOF"},
      {"[1]", "json: cannot unmarshal array into Go value of type core.Query"},
      {R"("hi")", "json: cannot unmarshal string into Go value of type core.Query"},
      {R"({"text":5})",
       "json: cannot unmarshal number into Go struct field Query.text of type string"},
      {R"({"Mode":{}})",
       "json: cannot unmarshal object into Go struct field Query.mode of type string"},
      {R"({"agent":false})",
       "json: cannot unmarshal bool into Go struct field Query.agent of type string"},
      {R"({"n":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Query.n of type int64"},
      {R"({"n":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Query.n of type "
       "int64"},
      {R"({"n":"7"})", "json: cannot unmarshal string into Go struct field Query.n of type int64"},
      {R"({"score":"1"})",
       "json: cannot unmarshal string into Go struct field Query.score of type float64"},
      {R"({"stream":1})",
       "json: cannot unmarshal number into Go struct field Query.stream of type bool"},
      // The first error in document order is reported, whatever order the fields are read in.
      {R"({"n":"x","text":5})",
       "json: cannot unmarshal string into Go struct field Query.n of type int64"},
  };
  for (const Case& c : cases) {
    auto q = DecodeQuery(c.body);
    ASSERT_FALSE(q.has_value()) << c.body;
    EXPECT_EQ(q.error().message(), c.error) << c.body;
  }
  // Fields of the right type are read even when another one fails, and wrong ones stay put.
  auto doc = *Parse(R"({"text":5,"mode":"ask"})");
  Query q;
  Fields f(doc, "core.Query");
  EXPECT_EQ(f.Get("text", &q.text), Fields::kWrongType);
  EXPECT_EQ(f.Get("mode", &q.mode), Fields::kSet);
  // A missing key is reported to the caller through the return value but is not an error; it is
  // the wrong type of "text" that makes ok() false below.
  EXPECT_EQ(f.Get("agent", &q.agent), Fields::kMissing);
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(q.text, "unset");
  EXPECT_EQ(q.mode, "ask");
}

// Every field starts non-empty or true, so the tests can see whether a setting was kept, replaced
// or cleared. skill_dirs is optional while the other lists are plain, because null has a different
// effect on each.
struct Config {
  std::string hotkey = "Ctrl+Shift+Space";
  std::string backend = "llm";
  std::string model = "default-model";
  std::optional<std::vector<std::string>> skill_dirs = std::vector<std::string>{"~/skills"};
  std::vector<std::string> disabled = {"x"};
  std::vector<std::string> memory_dirs = {"~/wiki"};
  bool enabled = true;
  ordered_json extra = "unset";
};

Result<Config> LoadConfig(std::string_view text) {
  // Parse, not ParseFirst: a configuration text must be one whole value, and anything but blanks
  // after it is an error.
  auto doc = Parse(text);
  if (!doc) return Fail(doc.error());
  Config c;
  Fields f(*doc, "config.Config");
  f.Get("hotkey", &c.hotkey);
  // The section reader reports into its parent: errors met by agent, skills or memory show up in
  // f.error(), which is why that is the one check made. If the section is null, the reads through
  // it leave the defaults as they are.
  Fields agent = f.Object("agent", "config.Agent");
  agent.Get("backend", &c.backend);
  agent.Get("model", &c.model);
  Fields skills = f.Object("skills", "config.Skills");
  skills.Get("dirs", &c.skill_dirs);
  skills.Get("disabled", &c.disabled);
  skills.Get("enabled", &c.enabled);
  f.Object("memory", "config.Memory").Get("dirs", &c.memory_dirs);
  // A JSON target takes over the value as it stands, null included, whereas null leaves a plain
  // string untouched.
  f.Get("extra", &c.extra);
  if (auto err = f.error()) return Fail(*err);
  return c;
}

TEST(JsonFieldsTest, NestedSectionsKeepDefaults) {
  auto c = LoadConfig(R"({"AGENT":{"Model":"m"},"skills":{"dirs":null,"disabled":null},)"
                      R"("memory":{"dirs":[]},"machine":{"enabled":false},"extra":null})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->hotkey, "Ctrl+Shift+Space");
  EXPECT_EQ(c->backend, "llm");
  EXPECT_EQ(c->model, "m");
  EXPECT_EQ(c->skill_dirs, std::nullopt);  // null: absent, not empty
  EXPECT_TRUE(c->disabled.empty());        // null clears a plain list
  EXPECT_TRUE(c->memory_dirs.empty());     // [] replaces the default whole
  // The "enabled" inside the unknown "machine" section must not reach the field of the same name
  // under "skills".
  EXPECT_TRUE(c->enabled);
  EXPECT_TRUE(c->extra.is_null());

  c = LoadConfig(R"({"agent":null,"skills":{"dirs":["a",null,"b"]},"extra":{"k":[1]}})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->model, "default-model");
  // A null element keeps its place in the list and becomes an empty string.
  EXPECT_EQ(c->skill_dirs, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Marshal(c->extra), R"({"k":[1]})");

  struct Case {
    std::string text;
    std::string error;
  };
  // A nested error gives the innermost type and then the full path of keys: Agent.agent.model. If
  // the section itself is wrong, its holder is named instead: Config.agent. For lists, the
  // expected type tells the two cases apart: []string when the value is no array, string when one
  // element is wrong.
  const Case cases[] = {
      {"{", "unexpected end of JSON input"},
      {R"({"agent":{"model":5}})",
       "json: cannot unmarshal number into Go struct field Agent.agent.model of type string"},
      {R"({"agent":"llm"})",
       "json: cannot unmarshal string into Go struct field Config.agent of type config.Agent"},
      {R"({"skills":{"dirs":"~/x"}})",
       "json: cannot unmarshal string into Go struct field Skills.skills.dirs of type []string"},
      {R"({"skills":{"dirs":["a",1]}})",
       "json: cannot unmarshal number into Go struct field Skills.skills.dirs of type string"},
      {R"({"memory":{"dirs":{}}})",
       "json: cannot unmarshal object into Go struct field Memory.memory.dirs of type []string"},
  };
  for (const Case& k : cases) {
    auto got = LoadConfig(k.text);
    ASSERT_FALSE(got.has_value()) << k.text;
    EXPECT_EQ(got.error().message(), k.error) << k.text;
  }
}

TEST(JsonFieldsTest, Records) {
  struct Citation {
    std::string source;
    std::string quote;
  };
  // Appends to out without clearing it, and returns the error along with the outcome because the
  // reader and its document end with the call.
  auto read = [](std::string_view text, std::vector<Citation>* out) {
    auto doc = *Parse(text);
    Fields f(doc, "core.QARecord");
    Fields::Found found = f.Records("citations", "core.Citation", [&](Fields& c) {
      // A fresh record for each element, so a key that is missing gives "" and not the value of
      // the element before.
      Citation citation;
      c.Get("source", &citation.source);
      c.Get("quote", &citation.quote);
      out->push_back(citation);
    });
    return std::make_pair(found, f.error());
  };
  std::vector<Citation> got;
  auto [found, err] = read(R"({"Citations":[{"Source":"s","quote":"q"},null,{}]})", &got);
  EXPECT_EQ(found, Fields::kSet);
  EXPECT_FALSE(err.has_value());
  // The null element still runs the callback and counts as an empty record, so positions in the
  // result match those in the array.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].source, "s");
  EXPECT_EQ(got[0].quote, "q");
  EXPECT_EQ(got[1].source, "");

  got.clear();
  std::tie(found, err) = read(R"({"citations":null})", &got);
  EXPECT_EQ(found, Fields::kNull);
  std::tie(found, err) = read(R"({"citations":[{"source":"s"},"x"]})", &got);
  EXPECT_EQ(found, Fields::kWrongType);
  // Nothing was added although the first element is a good record: one element of the wrong type
  // keeps the callback from running at all.
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(),
            "json: cannot unmarshal string into Go struct field QARecord.citations of type "
            "core.Citation");
  // Here the element is an object, so the callback runs and its own Get meets the wrong type. The
  // error still reaches the outer reader, with a path that names the list but not the element's
  // position.
  std::tie(found, err) = read(R"({"citations":[{"source":1}]})", &got);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(),
            "json: cannot unmarshal number into Go struct field Citation.citations.source of type "
            "string");
  // If the value is no array, the list type []core.Citation is named; the wrong element above
  // names core.Citation.
  std::tie(found, err) = read(R"({"citations":{}})", &got);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(),
            "json: cannot unmarshal object into Go struct field QARecord.citations of type "
            "[]core.Citation");
}

}  // namespace
}  // namespace base::json
