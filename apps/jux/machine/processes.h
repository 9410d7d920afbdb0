// The pure parts of the process readings, for tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ruvo::jux::machine {

// The fields of /proc/PID/stat that jux uses.
struct ProcStat {
  int pid = 0;
  std::string comm;
  char state = '?';
  int ppid = 0;
  uint64_t flags = 0;
  uint64_t cpu_ticks = 0;    // utime + stime
  uint64_t start_ticks = 0;  // since boot
  uint64_t rss_pages = 0;
};
std::optional<ProcStat> ParseStat(std::string_view stat);

// Why process `p` (whose real and effective user is `owner`) may not be stopped by user `me`;
// "" when it may. `protect` holds jux's own pid and its ancestors'.
std::string KillRefusal(const ProcStat& p, uid_t owner, uid_t me, const std::set<int>& protect);

}  // namespace ruvo::jux::machine
