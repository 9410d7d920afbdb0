/*
 * Checks key lookup and record decoding by parsing small JSON texts and comparing the filled
 * records, return codes and exact error texts. Two helpers, DecodeQuery and LoadConfig, play the
 * part of callers: they parse, read the fields in a fixed order and ask for the error once at the
 * end. The records start with recognisable defaults, so a field left alone can be told from one
 * that was set. Further tests use Fields directly where the return code or a partly filled record
 * matters.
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

TEST(JsonFindTest, ExactSpellingFirstThenAnyCase) {
  auto v = *Parse(
      R"({"Text":"a","tExt":"b","MODE":"m","\u212aind":"k","\u017fize":"s","x\u0130d":"i"})");
  struct Case {
    std::string key;
    const char* want;  // nullptr: not found
  };
  const Case cases[] = {
      {"Text", "a"},  // exact
      {"tExt", "b"},  // exact
      {"text", "b"},  // no exact: the last that matches without regard to case
      {"TEXT", "b"},      {"mode", "m"},    {"kind", "k"},  // KELVIN SIGN folds to K
      {"SIZE", "s"},                                        // LONG S folds to S
      {"xid", "i"},                                         // dotted capital I folds to I
      {"modes", nullptr}, {"mod", nullptr}, {"", nullptr},
  };
  // Converting to nlohmann::json puts the members in key order, so the same lookups also run
  // through the other Find overload.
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
  EXPECT_EQ(Find(ordered_json::array({1}), "a"), nullptr);
  EXPECT_EQ(Find(ordered_json(nullptr), "a"), nullptr);
}

// `agent` starts out holding a value so that a reset by null shows up as a change; with an empty
// optional, null and missing would look the same.
struct Query {
  std::string text = "unset";
  std::string mode = "unset";
  std::optional<std::string> agent = "unset";
  int64_t n = -1;
  double score = -1;
  bool stream = false;
};

// A parse failure returns before any Fields exists. The reading order is fixed here and need not
// match the body, which is what the document-order case below depends on. `doc` has to stay alive
// while `f` is used, because Fields points into it.
Result<Query> DecodeQuery(std::string_view body) {
  auto doc = ParseFirst(body);
  if (!doc) return Fail(doc.error());
  Query q;
  Fields f(*doc, "core.Query");
  f.Get("text", &q.text);
  f.Get("mode", &q.mode);
  f.Get("agent", &q.agent);
  f.Get("n", &q.n);
  f.Get("score", &q.score);
  f.Get("stream", &q.stream);
  if (auto err = f.error()) return Fail(*err);
  return q;
}

TEST(JsonFieldsTest, RequestBodyLikeGo) {
  // One body covers several rules: keys in another case, an integer read into a double, an unknown
  // key, and text after the value, which ParseFirst ignores.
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
  // The first two bodies fail in ParseFirst and the next two in the Fields constructor, which
  // prints the full "core.Query". The others fail in a Get and print "Query." plus the key as
  // DecodeQuery spells it, so "Mode" in the body is reported as "mode".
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
  // Fields is used directly because DecodeQuery returns no record once there is an error.
  Query q;
  Fields f(doc, "core.Query");
  EXPECT_EQ(f.Get("text", &q.text), Fields::kWrongType);
  EXPECT_EQ(f.Get("mode", &q.mode), Fields::kSet);
  EXPECT_EQ(f.Get("agent", &q.agent), Fields::kMissing);
  // The error from "text" remains although the later read of "mode" succeeded; a missing key adds
  // none.
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(q.text, "unset");
  EXPECT_EQ(q.mode, "ask");
}

// Holds both kinds of list: `skill_dirs` can be absent, while `disabled` and `memory_dirs` can
// only be empty. All three start non-empty, so clearing or replacing them is visible.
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

// Parse, unlike ParseFirst, refuses text after the value. Asking `f` alone for the error is
// enough, since the sections made by Object record into the same state.
Result<Config> LoadConfig(std::string_view text) {
  auto doc = Parse(text);
  if (!doc) return Fail(doc.error());
  Config c;
  Fields f(*doc, "config.Config");
  f.Get("hotkey", &c.hotkey);
  Fields agent = f.Object("agent", "config.Agent");
  agent.Get("backend", &c.backend);
  agent.Get("model", &c.model);
  Fields skills = f.Object("skills", "config.Skills");
  skills.Get("dirs", &c.skill_dirs);
  skills.Get("disabled", &c.disabled);
  skills.Get("enabled", &c.enabled);
  // The temporary Fields is gone after this statement, but an error it met survives in the state
  // shared with `f`.
  f.Object("memory", "config.Memory").Get("dirs", &c.memory_dirs);
  f.Get("extra", &c.extra);
  if (auto err = f.error()) return Fail(*err);
  return c;
}

TEST(JsonFieldsTest, NestedSectionsKeepDefaults) {
  // Case is ignored at both levels, "AGENT" and "Model".
  auto c = LoadConfig(R"({"AGENT":{"Model":"m"},"skills":{"dirs":null,"disabled":null},)"
                      R"("memory":{"dirs":[]},"machine":{"enabled":false},"extra":null})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->hotkey, "Ctrl+Shift+Space");
  EXPECT_EQ(c->backend, "llm");
  EXPECT_EQ(c->model, "m");
  EXPECT_EQ(c->skill_dirs, std::nullopt);  // null: absent, not empty
  EXPECT_TRUE(c->disabled.empty());        // null clears a plain list
  EXPECT_TRUE(c->memory_dirs.empty());     // [] replaces the default whole
  // The "enabled" in the text belongs to "machine", which nothing reads; a section's keys are
  // looked up in that section alone, so the default stays.
  EXPECT_TRUE(c->enabled);
  EXPECT_TRUE(c->extra.is_null());

  c = LoadConfig(R"({"agent":null,"skills":{"dirs":["a",null,"b"]},"extra":{"k":[1]}})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->model, "default-model");
  // The null element keeps its place as "", so the list still has three entries.
  EXPECT_EQ(c->skill_dirs, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Marshal(c->extra), R"({"k":[1]})");

  struct Case {
    std::string text;
    std::string error;
  };
  // The type after "struct field" is that of the record holding the key: Agent for a bad "model",
  // but Config when "agent" itself is no object. A bad element of "dirs" is reported against
  // string, a bad "dirs" against []string.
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
  // Returns copies of the result and the error, and the citations copy their strings, so nothing
  // handed back points into `doc`, which ends with the call.
  auto read = [](std::string_view text, std::vector<Citation>* out) {
    auto doc = *Parse(text);
    Fields f(doc, "core.QARecord");
    Fields::Found found = f.Records("citations", "core.Citation", [&](Fields& c) {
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
  // Null and {} each produce a call too, with a record that finds nothing, so both citations keep
  // empty strings.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].source, "s");
  EXPECT_EQ(got[0].quote, "q");
  EXPECT_EQ(got[1].source, "");

  got.clear();
  std::tie(found, err) = read(R"({"citations":null})", &got);
  EXPECT_EQ(found, Fields::kNull);
  std::tie(found, err) = read(R"({"citations":[{"source":"s"},"x"]})", &got);
  EXPECT_EQ(found, Fields::kWrongType);
  // The first element is a good record, yet no citation was added: "x" at index 1 stopped the list
  // before any callback. `got` was last cleared before the null case, so this also shows that null
  // made no calls.
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(),
            "json: cannot unmarshal string into Go struct field QARecord.citations of type "
            "core.Citation");
  // Here the element is an object, so the callback runs and its own Get fails. Records itself
  // still returns kSet, so a caller has to look at error() as well as at the return value.
  std::tie(found, err) = read(R"({"citations":[{"source":1}]})", &got);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(),
            "json: cannot unmarshal number into Go struct field Citation.citations.source of type "
            "string");
  std::tie(found, err) = read(R"({"citations":{}})", &got);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(),
            "json: cannot unmarshal object into Go struct field QARecord.citations of type "
            "[]core.Citation");
}

}  // namespace
}  // namespace base::json
