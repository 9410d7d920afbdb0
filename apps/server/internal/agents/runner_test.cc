/*
 * Pins down the approval rule for tool names, the exact text of the run prompt, and whole runs of
 * a runner wired to a fake asker and a fake feed. A run gathers documents, announces them and only
 * then asks the prompt, so most run tests compare the emitted events as JSON lines in order; a
 * moved, added or missing event fails them. The fixture leaves the approvals store and the clock
 * unset, and tests that need one install it before calling Run.
 */
#include "agents/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agents/agents_fakes.h"
#include "approvals/approvals.h"
#include "base/json.h"

namespace ruvo::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Agent Named(std::string name, std::string body = "") {
  Agent a;
  a.Name = std::move(name);
  a.Body = std::move(body);
  return a;
}

// The fields are filled by position in Doc's order: source, who, where, text, ref, time. Swapping
// two of Doc's string fields would still compile and put the values in the wrong places.
Doc MailDoc(std::string ref, std::string who = "ann@example.com") {
  return Doc{"gmail", std::move(who), "Lunch?", "Shall we meet at noon?", std::move(ref),
             base::Time::Date(2026, 3, 2, 9, 30, 0, 0)};
}

// Every name is tried against both agents, which shows that the agent's own list only adds to the
// one-way words. The false rows mark the limits of the rule: "send-mail" lacks the "_" joint, and
// "mail_send_x" has the word in the middle, not at either end.
TEST(NeedsApprovalTest, OneWayNamesAndTheAgentsList) {
  Agent plain = Named("a");
  Agent listed = Named("b");
  // Upper case here against "zuk" and "Zuk" in the table shows that case is ignored for the entry
  // as well as for the tool.
  listed.Approvals.Before = {"ZUK", "remember"};
  struct Case {
    std::string tool;
    bool plain, listed;
  } cases[] = {
      {"send", true, true},          {"send_mail", true, true},
      {"mail_send", true, true},     {"Delete", true, true},
      {"publish_post", true, true},  {"PAY_invoice", true, true},
      {"sendmail", false, false},    {"resend", false, false},
      {"send-mail", false, false},   {"zuk", false, true},
      {"Zuk", false, true},          {"remember", false, true},
      {"act", false, false},         {"mail_send_x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NeedsApproval(plain, c.tool), c.plain) << c.tool;
    EXPECT_EQ(NeedsApproval(listed, c.tool), c.listed) << c.tool;
  }
}

TEST(PromptTest, BodyInputAndSources) {
  Agent a = Named("a", "Summarise my mail.");
  EXPECT_EQ(Prompt(a, "", {}), "Summarise my mail.");
  EXPECT_EQ(Prompt(a, "Only urgent ones.", {}), "Summarise my mail.\n\n## Input\nOnly urgent ones.");

  // An unset time is still printed, as year 1 in UTC, and an empty sender leaves its place blank
  // between the two dots, so every source line keeps the same number of fields.
  Doc zero{"calendar", "", "Standup", "Standup", "gcal:1", base::Time()};
  Doc offset = MailDoc("m1");
  offset.When = base::Time::Date(2026, 3, 2, 9, 30, 5, 0, 2 * 3600);
  // Sources are numbered from 1 in the order given, not by time: the 2026 mail stays ahead of the
  // document with the zero time.
  EXPECT_EQ(Prompt(a, "x", {offset, zero}),
            "Summarise my mail.\n\n## Input\nx\n\n"
            "## Sources (cite each claim by its ref; say so if a source is missing)\n"
            "[1] gmail \u00B7 2026-03-02T09:30:05+02:00 \u00B7 ann@example.com \u00B7 Lunch? "
            "\u2014 Shall we meet at noon? (ref: m1)\n"
            "[2] calendar \u00B7 0001-01-01T00:00:00Z \u00B7  \u00B7 Standup \u2014 Standup "
            "(ref: gcal:1)\n");
  // No body and no input: the sources heading comes first.
  EXPECT_TRUE(Prompt(Named("n"), "", {zero}).starts_with("\n\n## Sources"));
}

TEST(PromptTest, OneLineCutsAtACharacterBoundary) {
  EXPECT_EQ(oneLine("  a\tb\n\nc  ", 300), "a b c");
  // The limit covers the text alone; the ellipsis takes three more bytes in UTF-8, so this result
  // is 303 bytes long.
  EXPECT_EQ(oneLine(std::string(400, 'x'), 300), std::string(300, 'x') + "\u2026");
  EXPECT_EQ(oneLine(std::string(300, 'x'), 300), std::string(300, 'x'));
  // 299 bytes, then a two-byte character that would straddle the limit.
  EXPECT_EQ(oneLine(std::string(299, 'x') + "\u00E9\u00E9", 300),
            std::string(299, 'x') + "\u2026");
}

// GoogleTest builds a new fixture for each test, so recorded queries and events never carry over
// from one test to the next.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_.Asker = asker_;
    runner_.Feed = feed_;
  }
  // The runner shares these objects, so changing a fake through its pointer reaches the runner,
  // but pointing the member at a new fake does not until the runner's field is assigned again.
  std::shared_ptr<fake::Asker> asker_ = std::make_shared<fake::Asker>();
  std::shared_ptr<fake::Feed> feed_ = std::make_shared<fake::Feed>();
  Runner runner_;
  fake::Events events_;
};

