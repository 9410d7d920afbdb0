/*
 * Checks the feed against a fake searcher that records what it was asked, and then against a
 * program from the test data directory. Together the tests fix the search defaults, the mapping of
 * the fields and the passing on of error texts.
 */
#include "agents/zukfeed/zukfeed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ruvo::zukfeed {
namespace {

using ::testing::ElementsAre;

// Records the query and options before it looks at `fail`, so a failing call can be inspected too;
// the mail test reads seen[1] after its failed search.
class FakeSearch final : public sources::Searcher {
 public:
  base::Result<std::vector<sources::Item>> Search(const base::Context&, const std::string& query,
                                                  const sources::SearchOpts& opts) override {
    queries.push_back(query);
    seen.push_back(opts);
    if (!fail.empty()) return base::Fail(base::Error(fail));
    return items;
  }
  std::vector<sources::Item> items;
  std::string fail;
  std::vector<std::string> queries;
  std::vector<sources::SearchOpts> seen;
};

TEST(FeedTest, MailDefaultsToGmailAndTwenty) {
  auto search = std::make_shared<FakeSearch>();
  // An Item has its time second, a Doc has it last. Checking every field below catches a
  // conversion that mixes up the neighbouring strings.
  search->items = {sources::Item{"gmail", base::Time::Date(2026, 3, 2, 8, 0, 0, 0), "ann",
                                 "Lunch", "At noon?", "gmail:1"}};
  Feed f;
  f.Search = search;
  auto docs = f.Mail(base::Context::Background(), "");
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 1u);
  const agents::Doc& d = (*docs)[0];
  EXPECT_EQ(d.Source, "gmail");
  EXPECT_EQ(d.Who, "ann");
  EXPECT_EQ(d.Where, "Lunch");
  EXPECT_EQ(d.Text, "At noon?");
  EXPECT_EQ(d.Ref, "gmail:1");
  EXPECT_EQ(d.When, base::Time::Date(2026, 3, 2, 8, 0, 0, 0));
  ASSERT_EQ(search->seen.size(), 1u);
  EXPECT_EQ(search->seen[0].From, "");
  EXPECT_EQ(search->seen[0].Only, "gmail");
  EXPECT_EQ(search->seen[0].Limit, 20);

  // The same feed is used again: the restriction and the limit are read at each call, so the new
  // values show up in the second search.
  f.MailOnly = "outlook";
  f.Limit = 5;
  search->fail = "zuk find: exit status 2: not logged in";
  auto failed = f.Mail(base::Context::Background(), "is:unread");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "zuk find: exit status 2: not logged in");
  EXPECT_EQ(search->seen[1].Only, "outlook");
  EXPECT_EQ(search->seen[1].Limit, 5);
  EXPECT_THAT(search->queries, ElementsAre("", "is:unread"));
}

TEST(FeedTest, WithoutACalendarThereAreNoEvents) {
  Feed f;
  f.Search = std::make_shared<FakeSearch>();
  auto docs = f.Calendar(base::Context::Background(), base::Time(), base::Time());
  ASSERT_TRUE(docs.has_value());
  EXPECT_TRUE(docs->empty());
}

TEST(FeedTest, OverTheRecordedProgram) {
  auto z = sources::NewZUK("");
  z->Bin = std::string(RUVO_SOURCES_TESTDATA) + "/zuk";
  auto f = New(z);
  auto mail = f->Mail(base::Context::Background(), "");
  ASSERT_TRUE(mail.has_value()) << mail.error().message();
  EXPECT_EQ(mail->size(), 2u);
  auto events = f->Calendar(base::Context::Background(), base::Time(), base::Time());
  // New sets the calendar, so this call reaches the program and brings back its error, where a
  // feed without a calendar would give an empty list.
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error().message(), "zuk calendar: no handle configured");
}

}  // namespace
}  // namespace ruvo::zukfeed
