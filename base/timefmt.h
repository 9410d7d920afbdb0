// Wall-clock times: an instant with the UTC offset it is shown in, RFC 3339 text in and out, and
// the layouts our files, notes and logs use.
//
// Time is a small value type; its methods are safe to call from any thread. Local() and Now()
// read the system time zone (TZ, /etc/localtime) through localtime_r; with no zone known the
// local time is UTC.
#ifndef RUVO_BASE_TIMEFMT_H_
#define RUVO_BASE_TIMEFMT_H_

#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Layouts for Time::Format, written with the reference time Mon Jan 2 15:04:05 2006 -0700.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kDateOnly = "2006-01-02";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kLogTime = "2006/01/02 15:04:05";

// The parts of a time as shown at its offset.
struct CivilTime {
  int64_t year;
  int month;       // 1 to 12
  int day;         // 1 to 31
  int hour;        // 0 to 23
  int minute;      // 0 to 59
  int second;      // 0 to 59
  int nanosecond;  // 0 to 999999999
  int weekday;     // 0 (Sunday) to 6
  int yday;        // 1 to 366
};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z: the value of a time that was never set.
  constexpr Time() = default;

  // The current time at the local offset.
  static Time Now();
  // The instant `sec` seconds and `nsec` nanoseconds after 1970-01-01T00:00:00Z, in UTC.
  // `nsec` may lie outside 0..999999999; it is carried into the seconds.
  static Time Unix(int64_t sec, int64_t nsec);
  static Time FromUnixNano(int64_t nsec) { return Unix(0, nsec); }
  static Time FromSysTime(std::chrono::system_clock::time_point tp);
  // The time with these civil parts at `offset_seconds` east of UTC. Values outside their usual
  // ranges are normalised (October 32 is November 1, minute 60 the next hour).
  static Time Date(int64_t year, int month, int day, int hour, int minute, int second,
                   int nanosecond, int offset_seconds = 0);

  // True for the zero time (at any offset).
  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }

  // Seconds since 1970-01-01T00:00:00Z, rounded down, and the nanoseconds within that second.
  int64_t UnixSeconds() const { return sec_; }
  int Nanosecond() const { return nsec_; }
  // Nanoseconds since 1970. Beyond the years 1678 to 2261 the count does not fit; the result is
  // then clamped to the int64 range.
  int64_t UnixNano() const;
  // The instant as a system-clock time point (clamped like UnixNano).
  std::chrono::system_clock::time_point ToSysTime() const;

  // The offset east of UTC, in seconds, at which the time is shown.
  int offset_seconds() const { return offset_; }
  // The same instant shown in UTC, at the local offset of that instant, or at a given offset.
  Time UTC() const { return In(0); }
  Time Local() const;
  Time In(int offset_seconds) const;

  // The civil parts at the time's offset.
  CivilTime Civil() const;

  // The time `d` later (earlier when negative).
  Time Add(std::chrono::nanoseconds d) const;
  // The duration from `u` to this time, clamped to the range of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& u) const;

  // Comparisons are by instant; the offset does not take part.
  bool Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return *this > u; }
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // The time written with a layout made of the reference time's parts:
  //   year 2006 or 06; month 01, 1, Jan or January; day 02, 2 or _2 (blank-padded); day of the
  //   year 002 or __2; weekday Mon or Monday; hour 15, 03 or 3 with PM or pm; minute 04 or 4;
  //   second 05 or 5; fractions .000 (fixed digits) or .999 (trailing zeros and the point
  //   dropped), also with "," instead of "."; offset Z07:00, Z0700, Z07 ("Z" for UTC), -07:00,
  //   -0700, -07; MST (the zone, written "UTC" or as -0700 since zones have no names here).
  // Everything else is copied as it is.
  std::string Format(std::string_view layout) const;

  // RFC 3339 to the second ("2025-03-01T09:30:00Z", "2025-03-01T10:30:00+01:00").
  std::string RFC3339() const { return Format(kRFC3339); }
  // RFC 3339 with up to nine fractional digits, trailing zeros dropped
  // ("2026-03-02T09:15:04.52+01:00"); the zero time is "0001-01-01T00:00:00Z".
  std::string RFC3339Nano() const { return Format(kRFC3339Nano); }

 private:
  // 0001-01-01T00:00:00Z in seconds since 1970.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t sec_ = kZeroUnixSeconds;  // seconds since 1970, rounded down
  int32_t nsec_ = 0;                // 0 to 999999999
  int32_t offset_ = 0;              // seconds east of UTC
};

// Parses an RFC 3339 time "2006-01-02T15:04:05Z" or with an offset "+01:00"/"-07:00", with an
// optional fraction of the second after "." (digits beyond nine are ignored). The result keeps
// the offset it was written with. Errors read `parsing time "x" as "2006-01-02T15:04:05Z07:00":
// cannot parse "y" as "z"`, or `parsing time "x": month out of range` (likewise day, hour,
// minute, second), or `parsing time "x": extra text: "y"`.
Result<Time> ParseRFC3339(std::string_view s);

// Parses a date "2006-01-02" as midnight UTC of that day. Errors as for ParseRFC3339, with the
// layout "2006-01-02".
Result<Time> ParseDate(std::string_view s);

// The local offset east of UTC, in seconds, at the instant `unix_seconds`; 0 when unknown.
int LocalOffsetAt(int64_t unix_seconds);

// Prints t.RFC3339Nano() (for test failure messages).
void PrintTo(const Time& t, std::ostream* os);

}  // namespace base

#endif  // RUVO_BASE_TIMEFMT_H_