TEST_F(RunnerTest, WithoutGatherNothingIsFetchedAndTheQueryNamesTheAgent) {
  Agent a = Named("daily", "Say hello.");
  ASSERT_TRUE(runner_.Run(base::Context::Background(), a, "now", nullptr, events_.emit()));
  EXPECT_THAT(feed_->mail_queries, IsEmpty());
  EXPECT_THAT(feed_->windows, IsEmpty());
  auto queries = asker_->Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].Text, "Say hello.\n\n## Input\nnow");
  EXPECT_EQ(queries[0].Mode, "agent");
  EXPECT_EQ(queries[0].Agent, "daily");
  EXPECT_EQ(events_.lines(),
            "{\"type\":\"token\",\"text\":\"thinking\"}\n"
            "{\"type\":\"answer\",\"text\":\"all done\"}\n");
}

TEST_F(RunnerTest, GatheredDocumentsAreAnnouncedAndCited) {
  Agent a = Named("daily", "Brief me.");
  a.Gather.Mail = "is:unread";
  a.Gather.Calendar = "today";
  feed_->mail = [](const std::string&) { return std::vector<Doc>{MailDoc("m1")}; };
  feed_->calendar = std::vector<Doc>{
      Doc{"calendar", "", "Standup", "Standup", "gcal:1", base::Time::Date(2026, 3, 2, 9, 0, 0, 0)}};
  // The offset matters: the window runs between midnights of the clock's own zone. From
  // 15:04:05+02:00 it starts at 00:00+02:00, which is 22:00 UTC on the day before.
  auto clock = std::make_shared<fake::Clock>(base::Time::Date(2026, 3, 2, 15, 4, 5, 0, 2 * 3600));
  runner_.Clock = clock;

  ASSERT_TRUE(runner_.Run(base::Context::Background(), a, "", nullptr, events_.emit()));
  EXPECT_THAT(feed_->mail_queries, ElementsAre("is:unread"));
  ASSERT_EQ(feed_->windows.size(), 1u);
  EXPECT_EQ(feed_->windows[0].first.RFC3339(), "2026-03-02T00:00:00+02:00");
  EXPECT_EQ(feed_->windows[0].second.RFC3339(), "2026-03-03T00:00:00+02:00");
  // Mail is announced before the calendar, and the ref appears twice in each event, as source and
  // as action.
  EXPECT_EQ(events_.lines(),
            "{\"type\":\"result\",\"source\":\"m1\",\"kind\":\"gmail\",\"title\":\"Lunch?\","
            "\"action\":\"m1\"}\n"
            "{\"type\":\"result\",\"source\":\"gcal:1\",\"kind\":\"calendar\",\"title\":"
            "\"Standup\",\"action\":\"gcal:1\"}\n"
            "{\"type\":\"token\",\"text\":\"thinking\"}\n"
            "{\"type\":\"answer\",\"text\":\"all done\"}\n");
  std::string prompt = asker_->Queries()[0].Text;
  EXPECT_TRUE(prompt.starts_with("Brief me.\n\n## Sources")) << prompt;
  EXPECT_NE(prompt.find("(ref: m1)\n[2] calendar"), std::string::npos) << prompt;
}

