/*
 * Exercises the question-and-answer store against real files: a test gets a temporary home, opens
 * a store on it, records entries or plants log lines, then reads back the log, the pages and the
 * recall results. Opening a second store on the same home plays the part of a restart, since
 * replay has nothing but the log to go by. Pages are normally written in the background, so a test
 * waits for them, through Put or by destroying the store, before it reads one. The later recall
 * tests compare the store with a BM25 ranking computed from scratch, first over plain entries and
 * then, in ScanRecall, with the boost for the app in front.
 */
#include "memory/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"
#include "quarnel/bm25/bm25.h"
#include "quarnel/tokenize/tokenize.h"

namespace ruvo::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both the clock of the stores that Open makes and the default time of Rec, so log lines and pages
// come out the same on every run.
const base::Time kNow = base::Time::Date(2025, 3, 1, 9, 30, 0, 0);

// Builds a snapshot with the three foreground fields these tests use. The app is stored as given,
// untrimmed, because several tests depend on the store doing the trimming.
ctxsnap::SnapshotPtr Snap(std::string app, std::string title = "", std::string url = "") {
  auto s = std::make_shared<ctxsnap::Snapshot>();
  s->Foreground.App = std::move(app);
  s->Foreground.Title = std::move(title);
  s->Foreground.URL = std::move(url);
  return s;
}

// The id and time are set here, so Record keeps them; a test that wants them filled in passes an
// empty id and a zero time. A null snapshot makes a record that belongs to no app.
core::QARecord Rec(std::string id, std::string question, std::string answer,
                   ctxsnap::SnapshotPtr snap = nullptr, base::Time ts = kNow) {
  core::QARecord r;
  r.ID = std::move(id);
  r.TS = ts;
  r.Question = std::move(question);
  r.Answer = std::move(answer);
  r.Context = std::move(snap);
  return r;
}

// Returns a value, so it cannot use ASSERT: a failed read marks the test as failed and goes on
// with an empty string.
std::string ReadAll(const std::string& path) {
  auto content = base::ReadFile(path);
  EXPECT_TRUE(content.has_value()) << path;
  return content.value_or("");
}

// Gives 0 when the file cannot be examined, which matches none of the modes the tests expect.
mode_t ModeOf(const std::string& path) {
  auto info = base::Stat(path);
  EXPECT_TRUE(info.has_value()) << path;
  return info ? info->Perm() : 0;
}

// Keeps the order of the records, so an ElementsAre on the result checks order as well as
// membership.
std::vector<std::string> IDs(const std::vector<core::QARecord>& recs) {
  std::vector<std::string> ids;
  for (const auto& r : recs) ids.push_back(r.ID);
  return ids;
}

// The home is a member while stores are locals of the test body, so a store, and with it the page
// task, is gone before its folder is.
class MemoryTest : public ::testing::Test {
 protected:
  // May be called again on the same home, even while an earlier store is still open, to see what a
  // fresh replay makes of the log. On failure it returns null, so callers check the pointer before
  // they use it.
  std::shared_ptr<Store> Open() {
    auto store = New(home_.path(), [] { return kNow; });
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store.value_or(nullptr);
  }
  // Records `r` and waits for its page.
  void Put(Store& s, const core::QARecord& r) {
    // Record returns once the log line is on disk, but the page comes later; Flush closes that
    // gap, so callers can read the page straight away. A failed ASSERT leaves this helper only,
    // not the test that called it.
    auto done = s.Record(base::Context::Background(), r);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    s.Flush();
  }
  std::string LogPath() const { return home_.Join("memory/qa.jsonl"); }
  // Plants a log before any store is opened, as a previous run would have left it. Nothing is
  // added to the content, so a test can leave off the last line feed.
  void WriteLog(std::string_view content) {
    ASSERT_TRUE(base::MkdirAll(home_.Join("memory")).has_value());
    ASSERT_TRUE(base::WriteFile(LogPath(), content).has_value());
  }

  base::TempDir home_;
};

TEST_F(MemoryTest, MissingLogIsAnEmptyMemoryAndCreatesNothing) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_THAT(store->Recent(1), IsEmpty());
  EXPECT_THAT(store->History("", 10), IsEmpty());
  EXPECT_FALSE(base::Exists(home_.Join("memory")));
  EXPECT_FALSE(base::Exists(home_.Join("wiki")));
}

TEST_F(MemoryTest, LogThatCannotBeOpenedFailsTheStart) {
  ASSERT_TRUE(base::WriteFile(home_.Join("memory"), "").has_value());  // a file, not a folder
  auto store = New(home_.path());
  ASSERT_FALSE(store.has_value());
  // The file stands where a parent folder of the log should be, so the open itself fails with an
  // error. That differs from a missing log, which is an empty memory, and from a non-regular file
  // at the log's own path, which is reported and passed over.
  EXPECT_EQ(store.error().message(), "open " + LogPath() + ": not a directory");
}

