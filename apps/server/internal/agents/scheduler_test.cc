#include "agents/scheduler.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "agents/agents_fakes.h"
#include "approvals/approvals.h"
#include "base/log.h"
#include "base/sync.h"

namespace ruvo::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

AgentPtr Define(const std::string& front_matter) {
  auto a = Parse("---\n" + front_matter + "\n---\nDo it.\n");
  EXPECT_TRUE(a.has_value()) << front_matter << ": " << (a ? "" : a.error().message());
  return std::make_shared<const Agent>(a ? *a : Agent{});
}

// "name/reason" of each fire.
std::vector<std::string> Names(const std::vector<Fire>& fires) {
  std::vector<std::string> out;
  for (const Fire& f : fires) out.push_back(f.Agent->Name + "/" + f.Reason);
  return out;
}

Doc Mail(std::string ref, std::string who) {
  return Doc{"gmail", std::move(who), "Hello", "Hi there", std::move(ref), base::Time()};
}

class SchedulerTest : public ::testing::Test {
 protected:
  void Use(std::vector<AgentPtr> agents) {
    s_.Registry = NewRegistry(agents);
    s_.Feed = feed_;
  }
  std::vector<std::string> TickAt(base::Duration since_start) {
    return Names(s_.Tick(base::Context::Background(), start_.Add(since_start)));
  }

  base::Time start_ = base::Time::Date(2026, 3, 2, 10, 0, 7, 0);
  std::shared_ptr<fake::Feed> feed_ = std::make_shared<fake::Feed>();
  Scheduler s_;
};

TEST_F(SchedulerTest, HeartbeatsCountFromTheFirstTick) {
  Use({Define("name: minute\ntriggers: [{heartbeat: 1m}]"),
       Define("name: fortyfive\ntriggers: [{heartbeat: 45s}]")});
  std::vector<std::vector<std::string>> fired;
  for (int tick = 0; tick <= 6; ++tick) fired.push_back(TickAt(tick * 30s));
  EXPECT_THAT(fired, ElementsAre(IsEmpty(), IsEmpty(),
                                 ElementsAre("minute/heartbeat", "fortyfive/heartbeat"), IsEmpty(),
                                 ElementsAre("minute/heartbeat", "fortyfive/heartbeat"), IsEmpty(),
                                 ElementsAre("minute/heartbeat", "fortyfive/heartbeat")));
  EXPECT_EQ(feed_->MailCalls(), 0u);
}

TEST_F(SchedulerTest, ASchedulesMinuteFiresOnceAndIsNotMadeUp) {
  Use({Define("name: every\ntriggers: [{schedule: '* * * * *'}]"),
       Define("name: both\ntriggers: [{schedule: '5 10 * * *', heartbeat: 30s}]")});
  EXPECT_THAT(TickAt(0s), ElementsAre("every/schedule"));
  EXPECT_THAT(TickAt(30s), IsEmpty());  // the same minute
  EXPECT_THAT(TickAt(60s), ElementsAre("every/schedule"));
  EXPECT_THAT(TickAt(90s), IsEmpty());
  // 10:05 comes only through the schedule; the heartbeat of that trigger is not used.
  EXPECT_THAT(TickAt(5min), ElementsAre("every/schedule", "both/schedule"));
  EXPECT_THAT(TickAt(5min + 20s), IsEmpty());
  EXPECT_THAT(TickAt(7min), ElementsAre("every/schedule"));
}

TEST_F(SchedulerTest, TheFirstMailPollOnlyLearnsWhatIsThere) {
  Use({Define("name: anyone\ntriggers: [{event: {mail: {}}}]"),
       Define("name: example\ntriggers: [{event: {mail: {from: '*@Example.com'}}}, "
              "{event: {mail: {from: '*@example.com'}}}]"),
       Define("name: tick\ntriggers: [{heartbeat: 1h}]")});
  std::vector<Doc> box = {Mail("m1", "ann@example.com")};
  feed_->mail = [&box](const std::string&) { return box; };

  EXPECT_THAT(TickAt(0s), IsEmpty());
  EXPECT_THAT(feed_->mail_queries, ElementsAre(""));
  box.insert(box.begin(), Mail("m2", "  Bob@EXAMPLE.com "));
  box.insert(box.begin(), Mail("", "no-ref@example.com"));
  EXPECT_THAT(TickAt(30s), IsEmpty());  // not due yet: polls are two minutes apart
  EXPECT_EQ(feed_->MailCalls(), 1u);
  std::vector<Fire> fires = s_.Tick(base::Context::Background(), start_.Add(2min));
  EXPECT_THAT(Names(fires), ElementsAre("anyone/mail", "example/mail", "example/mail"));
  EXPECT_EQ(fires[0].Input,
            "\n\n## Input\nNew mail.\n\n"
            "## Sources (cite each claim by its ref; say so if a source is missing)\n"
            "[1] gmail \u00B7 0001-01-01T00:00:00Z \u00B7   Bob@EXAMPLE.com  \u00B7 Hello "
            "\u2014 Hi there (ref: m2)\n");
  // Seen mail never fires again.
  EXPECT_THAT(TickAt(4min), IsEmpty());
  EXPECT_EQ(feed_->MailCalls(), 3u);
}

