#include "ctxsnap/ctxsnap.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"

namespace ruvo::ctxsnap {
namespace {

Snapshot FullSnapshot() {
  Snapshot s;
  s.TS = base::Time::Date(2026, 3, 2, 9, 15, 4, 520000000, 3600);
  s.TabsTS = base::Time::Date(2026, 3, 2, 8, 15, 5, 0, 0);
  s.Foreground = {.App = "Web",
                  .PID = 812,
                  .Title = "Docs <A&B>",
                  .Kind = "browser",
                  .URL = "https://example.test/docs?a=1&b=2"};
  s.Windows = std::vector<Window>{
      {.ID = "w1",
       .Title = "Docs <A&B>",
       .App = "Web",
       .PID = 812,
       .Monitor = 1,
       .Focused = true,
       .Kind = "browser"},
      {.ID = "w2",
       .Title = "",
       .App = "Shell",
       .PID = 90,
       .Monitor = 0,
       .Focused = false,
       .Kind = ""},
  };
  s.Tabs = std::vector<Tab>{{.ID = "t1",
                             .App = "Web",
                             .Window = "w1",
                             .Title = "Docs",
                             .URL = "https://example.test/docs?a=1&b=2",
                             .Active = true}};
  s.Summary = "Foreground: Web → “Docs <A&B>” (https://example.test/docs?a=1&b=2) · Open: Shell";
  s.Errors = {"tabs: jux [tab list --kind=browser --json]: exit status 1"};
  return s;
}

TEST(SnapshotJSONTest, NewSnapshotBytes) {
  Snapshot s;
  s.Summary = "Context not ready yet.";
  EXPECT_EQ(Marshal(s), R"({"ts":"0001-01-01T00:00:00Z","tabs_ts":"0001-01-01T00:00:00Z",)"
                        R"("foreground":{"app":"","pid":0,"title":""},"windows":null,"tabs":null,)"
                        R"("summary":"Context not ready yet."})");
}

TEST(SnapshotJSONTest, FullSnapshotBytes) {
  EXPECT_EQ(
      Marshal(FullSnapshot()),
      R"({"ts":"2026-03-02T09:15:04.52+01:00","tabs_ts":"2026-03-02T08:15:05Z",)"
      R"("foreground":{"app":"Web","pid":812,"title":"Docs \u003cA\u0026B\u003e","kind":"browser",)"
      R"("url":"https://example.test/docs?a=1\u0026b=2"},)"
      R"("windows":[{"id":"w1","title":"Docs \u003cA\u0026B\u003e","app":"Web","pid":812,)"
      R"("monitor":1,"focused":true,"kind":"browser"},)"
      R"({"id":"w2","title":"","app":"Shell","pid":90,"monitor":0,"focused":false,"kind":""}],)"
      R"("tabs":[{"id":"t1","app":"Web","window":"w1","title":"Docs",)"
      R"("url":"https://example.test/docs?a=1\u0026b=2","active":true}],)"
      R"("summary":"Foreground: Web → “Docs \u003cA\u0026B\u003e” )"
      R"((https://example.test/docs?a=1\u0026b=2) · Open: Shell",)"
      R"("errors":["tabs: jux [tab list --kind=browser --json]: exit status 1"]})");
}

TEST(SnapshotJSONTest, EmptyListsStayLists) {
  Snapshot s;
  s.Windows = std::vector<Window>{};
  s.Tabs = std::vector<Tab>{};
  std::string bytes = Marshal(s);
  EXPECT_NE(bytes.find(R"("windows":[],"tabs":[],"summary":"")"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("errors"), std::string::npos) << bytes;
}

TEST(SnapshotJSONTest, RoundTripKeepsEveryField) {
  Snapshot in = FullSnapshot();
  auto out = ParseSnapshot(Marshal(in));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(Marshal(*out), Marshal(in));
  EXPECT_EQ(out->TS.offset_seconds(), 3600);

  Snapshot empty;
  auto back = ParseSnapshot(Marshal(empty));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Windows.has_value());
  EXPECT_FALSE(back->Tabs.has_value());
  EXPECT_TRUE(back->TS.IsZero());
}

TEST(SnapshotJSONTest, ReadersMatchKeysWithoutCaseAndIgnoreUnknownOnes) {
  auto s = ParseSnapshot(R"({"Summary":"hi","FOREGROUND":{"App":"Editor","PID":7,"extra":1},
      "windows":[{"ID":"a","Focused":true,"monitor":2}],"tabs":null,"unknown":[1,2]})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Summary, "hi");
  EXPECT_EQ(s->Foreground.App, "Editor");
  EXPECT_EQ(s->Foreground.PID, 7);
  ASSERT_TRUE(s->Windows.has_value());
  ASSERT_EQ(s->Windows->size(), 1u);
  EXPECT_EQ((*s->Windows)[0].ID, "a");
  EXPECT_TRUE((*s->Windows)[0].Focused);
  EXPECT_EQ((*s->Windows)[0].Monitor, 2);
  EXPECT_FALSE(s->Tabs.has_value());
}

TEST(SnapshotJSONTest, BadInputFails) {
  struct Case {
    const char* json;
    const char* error_part;
  };
  for (const Case& c : {
           Case{R"({"summary":3})", "summary"},
           Case{R"({"windows":[{"pid":"x"}]})", "pid"},
           Case{R"({"windows":{}})", "windows"},
           Case{R"({"ts":"yesterday"})", "yesterday"},
           Case{R"([1])", "ctxsnap.Snapshot"},
           Case{R"({"summary":"x"} trailing)", "after top-level value"},
       }) {
    auto s = ParseSnapshot(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_NE(s.error().message().find(c.error_part), std::string::npos)
        << c.json << ": " << s.error().message();
  }
}

}  // namespace
}  // namespace ruvo::ctxsnap