// Something other than a file in the log's place (a FIFO, a device, a folder) is neither read
// nor waited on: the memory starts empty with a log line naming it, Record refuses it as well,
// and the thing stays as it was.
TEST(MemoryLogTest, LogThatIsNotARegularFileIsLeftAloneAndTheStoreStarts) {
  struct Case {
    const char* kind;
    std::function<void(const std::string&)> make;
  };
  // Each of the three would hurt a careless reader in its own way: opening a FIFO for reading can
  // block until a writer comes, /dev/zero never reaches an end, and a folder opens but cannot be
  // read. The device is reached through a symbolic link, so the check has to look at what the link
  // leads to.
  const Case cases[] = {
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"character device",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"folder",
       [](const std::string& p) {
         // The file inside lets the end of the test show that the folder was neither emptied nor
         // replaced.
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         ASSERT_TRUE(base::WriteFile(p + "/kept", "x").has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    base::TempDir home;
    const std::string log = home.Join("memory/qa.jsonl");
    ASSERT_TRUE(base::MkdirAll(home.Join("memory")).has_value());
    c.make(log);
    // A reader on the FIFO sees whether anything is written to it.
    base::UniqueFd reader(std::string_view(c.kind) == "named pipe"
                              ? ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                              : -1);
    // Lstat looks at the link itself in the device case, so the later comparison would notice a
    // link replaced by a regular file.
    const auto before = base::Lstat(log);
    ASSERT_TRUE(before.has_value());

    base::ScopedLogCapture logged;
    auto store = New(home.path(), [] { return kNow; });
    ASSERT_TRUE(store.has_value()) << store.error().message();
    EXPECT_THAT((*store)->Recent(5), IsEmpty());
    // A folder has its own wording in the log; the other kinds are named in brackets after the
    // common text.
    const std::string why = std::string_view(c.kind) == "folder"
                                ? "is a directory"
                                : "not a regular file (" + std::string(c.kind) + ")";
    EXPECT_THAT(logged.Text(), ::testing::HasSubstr("memory: read " + log + ": " + why +
                                                    " (starting without its records)"));

    // With a reader already holding the FIFO, opening it for writing would succeed, so the refusal
    // has to come from the file's type. The error kind is checked rather than the text for that
    // reason.
    auto recorded = (*store)->Record(base::Context::Background(), Rec("r1", "q", "a"));
    ASSERT_FALSE(recorded.has_value());
    EXPECT_TRUE(base::Is(recorded.error(), base::kErrNotRegular)) << recorded.error().message();
    EXPECT_THAT((*store)->Recent(5), IsEmpty());

    const auto after = base::Lstat(log);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->mode, before->mode);
    // Only the FIFO case opened a descriptor; the others hold -1. It is non-blocking, so the read
    // would give -1 rather than 0 if a writer still had the FIFO open without having written.
    if (reader.valid()) {
      char b;
      EXPECT_EQ(::read(reader.get(), &b, 1), 0);  // no byte, and no writer left holding it
    }
    if (std::string_view(c.kind) == "folder") {
      EXPECT_THAT(*base::ReadDirNames(log), ElementsAre("kept"));
    }
  }
}

// A stop during the replay ends it with the context's error instead of loading on.
TEST_F(MemoryTest, ReplayEndsWithItsContext) {
  WriteLog(R"({"id":"a","question":"q","answer":"a"})"
           "\n");
  // Cancelled before New is called, so the outcome does not depend on timing and one readable line
  // is enough: a replay that ignored its context would load it and succeed.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto store = New(home_.path(), nullptr, ctx);
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(base::Is(store.error(), base::kCanceled)) << store.error().message();
  EXPECT_EQ(ReadAll(LogPath()), R"({"id":"a","question":"q","answer":"a"})"
                                "\n");
}

// Whatever a crash or a stray edit left in the log, replay keeps every readable record, in
// order, and the service still starts.
TEST_F(MemoryTest, ReplaySkipsUnreadableLinesAndKeepsTheRest) {
  // Used below inside an otherwise well-formed record, so length is the one reason for that line
  // to be skipped. Two good records follow it, which shows that reading picks up again after the
  // long line.
  const std::string huge(17 * 1024 * 1024, 'x');  // past the 16 MiB line limit
  std::string log;
  log += "\n   \n";
  log += "not json\n";
  log += R"({"id":"a","ts":"2025-03-01T09:30:00Z","question":"q1","answer":"one"})"
         "\n";
  log += R"({"id":"cut","ts":"2025-03-01T09:30:00Z","question":"interrupt)"
         "\n";  // partial
  log += "{\"id\":\"long\",\"answer\":\"" + huge + "\"}\n";
  // Has no time and ends in a carriage return and line feed; neither costs the record its place.
  log += R"({"id":"b","question":"q2","answer":"two","context":{"foreground":{"app":"Notes"}}})"
         "\r\n";
  // Valid JSON, but an array instead of an object, so it is no record.
  log += "[1,2]\n";
  // One field that cannot be parsed drops the whole record; it is not kept with a zero time.
  log += R"({"id":"badts","ts":"yesterday","question":"q","answer":"a"})"
         "\n";
  // Keys match without regard to case, and blanks around the object are ignored.
  log +=
      R"(  {"ID":"c","Question":"q3","Answer":"three","citations":[{"source":"s","quote":"q"}]}  )"
      "\n";
  log += R"({"id":"tail","question":"half)";  // last line cut short, no line feed
  WriteLog(log);

  auto store = Open();
  ASSERT_TRUE(store);
  // Asks for more than the log holds, so a wrongly accepted line would show up as an extra id.
  const auto recent = store->Recent(10);
  EXPECT_THAT(IDs(recent), ElementsAre("a", "b", "c"));
  EXPECT_EQ(recent[0].TS, base::Time::Date(2025, 3, 1, 9, 30, 0, 0));
  ASSERT_TRUE(recent[1].Context);
  EXPECT_EQ(recent[1].Context->Foreground.App, "Notes");
  ASSERT_TRUE(recent[2].Citations.has_value());
  EXPECT_EQ(recent[2].Citations->at(0).Quote, "q");
  // Replay never rewrites the log or writes pages.
  EXPECT_EQ(ReadAll(LogPath()), log);
  EXPECT_FALSE(base::Exists(home_.Join("wiki")));
}

TEST_F(MemoryTest, RecordAppendsTheExactLineWithPrivateModes) {
  auto store = Open();
  ASSERT_TRUE(store);
  core::QARecord r = Rec("qa-1", "is <b> & c\u2028ok?", "yes\n\"quoted\"", nullptr,
                         base::Time::Date(2025, 3, 1, 9, 30, 0, 500000000));
  Put(*store, r);
  r.ID = "qa-2";
  // The last argument is the offset in seconds: 3600 gives "+01:00" in the log. Pages, by
  // contrast, show times in UTC.
  r.TS = base::Time::Date(2025, 3, 1, 10, 30, 0, 0, 3600);  // an offset is kept as given
  r.Question = "q";
  r.Answer = "a";
  r.Citations = std::vector<core::Citation>{{"https://x.example/?a=1&b=2", "said"}};
  Put(*store, r);

  EXPECT_EQ(
      ReadAll(LogPath()),
      R"({"id":"qa-1","ts":"2025-03-01T09:30:00.5Z","question":"is \u003cb\u003e \u0026 c\u2028ok?","answer":"yes\n\"quoted\"","citations":null,"context":null})"
      "\n"
      R"({"id":"qa-2","ts":"2025-03-01T10:30:00+01:00","question":"q","answer":"a","citations":[{"source":"https://x.example/?a=1\u0026b=2","quote":"said"}],"context":null})"
      "\n");
  // The log holds private questions, and the pages repeat them, so both trees are closed to other
  // users.
  EXPECT_EQ(ModeOf(home_.Join("memory")), 0700u);
  EXPECT_EQ(ModeOf(LogPath()), 0600u);
  EXPECT_EQ(ModeOf(home_.Join("wiki")), 0700u);
  EXPECT_EQ(ModeOf(home_.Join("wiki/apps")), 0700u);
  EXPECT_EQ(ModeOf(home_.Join("wiki/apps/unknown.md")), 0600u);
  // A page goes through a temporary file that is renamed into place; a single name in the folder
  // shows that none was left after two rewrites.
  EXPECT_THAT(*base::ReadDirNames(home_.Join("wiki/apps")), ElementsAre("unknown.md"));
}

