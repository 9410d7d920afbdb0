#include "core/core.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"

namespace ruvo::core {
namespace {

ctxsnap::SnapshotPtr SmallSnapshot() {
  auto s = std::make_shared<ctxsnap::Snapshot>();
  s->TS = base::Time::Date(2026, 1, 5, 10, 0, 0, 123000000, 0);
  s->Foreground.App = "Editor";
  s->Foreground.Title = "todo";
  s->Summary = "Foreground: Editor → “todo”";
  return s;
}

constexpr char kSmallSnapshotJSON[] =
    R"({"ts":"2026-01-05T10:00:00.123Z","tabs_ts":"0001-01-01T00:00:00Z",)"
    R"("foreground":{"app":"Editor","pid":0,"title":"todo"},"windows":null,"tabs":null,)"
    R"("summary":"Foreground: Editor → “todo”"})";

TEST(EventJSONTest, StreamEventsBytes) {
  struct Case {
    Event event;
    std::string json;
  };
  const Case cases[] = {
      {{.Type = "token", .Text = "Hel"}, R"({"type":"token","text":"Hel"})"},
      {{.Type = "tool", .Title = "Open the page", .Name = "act", .Status = "running"},
       R"({"type":"tool","title":"Open the page","name":"act","status":"running"})"},
      {{.Type = "approval",
        .Action = "Stop process 42?",
        .ID = "00ff00ff00ff00ff",
        .Options = {"Allow", "Deny"}},
       R"({"type":"approval","action":"Stop process 42?","id":"00ff00ff00ff00ff",)"
       R"("options":["Allow","Deny"]})"},
      {{.Type = "answer",
        .Text = "a < b & c",
        .Citations = {{.Source = "notes/a.md", .Quote = "x"}, {.Source = "", .Quote = ""}}},
       R"({"type":"answer","text":"a \u003c b \u0026 c","citations":[)"
       R"({"source":"notes/a.md","quote":"x"},{"source":"","quote":""}]})"},
      {{.Type = "error", .Reason = "agent: boom"}, R"({"type":"error","reason":"agent: boom"})"},
      {{.Type = "done"}, R"({"type":"done"})"},
      {{}, R"({"type":""})"},
      {{.Type = "context", .Context = SmallSnapshot()},
       std::string(R"({"type":"context","context":)") + kSmallSnapshotJSON + "}"},
      // Every member at once shows the order of the keys.
      {{.Type = "t",
        .Text = "1",
        .Quote = "2",
        .Source = "3",
        .Kind = "4",
        .Title = "5",
        .Action = "6",
        .Persona = "7",
        .Name = "8",
        .Status = "9",
        .ID = "10",
        .Options = {"11"},
        .Citations = {{.Source = "12", .Quote = "13"}},
        .Reason = "14",
        .Context = SmallSnapshot()},
       std::string(R"({"type":"t","text":"1","quote":"2","source":"3","kind":"4","title":"5",)"
                   R"("action":"6","persona":"7","name":"8","status":"9","id":"10",)"
                   R"("options":["11"],"citations":[{"source":"12","quote":"13"}],)"
                   R"("reason":"14","context":)") +
           kSmallSnapshotJSON + "}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Marshal(c.event), c.json);
    auto back = DecodeEvent(nlohmann::ordered_json::parse(c.json));
    ASSERT_TRUE(back) << c.json << ": " << back.error().message();
    EXPECT_EQ(Marshal(*back), c.json);
  }
}

TEST(EventJSONTest, StringsAreWrittenTheGoWay) {
  Event e{.Type = "token", .Text = std::string("line\nsep\u2028bad\xff\x01")};
  EXPECT_EQ(Marshal(e), R"({"type":"token","text":"line\nsep\u2028bad\ufffd\u0001"})");
}

TEST(QueryJSONTest, Bytes) {
  EXPECT_EQ(Marshal(Query{.Text = "hi", .Mode = ""}), R"({"text":"hi","mode":""})");
  EXPECT_EQ(Marshal(Query{.Text = "run", .Mode = "agent", .Agent = "inbox"}),
            R"({"text":"run","mode":"agent","agent":"inbox"})");
}

TEST(QueryJSONTest, DecodeIsLenientAboutKeysButStrictAboutTypes) {
  auto q = DecodeQuery(nlohmann::ordered_json::parse(R"({"TEXT":"  hi ","Mode":"ask","x":1})"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Text, "  hi ");
  EXPECT_EQ(q->Mode, "ask");
  EXPECT_EQ(q->Agent, "");

  auto bad = DecodeQuery(nlohmann::ordered_json::parse(R"({"text":5})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal number into Go struct field Query.text of type string");

  EXPECT_FALSE(DecodeQuery(nlohmann::ordered_json::parse(R"("text")")));
  EXPECT_TRUE(DecodeQuery(nlohmann::ordered_json(nullptr)));
}

TEST(RecallJSONTest, Bytes) {
  EXPECT_EQ(Marshal(Recall{}), R"({"hits":null})");
  EXPECT_EQ(Marshal(Recall{.Hits = std::vector<Hit>{}, .Abstain = "no match"}),
            R"({"hits":[],"abstain":"no match"})");
  EXPECT_EQ(Marshal(Recall{.Hits = std::vector<Hit>{{.Quote = "q", .Source = "s", .Score = 1.5},
                                                    {.Quote = "", .Source = "", .Score = 2},
                                                    {.Quote = "z", .Source = "", .Score = 0}}}),
            R"({"hits":[{"quote":"q","source":"s","score":1.5},)"
            R"({"quote":"","source":"","score":2},{"quote":"z","source":"","score":0}]})");
}

TEST(RecallJSONTest, DecodeKeepsNullApartFromEmpty) {
  auto absent = DecodeRecall(nlohmann::ordered_json::parse(R"({"hits":null,"abstain":"x"})"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->Hits.has_value());
  EXPECT_EQ(absent->Abstain, "x");
  auto empty = DecodeRecall(nlohmann::ordered_json::parse(R"({"hits":[]})"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->Hits.has_value());
  EXPECT_TRUE(empty->Hits->empty());
  auto hits = DecodeRecall(nlohmann::ordered_json::parse(R"({"hits":[{"score":3,"quote":"a"}]})"));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->Hits->size(), 1u);
  EXPECT_EQ((*hits->Hits)[0].Score, 3.0);
  EXPECT_EQ((*hits->Hits)[0].Quote, "a");
}

TEST(QARecordJSONTest, NoKeyIsLeftOut) {
  QARecord bare{.ID = "", .TS = {}, .Question = "", .Answer = ""};
  EXPECT_EQ(Marshal(bare), R"({"id":"","ts":"0001-01-01T00:00:00Z","question":"","answer":"",)"
                           R"("citations":null,"context":null})");

  QARecord full{.ID = "0123456789abcdef",
                .TS = base::Time::Date(2026, 2, 1, 12, 30, 45, 100200300, 0),
                .Question = " what's <this>? ",
                .Answer = "it's a & b",
                .Citations = std::vector<Citation>{{.Source = "s", .Quote = "q"}},
                .Context = SmallSnapshot()};
  const std::string want =
      std::string(R"({"id":"0123456789abcdef","ts":"2026-02-01T12:30:45.1002003Z",)"
                  R"("question":" what's \u003cthis\u003e? ","answer":"it's a \u0026 b",)"
                  R"("citations":[{"source":"s","quote":"q"}],"context":)") +
      kSmallSnapshotJSON + "}";
  EXPECT_EQ(Marshal(full), want);

  auto back = DecodeQARecord(nlohmann::ordered_json::parse(want));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Marshal(*back), want);
  EXPECT_EQ(back->TS.Nanosecond(), 100200300);

  QARecord empty_list = bare;
  empty_list.Citations = std::vector<Citation>{};
  EXPECT_NE(Marshal(empty_list).find(R"("citations":[])"), std::string::npos);
}

TEST(QARecordJSONTest, DecodeFailures) {
  for (const char* json :
       {R"({"ts":"not a time"})", R"({"ts":1})", R"({"citations":[{"source":1}]})",
        R"({"context":{"ts":"x"}})", R"({"context":[]})"}) {
    EXPECT_FALSE(DecodeQARecord(nlohmann::ordered_json::parse(json))) << json;
  }
  auto no_context = DecodeQARecord(nlohmann::ordered_json::parse(R"({"context":null})"));
  ASSERT_TRUE(no_context);
  EXPECT_EQ(no_context->Context, nullptr);
  EXPECT_FALSE(no_context->Citations.has_value());
}

}  // namespace
}  // namespace ruvo::core
