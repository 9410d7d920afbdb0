// Durations as text, in Go's form: "1m30s" written and read. Pure functions, safe from any
// thread.
#ifndef RUVO_BASE_DURATION_H_
#define RUVO_BASE_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The duration in hours, minutes and seconds with unit letters, leading zero units left out and
// the seconds always present, fractions as decimals without trailing zeros: "0s", "2ns",
// "850µs", "1.5ms", "1.5s", "1m30s", "10m0s", "1h0m0s", "-1.5s". Below one second the unit is
// "ns", "µs" (U+00B5) or "ms".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses a duration such as "300ms", "-1.5h" or "2h45m": an optional sign, then one or more
// decimal numbers each with a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"). "0" alone is
// allowed without a unit. Errors: `time: invalid duration "x"`, `time: missing unit in duration
// "90"`, `time: unknown unit "d" in duration "1d"`; values beyond about 292 years are invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace base

#endif  // RUVO_BASE_DURATION_H_