TEST_F(MemoryTest, RecordFillsAMissingIDAndTime) {
  // 10:30 at an offset of one hour is 09:30 UTC, and the 123 nanoseconds show that the full
  // precision reaches both the id and the log.
  const base::Time now = base::Time::Date(2025, 3, 1, 10, 30, 0, 123, 3600);
  auto store = New(home_.path(), [now] { return now; });
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->Record(base::Context::Background(), Rec("", "q", "a", nullptr, {})));
  const auto got = (*store)->Recent(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "qa-" + std::to_string(now.UnixNano()));
  // Equality compares the instant and holds although the offsets differ, so the change to UTC
  // needs the separate check of the offset.
  EXPECT_EQ(got[0].TS, now);
  EXPECT_EQ(got[0].TS.offset_seconds(), 0);  // stored in UTC
  EXPECT_THAT(ReadAll(LogPath()),
              ::testing::HasSubstr("\"ts\":\"2025-03-01T09:30:00.000000123Z\""));
}

TEST_F(MemoryTest, RecordWithAnEndedContextWritesNothing) {
  auto store = Open();
  ASSERT_TRUE(store);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto done = store->Record(ctx, Rec("qa-1", "q", "a"));
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(base::Is(done.error(), base::kCanceled));
  EXPECT_THAT(store->Recent(1), IsEmpty());
  // Not even the folder is there, so the context is looked at before anything is created.
  EXPECT_FALSE(base::Exists(home_.Join("memory")));
}

// A write cut short by a crash leaves a partial line; the next record starts a line of its own,
// and both the records before and the new one survive a restart.
TEST_F(MemoryTest, RecordAfterAnInterruptedAppendStartsANewLine) {
  // The planted log ends inside a record, without a line feed, as after an append that was cut
  // off.
  WriteLog(R"({"id":"old","question":"q","answer":"a"})"
           "\n"
           R"({"id":"cut","question":"in)");
  auto store = Open();
  ASSERT_TRUE(store);
  Put(*store, Rec("new", "q2", "a2"));
  // The line feed after the cut text was put there by Record. Without it the new record would be
  // glued to the fragment, and replay would skip the joined line, losing both.
  EXPECT_THAT(ReadAll(LogPath()),
              ::testing::EndsWith("{\"id\":\"cut\",\"question\":\"in\n{\"id\":\"new\","
                                  "\"ts\":\"2025-03-01T09:30:00Z\",\"question\":"
                                  "\"q2\",\"answer\":\"a2\",\"citations\":null,"
                                  "\"context\":null}\n"));
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_THAT(IDs(reopened->Recent(10)), ElementsAre("old", "new"));
}

TEST_F(MemoryTest, ReplayGivesBackWhatWasRecorded) {
  auto store = Open();
  ASSERT_TRUE(store);
  // The white space around the answer matters here: pages trim it, but the log and the memory must
  // keep it.
  core::QARecord r = Rec("qa-1", "weather?", "  sunny\n", Snap("Safari", "Forecast", "https://w"));
  r.Citations = std::vector<core::Citation>{{"s", "q"}};
  Put(*store, r);
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  const auto got = reopened->Recent(1);
  ASSERT_EQ(got.size(), 1u);
  // The snapshot is held through a pointer, so the records are compared by their JSON, which
  // covers the contents and not the address.
  EXPECT_EQ(core::Marshal(got[0]), core::Marshal(r));
}

// Writer and reader agree on one line limit: what Record writes, replay reads back; what replay
// would skip, Record refuses with a reason and never writes.
TEST_F(MemoryTest, RecordKeepsOnlyWhatReplayReads) {
  auto store = Open();
  ASSERT_TRUE(store);
  // The size of a line whose question is empty. Each "q" adds exactly one byte, so a question of
  // kLimit - overhead letters makes a line of exactly 16777216 bytes.
  const size_t overhead = core::Marshal(Rec("qa-1", "", "a")).size();
  constexpr size_t kLimit = 16 * 1024 * 1024;
  Put(*store, Rec("qa-1", std::string(kLimit - overhead, 'q'), "a"));
  const std::string log = ReadAll(LogPath());
  // The extra byte is the line feed, which does not count towards the limit.
  EXPECT_EQ(log.size(), kLimit + 1);

  // One letter more than the record that just fitted. The id is as long as the first one, so the
  // overhead is the same and the line comes to 16777217 bytes.
  auto refused = store->Record(base::Context::Background(),
                               Rec("qa-2", std::string(kLimit - overhead + 1, 'q'), "a"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "record qa-2 not kept: its log line of 16777217 bytes is over the limit of 16777216 "
            "bytes");
  EXPECT_EQ(ReadAll(LogPath()).size(), log.size());
  EXPECT_THAT(IDs(store->Recent(5)), ElementsAre("qa-1"));

  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_THAT(IDs(reopened->Recent(5)), ElementsAre("qa-1"));
}

// A page that cannot be written (here a folder stands where it goes; on a full disk, the space)
// is logged, and its temporary file does not stay behind to hold the space. The record itself is
// kept: the page is derived from the log.
TEST_F(MemoryTest, FailedPageWriteLeavesNoTemporaryFile) {
  // A file cannot be renamed over a folder, so the page is built and written to its temporary file
  // and fails at the last step, where there is something to clean up. The record has no app, so
  // its page is unknown.md.
  ASSERT_TRUE(base::MkdirAll(home_.Join("wiki/apps/unknown.md/in-the-way")).has_value());
  auto store = Open();
  ASSERT_TRUE(store);
  // Must be in place before the record is made, since the page error is reported from the
  // background and may come at any moment after that.
  base::ScopedLogCapture log;
  Put(*store, Rec("qa-1", "q", "a"));
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("memory: page " +
                                               home_.Join("wiki/apps/unknown.md") + ": rename "));
  EXPECT_THAT(*base::ReadDirNames(home_.Join("wiki/apps")), ElementsAre("unknown.md"));
  EXPECT_THAT(IDs(store->Recent(5)), ElementsAre("qa-1"));
  EXPECT_THAT(ReadAll(LogPath()), ::testing::HasSubstr("\"id\":\"qa-1\""));
}

