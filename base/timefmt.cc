/*
 * Converts between instants, calendar fields and text. An instant is a count of seconds since 1970
 * plus nanoseconds from 0 to 999999999; the zone offset kept beside it changes only how the
 * instant is shown. Date and Add build their results through Unix, which brings the nanoseconds
 * into range. Layouts are written as an example date, and NextChunk splits them into literal text
 * and elements for both Format and ParseLayout. Parsing reads fields, checks their ranges and
 * hands them to Date, while Format starts from Civil and has no failure result.
 */
#include "base/timefmt.h"

#include <time.h>

#include <algorithm>
#include <limits>
#include <ostream>

#include "base/text.h"

namespace base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Format takes the short names from the first three letters of these.
constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
// Indexed by the weekday that Civil computes, with Sunday as 0.
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// Division and remainder rounding towards negative infinity.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// For a positive b the result lies in 0 to b - 1: FloorMod(-1, 86400) is 86399, where % would give
// -1. Times before 1970 depend on this.
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (month 1 to 12; the day
// may lie outside the month, it simply counts on from its first day).
int64_t DaysFromCivil(int64_t y, int m, int64_t d) {
  // Years are counted from March here, which puts the leap day at the very end; January and
  // February therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                           // 0 to 399
  // March becomes month 0 and February month 11. Five months from March have 153 days, and the
  // rounding places the 30s and 31s: April gives (153 + 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;  // from March 1, 0 to 365
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;   // 0 to 146096
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468 + (d - 1);
}

struct YMD {
  int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil, by the same years from March. Day 0 gives era 4, doe 135080, yoe
// 369, doy 306 and mp 10, which is January 1, and the year becomes 369 + 1600 + 1 = 1970.
YMD CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term is 1 only on the final day of an
  // era; without it doe 146096 would give year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table; ParseLayout refuses others before it calls
// this.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Appends `v` in decimal, zero-padded to `width` digits (a minus sign comes first).
void AppendInt(std::string* out, int64_t v, int width) {
  // The magnitude is unsigned because the smallest int64_t has no positive counterpart; 0 - u
  // still gives the right value for it.
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out->push_back('-');
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  // Digits are collected lowest first and written out backwards. The body runs at least once, so
  // zero yields one digit.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // The sign is not part of the width: -5 with width 4 becomes -0005.
  for (int i = n; i < width; ++i) out->push_back('0');
  while (n > 0) out->push_back(buf[--n]);
}

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The layout elements Format knows.
enum class Elem {
  // Marks the end of the layout, where only literal text is left.
  kNone,
  kLongMonth,       // January
  kMonth,           // Jan
  kNumMonth,        // 1
  kZeroMonth,       // 01
  kLongWeekDay,     // Monday
  kWeekDay,         // Mon
  kDay,             // 2
  kUnderDay,        // _2
  kZeroDay,         // 02
  kUnderYearDay,    // __2
  kZeroYearDay,     // 002
  kHour,            // 15
  kHour12,          // 3
  kZeroHour12,      // 03
  kMinute,          // 4
  kZeroMinute,      // 04
  kSecond,          // 5
  kZeroSecond,      // 05
  kLongYear,        // 2006
  kYear,            // 06
  kPM,              // PM
  kpm,              // pm
  kTZ,              // MST
  kISO8601TZ,       // Z0700
  kISO8601ShortTZ,  // Z07
  kISO8601ColonTZ,  // Z07:00
  kNumTZ,           // -0700
  kNumShortTZ,      // -07
  kNumColonTZ,      // -07:00
  kFrac0,           // .000
  kFrac9,           // .999
};

// Start and length are byte positions in the whole layout, not relative to where the search began,
// so a caller goes on at start + length.
struct Chunk {
  Elem elem = Elem::kNone;
  size_t start = 0;      // where the element begins in the layout
  size_t length = 0;     // how many layout bytes it takes
  int digits = 0;        // for fractions
  char separator = '.';  // for fractions
};

// The first layout element at or after `from`.
Chunk NextChunk(std::string_view layout, size_t from) {
  const auto at = [&](size_t i, std::string_view word) {
    return layout.substr(i).starts_with(word);
  };
  for (size_t i = from; i < layout.size(); ++i) {
    const auto make = [&](Elem e, size_t len) { return Chunk{e, i, len, 0, '.'}; };
    switch (layout[i]) {
      case 'J':
        if (at(i, "January")) return make(Elem::kLongMonth, 7);
        // A lower-case letter after "Jan" means an ordinary word, so "Janet" stays literal. The
        // same test guards "Mon" in "Month".
        if (at(i, "Jan") && !StartsWithLower(layout.substr(i + 3))) return make(Elem::kMonth, 3);
        break;
      case 'M':
        if (at(i, "Monday")) return make(Elem::kLongWeekDay, 6);
        if (at(i, "Mon") && !StartsWithLower(layout.substr(i + 3))) return make(Elem::kWeekDay, 3);
        if (at(i, "MST")) return make(Elem::kTZ, 3);
        break;
      case '0':
        // The digits 1 to 6 index the table directly, so its order must stay that of 01 to 06.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Elem kZero[] = {Elem::kZeroMonth,  Elem::kZeroDay,    Elem::kZeroHour12,
                                           Elem::kZeroMinute, Elem::kZeroSecond, Elem::kYear};
          return make(kZero[layout[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return make(Elem::kZeroYearDay, 3);
        break;
      case '1':
        // A bare digit from 1 to 5 counts as an element wherever no longer one matches, so such
        // digits cannot stand as literal text. The longer forms, "15" here and "2006" below, have
        // to be tried first.
        if (at(i, "15")) return make(Elem::kHour, 2);
        return make(Elem::kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return make(Elem::kLongYear, 4);
        return make(Elem::kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal "_" and the year.
          if (at(i + 1, "2006")) return Chunk{Elem::kLongYear, i + 1, 4, 0, '.'};
          return make(Elem::kUnderDay, 2);
        }
        if (at(i, "__2")) return make(Elem::kUnderYearDay, 3);
        break;
      case '3':
        return make(Elem::kHour12, 1);
      case '4':
        return make(Elem::kMinute, 1);
      case '5':
        return make(Elem::kSecond, 1);
      case 'P':
        if (at(i, "PM")) return make(Elem::kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return make(Elem::kpm, 2);
        break;
      case '-':
        // "-07" begins both longer forms and must come last, or the minutes would be left behind
        // as literal text. The "Z" forms follow the same order.
        if (at(i, "-0700")) return make(Elem::kNumTZ, 5);
        if (at(i, "-07:00")) return make(Elem::kNumColonTZ, 6);
        if (at(i, "-07")) return make(Elem::kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z0700")) return make(Elem::kISO8601TZ, 5);
        if (at(i, "Z07:00")) return make(Elem::kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return make(Elem::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // ".000" takes four layout bytes and has 3 digits. In ".001" the zeros are followed by
        // another digit, so the dot is literal and the scan goes on behind it.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // Only a run of one digit, not followed by another digit, is a fraction.
          if (!IsDigitAt(layout, j)) {
            return Chunk{ch == '0' ? Elem::kFrac0 : Elem::kFrac9, i, j - i,
                         static_cast<int>(j - (i + 1)), layout[i]};
          }
        }
        break;
      default:
        break;
    }
  }
  // Starting at the end of the layout makes callers treat everything still left as literal text.
  return Chunk{Elem::kNone, layout.size(), 0, 0, '.'};
}

// ---------------------------------------------------------------------------------------------
// Parsing: the elements of the two layouts we read, with the error texts of their failures.

std::string ParseFailure(std::string_view value, std::string_view layout,
                         std::string_view value_elem, std::string_view layout_elem) {
  // The third part is all the text still unread at the failure, not just the characters that did
  // not fit.
  return "parsing time " + internal::TimeQuote(value) + " as " + internal::TimeQuote(layout) +
         ": cannot parse " + internal::TimeQuote(value_elem) + " as " +
         internal::TimeQuote(layout_elem);
}

std::string ParseMessage(std::string_view value, std::string_view message) {
  return "parsing time " + internal::TimeQuote(value) + std::string(message);
}

// Reads one or two digits at the start of `s`; with `fixed`, exactly two. -1 when there are none.
int GetNum(std::string_view* s, bool fixed) {
  // A result of -1 leaves `s` untouched. Otherwise only the digits used are removed: "123" gives
  // 12 and leaves "3".
  if (!IsDigitAt(*s, 0)) return -1;
  if (!IsDigitAt(*s, 1)) {
    if (fixed) return -1;
    int v = (*s)[0] - '0';
    s->remove_prefix(1);
    return v;
  }
  int v = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  s->remove_prefix(2);
  return v;
}

// Parses `value` against `layout`, which is kRFC3339 or kDateOnly.
Result<Time> ParseLayout(std::string_view layout, std::string_view value) {
  // The value is consumed from the front, but error texts quote it in full.
  const std::string_view whole = value;
  // Elements missing from the layout keep these defaults, so a date alone means midnight at offset
  // 0.
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0, nsec = 0;
  int offset = 0;

  size_t pos = 0;
  for (;;) {
    Chunk c = NextChunk(layout, pos);
    // The literal text before the element must match exactly.
    for (size_t i = pos; i < c.start; ++i) {
      if (value.empty() || value[0] != layout[i]) {
        return Fail(Error(ParseFailure(whole, layout, value, layout.substr(i, c.start - i))));
      }
      value.remove_prefix(1);
    }
    if (c.elem == Elem::kNone) {
      // Literal text at the end of the layout has been matched by now, so whatever remains is
      // surplus.
      if (!value.empty()) {
        return Fail(Error(ParseMessage(whole, ": extra text: " + internal::TimeQuote(value))));
      }
      break;
    }
    pos = c.start + c.length;
    const std::string_view elem_text = layout.substr(c.start, c.length);
    const std::string_view hold = value;
    // Two kinds of failure are kept apart: `bad` for text that is not of the expected form,
    // `range` for numbers that read well but are too large or small.
    bool bad = false;
    std::string_view range;
    switch (c.elem) {
      case Elem::kLongYear: {
        // Exactly four digits are taken and no sign, which limits years to 0 to 9999. The size
        // test must come first, as all_of reads four bytes.
        if (value.size() < 4 || !std::all_of(value.begin(), value.begin() + 4,
                                             [](char ch) { return ch >= '0' && ch <= '9'; })) {
          bad = true;
          break;
        }
        year = 0;
        for (int i = 0; i < 4; ++i) year = year * 10 + (value[i] - '0');
        value.remove_prefix(4);
        break;
      }
      case Elem::kZeroMonth:
        month = GetNum(&value, true);
        if (month < 0)
          bad = true;
        else if (month == 0 || month > 12)
          range = "month";
        break;
      case Elem::kZeroDay:
        // Any one or two digits; the day is checked against the month at the end.
        day = GetNum(&value, true);
        if (day < 0) bad = true;
        break;
      case Elem::kHour:
        // One digit is enough for the hour, unlike the minute and second.
        hour = GetNum(&value, false);
        if (hour < 0)
          bad = true;
        else if (hour >= 24)
          range = "hour";
        break;
      case Elem::kZeroMinute:
        minute = GetNum(&value, true);
        if (minute < 0)
          bad = true;
        else if (minute >= 60)
          range = "minute";
        break;
      case Elem::kZeroSecond: {
        second = GetNum(&value, true);
        if (second < 0) {
          bad = true;
          break;
        }
        if (second >= 60) {
          range = "second";
          break;
        }
        // A fraction of the second may follow although the layout has none.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          // The count includes the separator, so 10 means nine digits. For ".5", ns is 5 and eight
          // multiplications bring it to 500000000. Further digits are consumed below but dropped
          // without rounding.
          const size_t used = std::min<size_t>(n, 10);  // at most nine digits count
          int64_t ns = 0;
          for (size_t i = 1; i < used; ++i) ns = ns * 10 + (value[i] - '0');
          for (size_t i = used; i < 10; ++i) ns *= 10;
          nsec = static_cast<int>(ns);
          value.remove_prefix(n);
        }
        break;
      }
      case Elem::kISO8601ColonTZ: {
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          offset = 0;
          break;
        }
        // The form is a sign, two digits, a colon and two digits, six bytes in all.
        if (value.size() < 6 || value[3] != ':') {
          bad = true;
          break;
        }
        // GetNum shortens these copies only; `value` moves on once all parts have proved readable.
        std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
        const char sign = value[0];
        int h = GetNum(&hh, true), m = GetNum(&mm, true);
        if (h < 0 || m < 0 || (sign != '+' && sign != '-')) {
          bad = true;
          break;
        }
        value.remove_prefix(6);
        // Offsets of 24 hours or 60 minutes are written by some; only larger ones are refused.
        if (h > 24) range = "time zone offset hour";
        if (m > 60) range = "time zone offset minute";
        // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds; the sign is applied last so that it
        // covers the minutes too.
        offset = (h * 60 + m) * 60;
        if (sign == '-') offset = -offset;
        break;
      }
      default:
        bad = true;  // not used by the layouts parsed here
        break;
    }
    if (!range.empty()) {
      return Fail(Error(ParseMessage(whole, ": " + std::string(range) + " out of range")));
    }
    if (bad) return Fail(Error(ParseFailure(whole, layout, hold, elem_text)));
  }
  // This has to wait until year and month are both known: February 29 passes in 2024 but not in
  // 2023.
  if (day < 1 || day > DaysIn(month, year)) {
    return Fail(Error(ParseMessage(whole, ": day out of range")));
  }
  return Time::Date(year, month, day, hour, minute, second, nsec, offset);
}

}  // namespace

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t = Unix(ts.tv_sec, ts.tv_nsec);
  // Unix leaves the offset at 0, so the local one is set afterwards, looked up for this very
  // second.
  t.offset_ = LocalOffsetAt(t.sec_);
  return t;
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  // Nanoseconds may be negative or exceed a second: Unix(10, -1) becomes second 9 with 999999999.
  // Format and Civil rely on the range this sets up.
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    sec += FloorDiv(nsec, kNanosPerSecond);
    nsec = FloorMod(nsec, kNanosPerSecond);
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = 0;
  return t;
}

Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

// The fields are local time at the given offset and may lie outside their usual ranges. Month 13
// of 2023 becomes January 2024, and January 32 becomes February 1.
Time Time::Date(int64_t year, int month, int day, int hour, int minute, int second, int nanosecond,
                int offset_seconds) {
  // Carry each field into the next larger one, as a calendar would.
  int64_t m = static_cast<int64_t>(month) - 1;
  year += FloorDiv(m, 12);
  m = FloorMod(m, 12);
  int64_t total_seconds = static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 +
                          second + FloorDiv(nanosecond, kNanosPerSecond);
  const int64_t ns = FloorMod(nanosecond, kNanosPerSecond);
  const int64_t days = DaysFromCivil(year, static_cast<int>(m) + 1, day);
  // Subtracting the offset turns local time into the instant: 12:00 at offset 3600 is 11:00 UTC.
  Time t = Unix(days * kSecondsPerDay + total_seconds - offset_seconds, ns);
  t.offset_ = offset_seconds;
  return t;
}

int64_t Time::UnixNano() const {
  int64_t out;
  // On overflow the result is the int64_t limit on the side of the sign, not a wrapped number.
  if (__builtin_mul_overflow(sec_, kNanosPerSecond, &out) ||
      __builtin_add_overflow(out, static_cast<int64_t>(nsec_), &out)) {
    return sec_ < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

std::chrono::system_clock::time_point Time::ToSysTime() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(UnixNano())));
}

// Uses the offset in force at this instant, not today's, so summer and winter times each get their
// own.
Time Time::Local() const { return In(LocalOffsetAt(sec_)); }

// Changes only how the time is shown; the instant stays the same.
Time Time::In(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

CivilTime Time::Civil() const {
  // With the offset added, the split below can work as if for UTC. Local second -1 gives day -1
  // and 86399 seconds, which is 1969-12-31 23:59:59.
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = FloorMod(local, kSecondsPerDay);
  const YMD ymd = CivilFromDays(days);
  CivilTime c;
  c.year = ymd.year;
  c.month = ymd.month;
  c.day = ymd.day;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  // Counted from 1, so January 1 is day 1.
  c.yday = static_cast<int>(days - DaysFromCivil(ymd.year, 1, 1)) + 1;
  return c;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t n = d.count();
  // Quotient and remainder both carry the sign of n, so the nanosecond sum may be negative or
  // above a second, and Unix carries it over. Since Unix resets the offset, it is put back
  // afterwards.
  return Unix(sec_ + n / kNanosPerSecond, static_cast<int64_t>(nsec_) + n % kNanosPerSecond)
      .In(offset_);
}

std::chrono::nanoseconds Time::Sub(const Time& u) const {
  // Seconds times a billion can exceed 64 bits, so the difference is taken in 128 and then limited
  // to what nanoseconds can hold. Offsets play no part.
  const __int128 diff =
      (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  if (diff > std::numeric_limits<int64_t>::max()) return std::chrono::nanoseconds::max();
  if (diff < std::numeric_limits<int64_t>::min()) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<int64_t>(diff));
}

std::string Time::Format(std::string_view layout) const {
  const CivilTime c = Civil();
  std::string out;
  out.reserve(layout.size() + 10);
  size_t pos = 0;
  for (;;) {
    const Chunk chunk = NextChunk(layout, pos);
    // Copied before the end test, so that text after the last element is kept as well.
    out.append(layout.substr(pos, chunk.start - pos));
    if (chunk.elem == Elem::kNone) break;
    pos = chunk.start + chunk.length;
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (chunk.elem) {
      case Elem::kNone:
        break;
      case Elem::kLongMonth:
        out += kMonthNames[c.month - 1];
        break;
      case Elem::kMonth:
        out.append(kMonthNames[c.month - 1], 3);
        break;
      case Elem::kNumMonth:
        AppendInt(&out, c.month, 0);
        break;
      case Elem::kZeroMonth:
        AppendInt(&out, c.month, 2);
        break;
      case Elem::kLongWeekDay:
        out += kDayNames[c.weekday];
        break;
      case Elem::kWeekDay:
        out.append(kDayNames[c.weekday], 3);
        break;
      case Elem::kDay:
        AppendInt(&out, c.day, 0);
        break;
      case Elem::kUnderDay:
        // Pads with blanks instead of zeros to keep columns aligned: day 5 becomes " 5".
        if (c.day < 10) out.push_back(' ');
        AppendInt(&out, c.day, 0);
        break;
      case Elem::kZeroDay:
        AppendInt(&out, c.day, 2);
        break;
      case Elem::kUnderYearDay:
        if (c.yday < 100) out.push_back(' ');
        if (c.yday < 10) out.push_back(' ');
        AppendInt(&out, c.yday, 0);
        break;
      case Elem::kZeroYearDay:
        AppendInt(&out, c.yday, 3);
        break;
      case Elem::kHour:
        AppendInt(&out, c.hour, 2);
        break;
      case Elem::kHour12:
        AppendInt(&out, hour12, 0);
        break;
      case Elem::kZeroHour12:
        AppendInt(&out, hour12, 2);
        break;
      case Elem::kMinute:
        AppendInt(&out, c.minute, 0);
        break;
      case Elem::kZeroMinute:
        AppendInt(&out, c.minute, 2);
        break;
      case Elem::kSecond:
        AppendInt(&out, c.second, 0);
        break;
      case Elem::kZeroSecond:
        AppendInt(&out, c.second, 2);
        break;
      case Elem::kLongYear:
        AppendInt(&out, c.year, 4);
        break;
      case Elem::kYear:
        // FloorMod keeps the two digits positive for years before 0: year -1 gives 99.
        AppendInt(&out, FloorMod(c.year, 100), 2);
        break;
      case Elem::kPM:
        out += c.hour >= 12 ? "PM" : "AM";
        break;
      case Elem::kpm:
        out += c.hour >= 12 ? "pm" : "am";
        break;
      case Elem::kTZ:
      case Elem::kISO8601TZ:
      case Elem::kISO8601ShortTZ:
      case Elem::kISO8601ColonTZ:
      case Elem::kNumTZ:
      case Elem::kNumShortTZ:
      case Elem::kNumColonTZ: {
        const bool iso = chunk.elem == Elem::kISO8601TZ || chunk.elem == Elem::kISO8601ShortTZ ||
                         chunk.elem == Elem::kISO8601ColonTZ;
        // Only the "Z" elements shorten offset 0 to a letter; "-07:00" writes +00:00 for it.
        if (offset_ == 0 && iso) {
          out.push_back('Z');
          break;
        }
        // Only an offset is stored, no zone name, so other zones continue to the numeric form,
        // such as +0530.
        if (offset_ == 0 && chunk.elem == Elem::kTZ) {
          out += "UTC";
          break;
        }
        int zone = offset_ / 60;  // minutes
        // The sign is written apart from the hours, because -30 minutes has 0 hours and would lose
        // it: the result is -0030.
        if (zone < 0) {
          out.push_back('-');
          zone = -zone;
        } else {
          out.push_back('+');
        }
        AppendInt(&out, zone / 60, 2);
        if (chunk.elem == Elem::kISO8601ColonTZ || chunk.elem == Elem::kNumColonTZ) {
          out.push_back(':');
        }
        if (chunk.elem != Elem::kNumShortTZ && chunk.elem != Elem::kISO8601ShortTZ) {
          AppendInt(&out, zone % 60, 2);
        }
        break;
      }
      case Elem::kFrac0:
      case Elem::kFrac9: {
        const bool trim = chunk.elem == Elem::kFrac9;
        const int digits = std::min(chunk.digits, 9);
        // A run of nines drops trailing zeros, and the separator too when no digit is left; a run
        // of zeros keeps its full width.
        if (trim && nsec_ == 0) break;
        std::string frac;
        // Padding to nine digits keeps the leading zeros: 5000000 becomes "005000000", and three
        // digits of it give .005. The cut does not round, so 999999999 gives .999.
        AppendInt(&frac, nsec_, 9);
        frac.resize(static_cast<size_t>(digits));
        if (trim) {
          while (!frac.empty() && frac.back() == '0') frac.pop_back();
          if (frac.empty()) break;
        }
        out.push_back(chunk.separator);
        out += frac;
        break;
      }
    }
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) { return ParseLayout(kRFC3339, s); }

Result<Time> ParseDate(std::string_view s) { return ParseLayout(kDateOnly, s); }

int LocalOffsetAt(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  // A time that cannot be converted counts as UTC. tm_gmtoff is in seconds east of UTC, the same
  // sign as offset_.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// GoogleTest finds this by argument lookup and uses it to show times in failure messages.
void PrintTo(const Time& t, std::ostream* os) { *os << t.RFC3339Nano(); }

}  // namespace base
