/*
 * Tests which wordings count as a follow-up, and which passages a question gets from the last
 * answer and the notes folders. The fixture joins a real memory store and notes index in a
 * temporary folder with a clock and a remembered-notes folder it controls. Tests record answers at
 * chosen ages, apply a configuration to set the memory switch and the folders, then look at the
 * hits returned.
 */
#include "daemon/recaller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/files.h"

namespace ruvo::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(IsFollowUpTest, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"and tomorrow?", true},
      {"what about it", true},
      {"What about Lyon", true},
      {"Why?", true},
      {"how come", true},
      {"then?", true},
      {"  and then?  ", true},
      {"tell me more", true},
      {"do it again", true},
      {"the second one", true},
      {"The LAST one please", true},
      {"use those instead", true},
      {"sonnet about the sea", false},  // "so" is not a whole word there
      {"Itinerary for Rome", false},    // nor is "It"
      {"the 2nd one", false},
      {"weather in Paris", false},
      {"andromeda distance", false},
      {"", false},
      {"can you explain it to me in simple words", false},  // nine words
      {"can you explain it to me in words", true},          // eight words
      {"\u00e9it", true},  // a non-ASCII letter is a boundary, as for the regular expression
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(isFollowUp(q), want) << q;
}

// The recaller's two callbacks capture the fixture and read it at each call, so a test may change
// now_ after SetUp and the next recall sees the new time.
class RecallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mem = memory::New(tmp_.Join("home"));
    ASSERT_TRUE(mem.has_value()) << mem.error().message();
    mem_ = *mem;
    rec_ = std::make_unique<recaller>(
        mem_, notes_, [this] { return tmp_.Join("remembered"); }, [this] { return now_; });
    // All three notes mention Lyon, so a search for that word tells them apart only by whether
    // their folder was indexed.
    Note(tmp_.Join("remembered/fav.md"), "# Remembered 2025-03-01\n\nMy favourite city is Lyon.");
    Note(tmp_.Join("wiki/trip.md"), "Lyon trip: train at 9:15 tomorrow.");
    // This folder is never configured; a hit from it would mean the index reaches beyond the
    // folders it was given.
    Note(tmp_.Join("other/x.md"), "Lyon is in France.");
  }

  // Creates the parent folder first, taken as the path up to its last slash, so
  // "remembered/fav.md" needs "remembered".
  void Note(const std::string& path, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/'))).has_value());
    ASSERT_TRUE(base::WriteFile(path, text).has_value());
  }

  void Remember(std::string question, std::string answer, base::Time ts) {
    core::QARecord r;
    r.ID = "qa-1";
    r.TS = ts;
    r.Question = std::move(question);
    r.Answer = std::move(answer);
    ASSERT_TRUE(mem_->Record(base::Context::Background(), r).has_value());
  }

  config::Config Memory(bool on) {
    config::Config c = config::Default();
    c.Memory.Enabled = on;
    // Awkward entries on purpose: a path padded with spaces, an empty one and a missing folder.
    // The tests expect the padded one to work and the other two to add nothing.
    c.Memory.Dirs = std::vector<std::string>{" " + tmp_.Join("wiki") + " ", "", tmp_.Join("nope")};
    return c;
  }

  std::vector<core::Hit> Recall(const std::string& q) {
    // The null snapshot is fine because recall uses neither its context nor its snapshot.
    return rec_->recall(base::Context::Background(), q, nullptr);
  }

  base::TempDir tmp_;
  base::Time now_ = base::Time::Date(2025, 3, 5, 9, 12, 0, 0);
  std::shared_ptr<memory::Store> mem_;
  std::shared_ptr<notes::Index> notes_ = std::make_shared<notes::Index>();
  std::unique_ptr<recaller> rec_;
};

std::vector<std::string> Sources(const std::vector<core::Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.Source);
  return out;
}

TEST_F(RecallerTest, FollowUpThenNotes) {
  rec_->apply(Memory(true));
  Remember("train to Lyon?", "The 9:15.", now_.Add(-5min));
  const auto hits = Recall("and tomorrow in Lyon?");
  // One previous answer plus one note from each of the two indexed folders. ASSERT stops here on a
  // mismatch, before hits[0] could be read from an empty list.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].Quote, "Q: train to Lyon?\nA: The 9:15.");
  EXPECT_THAT(hits[0].Source, ::testing::StartsWith("earlier question, "));
  EXPECT_EQ(hits[0].Score, 0);
  // The remembered-notes folder comes first, then the configured ones; missing ones are fine.
  EXPECT_THAT(Sources(hits), ::testing::Contains(tmp_.Join("remembered/fav.md")));
  EXPECT_THAT(Sources(hits), ::testing::Contains(tmp_.Join("wiki/trip.md")));
  EXPECT_THAT(Sources(hits), ::testing::Not(::testing::Contains(tmp_.Join("other/x.md"))));
}