// Pages still due when the store goes are written before it is gone.
TEST_F(MemoryTest, PagesDueAreWrittenWhenTheStoreCloses) {
  {
    // The block holds the sole reference to the store, so leaving it runs the destructor. Flush is
    // deliberately not called: pages still due can then be written by nothing but the closing
    // store.
    auto store = Open();
    ASSERT_TRUE(store);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(store->Record(
          base::Context::Background(),
          Rec("qa-" + std::to_string(i), "q", "a", Snap("App " + std::to_string(i % 3)))));
    }
  }
  // Of the indexes 0 to 19, those with remainder 0 are 0, 3, up to 18, which makes 7; those with
  // remainder 2 are 2, 5, up to 17, which makes 6.
  EXPECT_THAT(ReadAll(home_.Join("wiki/apps/app-0.md")), ::testing::HasSubstr("entries: 7\n"));
  EXPECT_THAT(ReadAll(home_.Join("wiki/apps/app-2.md")), ::testing::HasSubstr("entries: 6\n"));
}

TEST(SlugTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Google Chrome", "google-chrome"},
      {"  Visual Studio Code  ", "visual-studio-code"},
      {"Café", "caf"},
      {"東京", "unknown"},
      {"", "unknown"},
      {"--a__b--", "a-b"},
      {"App 2 (Beta)!", "app-2-beta"},
      {"\u0130STANBUL", "istanbul"},  // capital I with dot above lowers to a plain i
      {"\u212Aelvin", "kelvin"},      // the Kelvin sign lowers to k
      {"caf\xC3", "caf"},             // a broken byte separates like any other character
  };
  for (const auto& [app, want] : cases) EXPECT_EQ(Slug(app), want) << app;
}

TEST_F(MemoryTest, PageListsTheAppsRecordsNewestFirst) {
  auto store = Open();
  ASSERT_TRUE(store);
  // Untidy on purpose. The page joins the question and the window title into one line each, since
  // a line break would end the heading or the list item, and it strips blank lines and spaces
  // around the answer while keeping the break inside it.
  core::QARecord r1 =
      Rec("qa-1", "first\n question", "\n\n  The answer.\nLine two.  \n\n",
          Snap("Google Chrome", "Inbox \u2013 Mail\n(3)", "https://mail.example.com/?a=1&b=2"),
          base::Time::Date(2025, 3, 1, 9, 30, 0, 0));
  // The first quote holds quotation marks and a line break: on the page the marks are escaped and
  // the break becomes a space, so the citation stays on one line.
  r1.Citations = std::vector<core::Citation>{{"https://a.example", "said \"so\"\nthen"},
                                             {"notes/x.md", "plain"}};
  // Another spelling of the same app, with the same slug, so it lands on the same page. It has no
  // address, so its section has no url line, and the page drops its quarter of a second.
  core::QARecord r2 = Rec("qa-2", "second", "Two", Snap(" google chrome ", "Docs"),
                          base::Time::Date(2025, 3, 1, 9, 31, 0, 250000000));
  // 10:32 at an offset of one hour, shown as 09:32 UTC. With neither a title nor an address, both
  // of those lines are left out.
  core::QARecord r3 = Rec("qa-3", "third?", "Three", Snap("GOOGLE-CHROME", "", ""),
                          base::Time::Date(2025, 3, 1, 10, 32, 0, 0, 3600));
  r3.Citations = std::vector<core::Citation>{};  // an empty list gets no citations block
  Put(*store, r1);
  Put(*store, r2);
  Put(*store, r3);

  // The name at the top is the spelling of the first record, not the latest. The updated time is
  // that of the newest record; the store's clock stands at 09:30, so it cannot have come from
  // there.
  EXPECT_EQ(ReadAll(home_.Join("wiki/apps/google-chrome.md")),
            "---\n"
            "app: \"Google Chrome\"\n"
            "slug: google-chrome\n"
            "entries: 3\n"
            "updated: 2025-03-01T09:32:00Z\n"
            "---\n"
            "\n"
            "# Google Chrome\n"
            "\n"
            "## Q: third?\n"
            "<a id=\"qa-3\"></a>\n"
            "\n"
            "- id: `qa-3`\n"
            "- asked: 2025-03-01T09:32:00Z\n"
            "\n"
            "Three\n"
            "\n"
            "## Q: second\n"
            "<a id=\"qa-2\"></a>\n"
            "\n"
            "- id: `qa-2`\n"
            "- asked: 2025-03-01T09:31:00Z\n"
            "- window: Docs\n"
            "\n"
            "Two\n"
            "\n"
            "## Q: first question\n"
            "<a id=\"qa-1\"></a>\n"
            "\n"
            "- id: `qa-1`\n"
            "- asked: 2025-03-01T09:30:00Z\n"
            "- window: Inbox \u2013 Mail (3)\n"
            "- url: https://mail.example.com/?a=1&b=2\n"
            "\n"
            "The answer.\n"
            "Line two.\n"
            "\n"
            "Citations:\n"
            "- https://a.example \u2014 \"said \\\"so\\\" then\"\n"
            "- notes/x.md \u2014 \"plain\"\n"
            "\n");
}