TEST_F(SchedulerTest, AFailedFirstPollLeavesTheSchedulerUnseeded) {
  Use({Define("name: anyone\ntriggers: [{event: {mail: {}}}]")});
  bool fail = true;
  std::vector<Doc> box = {Mail("m1", "ann@example.com")};
  feed_->mail = [&](const std::string&) -> base::Result<std::vector<Doc>> {
    if (fail) return base::Failf("zuk find: exit status 2: not logged in");
    return box;
  };
  s_.PollEvery = 1min;
  EXPECT_THAT(TickAt(0s), IsEmpty());
  fail = false;
  EXPECT_THAT(TickAt(30s), IsEmpty());  // not retried before the interval
  EXPECT_THAT(TickAt(60s), IsEmpty());  // seeds
  box.push_back(Mail("m2", "bob@example.com"));
  EXPECT_THAT(TickAt(120s), ElementsAre("anyone/mail"));
  EXPECT_EQ(feed_->MailCalls(), 3u);
}

TEST_F(SchedulerTest, OnlyAPureMailTriggerMakesTheTickPoll) {
  Use({Define("name: mixed\ntriggers: [{schedule: '0 0 1 1 *', event: {mail: {}}}]")});
  EXPECT_THAT(TickAt(0s), IsEmpty());
  EXPECT_EQ(feed_->MailCalls(), 0u);
  s_.Feed = nullptr;
  s_.Registry = NewRegistry({Define("name: mail\ntriggers: [{event: {mail: {}}}]")});
  EXPECT_THAT(TickAt(10min), IsEmpty());  // no feed: nothing to poll
}

TEST(GlobMatchTest, Senders) {
  struct Case {
    std::string pattern, text;
    bool want;
  } cases[] = {
      {"", "anyone", true},
      {"*", "anyone", true},
      {"*@example.com", "ann@example.com", true},
      {"*@example.com", "Ann@EXAMPLE.COM", true},
      {"*@Example.com", "  ann@example.com\t", true},
      {"*@example.com", "Ann <ann@example.com>", false},
      {"*<*@example.com>", "Ann <ann@example.com>", true},
      {"*@example.com", "ann@example.org", false},
      {"*@example.com", "a/b@example.com", false},
      {"ann@example.co?", "ann@example.com", true},
      {"[ab]nn@x", "bnn@x", true},
      {"[^ab]nn@x", "bnn@x", false},
      {"[a-c]nn@x", "cnn@x", true},
      {"\\*@x", "*@x", true},
      {"\\*@x", "a@x", false},
      {"[ab", "a", false},
      {"a\\", "a", false},
      {"x*[", "xyz", false},
      {"\u00C9mile@x", "\u00E9mile@x", true},
      // A class may match the "/" that no star may cross, so a later way through the pattern
      // can succeed where the first one fails.
      {"*a[/x]*b", "axa/b", true},
      {"*a[/x]*b", "axa/a/b", false},
      {"a*/*b", "ax/yb", true},
      {"a*b", "ax/yb", false},
      // Many stars against a long sender that almost matches: answered at once.
      {"*a*a*a*a*a*a*a*b", std::string(80, 'a'), false},
      {"*a*a*a*a*a*a*a*b", std::string(80, 'a') + "b", true},
      {"**", "", true},
      {"*?", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
  }
}

TEST(DispatchTest, ARunsEventsComeBetweenStartedAndDone) {
  auto asker = std::make_shared<fake::Asker>();
  asker->fail = base::Error("agent: model unreachable");
  Scheduler s;
  s.Runner = NewRunner(asker, nullptr, nullptr);
  std::vector<std::string> got;
  s.Emit = [&got](const std::string& name, const core::Event& e) {
    got.push_back(name + " " + core::Marshal(e));
  };
  s.dispatch(base::Context::Background(), Fire{Define("name: daily"), "heartbeat", "in"});
  EXPECT_THAT(
      got,
      ElementsAre("daily {\"type\":\"tool\",\"name\":\"trigger:heartbeat\",\"status\":\"started\"}",
                  "daily {\"type\":\"token\",\"text\":\"thinking\"}",
                  "daily {\"type\":\"error\",\"reason\":\"agent: model unreachable\"}",
                  "daily {\"type\":\"done\"}"));
  EXPECT_EQ(asker->Queries()[0].Text, "Do it.\n\n## Input\nin");
}

// The loop on a fake clock: ticks every 30 seconds, one scheduled run per agent at a time, and a
// stop that waits for the runs it started.
TEST(RunTest, TicksRunsAndStopsCleanly) {
  auto clock = std::make_shared<fake::Clock>(base::Time::Date(2026, 3, 2, 10, 0, 0, 0));
  auto asker = std::make_shared<fake::Asker>();
  base::Signal release;
  std::atomic<int> blocked{0};
  asker->during = [&] {
    ++blocked;
    release.Wait();
  };
  Scheduler s;
  s.Registry = NewRegistry({Define("name: beat\ntriggers: [{heartbeat: 30s}]")});
  s.Runner = NewRunner(asker, nullptr, nullptr);
  s.Clock = clock;
  fake::Events events;
  s.Emit = [&](const std::string&, const core::Event& e) { events.emit()(e); };

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&s, ctx = ctx] { s.Run(ctx); });
  ASSERT_TRUE(clock->WaitTimers(1));  // the first tick only sees the heartbeat
  clock->Advance(30s);
  ASSERT_TRUE(clock->WaitTimers(2));  // the second tick fires it
  for (int i = 0; i < 3000 && blocked.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked.load(), 1);
  // While the run waits, the next fire of the same agent is skipped.
  clock->Advance(30s);
  ASSERT_TRUE(clock->WaitTimers(3));
  EXPECT_EQ(asker->Queries().size(), 1u);

  // Stopping waits for the run that is still going.
  cancel();
  EXPECT_FALSE(events.lines().find("\"done\"") != std::string::npos);
  release.Notify();
  loop.join();
  EXPECT_NE(events.lines().find("{\"type\":\"done\"}"), std::string::npos);
  EXPECT_EQ(asker->Queries().size(), 1u);
}

