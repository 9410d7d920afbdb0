// The pure parts of the system readings, for tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ruvo::jux::machine {

// The value of `key` in os-release text, quotes and escapes removed; "" when absent.
std::string OsReleaseValue(std::string_view text, std::string_view key);
// /proc/meminfo as bytes by key.
std::map<std::string, uint64_t, std::less<>> MemInfo(std::string_view text);

// The summed CPU times of /proc/stat's "cpu" line, and the idle part (idle + iowait).
struct CpuTimes {
  uint64_t total = 0;
  uint64_t idle = 0;
};
std::optional<CpuTimes> ParseCpuTimes(std::string_view stat);
// Busy share between two samples, 0..100.
int BusyPercent(const CpuTimes& a, const CpuTimes& b);

}  // namespace ruvo::jux::machine