TEST_F(MemoryTest, PagesOfUnknownAppsAndQuotedNames) {
  auto store = Open();
  ASSERT_TRUE(store);
  Put(*store, Rec("qa-1", "q", "a"));                // no snapshot
  Put(*store, Rec("qa-2", "q", "a", Snap("   ")));   // blank app
  Put(*store, Rec("qa-3", "q", "a", Snap("東京")));  // no ASCII letter: the slug unknown
  Put(*store, Rec("qa-4", "q", "a", Snap("Tab\tCaf\u00e9 \"Noir\"")));

  // Three different causes, no snapshot, a blank app and a name that leaves an empty slug, share
  // one page, titled after its first record.
  const std::string unknown = ReadAll(home_.Join("wiki/apps/unknown.md"));
  EXPECT_THAT(unknown, ::testing::StartsWith("---\napp: \"unknown\"\nslug: unknown\nentries: 3\n"));
  EXPECT_THAT(unknown, ::testing::HasSubstr("\n# unknown\n"));
  EXPECT_THAT(
      ReadAll(home_.Join("wiki/apps/tab-caf-noir.md")),
      ::testing::StartsWith("---\napp: \"Tab\\tCaf\u00e9 \\\"Noir\\\"\"\nslug: tab-caf-noir\n"));
  // Every row names its app; the unnamed ones are "unknown".
  const auto rows = store->History("", 10);
  // Rows come newest first, so rows[1] is qa-3. It keeps its real name although its page is the
  // unknown one: the slug decides the file, not the name shown.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].App, "東京");
  EXPECT_EQ(rows[2].App, "unknown");
  EXPECT_EQ(rows[3].App, "unknown");
}

TEST_F(MemoryTest, RecentAndHistory) {
  auto store = Open();
  ASSERT_TRUE(store);
  Put(*store, Rec("qa-1", "Weather in Paris", "Sunny", Snap("Safari", "Forecast WINDOW")));
  Put(*store, Rec("qa-2", "Play music", "Playing", Snap("Music")));
  Put(*store, Rec("qa-3", "ISTANBUL time", "Noon", nullptr));

  EXPECT_THAT(IDs(store->Recent(3)), ElementsAre("qa-1", "qa-2", "qa-3"));
  EXPECT_THAT(IDs(store->Recent(2)), ElementsAre("qa-2", "qa-3"));
  EXPECT_THAT(store->Recent(0), IsEmpty());
  EXPECT_THAT(store->Recent(-1), IsEmpty());

  // Reduces History to ids in row order, so that one assertion covers the filter, the order and
  // the limit.
  auto ids = [&](std::string_view q, int n) {
    std::vector<std::string> out;
    for (const Item& item : store->History(q, n)) out.push_back(item.ID);
    return out;
  };
  EXPECT_THAT(ids("", 10), ElementsAre("qa-3", "qa-2", "qa-1"));
  EXPECT_THAT(ids("", 2), ElementsAre("qa-3", "qa-2"));
  EXPECT_THAT(ids("  PARIS ", 10), ElementsAre("qa-1"));
  EXPECT_THAT(ids("music", 10), ElementsAre("qa-2"));    // question and app alike
  EXPECT_THAT(ids("safari", 10), ElementsAre("qa-1"));   // the app is searched
  EXPECT_THAT(ids("window", 10), IsEmpty());             // the window title is not
  EXPECT_THAT(ids("unknown", 10), ElementsAre("qa-3"));  // nor is "unknown" hidden
  EXPECT_THAT(ids("\u0130stanbul", 10), ElementsAre("qa-3"));
  EXPECT_THAT(ids("", 0), IsEmpty());
  EXPECT_THAT(ids("paris", -1), IsEmpty());

  const auto rows = store->History("paris", 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].App, "Safari");
  EXPECT_EQ(rows[0].Title, "Forecast WINDOW");
  EXPECT_EQ(rows[0].Question, "Weather in Paris");
  EXPECT_EQ(rows[0].Answer, "Sunny");
  EXPECT_EQ(rows[0].TS, kNow);
  // Compares the text itself, which also fixes the order of the keys.
  EXPECT_EQ(base::json::Marshal(ToJSON(rows[0])),
            R"({"id":"qa-1","ts":"2025-03-01T09:30:00Z","app":"Safari","title":"Forecast WINDOW",)"
            R"("question":"Weather in Paris","answer":"Sunny"})");
}

// ---------------------------------------------------------------------------------------------
// Recall

core::Recall MustRecall(Store& s, const std::string& q, ctxsnap::SnapshotPtr snap = nullptr) {
  // On an error it marks the test as failed and returns a default Recall, so callers check that
  // Hits is present before they read it. It is called from a second thread too, in the test with
  // many threads.
  auto r = s.Recall(base::Context::Background(), q, snap);
  EXPECT_TRUE(r.has_value());
  return r.value_or(core::Recall{});
}

TEST_F(MemoryTest, RecallAbstainsWithItsReason) {
  auto store = Open();
  ASSERT_TRUE(store);
  struct Case {
    std::string question;
    std::string reason;
  };
  // The question is nothing but stop words. On an empty store this shows which check comes first:
  // the question is judged before the memory.
  EXPECT_EQ(MustRecall(*store, "what is it?").Abstain, "empty question");
  EXPECT_EQ(MustRecall(*store, "weather in Paris").Abstain, "no memory yet");
  Put(*store, Rec("qa-1", "How tall is the tower?", "324 metres"));
  for (const Case& c : std::vector<Case>{
           {"what is it?", "empty question"},
           {"", "empty question"},
           {"weather in Paris", "no remembered Q&A shares a content term with the question"},
       }) {
    core::Recall r = MustRecall(*store, c.question);
    EXPECT_EQ(r.Abstain, c.reason) << c.question;
    ASSERT_TRUE(r.Hits.has_value()) << c.question;  // [] in JSON, never null
    EXPECT_THAT(*r.Hits, IsEmpty());
    // The ampersand in "Q&A" is escaped in the JSON, so the expected reason has to be rewritten
    // the same way.
    EXPECT_EQ(core::Marshal(r),
              "{\"hits\":[],\"abstain\":\"" + base::ReplaceAll(c.reason, "&", "\\u0026") + "\"}");
  }
}