TEST(RunTest, ARunWhoseThreadCannotStartIsLoggedAndTheNextFireRuns) {
  auto clock = std::make_shared<fake::Clock>(base::Time::Date(2026, 3, 2, 10, 0, 0, 0));
  auto asker = std::make_shared<fake::Asker>();
  Scheduler s;
  s.Registry = NewRegistry({Define("name: beat\ntriggers: [{heartbeat: 30s}]")});
  s.Runner = NewRunner(asker, nullptr, nullptr);
  s.Clock = clock;
  s.Emit = [](const std::string&, const core::Event&) {};
  base::ScopedLogCapture log;

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&s, ctx = ctx] { s.Run(ctx); });
  ASSERT_TRUE(clock->WaitTimers(1));
  base::FailThreadStartsForTest(1);
  clock->Advance(30s);
  ASSERT_TRUE(clock->WaitTimers(2));  // the fire's thread was refused
  EXPECT_THAT(log.Text(), testing::HasSubstr("agent beat: run not started: start thread: "
                                             "Resource temporarily unavailable"));
  EXPECT_TRUE(asker->Queries().empty());
  // The refused run does not count as going: the next fire runs.
  clock->Advance(30s);
  ASSERT_TRUE(clock->WaitTimers(3));
  for (int i = 0; i < 3000 && asker->Queries().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(asker->Queries().size(), 1u);
  cancel();
  loop.join();
}

