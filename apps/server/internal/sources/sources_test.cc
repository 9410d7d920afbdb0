/*
 * Tests the `zuk` wrapper on two levels. Tests with a Recorder start no process: they check the
 * argument lists, the request URL and how canned output is decoded. ProgramTest goes through the
 * real runner to a program in the test data directory, which covers actual output, exit status,
 * the time limit and the output limit. Environment variables steer that program, and the fixture
 * removes them after each test so that no setting reaches the next one.
 */
#include "sources/sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "base/process.h"

namespace ruvo::sources {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// A runner that records each run and answers with `out` (or fails with `fail`).
struct Recorder {
  std::vector<Args> runs;
  std::vector<std::string> bins;
  // An empty object decodes as no hits, so a test that looks only at the arguments still gets a
  // successful call.
  std::string out = "{}";
  std::string fail;
  // The returned function holds a pointer to this recorder, which must therefore outlive the ZUK
  // using it; the tests declare the recorder first. It also reads `out` at call time, not when the
  // runner is made.
  Runner runner() {
    return [this](const base::Context&, const std::string& bin,
                  const Args& args) -> base::Result<std::string> {
      bins.push_back(bin);
      runs.push_back(args);
      if (!fail.empty()) return base::Fail(base::Error(fail));
      return out;
    };
  }
};

TEST(SearchTest, Arguments) {
  // The options are given in field order: From, Only, Limit. The limits 20, -1 and 0 show that
  // only a positive one becomes an argument.
  struct Case {
    std::string query;
    SearchOpts opts;
    Args want;
  } cases[] = {
      {"", {"", "gmail", 20}, {"find", "--json", "--only", "gmail", "--limit", "20"}},
      {"invoice", {}, {"find", "invoice", "--json"}},
      {"x", {"ann@example.com", "", -1}, {"find", "x", "--json", "--from", "ann@example.com"}},
      {"x", {"", "", 0}, {"find", "x", "--json"}},
  };
  for (const Case& c : cases) {
    // A new recorder for each case lets the checks below also prove that one search makes exactly
    // one run.
    Recorder rec;
    ZUK z;
    z.Run = rec.runner();
    ASSERT_TRUE(z.Search(base::Context::Background(), c.query, c.opts));
    EXPECT_THAT(rec.runs, ElementsAre(c.want));
    // Bin was left empty, so the name seen here is the fallback chosen in run().
    EXPECT_THAT(rec.bins, ElementsAre("zuk"));
  }
}

// A missing or null list counts as no hits, while a wrong type or an unreadable time at any hit
// fails the whole search.
TEST(SearchTest, DecodeErrors) {
  struct Case {
    std::string out;
    std::string want;  // "" : no error, no hits
  } cases[] = {
      {"{}", ""},
      {"{\"hits\":null}", ""},
      {"not json", "zuk find: decode: invalid character 'o' in literal null (expecting 'u')"},
      {"{\"hits\":{}}", "zuk find: decode: json: cannot unmarshal"},
      {"{\"hits\":[{\"when\":\"yesterday\"}]}", "zuk find: decode: parsing time"},
      {"{\"hits\":[{\"ref\":5}]}", "zuk find: decode: json: cannot unmarshal number"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    rec.out = c.out;
    ZUK z;
    z.Run = rec.runner();
    auto hits = z.Search(base::Context::Background(), "q", {});
    if (c.want.empty()) {
      ASSERT_TRUE(hits.has_value()) << c.out << ": " << hits.error().message();
      EXPECT_TRUE(hits->empty());
    } else {
      ASSERT_FALSE(hits.has_value()) << c.out;
      // Only the start is compared, so most cases pin the prefix and the kind of error without
      // fixing the decoder's full wording.
      EXPECT_THAT(hits.error().message(), ::testing::StartsWith(c.want));
    }
  }
}

TEST(EventsTest, TheRequestCoversTheWindowInUTC) {
  // Local midnight to the next midnight in a zone two hours ahead of UTC.
  base::Time from = base::Time::Date(2026, 3, 2, 0, 0, 0, 0, 2 * 3600);
  base::Time to = base::Time::Date(2026, 3, 3, 0, 0, 0, 0, 2 * 3600);
  std::string url = EventsURL(from, to);
  // Midnight on 3 March at +02:00 is 22:00 on 2 March in UTC, hence the timeMax; the text is
  // compared whole, so the order of the parameters and the %3A escapes count too.
  EXPECT_EQ(url,
            "https://www.googleapis.com/calendar/v3/calendars/primary/events?orderBy=startTime&"
            "singleEvents=true&timeMax=2026-03-02T22%3A00%3A00Z&timeMin=2026-03-01T22%3A00%3A00Z");
  Recorder rec;
  rec.out = "{\"items\":[]}";
  ZUK z;
  z.Run = rec.runner();
  z.CalendarHandle = "google:me";
  ASSERT_TRUE(z.Events(base::Context::Background(), from, to));
  // The URL must arrive as one argument, unchanged, after the handle and the method.
  EXPECT_THAT(rec.runs, ElementsAre(Args{"call", "google:me", "GET", url}));
}

TEST(EventsTest, NoHandleRunsNothing) {
  Recorder rec;
  ZUK z;
  z.Run = rec.runner();
  auto events = z.Events(base::Context::Background(), base::Time(), base::Time());
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error().message(), "zuk calendar: no handle configured");
  // The error alone would not show that the check comes before the run; the empty list does.
  EXPECT_TRUE(rec.runs.empty());
}

TEST(EventsTest, DecodeErrors) {
  // One output for each way decoding can fail: text that is not complete JSON, an unreadable start
  // time, and a member of the wrong type.
  for (std::string out : {"[", "{\"items\":[{\"start\":{\"dateTime\":\"9am\"}}]}",
                          "{\"items\":[{\"summary\":1}]}"}) {
    Recorder rec;
    rec.out = out;
    ZUK z;
    z.Run = rec.runner();
    z.CalendarHandle = "h";
    auto events = z.Events(base::Context::Background(), base::Time(), base::Time());
    ASSERT_FALSE(events.has_value()) << out;
    EXPECT_THAT(events.error().message(), ::testing::StartsWith("zuk calendar: decode: "));
  }
}

// The real process runner against the recorded program.
class ProgramTest : public ::testing::Test {
 protected:
  // Run stays empty, so run() falls back to ExecRunner and a real child process is started.
  void SetUp() override { z_.Bin = std::string(RUVO_SOURCES_TESTDATA) + "/zuk"; }
  // The environment belongs to the whole test process and is inherited by each child, so a
  // leftover ZUK_FAIL would break later tests.
  void TearDown() override {
    for (const char* name : {"ZUK_FAIL", "ZUK_SLEEP", "ZUK_LOG", "ZUK_FLOOD"}) ::unsetenv(name);
  }
  ZUK z_;
};

TEST_F(ProgramTest, MailHitsInTheProgramsOrder) {
  auto hits = z_.Search(base::Context::Background(), "", {"", "gmail", 20});
  ASSERT_TRUE(hits.has_value()) << hits.error().message();
  ASSERT_EQ(hits->size(), 2u);
  const Item& first = (*hits)[0];
  EXPECT_EQ(first.Source, "gmail");
  // The offset stays as the program wrote it; the time is not converted to UTC.
  EXPECT_EQ(first.When.RFC3339(), "2026-03-02T08:15:00+01:00");
  EXPECT_EQ(first.Who, "Ann Lee <ann@example.com>");
  EXPECT_EQ(first.Where, "Lunch on Friday?");
  EXPECT_EQ(first.Text, "Shall we meet at noon\non Friday?");
  EXPECT_EQ(first.Ref, "gmail:18e0a1");
  EXPECT_EQ((*hits)[1].Ref, "gmail:18e09f");
}

TEST_F(ProgramTest, CalendarEvents) {
  z_.CalendarHandle = "google:me";
  auto events = z_.Events(base::Context::Background(), base::Time(), base::Time());
  ASSERT_TRUE(events.has_value()) << events.error().message();
  ASSERT_EQ(events->size(), 2u);
  const Item& standup = (*events)[0];
  EXPECT_EQ(standup.Source, "calendar");
  EXPECT_EQ(standup.When.RFC3339(), "2026-03-02T09:30:00+01:00");
  EXPECT_EQ(standup.Who, "lead@example.com");
  EXPECT_EQ(standup.Where, "Standup");
  EXPECT_EQ(standup.Text, "Standup");
  EXPECT_EQ(standup.Ref, "https://calendar.example.com/event?eid=evt1");
  // The second event covers the fallbacks: a start with only a date, no organizer address, and no
  // link, so that the reference is built from the id "evt2".
  const Item& holiday = (*events)[1];
  EXPECT_EQ(holiday.When.RFC3339(), "2026-03-02T00:00:00Z");  // an all-day event
  EXPECT_EQ(holiday.Who, "");
  EXPECT_EQ(holiday.Ref, "gcal:evt2");
}

TEST_F(ProgramTest, AFailingProgramNamesItselfItsStatusAndItsMessage) {
  ::setenv("ZUK_FAIL", "not logged in", 1);
  auto hits = z_.Search(base::Context::Background(), "", {});
  ASSERT_FALSE(hits.has_value());
  // The message begins with Bin as configured, here the full path, followed by the first argument,
  // the exit error and the trimmed standard error.
  EXPECT_EQ(hits.error().message(), z_.Bin + " find: exit status 2: not logged in");
}

TEST_F(ProgramTest, AMissingProgram) {
  z_.Bin = "/nonexistent/zuk";
  auto hits = z_.Search(base::Context::Background(), "", {});
  ASSERT_FALSE(hits.has_value());
  // The rest of the text comes from the failed start, so only the program's path is looked for.
  EXPECT_THAT(hits.error().message(), HasSubstr("/nonexistent/zuk"));
}

TEST_F(ProgramTest, AHungProgramIsStoppedAtTheTimeLimit) {
  ::setenv("ZUK_SLEEP", "30", 1);
  // Far below the 30 asked for in ZUK_SLEEP, so the limit ends the run; run() then replaces the
  // error of the killed program with its own message.
  z_.Timeout = std::chrono::milliseconds(200);
  auto hits = z_.Search(base::Context::Background(), "", {});
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().message(), z_.Bin + " find: no answer within 200ms");
}

