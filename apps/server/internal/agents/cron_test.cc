#include "agents/cron.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruvo::agents {
namespace {

// 2026-03-02 is a Monday; 2026-03-01 a Sunday.
base::Time At(int month, int day, int hour, int minute, int offset = 0) {
  return base::Time::Date(2026, month, day, hour, minute, 0, 0, offset);
}

TEST(CronTest, Matches) {
  struct Case {
    std::string expr;
    base::Time t;
    bool want;
  } cases[] = {
      {"*/15 * * * *", At(3, 2, 10, 0), true},
      {"*/15 * * * *", At(3, 2, 10, 45), true},
      {"*/15 * * * *", At(3, 2, 10, 20), false},
      {"5/15 * * * *", At(3, 2, 10, 5), true},
      {"5/15 * * * *", At(3, 2, 10, 20), false},  // a step after a single number selects it alone
      {"0 9 * * 1-5", At(3, 2, 9, 0), true},      // Monday
      {"0 9 * * 1-5", At(3, 1, 9, 0), false},     // Sunday
      {"0 9 * * 1-5", At(3, 2, 9, 1), false},
      {"0 9 1 * 1", At(3, 1, 9, 0), true},    // the first of the month, a Sunday
      {"0 9 1 * 1", At(3, 9, 9, 0), true},    // a Monday
      {"0 9 1 * 1", At(3, 10, 9, 0), false},  // neither
      {"0 9 */2 * 1", At(3, 3, 9, 0), true},  // an odd day; the day of month is restricted
      {"0 9 */2 * 1", At(3, 4, 9, 0), false},
      {"0 9 */2 * 1", At(3, 16, 9, 0), true},  // a Monday
      {"0 9 * 3 *", At(3, 16, 9, 0), true},
      {"0 9 * 4 *", At(3, 16, 9, 0), false},
      {"0 0 * * 7", At(3, 1, 0, 0), true},
      {"0 0 * * 7", At(3, 2, 0, 0), false},
      {"0 0 * * 5-7", At(3, 6, 0, 0), true},  // Friday
      {"0 0 * * 5-7", At(3, 1, 0, 0), true},  // Sunday
      {"0 0 * * 5-7", At(3, 5, 0, 0), false},
      {"0 0 * * 1-7/2", At(3, 1, 0, 0), true},  // Sunday comes with the 7, whatever the step
      {"0 0 * * 1-7/2", At(3, 4, 0, 0), true},  // Wednesday
      {"0 0 * * 1-7/2", At(3, 3, 0, 0), false},
      {"0,30 8-9 * * *", At(3, 3, 9, 30), true},
      {"+05 09 * * *", At(3, 3, 9, 5), true},
      {" 0\t9  * *\n*  ", At(3, 3, 9, 0), true},
      {"0 0 31 2 *", At(2, 28, 0, 0), false},
      // The fields are read at the time's own offset.
      {"0 9 * * *", At(3, 2, 9, 0, 2 * 3600), true},
      {"0 9 * * *", At(3, 2, 7, 0).In(2 * 3600), true},
      {"0 9 * * *", At(3, 2, 9, 0).In(2 * 3600), false},
  };
  for (const Case& c : cases) {
    auto cron = ParseCron(c.expr);
    ASSERT_TRUE(cron.has_value()) << c.expr << ": " << cron.error().message();
    EXPECT_EQ(cron->Match(c.t), c.want) << c.expr << " at " << c.t.RFC3339();
  }
}

TEST(CronTest, SecondsAreIgnored) {
  auto cron = ParseCron("30 10 * * *");
  ASSERT_TRUE(cron.has_value());
  EXPECT_TRUE(cron->Match(base::Time::Date(2026, 3, 2, 10, 30, 59, 999999999)));
}

TEST(CronTest, ARepeatedHourMatchesInBothPasses) {
  // 01:30 local on the day summer time ends is two instants, an hour apart.
  auto cron = ParseCron("30 1 * * *");
  ASSERT_TRUE(cron.has_value());
  base::Time summer = base::Time::Date(2026, 11, 1, 1, 30, 0, 0, -4 * 3600);
  base::Time winter = base::Time::Date(2026, 11, 1, 1, 30, 0, 0, -5 * 3600);
  EXPECT_NE(summer, winter);
  EXPECT_TRUE(cron->Match(summer));
  EXPECT_TRUE(cron->Match(winter));
}

TEST(CronTest, Errors) {
  struct Case {
    std::string expr;
    std::string want;
  } cases[] = {
      {"60 * * * *", R"(schedule "60 * * * *": field "60" out of range)"},
      {"5-3 * * * *", R"(schedule "5-3 * * * *": field "5-3" out of range)"},
      {"0 0 * * 8", R"(schedule "0 0 * * 8": field "8" out of range)"},
      {"0 0 0 * *", R"(schedule "0 0 0 * *": field "0" out of range)"},
      {"a * * * *", R"(schedule "a * * * *": bad field "a")"},
      {"1,,2 * * * *", R"(schedule "1,,2 * * * *": bad field "1,,2")"},
      {"-5 * * * *", R"(schedule "-5 * * * *": bad field "-5")"},
      {"1-x * * * *", R"(schedule "1-x * * * *": bad field "1-x")"},
      {"0 0 * JAN *", R"(schedule "0 0 * JAN *": bad field "JAN")"},
      {"0 0 L * *", R"(schedule "0 0 L * *": bad field "L")"},
      {"*/0 * * * *", R"(schedule "*/0 * * * *": bad step)"},
      {"*/x * * * *", R"(schedule "*/x * * * *": bad step)"},
      {"0 9 * *", R"(schedule "0 9 * *": want 5 fields)"},
      {"@daily", R"(schedule "@daily": want 5 fields)"},
      {"0 0 * * * *", R"(schedule "0 0 * * * *": want 5 fields)"},
      {"0\t9 * * \"", R"(schedule "0\t9 * * \"": bad field "\"")"},
  };
  for (const Case& c : cases) {
    auto cron = ParseCron(c.expr);
    ASSERT_FALSE(cron.has_value()) << c.expr;
    EXPECT_EQ(cron.error().message(), c.want);
  }
}

}  // namespace
}  // namespace ruvo::agents
