/*
 * Checks the helpers that work on plain values, so no test opens a display: window ids, browser
 * class names, the choice of monitor and the length limit for names.
 */
#include "jux/desktop/x11.h"

#include <gtest/gtest.h>

namespace ruvo::jux::x11 {
namespace {

TEST(WindowIdTest, ReadsWhatItWritesAndRefusesTheRest) {
  EXPECT_EQ(FormatId(0x1a00003), "0x01a00003");
  EXPECT_EQ(ParseId(FormatId(0x1a00003)), 0x1a00003u);
  EXPECT_EQ(ParseId("27262979"), 27262979u);
  EXPECT_EQ(ParseId("0XfFfFfFfF"), 0xffffffffu);
  // Zero is refused like malformed text, and 0x100000000 is one past the largest 32-bit id,
  // 0xffffffff, which is accepted.
  for (const char* bad : {"", "0x", "0", "0x100000000", "12a", "-5", "0x1a 3", "x11"}) {
    EXPECT_EQ(ParseId(bad), std::nullopt) << bad;
  }
}

TEST(BrowserClassTest, KnownBrowsersInAnyCase) {
  EXPECT_TRUE(IsBrowserClass("firefox"));
  EXPECT_TRUE(IsBrowserClass("Chromium"));
  EXPECT_TRUE(IsBrowserClass("Navigator"));
  EXPECT_FALSE(IsBrowserClass("XTerm"));
  EXPECT_FALSE(IsBrowserClass(""));
}

TEST(MonitorAtTest, TheMonitorHoldingThePointElseTheNearest) {
  // B is shorter than A, so (2500, 1050) lies below B yet is nearer to it than to A; x = 1920
  // already belongs to B.
  std::vector<Monitor> two = {{"A", 0, 0, 1920, 1080, true}, {"B", 1920, 0, 1280, 1024, false}};
  struct Case {
    int x, y, want;
  } cases[] = {{10, 10, 0},    {1919, 1079, 0}, {1920, 0, 1},   {3000, 500, 1},
               {5000, 100, 1}, {-40, 2000, 0},  {2500, 1050, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(Display::MonitorAt(two, c.x, c.y), c.want) << c.x << "," << c.y;
  }
  EXPECT_EQ(Display::MonitorAt({}, 5, 5), 0);
}

TEST(NameLimitTest, ALongListingGetsShorterNamesWithinItsBudget) {
  EXPECT_EQ(NameLimit(0), 1024u);
  EXPECT_EQ(NameLimit(12), 1024u);
  EXPECT_LT(NameLimit(400), 1024u);
  // Every title and class of the longest listing, each character written as a six-byte
  // escape, stays within the budget, and no name is cut to nothing.
  for (size_t n : {1u, 12u, 170u, 171u, 400u, 1000u, 4096u}) {
    // 170 and 171 straddle the ceiling: 170 * 2 * 1024 * 6 = 2,088,960 fits in 2,097,152, but 171
    // would give 2,101,248, so its limit must drop below 1,024.
    EXPECT_LE(n * 2 * NameLimit(n) * 6, kListingTextBudget) << n;
    EXPECT_GE(NameLimit(n), 32u) << n;
  }
}

}  // namespace
}  // namespace ruvo::jux::x11