TEST_F(MemoryTest, RecallReturnsTheFiveBestWholeAnswers) {
  auto store = Open();
  ASSERT_TRUE(store);
  // Entry i mentions the term i + 1 times in its answer, from 2 for qa-1 to 8 for qa-7. The best
  // five are therefore qa-7 down to qa-3, and the two weakest, although they match, are cut off.
  for (int i = 1; i <= 7; ++i) {
    // More mentions of the term make a better match.
    std::string answer = "  paris";
    for (int j = 0; j < i; ++j) answer += " paris";
    answer += " fact " + std::to_string(i) + "\n";
    Put(*store, Rec("qa-" + std::to_string(i), "about paris", answer, Snap("Google Chrome")));
  }
  core::Recall r = MustRecall(*store, "what about Paris?");
  EXPECT_EQ(r.Abstain, "");
  ASSERT_TRUE(r.Hits.has_value());
  ASSERT_EQ(r.Hits->size(), 5u);
  EXPECT_EQ(r.Hits->at(0).Source, "wiki/apps/google-chrome.md#qa-7");
  EXPECT_EQ(r.Hits->at(4).Source, "wiki/apps/google-chrome.md#qa-3");
  for (size_t i = 1; i < r.Hits->size(); ++i) {
    EXPECT_GT(r.Hits->at(i - 1).Score, r.Hits->at(i).Score);
  }
  // The quote is the stored answer exactly, surrounding white space included.
  EXPECT_EQ(r.Hits->at(0).Quote, "  paris paris paris paris paris paris paris paris fact 7\n");
}

TEST_F(MemoryTest, RecallFavoursTheAppInFront) {
  auto store = Open();
  ASSERT_TRUE(store);
  // Two equal entries; the later one was asked in Safari.
  Put(*store, Rec("qa-1", "train times", "the 9:15 to Lyon", Snap("Mail")));
  Put(*store, Rec("qa-2", "train times", "the 9:15 to Lyon", Snap("Safari")));
  // A better match from another app, and a weaker one from Safari.
  Put(*store, Rec("qa-3", "lyon guide", "old town", Snap("Mail")));
  Put(*store, Rec("qa-4", "bus times", "the lyon bus station", Snap("Safari")));
  Put(*store, Rec("qa-5", "something long here", "about a trip to lyon one day", nullptr));

  // Scores without a boost, kept by source as the base for the comparisons below. Five entries
  // match and five is the most that Recall returns, so none is missing from the map.
  const core::Recall plain = MustRecall(*store, "Lyon");
  ASSERT_TRUE(plain.Hits.has_value());
  std::map<std::string, double> raw;
  for (const core::Hit& h : *plain.Hits) raw[h.Source] = h.Score;
  ASSERT_EQ(raw.size(), 5u);
  EXPECT_EQ(raw["wiki/apps/mail.md#qa-1"], raw["wiki/apps/safari.md#qa-2"]);
  // Without a snapshot the order is the ranking's: equal scores in memory order.
  EXPECT_EQ(plain.Hits->at(0).Source, "wiki/apps/mail.md#qa-3");

  // Both spellings have the slug "safari": the app in front is matched by slug, not by its exact
  // name.
  for (ctxsnap::SnapshotPtr snap : {Snap("  SAFARI "), Snap("safari!")}) {
    const core::Recall boosted = MustRecall(*store, "Lyon", snap);
    ASSERT_TRUE(boosted.Hits.has_value());
    ASSERT_EQ(boosted.Hits->size(), 5u);
    std::vector<std::string> order;
    for (const core::Hit& h : *boosted.Hits) {
      order.push_back(h.Source);
      const double want =
          h.Source.starts_with("wiki/apps/safari.md") ? raw[h.Source] * 1.5 : raw[h.Source];
      EXPECT_DOUBLE_EQ(h.Score, want) << h.Source;
    }
    // These two lines check that the example really tests something: qa-4 has to lose to qa-3 on
    // its own score and win once multiplied by 1.5. If a change to the ranking broke that, the
    // order below would prove nothing about the boost.
    EXPECT_LT(raw["wiki/apps/safari.md#qa-4"], raw["wiki/apps/mail.md#qa-3"]);
    EXPECT_GT(raw["wiki/apps/safari.md#qa-4"] * 1.5, raw["wiki/apps/mail.md#qa-3"]);
    EXPECT_THAT(order, ElementsAre("wiki/apps/safari.md#qa-4", "wiki/apps/safari.md#qa-2",
                                   "wiki/apps/mail.md#qa-3", "wiki/apps/mail.md#qa-1",
                                   "wiki/apps/unknown.md#qa-5"));
  }

  // A blank app boosts nothing; an app with no ASCII letter boosts the unknown page.
  const core::Recall blank = MustRecall(*store, "Lyon", Snap("  "));
  EXPECT_EQ(core::Marshal(blank), core::Marshal(plain));
  // This name has the slug "unknown", as does qa-5, which was recorded without a snapshot, so the
  // two count as the same app.
  const core::Recall foreign = MustRecall(*store, "Lyon", Snap("東京"));
  ASSERT_TRUE(foreign.Hits.has_value());
  for (const core::Hit& h : *foreign.Hits) {
    if (h.Source == "wiki/apps/unknown.md#qa-5") {
      EXPECT_DOUBLE_EQ(h.Score, raw[h.Source] * 1.5);
    }
  }
}

