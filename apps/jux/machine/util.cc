// Shared helpers of the machine commands: the reading root, small files, numbers and sizes.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"
#include "jux/machine/machine.h"

namespace ruvo::jux::machine {

const std::string& Root() {
  static const std::string root = [] {
    const char* r = std::getenv("JUX_ROOT");
    std::string s = r != nullptr ? r : "";
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }();
  return root;
}

std::string Under(std::string_view path) { return Root() + std::string(path); }

std::optional<std::string> ReadSmall(const std::string& path, size_t max_bytes) {
  base::Result<std::string> r = base::ReadRegularFile(path, max_bytes);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<std::string> ReadLine1(const std::string& path) {
  std::optional<std::string> s = ReadSmall(path, 64 * 1024);
  if (!s) return std::nullopt;
  std::string_view v = *s;
  size_t nl = v.find('\n');
  if (nl != std::string_view::npos) v = v.substr(0, nl);
  return std::string(base::TrimSpace(v));
}

std::vector<std::string> List(const std::string& dir) {
  base::Result<std::vector<std::string>> names = base::ReadDirNames(dir);
  if (!names) return {};
  return std::move(*names);
}

std::string Field(std::string_view s, size_t max_chars) { return base::EscapeLine(s, max_chars); }

std::string Bytes(uint64_t n) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return v >= 100 ? fmt::format("{:.0f} {}", v, kUnits[u]) : fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string Span(int64_t s) {
  if (s < 0) s = 0;
  int64_t d = s / 86400, h = s % 86400 / 3600, m = s % 3600 / 60;
  if (d > 0) return fmt::format("{}d {}h {}m", d, h, m);
  if (h > 0) return fmt::format("{}h {}m", h, m);
  if (m > 0) return fmt::format("{}m", m);
  return fmt::format("{}s", s);
}

std::string LocalTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::optional<long long> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<int> LevelArg(std::string_view arg, int current) {
  bool relative = !arg.empty() && (arg[0] == '+' || arg[0] == '-');
  std::string_view digits = relative ? arg.substr(1) : arg;
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (!relative) return std::min(n, 100);
  // A step starts from the current level and never goes against its sign: a step up from
  // above 100 (a level the sound server allows) keeps that level rather than lowering it.
  if (arg[0] == '+') return std::max(current, std::min(current + n, 100));
  return std::max(current - n, 0);
}

std::optional<bool> Switch(std::string_view arg, bool current) {
  if (arg == "on") return true;
  if (arg == "off") return false;
  if (arg == "toggle") return !current;
  return std::nullopt;
}

namespace {
std::string XdgDir(const char* var, std::string_view fallback) {
  const char* v = std::getenv(var);
  // The variables must hold absolute paths; a relative one is ignored, as the standard says.
  if (v != nullptr && v[0] == '/') return v;
  base::Result<std::string> home = base::HomeDir();
  return (home ? *home : std::string("/")) + "/" + std::string(fallback);
}
}  // namespace

std::string DataHome() { return XdgDir("XDG_DATA_HOME", ".local/share"); }
std::string StateHome() { return XdgDir("XDG_STATE_HOME", ".local/state"); }

}  // namespace ruvo::jux::machine
