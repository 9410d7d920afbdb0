/*
 * Runs tables of cases through FormatDuration and ParseDuration, including both ends of the 64-bit
 * nanosecond range, and compares error messages word for word.
 */
#include "base/duration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace base {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, Format) {
  using namespace std::chrono_literals;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // For 3661000000001ns, nine fraction digits come off first, leaving 3661 seconds; 3661 % 60
  // gives 1s, 61 % 60 gives 1m and 1h remains. The minimum has a magnitude one above the maximum,
  // hence the final 808 against 807.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {2ns, "2ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1100ns, "1.1µs"},
      {850us, "850µs"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {600s, "10m0s"},
      {3600s, "1h0m0s"},
      {5400s, "1h30m0s"},
      {nanoseconds(3661000000001), "1h1m1.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // "1.5h" adds 1 * 3.6e12 and 5 * (3.6e12 / 10), which makes 5.4e12. A magnitude of 2^63 is
  // accepted only with a minus sign.
  const Case ok[] = {
      {"0", 0},
      {"-0", 0},
      {"1.5h", 5400000000000},
      {"1h30m", 5400000000000},
      {"90m", 5400000000000},
      {"300ms", 300000000},
      {"-1.5s", -1500000000},
      {"+2s", 2000000000},
      {"1us", 1000},
      {"1µs", 1000},
      {"1μs", 1000},
      {"3ns", 3},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"2h45m10.5s", 9910500000000},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : ok) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want) << c.in;
  }
  struct Bad {
    std::string in;
    std::string message;
  };
  // A unit runs up to the next digit or point, so "1h x" has the unit "h x". 3000000h is refused
  // before multiplying, since 2^63 / 3.6e12 allows at most 2562047 hours.
  const Bad bad[] = {
      {"", R"(time: invalid duration "")"},
      {"90", R"(time: missing unit in duration "90")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-", R"(time: invalid duration "-")"},
      {"1h x", R"(time: unknown unit "h x" in duration "1h x")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
  };
  for (const Bad& b : bad) {
    auto got = ParseDuration(b.in);
    ASSERT_FALSE(got.has_value()) << b.in;
    EXPECT_EQ(got.error().message(), b.message);
  }
}

}  // namespace
}  // namespace base