// Counting each entry's terms once must not change a single result: the ranking equals BM25
// over the entries' texts computed from scratch.
TEST_F(MemoryTest, RecallMatchesRankingFromScratch) {
  auto store = Open();
  ASSERT_TRUE(store);
  const std::vector<std::string> words = {"paris", "train",   "weather", "東京", "café", "lyon",
                                          "music", "Ünïcode", "tower",   "rain", "sun",  "the"};
  std::vector<quarnel::bm25::Row> rows;
  // A small fixed generator, so the same texts come up on every run. Unsigned arithmetic wraps
  // around by definition, and the shift at each use drops the low bits, which repeat after short
  // cycles.
  unsigned seed = 7;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 60; ++i) {
    std::string q, a;
    for (int j = 0; j < 3; ++j) q += words[(next() >> 8) % words.size()] + " ";
    // Between 6 and 10 words, so that the length of the entries plays a part in the scores.
    for (int j = 0; j < 6 + i % 5; ++j) a += words[(next() >> 8) % words.size()] + " ";
    Put(*store, Rec("qa-" + std::to_string(i), q, a));
    // The question, a line feed and the answer form one text, which is what the store's ranking
    // has to be equal to.
    rows.push_back({"qa-" + std::to_string(i), q + "\n" + a});
  }
  for (std::string question : {"paris weather", "東京 café the", "Unicode", "rain rain sun"}) {
    std::string content;
    // Rebuilds the query from its terms without the one stop word these questions contain.
    // Repeated terms stay, so "rain rain sun" still counts rain twice.
    for (const std::string& t : quarnel::tokenize::TokenizeV2(question)) {
      if (t == "the") continue;
      content += t + " ";
    }
    std::vector<quarnel::bm25::Result> want = quarnel::bm25::Rank(rows, content);
    if (want.size() > 5) want.resize(5);
    const core::Recall got = MustRecall(*store, question);
    ASSERT_TRUE(got.Hits.has_value());
    ASSERT_EQ(got.Hits->size(), want.size()) << question;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got.Hits->at(i).Source, "wiki/apps/unknown.md#" + want[i].EuID) << question;
      // Exact equality of the doubles, with no tolerance: counting terms in advance must lead to
      // the same arithmetic. No record names an app, so no boost comes into it.
      EXPECT_EQ(got.Hits->at(i).Score, want[i].Score) << question;
    }
  }
}

// Recall as a full scan computes it: every entry's question and answer ranked with BM25 from
// scratch, the rounded scores of the entries of the app in front times 1.5, a stable sort by
// those scores and the first five. The indexed recall must give exactly this.
core::Recall ScanRecall(const std::vector<core::QARecord>& records, const std::string& question,
                        const std::string& app) {
  core::Recall r;
  // Makes the list present but empty, so an abstaining result is written as [] and equals the
  // store's when compared as JSON.
  r.Hits.emplace();
  const std::string query = quarnel::tokenize::ContentQuery(question);
  if (query.empty()) {
    r.Abstain = "empty question";
    return r;
  }
  if (records.empty()) {
    r.Abstain = "no memory yet";
    return r;
  }
  std::vector<quarnel::bm25::Row> rows;
  std::vector<std::string> slugs;
  for (size_t i = 0; i < records.size(); ++i) {
    const core::QARecord& rec = records[i];
    // The row's id is the position in the records, not the record's own id, so a result leads
    // straight back to its record and app.
    rows.push_back({std::to_string(i), rec.Question + "\n" + rec.Answer});
    std::string rec_app(rec.Context ? base::TrimSpace(rec.Context->Foreground.App) : "");
    slugs.push_back(Slug(rec_app.empty() ? "unknown" : rec_app));
  }
  // An empty app gives an empty slug, which equals no entry's, since Slug returns at least
  // "unknown". Calling Slug on it would wrongly boost the entries without an app.
  const std::string app_slug = app.empty() ? "" : Slug(app);
  // Goes through the whole ranking before anything is cut: an entry in sixth place or lower can
  // still reach the first five once its score is multiplied by 1.5.
  for (const quarnel::bm25::Result& res : quarnel::bm25::Rank(rows, query)) {
    const size_t i = std::stoul(res.EuID);
    const double score = app_slug == slugs[i] ? res.Score * 1.5 : res.Score;
    r.Hits->push_back({records[i].Answer, "wiki/apps/" + slugs[i] + ".md#" + records[i].ID, score});
  }
  if (r.Hits->empty()) {
    r.Abstain = "no remembered Q&A shares a content term with the question";
    return r;
  }
  // The sort must be stable, so that entries with equal scores stay in the order in which the
  // ranking gave them.
  std::stable_sort(r.Hits->begin(), r.Hits->end(),
                   [](const core::Hit& a, const core::Hit& b) { return a.Score > b.Score; });
  if (r.Hits->size() > 5) r.Hits->resize(5);
  return r;
}

// Generated memories whose entries often tie (repeated texts, few words), spread over apps that
// share slugs, with texts in several writing systems: the indexed recall gives the full scan's
// hits, scores and order, whether the entries were replayed from the log or recorded since.
TEST_F(MemoryTest, RecallEqualsTheFullScan) {
  // Takes in case pairs, accents, scripts without spaces, stop words and an apostrophe. "ticket"
  // stands three times, so it is drawn three times as often and ties are more likely.
  const std::vector<std::string> words = {
      "paris", "Paris", "train",  "weather", "東京タワー", "café", "Lyon",  "music", "naïve",
      "rain",  "sun",   "the",    "what",    "42",         "x",    "Straße", "strasse", "αβγ",
      "don't", "road",  "ticket", "ticket",  "ticket",     "的",   "İstanbul"};
  // Holds spellings that share a slug, a blank name, a name with the slug "unknown" and the empty
  // string, which below means no snapshot at all.
  const std::vector<std::string> apps = {"Safari", "safari!", "Mail", "  ", "東京",
                                         "Google Chrome", "google chrome", ""};
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    base::TempDir home;
    std::mt19937 rng(seed);
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    auto text = [&](size_t max_words) {
      std::string out;
      // Can be 0, so empty questions and answers occur too.
      const size_t n = rng() % (max_words + 1);
      for (size_t i = 0; i < n; ++i) out += pick(words) + (rng() % 4 == 0 ? ", " : " ");
      return out;
    };
    // The same few texts come back often, so equal scores are common.
    std::vector<std::pair<std::string, std::string>> texts;
    for (int i = 0; i < 12; ++i) texts.emplace_back(text(3), text(8));
    auto record = [&](int i) {
      // About half of the records reuse one of the twelve texts. Either way the names refer to a
      // temporary pair, a copy in the first case, which lives as long as they do.
      const auto& [q, a] = rng() % 2 == 0 ? texts[rng() % texts.size()]
                                           : std::pair<std::string, std::string>{text(4), text(30)};
      const std::string app = pick(apps);
      return Rec("qa-" + std::to_string(i), q, a, app.empty() ? nullptr : Snap(app));
    };
    std::string log;
    for (int i = 0; i < 300; ++i) log += core::Marshal(record(i)) + "\n";
    ASSERT_TRUE(base::MkdirAll(home.Join("memory")).has_value());
    ASSERT_TRUE(base::WriteFile(home.Join("memory/qa.jsonl"), log).has_value());

    auto replayed = New(home.path(), [] { return kNow; });
    ASSERT_TRUE(replayed.has_value());
    std::shared_ptr<Store> store = *replayed;
    // These 40 entries go through Record, after the 300 that came from the log, so one index is
    // built up in both ways. Recall does not need the pages, so there is no Flush.
    for (int i = 300; i < 340; ++i) {
      ASSERT_TRUE(store->Record(base::Context::Background(), record(i)).has_value());
    }
    // Opened while the first store still runs. Record has put its lines on the disk before it
    // returns, so this replay finds all 340.
    auto reopened = New(home.path(), [] { return kNow; });
    ASSERT_TRUE(reopened.has_value());
    const std::vector<core::QARecord> records = store->Recent(1000);
    ASSERT_EQ(records.size(), 340u);

    for (int k = 0; k < 60; ++k) {
      // The first question is made of stop words, so each seed is certain to cover an abstaining
      // answer.
      const std::string question = k == 0 ? "what is it?" : text(5);
      const std::string app = pick(apps);
      const ctxsnap::SnapshotPtr snap = app.empty() ? nullptr : Snap(app);
      // The full scan expects the app already trimmed, while the stores get it as drawn and trim
      // it themselves. As JSON, one comparison covers hits, quotes, scores, order and reason.
      const std::string want = core::Marshal(ScanRecall(records, question, std::string(base::TrimSpace(app))));
      EXPECT_EQ(core::Marshal(MustRecall(*store, question, snap)), want) << question << " / " << app;
      EXPECT_EQ(core::Marshal(MustRecall(**reopened, question, snap)), want) << question;
    }
  }
}

