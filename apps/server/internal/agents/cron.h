// Five-field cron schedules of background-agent triggers: minute, hour, day of month, month and
// day of week, with lists, ranges and steps ("*/15 9-17 * * 1-5"). No names, no seconds field,
// no special strings.
#ifndef RUVO_AGENTS_CRON_H_
#define RUVO_AGENTS_CRON_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace ruvo::agents {

// A parsed schedule. A plain value, safe to share across threads.
class Cron {
 public:
  // Whether the schedule selects the minute of `t`, read at `t`'s own offset (seconds and below
  // are ignored). When both day fields are restricted, a day that satisfies either matches;
  // when one of them is "*", the other decides.
  bool Match(const base::Time& t) const;

 private:
  friend base::Result<Cron> ParseCron(std::string_view expr);

  // The allowed values of minute, hour, day of month, month and day of week, one bit per value.
  std::array<uint64_t, 5> f{};
  bool domStar = false;  // the day-of-month field was exactly "*"
  bool dowStar = false;  // the day-of-week field was exactly "*"
};

// Parses a five-field expression; fields are separated by runs of white space. In the
// day-of-week field 7 also means Sunday. Fails with the first problem met:
// "schedule \"x\": want 5 fields", "schedule \"x\": bad step",
// "schedule \"x\": bad field \"f\"", "schedule \"x\": field \"f\" out of range".
base::Result<Cron> ParseCron(std::string_view expr);

}  // namespace ruvo::agents

#endif  // RUVO_AGENTS_CRON_H_