// Waits (up to a generous limit) until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Every new mail gets exactly its run: two mails of one poll give two runs; ten give ten, four
// side by side while they wait (as for an approval) and the rest as those end.
TEST(RunTest, EveryMailGetsItsRun) {
  auto clock = std::make_shared<fake::Clock>(base::Time::Date(2026, 3, 2, 10, 0, 0, 0));
  auto feed = std::make_shared<fake::Feed>();
  std::mutex box_mu;
  std::vector<Doc> box = {Mail("m0", "ann@example.com")};
  feed->mail = [&](const std::string&) -> base::Result<std::vector<Doc>> {
    std::lock_guard lock(box_mu);
    return box;
  };
  auto deliver = [&](int from, int to) {
    std::lock_guard lock(box_mu);
    for (int i = from; i <= to; ++i) box.insert(box.begin(), Mail(fmt::format("m{}", i), "bob@x"));
  };
  auto asker = std::make_shared<fake::Asker>();
  Scheduler s;
  s.Registry = NewRegistry({Define("name: inbox\ntriggers: [{event: {mail: {}}}]")});
  s.Runner = NewRunner(asker, nullptr, nullptr);
  s.Feed = feed;
  s.Clock = clock;
  s.PollEvery = 30s;
  std::atomic<int> done_events{0};
  s.Emit = [&](const std::string&, const core::Event& e) {
    if (e.Type == "done") ++done_events;
  };
  // The refs of the mails that runs were asked about, each as often as it was.
  auto refs = [&] {
    std::multiset<std::string> out;
    for (const core::Query& q : asker->Queries()) {
      size_t at = q.Text.find("(ref: ");
      if (at != std::string::npos) out.insert(q.Text.substr(at + 6, q.Text.find(')', at) - at - 6));
    }
    return out;
  };

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&s, ctx = ctx] { s.Run(ctx); });
  ASSERT_TRUE(clock->WaitTimers(1));  // the first poll learns m0

  deliver(1, 2);
  clock->Advance(30s);
  ASSERT_TRUE(clock->WaitTimers(2));
  ASSERT_TRUE(Eventually([&] { return done_events.load() == 2; }));
  EXPECT_EQ(refs(), (std::multiset<std::string>{"m1", "m2"}));

  // Ten more while every run waits: four go at once, none is skipped.
  base::Signal release;
  std::atomic<int> waiting{0};
  asker->during = [&] {
    ++waiting;
    release.Wait();
  };
  deliver(3, 12);
  clock->Advance(30s);
  ASSERT_TRUE(clock->WaitTimers(3));
  ASSERT_TRUE(Eventually([&] { return waiting.load() == 4; }));
  // The mail of a later poll waits behind them: nothing is lost while the runs are held.
  deliver(13, 13);
  clock->Advance(30s);
  ASSERT_TRUE(clock->WaitTimers(4));
  EXPECT_EQ(waiting.load(), 4);
  release.Notify();
  ASSERT_TRUE(Eventually([&] { return done_events.load() == 13; }));
  std::multiset<std::string> want;
  for (int i = 1; i <= 13; ++i) want.insert(fmt::format("m{}", i));
  EXPECT_EQ(refs(), want);

  cancel();
  loop.join();
  EXPECT_EQ(asker->Queries().size(), 13u);
}

// A run that waits (for an approval, say) holds up neither the agent's later mail nor its
// other triggers beyond its own: the mail runs beside it, the next heartbeat is skipped.
TEST(RunTest, AWaitingRunDoesNotSwallowLaterMail) {
  auto clock = std::make_shared<fake::Clock>(base::Time::Date(2026, 3, 2, 10, 0, 0, 0));
  auto feed = std::make_shared<fake::Feed>();
  std::mutex box_mu;
  std::vector<Doc> box;
  feed->mail = [&](const std::string&) -> base::Result<std::vector<Doc>> {
    std::lock_guard lock(box_mu);
    return box;
  };
  auto asker = std::make_shared<fake::Asker>();
  base::Signal release;
  std::atomic<int> waiting{0};
  asker->during = [&] {
    if (++waiting == 1) release.Wait();  // only the first run waits
  };
  Scheduler s;
  s.Registry = NewRegistry(
      {Define("name: both\ntriggers: [{heartbeat: 30s}, {event: {mail: {from: '*@x'}}}]")});
  s.Runner = NewRunner(asker, nullptr, nullptr);
  s.Feed = feed;
  s.Clock = clock;
  s.PollEvery = 30s;
  std::atomic<int> done_events{0};
  s.Emit = [&](const std::string&, const core::Event& e) {
    if (e.Type == "done") ++done_events;
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&s, ctx = ctx] { s.Run(ctx); });
  ASSERT_TRUE(clock->WaitTimers(1));
  clock->Advance(30s);  // the heartbeat's run starts and waits
  ASSERT_TRUE(clock->WaitTimers(2));
  ASSERT_TRUE(Eventually([&] { return waiting.load() == 1; }));
  {
    std::lock_guard lock(box_mu);
    box.push_back(Mail("late", "carol@x"));
  }
  clock->Advance(30s);  // the heartbeat again (skipped) and the mail (runs)
  ASSERT_TRUE(clock->WaitTimers(3));
  ASSERT_TRUE(Eventually([&] { return done_events.load() == 1; }));
  ASSERT_EQ(asker->Queries().size(), 2u);
  EXPECT_NE(asker->Queries()[1].Text.find("(ref: late)"), std::string::npos);
  release.Notify();
  ASSERT_TRUE(Eventually([&] { return done_events.load() == 2; }));
  cancel();
  loop.join();
  EXPECT_EQ(asker->Queries().size(), 2u);
}

}  // namespace
}  // namespace ruvo::agents
