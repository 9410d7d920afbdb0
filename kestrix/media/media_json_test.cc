/*
 * Checks the dot-path and number helpers with tables of small literals: a case gives an input, the
 * helper runs, and the result is compared as text, as compact JSON or as a pointer. Two shortcuts
 * carry the data, one parsing literals through base::json and one turning values back into text.
 * Numbers kept as text come from parseKeepingNumbers or keptNumber, so a test must use one of
 * these to exercise that form. The tests share no state and can run in any order.
 */
#include "kestrix/media/media_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace kestrix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The text must be valid JSON, because the parse result is dereferenced without a check.
Json J(std::string_view text) { return *base::json::Parse(text); }
std::string Show(const Json& v) { return base::json::Marshal(v); }

TEST(MediaJSON, ParsingKeepsNumbersAsWritten) {
  auto doc = parseKeepingNumbers(R"( {"id": 0.70, "f": -2.50e3, "s": "a\u00e9", "l": [1, true, null]} )");
  ASSERT_TRUE(doc);
  EXPECT_EQ(keptNumberText((*doc)["id"]), "0.70");
  EXPECT_EQ(marshalKeepingNumbers(*doc),
            R"({"id":0.70,"f":-2.50e3,"s":"aé","l":[1,true,null]})");
  EXPECT_EQ(keptNumberText((*doc)["f"]), "-2.50e3");
  EXPECT_EQ((*doc)["s"], "a\xc3\xa9");
  EXPECT_TRUE(isKeptNumber((*doc)["l"][0]));
  EXPECT_EQ((*doc)["l"][1], true);

  // JSON allows no digit after a leading zero, so 007 is refused here although numberText accepts
  // it as text. "[1]]" holds a complete value and fails on what follows it.
  for (std::string_view bad : {"", "{} {}", "{\"a\":1,}", "[1 2]", "01x", "-", "1.", "\"open",
                               "{\"a\" 1}", "nul", "[1]]", "007"}) {
    EXPECT_FALSE(parseKeepingNumbers(bad)) << bad;
  }
  EXPECT_TRUE(parseKeepingNumbers("[1]  \n"));
}

TEST(MediaJSON, Reading) {
  const Json doc = J(R"({"data":[{"url":"u"}],"a":null,"n":{"0":"zero"},"s":"x"})");
  struct Case {
    std::string path;
    std::string want;  // "absent" or the value as JSON
  };
  // "00" counts as index 0, while under "n" the segment 0 is an ordinary member name. The twenty
  // nines exceed a 64-bit integer and must read as past the end rather than wrap to a small index.
  const std::vector<Case> cases = {
      {"data.0.url", R"("u")"},  {"data.1.url", "absent"}, {"data.x", "absent"},
      {"data.00.url", R"("u")"}, {"a", "absent"},          {"missing", "absent"},
      {"n.0", R"("zero")"},      {"s.0", "absent"},        {"data.99999999999999999999", "absent"},
      {"data.", "absent"},
  };
  for (const Case& c : cases) {
    const Json* got = dotGet(doc, c.path);
    EXPECT_EQ(got == nullptr ? "absent" : Show(*got), c.want) << c.path;
  }
  // Comparing addresses shows that the empty path yields the document itself, not a copy.
  EXPECT_EQ(dotGet(doc, ""), &doc);
}

TEST(MediaJSON, Writing) {
  struct Case {
    std::string start;
    std::string path;
    std::string want;
  };
  // In the first case segment 2 makes "images" an array with nulls at 0 and 1. In "a.b" the array
  // [1,2] is replaced by an object, so its elements are lost.
  const std::vector<Case> cases = {
      {"{}", "input.images.2.url", R"({"input":{"images":[null,null,{"url":"V"}]}})"},
      {R"({"input":{"images":[null,null,{"url":5}]}})", "input.images.0",
       R"({"input":{"images":["V",null,{"url":5}]}})"},
      {R"({"a":{"b":1}})", "a.0", R"({"a":{"b":1,"0":"V"}})"},
      {R"({"a":[1,2]})", "a.b", R"({"a":{"b":"V"}})"},
      {R"({"a":"text"})", "a.1", R"({"a":[null,"V"]})"},
      {"{}", "a..b", R"({"a":{"":{"b":"V"}}})"},
      {R"({"a":1})", "a", R"({"a":"V"})"},
      // An index past the bound is not written at all.
      {"{}", "a.65537", "{}"},
      {"{}", "a.99999999999999999999999", "{}"},
  };
  for (const Case& c : cases) {
    Json doc = J(c.start);
    dotSet(doc, c.path, "V");
    EXPECT_EQ(Show(doc), c.want) << c.path;
  }
  Json not_object = J("[1]");
  dotSet(not_object, "0", "V");
  EXPECT_EQ(Show(not_object), "[1]");
}