// A program that floods either stream is ended at the output limit, well before its time limit,
// and the error names the stream and the limit.
TEST_F(ProgramTest, AFloodingProgramIsEndedAtTheOutputLimit) {
  // With the limit an hour away, run() does not take the failure for a timeout, and the runner's
  // own error comes through.
  z_.Timeout = std::chrono::hours(1);
  const std::pair<const char*, const char*> cases[] = {
      {"out", " find: standard output exceeds 4 MiB"},
      {"err", " find: standard error exceeds 4 MiB"},
  };
  // The variable is overwritten on each round, so the second run floods the other stream.
  for (const auto& [stream, want] : cases) {
    ::setenv("ZUK_FLOOD", stream, 1);
    auto hits = z_.Search(base::Context::Background(), "", {});
    ASSERT_FALSE(hits.has_value()) << stream;
    EXPECT_EQ(hits.error().message(), z_.Bin + want);
    // The added prefix must not hide the cause: callers can still recognise the output limit by
    // its error kind.
    EXPECT_TRUE(base::Is(hits.error(), base::kErrOutputLimit));
  }
}

TEST(NewZUKTest, Defaults) {
  auto z = NewZUK("google:me");
  EXPECT_EQ(z->Bin, "zuk");
  // A std::function cannot be compared with ExecRunner, so the test checks only that some runner
  // is set.
  EXPECT_TRUE(static_cast<bool>(z->Run));
  EXPECT_EQ(z->CalendarHandle, "google:me");
}

}  // namespace
}  // namespace ruvo::sources
