/*
 * Keeps the running command's deadline, looks up parsed flags and turns errors into a line on
 * standard error plus an exit status.
 */
#include "jux/jux.h"

#include <charconv>
#include <cstdio>

namespace ruvo::jux {
namespace {
// Read and written without a lock, so it must be set before another thread can read it.
std::chrono::steady_clock::time_point g_deadline = std::chrono::steady_clock::time_point::max();
}  // namespace

std::chrono::steady_clock::time_point Deadline() { return g_deadline; }
void SetDeadline(std::chrono::steady_clock::time_point when) { g_deadline = when; }

std::optional<std::string> Args::Flag(std::string_view name) const {
  auto it = flags.find(name);
  if (it == flags.end()) return std::nullopt;
  return it->second;
}

std::optional<long long> Args::IntFlag(std::string_view name, long long fallback, long long lo,
                                       long long hi) const {
  auto it = flags.find(name);
  if (it == flags.end()) return fallback;
  const std::string& v = it->second;
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Checking `end` refuses "10x", where from_chars stops early without an error; a bare "--name"
  // holds "" and fails too, instead of taking the fallback.
  if (ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi) return std::nullopt;
  return n;
}

std::string Args::Joined() const {
  std::string out;
  for (const std::string& p : positional) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

int Fail(std::string_view what, std::string_view why) {
  // Buffered output goes out first, so an answer already printed comes before the error line when
  // both streams share a destination.
  std::fflush(stdout);
  if (why.empty()) {
    std::fprintf(stderr, "jux: %.*s\n", static_cast<int>(what.size()), what.data());
  } else {
    std::fprintf(stderr, "jux: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(why.size()), why.data());
  }
  return 1;
}

int Usage(std::string_view what) {
  Fail(what);
  return 2;
}

}  // namespace ruvo::jux