TEST(MediaJSON, NumberText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // 1e18 is not below the integer bound, so it takes the %g form; 1e400 overflows a double and
  // comes back as given.
  const std::vector<Case> cases = {
      {"12", "12"},          {"007", "007"},         {"12.0", "12"},
      {"2.5e3", "2500"},     {"2.5", "2.5"},         {"1e18", "1e+18"},
      {"1e20", "1e+20"},     {"1234567.5", "1.2345675e+06"},
      {"0.0001", "0.0001"},  {"0.00001", "1e-05"},   {"abc", "abc"},
      {"-3.0", "-3"},        {"1e400", "1e400"},
  };
  for (const Case& c : cases) EXPECT_EQ(numberText(c.in), c.want) << c.in;
}

TEST(MediaJSON, ScalarAndJobIDText) {
  struct Case {
    Json value;
    std::pair<std::string, bool> scalar;
    std::pair<std::string, bool> job;
  };
  // The float 1e18 is first written as 19 plain digits, which fit an int64 and stay, unlike the
  // text "1e18".
  const std::vector<Case> cases = {
      {Json("abc-1"), {"abc-1", true}, {"abc-1", true}},
      {Json(""), {"", false}, {"", false}},
      {keptNumber("42"), {"42", true}, {"42", true}},
      {keptNumber("12.5"), {"12.5", true}, {"", false}},
      {keptNumber("4.2e1"), {"42", true}, {"42", true}},
      {Json(int64_t{-7}), {"-7", true}, {"-7", true}},
      {Json(12.5), {"12.5", true}, {"", false}},
      {Json(3.0), {"3", true}, {"3", true}},
      {Json(1e18), {"1000000000000000000", true}, {"1000000000000000000", true}},
      {Json(true), {"", false}, {"", false}},
      {J("[1]"), {"", false}, {"", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scalarText(&c.value), c.scalar) << Show(c.value);
    EXPECT_EQ(jobIDText(&c.value), c.job) << Show(c.value);
  }
  EXPECT_EQ(scalarText(nullptr), std::make_pair(std::string(), false));
}

TEST(MediaJSON, Equality) {
  EXPECT_TRUE(jsonEqualAny(keptNumber("0"), {Json(0.0)}));
  EXPECT_TRUE(jsonEqualAny(keptNumber("0.0"), {Json(int64_t{0})}));
  EXPECT_TRUE(jsonEqualAny(Json("ok"), {Json(1), Json("ok")}));
  EXPECT_TRUE(jsonEqualAny(Json(true), {Json(true)}));
  EXPECT_FALSE(jsonEqualAny(Json("0"), {Json(0)}));
  EXPECT_FALSE(jsonEqualAny(Json(0), {}));
  // Objects compare by members, not by their order.
  EXPECT_TRUE(jsonEqualAny(J(R"({"a":1,"b":[2]})"), {J(R"({"b":[2.0],"a":1})")}));
}

TEST(MediaJSON, URLs) {
  const Json nested = J(R"([["a","b"],"c",[["d"]],""])");
  EXPECT_THAT(flattenURLs(&nested), ElementsAre("a", "b", "c", "d"));
  const Json objects = J(R"([{"url":"a"}])");
  EXPECT_THAT(flattenURLs(&objects), IsEmpty());
  const Json one = Json("x");
  EXPECT_THAT(flattenURLs(&one), ElementsAre("x"));
  EXPECT_THAT(flattenURLs(nullptr), IsEmpty());
}

}  // namespace
}  // namespace kestrix