// A log long enough to be decoded in many pieces at once still loads in its own order, skipped
// lines and all, and recall finds its entries under their own ids.
TEST_F(MemoryTest, LongLogLoadsInOrder) {
  std::string log;
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    // Puts in 31 unusable lines, before the records 0, 97, 194 and so on up to 2910, so a record's
    // place in the log differs from its place in memory.
    if (i % 97 == 0) log += "not a record\n";
    const std::string id = "qa-" + std::to_string(i);
    // The answer is a word found in no other record, so a recall for it must give exactly one hit.
    log += core::Marshal(Rec(id, "question " + std::to_string(i), "word" + std::to_string(i))) +
           "\n";
    want.push_back(id);
  }
  WriteLog(log);
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(IDs(store->Recent(5000)), want);
  // The first, the last and some in between, two of them neighbours. If the index and the entries
  // were out of step by even one place, a hit would carry another record's id.
  for (int i : {0, 511, 512, 1500, 2999}) {
    const core::Recall r = MustRecall(*store, "word" + std::to_string(i));
    ASSERT_TRUE(r.Hits.has_value());
    ASSERT_EQ(r.Hits->size(), 1u) << i;
    EXPECT_EQ(r.Hits->at(0).Source, "wiki/apps/unknown.md#qa-" + std::to_string(i));
  }
}

// Without threads (the process is at its limit) the store still starts and keeps what it is
// given: replay decodes on the opening thread and each page is written by its record; with one
// worker to be had, that one decodes the whole log.
TEST_F(MemoryTest, LoadsAndRecordsWithoutThreads) {
  std::string log;
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "qa-" + std::to_string(i);
    log += core::Marshal(Rec(id, "question " + std::to_string(i), "answer")) + "\n";
    want.push_back(id);
  }
  WriteLog(log);
  // The number of thread starts that still succeed before the others fail: none in the first
  // round, one in the second.
  for (int starts : {0, 1}) {
    SCOPED_TRACE(starts);
    base::FailThreadStartsForTest(1 << 20, starts);
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(IDs(store->Recent(5000)), want);
    const std::string page = home_.Join("wiki/apps/notes.md");
    // Set again with no successes allowed, so that Record cannot start the page task whatever the
    // replay used up.
    base::FailThreadStartsForTest(1 << 20);
    auto done = store->Record(base::Context::Background(),
                              Rec("qa-new" + std::to_string(starts), "q", "a", Snap("Notes")));
    // Switched off before the assertion, which may leave the test, so that threads can start again
    // either way.
    base::FailThreadStartsForTest(0);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    // Read without a Flush: with no task to hand it to, the page was written before Record
    // returned.
    EXPECT_THAT(ReadAll(page), ::testing::HasSubstr("qa-new" + std::to_string(starts)));
    // The next round opens the same home, so it has to find this record after the first thousand.
    want.push_back("qa-new" + std::to_string(starts));
  }
}

TEST_F(MemoryTest, RecallWithAnEndedContextFails) {
  auto store = Open();
  ASSERT_TRUE(store);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = store->Recall(ctx, "paris", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
}

// Four writers add 20 records each while one reader recalls and lists without a pause. Afterwards
// the log, the memory, the pages and a fresh replay must agree on the total.
TEST_F(MemoryTest, RecordsAndRecallsFromManyThreads) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Threads 0 and 2 write for one app and 1 and 3 for the other, so two writers compete for
        // each page. The Flush inside Put also waits for pages that other threads have made due.
        Put(*store, Rec("qa-" + std::to_string(t) + "-" + std::to_string(i), "shared question",
                        "answer", Snap("App " + std::to_string(t % 2))));
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      (void)MustRecall(*store, "shared question");
      (void)store->History("answer", 5);
    }
  });
  for (auto& th : threads) th.join();
  // Set after the writers have been joined, so the reader keeps going for as long as anything is
  // being written.
  stop = true;
  reader.join();
  EXPECT_EQ(store->Recent(1000).size(), 80u);
  EXPECT_EQ(base::Split(ReadAll(LogPath()), "\n").size(), 81u);  // 80 lines and the last "\n"
  // Two threads with 20 records each. A rewrite that went out with an older view of the memory,
  // after a newer one, would leave a smaller number here.
  EXPECT_THAT(ReadAll(home_.Join("wiki/apps/app-0.md")), ::testing::HasSubstr("entries: 40\n"));
  // Counting line feeds cannot show whether two records were mixed together; parsing the 80 lines
  // again does.
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Recent(1000).size(), 80u);
}

}  // namespace
}  // namespace ruvo::memory
