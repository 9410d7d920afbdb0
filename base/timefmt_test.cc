/*
 * Checks formatting, parsing, calendar conversion and arithmetic of times against fixed expected
 * values, with tables of input and wanted text where there are many cases. Instants are built from
 * Unix seconds or civil parts, moved to an offset, then compared as text or as seconds and
 * nanoseconds. Since == looks at the instant alone, an expected offset needs its own check. The
 * local-zone test changes TZ, which the whole process shares, so it does this through a scope
 * guard that puts the old value back.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

namespace base {
namespace {

// Sets TZ for one test and restores it afterwards.
class ScopedTZ {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer getenv
  // returned. tzset then loads the new zone, since localtime_r is not required to notice a changed
  // TZ by itself.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    // Unset and empty are different states: an unset TZ selects the system's default zone, so it
    // must be removed again, not set to "".
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Civil().year, 1);
  EXPECT_EQ(zero.Civil().weekday, 1);  // a Monday
  EXPECT_TRUE(zero.In(3600).IsZero());
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
  EXPECT_FALSE(zero.Add(std::chrono::nanoseconds(1)).IsZero());

  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
}

TEST(TimeTest, RFC3339Nano) {
  const int64_t base = 1740821400;  // 2025-03-01T09:30:00Z
  struct Case {
    int64_t nsec;
    int offset;
    std::string want;
  };
  // At -1800 the whole hours are 0, so the minus sign in "-00:30" has to come from the full
  // offset, not from the hour part.
  const Case cases[] = {
      {0, 0, "2025-03-01T09:30:00Z"},
      {520000000, 0, "2025-03-01T09:30:00.52Z"},
      {1, 0, "2025-03-01T09:30:00.000000001Z"},
      {123456789, 0, "2025-03-01T09:30:00.123456789Z"},
      {100000, 0, "2025-03-01T09:30:00.0001Z"},
      {520000000, 3600, "2025-03-01T10:30:00.52+01:00"},
      {0, -7 * 3600, "2025-03-01T02:30:00-07:00"},
      {0, 5 * 3600 + 1800, "2025-03-01T15:00:00+05:30"},
      {0, -1800, "2025-03-01T09:00:00-00:30"},
      {0, 14 * 3600, "2025-03-01T23:30:00+14:00"},
  };
  for (const Case& c : cases) {
    Time t = Time::Unix(base, c.nsec).In(c.offset);
    EXPECT_EQ(t.RFC3339Nano(), c.want);
    // Parsing gives back the same instant and offset.
    auto back = ParseRFC3339(c.want);
    // A failed parse must stop the test here, because the lines below dereference the result.
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().message();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(back->offset_seconds(), c.offset);
    EXPECT_EQ(back->RFC3339Nano(), c.want);
  }
  // The fraction is cut off, not rounded: 999999999 ns does not push the second from 00 to 01.
  EXPECT_EQ(Time::Unix(base, 999999999).RFC3339(), "2025-03-01T09:30:00Z");
  EXPECT_EQ(Time::Unix(1772439304, 520000000).In(3600).RFC3339Nano(),
            "2026-03-02T09:15:04.52+01:00");
}

TEST(TimeTest, Layouts) {
  // 2024-03-05 14:07:09.5 at +01:00, a Tuesday, day 65 of the year.
  const Time t = Time::Date(2024, 3, 5, 14, 7, 9, 500000000, 3600);
  struct Case {
    std::string layout;
    std::string want;
  };
  // In "_2006" the underscore is literal text before the year, although "_2" alone is the padded
  // day. The day of the year is 31 + 29 + 5 = 65, counting the leap February.
  const Case cases[] = {
      {"20060102-150405", "20240305-140709"},
      {"2006-01-02", "2024-03-05"},
      {"2006-01-02 15:04", "2024-03-05 14:07"},
      {"2006/01/02 15:04:05", "2024/03/05 14:07:09"},
      {"Jan 2 15:04", "Mar 5 14:07"},
      {"Mon Jan _2 15:04:05 2006", "Tue Mar  5 14:07:09 2024"},
      {"Monday, 02-January-06", "Tuesday, 05-March-24"},
      {"3:04:05PM pm", "2:07:09PM pm"},
      {"03 002 __2", "02 065  65"},
      {"15:04:05.000", "14:07:09.500"},
      {"15:04:05,999999", "14:07:09,5"},
      {"05.999", "09.5"},
      {"Z07:00 Z0700 Z07 -07:00 -0700 -07 MST", "+01:00 +0100 +01 +01:00 +0100 +01 +0100"},
      {"Janet Monkey", "Janet Monkey"},  // words that only begin like an element
      {"_2006", "_2024"},
  };
  for (const Case& c : cases) EXPECT_EQ(t.Format(c.layout), c.want) << c.layout;

  const Time utc = Time::Date(2024, 3, 5, 0, 0, 0, 0);
  // A zero offset is "Z" for the Z forms but "+00:00" for the signed one, and hour 0 is 12 on the
  // 12-hour clock. With no fraction, .999 writes nothing, which leaves the trailing space.
  EXPECT_EQ(utc.Format("Z07:00 -07:00 MST 3PM .999"), "Z +00:00 UTC 12AM ");
  EXPECT_EQ(Time::Date(2024, 3, 5, 10, 0, 0, 0, -9000).Format("-07:00"), "-02:30");
}

TEST(TimeTest, DateNormalisesAndCivilMatches) {
  EXPECT_EQ(Time::Date(2024, 10, 32, 0, 0, 0, 0).Format(kDateOnly), "2024-11-01");
  EXPECT_EQ(Time::Date(2024, 13, 1, 0, 0, 0, 0).Format(kDateOnly), "2025-01-01");
  // Minute -1 borrows from the hour and then the day, landing on February 29 because 2024 is a
  // leap year.
  EXPECT_EQ(Time::Date(2024, 3, 1, 0, -1, 0, 0).Format(kDateTime), "2024-02-29 23:59:00");
  EXPECT_EQ(Time::Date(2023, 1, 1, 0, 0, 0, -1).RFC3339Nano(), "2022-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::Date(1970, 1, 1, 0, 0, 0, 0).UnixSeconds(), 0);
  // The offset is subtracted to get the instant: 01:00 at +3600 is 00:00 UTC.
  EXPECT_EQ(Time::Date(1970, 1, 1, 1, 0, 0, 0, 3600).UnixSeconds(), 0);

  CivilTime c = Time::Unix(951782400, 0).Civil();  // 2000-02-29
  EXPECT_EQ(c.year, 2000);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.weekday, 2);
  // 31 days of January plus 29, counted from 1.
  EXPECT_EQ(c.yday, 60);

  // Before 1970 the second and the fraction still count forwards.
  Time before = Time::FromUnixNano(-1);
  // -1 ns is stored as -1 s plus 999999999 ns, so the nanosecond part stays non-negative.
  EXPECT_EQ(before.UnixSeconds(), -1);
  EXPECT_EQ(before.Nanosecond(), 999999999);
  EXPECT_EQ(before.RFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
}

TEST(TimeTest, Arithmetic) {
  using namespace std::chrono_literals;
  const Time a = Time::Unix(100, 900000000);
  // 900000000 + 500000000 ns carries one second: 100 + 1 + 1 = 102, with 400000000 left.
  const Time b = a.Add(1500ms);
  EXPECT_EQ(b.UnixSeconds(), 102);
  EXPECT_EQ(b.Nanosecond(), 400000000);
  EXPECT_EQ(b.Sub(a), 1500ms);
  EXPECT_EQ(a.Sub(b), -1500ms);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_EQ(a.Add(-1s).Nanosecond(), 900000000);
  EXPECT_EQ(a.In(3600), a);  // same instant, other offset
  EXPECT_EQ(b.In(7200).Add(1s).offset_seconds(), 7200);
  // Far apart times clamp instead of wrapping.
  EXPECT_EQ(Time::Unix(0, 0).Sub(Time()), std::chrono::nanoseconds::max());
  // The gap is 62135596800 s, about 1969 years, while int64 nanoseconds reach only about 292 years
  // either way.
  EXPECT_EQ(Time().Sub(Time::Unix(0, 0)), std::chrono::nanoseconds::min());
  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Time::FromUnixNano(1234567890123456789).UnixNano(), 1234567890123456789);

  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Time::FromSysTime(now).ToSysTime(), now);
}

TEST(TimeTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string message;
  };
  // Layout errors quote the unread input and the layout element expected there, so ".Z", a point
  // without digits, is reported against the zone. February 29, 2023 shows that the day limit
  // depends on both month and year.
  const Case cases[] = {
      {"2024-03-05",
       R"(parsing time "2024-03-05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2024/03/05T00:00:00Z",
       R"(parsing time "2024/03/05T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "/03/05T00:00:00Z" as "-")"},
      {"abc", R"(parsing time "abc" as "2006-01-02T15:04:05Z07:00": cannot parse "abc" as "2006")"},
      {"2024-3-05T00:00:00Z",
       R"(parsing time "2024-3-05T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "3-05T00:00:00Z" as "01")"},
      {"2024-13-05T00:00:00Z", R"(parsing time "2024-13-05T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-03-05T24:00:00Z", R"(parsing time "2024-03-05T24:00:00Z": hour out of range)"},
      {"2024-03-05T10:60:00Z", R"(parsing time "2024-03-05T10:60:00Z": minute out of range)"},
      {"2024-03-05T10:00:60Z", R"(parsing time "2024-03-05T10:00:60Z": second out of range)"},
      {"2024-03-05T10:00:00",
       R"(parsing time "2024-03-05T10:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-03-05T10:00:00+0100",
       R"(parsing time "2024-03-05T10:00:00+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2024-03-05T10:00:00Zjunk",
       R"(parsing time "2024-03-05T10:00:00Zjunk": extra text: "junk")"},
      {"2024-03-05T10:00:00.Z",
       R"(parsing time "2024-03-05T10:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(TimeTest, ParseForms) {
  // Lower-case offsets, commas and more than nine digits are read as the platform reads them.
  auto t = ParseRFC3339("2024-03-05T10:00:00.1234567891-07:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Nanosecond(), 123456789);
  // 10:00 at seven hours west of UTC is 17:00 UTC.
  EXPECT_EQ(t->UTC().RFC3339Nano(), "2024-03-05T17:00:00.123456789Z");
  t = ParseRFC3339("2024-03-05T10:00:00,5Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Nanosecond(), 500000000);
  t = ParseRFC3339("2024-03-05T10:00:00+00:00");
  ASSERT_TRUE(t.has_value());
  // A zero offset written as "+00:00" comes back as "Z", so the original spelling is not kept.
  EXPECT_EQ(t->RFC3339(), "2024-03-05T10:00:00Z");

  auto d = ParseDate("2025-03-01");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->RFC3339(), "2025-03-01T00:00:00Z");
  d = ParseDate("2025-03-01T00:00:00Z");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(),
            R"(parsing time "2025-03-01T00:00:00Z": extra text: "T00:00:00Z")");
  EXPECT_FALSE(ParseDate("").has_value());
}

TEST(TimeTest, LocalUsesSystemZone) {
  {
    // POSIX TZ strings count hours west as positive, hence -2 for a zone east of UTC.
    ScopedTZ tz("XST-2");                      // two hours east of UTC, no daylight saving
    const Time t = Time::Unix(1709647629, 0);  // 2024-03-05T14:07:09Z
    EXPECT_EQ(t.Local().offset_seconds(), 7200);
    EXPECT_EQ(t.Local().Format("Jan 2 15:04"), "Mar 5 16:07");
    EXPECT_EQ(t.Local().RFC3339(), "2024-03-05T16:07:09+02:00");
    EXPECT_EQ(Time::Now().offset_seconds(), 7200);
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(Time::Unix(1709647629, 0).Local().RFC3339(), "2024-03-05T14:07:09Z");
  }
}

TEST(TimeTest, NowIsCurrent) {
  // Reading the clock on both sides brackets Now(). The lower bound would fail if Now() dropped
  // digits that the system clock keeps.
  const auto before = std::chrono::system_clock::now();
  const Time now = Time::Now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now.ToSysTime());
  EXPECT_LE(now.ToSysTime(), after);
  EXPECT_FALSE(now.IsZero());
}

}  // namespace
}  // namespace base