TEST_F(RunnerTest, GatherFailuresAreReportedAndTheRunGoesOn) {
  struct Case {
    bool mail_fails, calendar_fails;
    std::string reason;
    size_t results;
  } cases[] = {
      {true, false, "mail: zuk find: exit status 2: not logged in", 1},
      {false, true, "calendar: zuk calendar: no handle configured", 1},
      {true, true, "mail: zuk find: exit status 2: not logged in; calendar: zuk calendar: no "
                   "handle configured",
       0},
  };
  for (const Case& c : cases) {
    auto feed = std::make_shared<fake::Feed>();
    // Captures the loop's case by reference, so this feed may be asked only during its own
    // iteration; the next one installs a new feed.
    feed->mail = [&](const std::string&) -> base::Result<std::vector<Doc>> {
      if (c.mail_fails) return base::Failf("zuk find: exit status 2: not logged in");
      return std::vector<Doc>{MailDoc("m1")};
    };
    if (c.calendar_fails) feed->calendar = base::Failf("zuk calendar: no handle configured");
    else feed->calendar = std::vector<Doc>{MailDoc("c1")};
    runner_.Feed = feed;
    Agent a = Named("a", "b");
    // Both sources are requested in every case, so a single failure also shows that the other
    // source's document still arrives.
    a.Gather = GatherCfg{"q", "today"};
    fake::Events events;
    ASSERT_TRUE(runner_.Run(base::Context::Background(), a, "", nullptr, events.emit()));
    auto all = events.all();
    ASSERT_GE(all.size(), 1u);
    // The failure comes before any result event, and two failures share one event, mail first.
    EXPECT_EQ(core::Marshal(all[0]),
              "{\"type\":\"tool\",\"name\":\"gather\",\"status\":\"error\",\"reason\":" +
                  base::json::Quote(c.reason) + "}");
    size_t results = 0;
    for (const auto& e : all) results += e.Type == "result";
    EXPECT_EQ(results, c.results);
  }
}

// The calendar keyword is matched exactly, unlike tool names: "Today" fetches nothing.
TEST_F(RunnerTest, OnlyTodayFetchesTheCalendar) {
  Agent a = Named("a");
  a.Gather.Calendar = "Today";
  ASSERT_TRUE(runner_.Run(base::Context::Background(), a, "", nullptr, events_.emit()));
  EXPECT_THAT(feed_->windows, IsEmpty());
}

TEST_F(RunnerTest, TheAskersErrorIsReturnedUnchanged) {
  asker_->fail = base::Error("agent: model unreachable");
  auto ran = runner_.Run(base::Context::Background(), Named("a"), "", nullptr, events_.emit());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "agent: model unreachable");
}