TEST_F(RecallerTest, RecentMeansLessThanTenMinutes) {
  rec_->apply(Memory(false));
  struct Case {
    std::chrono::seconds age;
    bool hit;
  };
  // The limit is exclusive, so 599 s counts and 600 s does not. A record 60 s in the future gives
  // a negative age, which is below the limit and counts too.
  for (const Case& c :
       std::vector<Case>{{599s, true}, {600s, false}, {3600s, false}, {-60s, true}}) {
    // A fresh store for each age, since recall looks only at the newest record and the cases would
    // otherwise affect one another.
    auto mem = memory::New(tmp_.Join("home-" + std::to_string(c.age.count())));
    ASSERT_TRUE(mem.has_value());
    core::QARecord r;
    r.TS = now_.Add(-c.age);
    r.Question = "q";
    r.Answer = "a";
    ASSERT_TRUE((*mem)->Record(base::Context::Background(), r).has_value());
    // Never applied, so its memory switch stays off: the notes cannot add to the count, and the
    // default notes folder is not looked up.
    recaller rc(*mem, notes_, nullptr, [this] { return now_; });
    EXPECT_EQ(rc.recall(base::Context::Background(), "and then?", nullptr).size(), c.hit ? 1u : 0u)
        << c.age.count();
  }
}

TEST_F(RecallerTest, OnlyTheNewestRecordCounts) {
  rec_->apply(Memory(false));
  Remember("old", "old answer", now_.Add(-2min));
  Remember("new", "new answer", now_.Add(-1min));
  const auto hits = Recall("why?");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Quote, "Q: new\nA: new answer");
  // The last answer is still recent and a note would match, but the wording is no follow-up and
  // memory is off, so both sources stay silent.
  EXPECT_THAT(Recall("weather in Lyon"), IsEmpty());  // not a follow-up
}

TEST_F(RecallerTest, MemorySwitchControlsOnlyTheNotes) {
  Remember("train to Lyon?", "The 9:15.", now_.Add(-1min));
  // Before the first apply memory is off.
  EXPECT_EQ(Recall("and in Lyon?").size(), 1u);
  rec_->apply(Memory(false));
  EXPECT_EQ(Recall("and in Lyon?").size(), 1u);
  rec_->apply(Memory(true));
  EXPECT_EQ(Recall("and in Lyon?").size(), 3u);
  // The bare word is no follow-up, so the recorded answer drops out although it is only a minute
  // old.
  EXPECT_EQ(Recall("Lyon").size(), 2u);  // notes alone
}

// The question reads like a follow-up, but with no record there is nothing to quote; recall must
// check for that before it looks at the newest one.
TEST_F(RecallerTest, EmptyMemoryGivesOnlyNotes) {
  rec_->apply(Memory(true));
  EXPECT_THAT(
      Sources(Recall("and Lyon?")),
      ::testing::UnorderedElementsAre(tmp_.Join("remembered/fav.md"), tmp_.Join("wiki/trip.md")));
}

TEST_F(RecallerTest, SourceShowsLocalTime) {
  ::setenv("TZ", "XYZ-1", 1);  // one hour east of UTC, no zone files needed
  ::tzset();
  rec_->apply(Memory(false));
  // Moves the clock to three minutes after the record below, which keeps it within the ten-minute
  // limit.
  now_ = base::Time::Date(2025, 3, 5, 8, 10, 0, 0);
  Remember("q", "a", base::Time::Date(2025, 3, 5, 8, 7, 0, 0));  // 09:07 local
  const auto hits = Recall("and?");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Source, "earlier question, Mar 5 09:07");
}

TEST(RecallerDefaultsTest, RememberedNotesLiveInTheDataHome) {
  base::TempDir home;
  ::setenv("RUVO_HOME", home.path().c_str(), 1);
  ASSERT_TRUE(base::MkdirAll(home.Join("notes")).has_value());
  ASSERT_TRUE(base::WriteFile(home.Join("notes/20250301-090000-city.md"),
                              "# Remembered 2025-03-01\n\nFavourite city: Lyon.\n")
                  .has_value());
  auto mem = memory::New(home.path());
  ASSERT_TRUE(mem.has_value());
  // Without a folder callback the recaller takes the notes folder from the data home. It is worked
  // out at apply, so RUVO_HOME has to be set before that call.
  recaller rc(*mem, std::make_shared<notes::Index>());
  config::Config c = config::Default();
  c.Memory.Enabled = true;
  // No configured folders, so the single hit can come only from the default one.
  c.Memory.Dirs = std::vector<std::string>{};
  rc.apply(c);
  EXPECT_THAT(Sources(rc.recall(base::Context::Background(), "Lyon", nullptr)),
              ElementsAre(home.Join("notes/20250301-090000-city.md")));
  ::unsetenv("RUVO_HOME");
}

}  // namespace
}  // namespace ruvo::daemon