// A one-way step waits for the user; only "approve" lets it run.
TEST_F(RunnerTest, OneWayStepsWaitForApproval) {
  struct Case {
    std::string answer;  // "" : the run's context ends while it waits
    std::string verdict, reason;
  } cases[] = {
      {"approve", "approved", "ada"},
      {"reject", "denied", "ada"},
      {"", "denied", ""},
  };
  for (const Case& c : cases) {
    // Store, asker and events are new for each case, so what ran and what was answered is counted
    // from empty.
    auto store = approvals::New();
    runner_.Approvals = store;
    asker_ = std::make_shared<fake::Asker>();
    asker_->tools = {"send_mail", "act"};
    runner_.Asker = asker_;
    fake::Events events;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Run blocks its caller while the step waits, so the answer has to come from a second thread.
    std::thread answer([&, cancel = cancel] {
      core::Event asked = events.WaitFor("approval");
      EXPECT_EQ(asked.Action, "send_mail");
      EXPECT_THAT(asked.Options, ElementsAre("approve", "reject"));
      if (c.answer.empty()) {
        // Ending the context counts as a denial with no actor, hence the empty reason, yet the run
        // itself still succeeds.
        cancel();
      } else {
        EXPECT_TRUE(store->Resolve(asked.ID, c.answer, "ada"));
      }
    });
    auto ran = runner_.Run(ctx, Named("a"), "", nullptr, events.emit());
    // Joined before the result is checked: leaving the scope with the thread still joinable would
    // terminate the program, and the lambda refers to locals of this iteration.
    answer.join();
    cancel();
    EXPECT_TRUE(ran) << c.answer;

    bool approved = c.verdict == "approved";
    // "act" is not one-way, so it runs whatever happened to the step before it.
    std::vector<std::string> want_ran = {"act"};
    if (approved) want_ran = {"send_mail", "act"};
    EXPECT_EQ(asker_->Ran(), want_ran);
    std::string lines = events.lines();
    std::string expected =
        "{\"type\":\"token\",\"text\":\"thinking\"}\n"
        "{\"type\":\"tool\",\"name\":\"send_mail\",\"status\":\"awaiting_approval\"}\n";
    std::vector<core::Event> all = events.all();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[2].Type, "approval");
    // Copied from the run rather than spelled out; of this event only the type, action and options
    // are checked.
    expected += core::Marshal(all[2]) + "\n";
    expected += "{\"type\":\"tool\",\"name\":\"send_mail\",\"status\":\"" + c.verdict + "\"" +
                (c.reason.empty() ? "" : ",\"reason\":\"" + c.reason + "\"") + "}\n";
    // An approved step goes from "approved" straight to "done", with no "running" event in between
    // as "act" has.
    if (approved) {
      expected += "{\"type\":\"tool\",\"title\":\"send_mail\",\"name\":\"send_mail\","
                  "\"status\":\"done\"}\n";
    }
    expected +=
        "{\"type\":\"tool\",\"title\":\"act\",\"name\":\"act\",\"status\":\"running\"}\n"
        "{\"type\":\"tool\",\"title\":\"act\",\"name\":\"act\",\"status\":\"done\"}\n"
        "{\"type\":\"answer\",\"text\":\"all done\"}\n";
    EXPECT_EQ(lines, expected) << c.answer;
    // A denied step still hands the asker a result, a sentence saying it did not run, and the
    // asker carries on to its answer.
    EXPECT_EQ(asker_->Results()[0],
              approved ? "ok" : "send_mail was not approved, so it did not run");
  }
}

TEST_F(RunnerTest, WithoutAnApprovalsStoreOneWayStepsAreDenied) {
  asker_->tools = {"publish_post"};
  ASSERT_TRUE(runner_.Run(base::Context::Background(), Named("a"), "", nullptr, events_.emit()));
  EXPECT_THAT(asker_->Ran(), IsEmpty());
  // With no store there is nobody to ask, so no "approval" event appears and the denial follows at
  // once.
  EXPECT_EQ(events_.lines(),
            "{\"type\":\"token\",\"text\":\"thinking\"}\n"
            "{\"type\":\"tool\",\"name\":\"publish_post\",\"status\":\"awaiting_approval\"}\n"
            "{\"type\":\"tool\",\"name\":\"publish_post\",\"status\":\"denied\","
            "\"reason\":\"no approvals configured\"}\n"
            "{\"type\":\"answer\",\"text\":\"all done\"}\n");
}

// Both runs share one asker whose list of executed tools keeps growing, so the denied run has to
// come first for the empty check to mean anything.
TEST_F(RunnerTest, ListedToolsWaitOnlyForTheAgentThatListsThem) {
  asker_->tools = {"zuk"};
  Agent listed = Named("a");
  listed.Approvals.Before = {"ZUK"};
  ASSERT_TRUE(runner_.Run(base::Context::Background(), listed, "", nullptr, events_.emit()));
  EXPECT_THAT(asker_->Ran(), IsEmpty());
  ASSERT_TRUE(runner_.Run(base::Context::Background(), Named("b"), "", nullptr, events_.emit()));
  EXPECT_THAT(asker_->Ran(), ElementsAre("zuk"));
}

}  // namespace
}  // namespace ruvo::agents
