#include "agents/cron.h"

#include <charconv>
#include <optional>
#include <string>

#include "base/text.h"

namespace ruvo::agents {

namespace {

struct Range {
  int low;
  int high;
};
constexpr std::array<Range, 5> cronRanges{{{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}}};
constexpr size_t kDayOfWeek = 4;

// A decimal integer with an optional sign; leading zeros are fine.
std::optional<int> atoi(std::string_view s) {
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<Cron> ParseCron(std::string_view expr) {
  std::vector<std::string_view> fields = base::Fields(expr);
  if (fields.size() != 5) return base::Failf("schedule {}: want 5 fields", base::Quote(expr));
  Cron c;
  c.domStar = fields[2] == "*";
  c.dowStar = fields[4] == "*";
  for (size_t i = 0; i < fields.size(); ++i) {
    const Range r = cronRanges[i];
    uint64_t set = 0;
    for (const std::string& whole : base::Split(fields[i], ",")) {
      std::string_view item = whole;
      int step = 1;
      if (size_t slash = item.find('/'); slash != std::string_view::npos) {
        std::optional<int> s = atoi(item.substr(slash + 1));
        if (!s || *s <= 0) return base::Failf("schedule {}: bad step", base::Quote(expr));
        step = *s;
        item = item.substr(0, slash);
      }
      int start = 0, end = 0;
      if (item == "*") {
        start = r.low;
        end = r.high;
      } else {
        size_t dash = item.find('-');
        std::optional<int> a = atoi(item.substr(0, dash));
        if (!a) {
          return base::Failf("schedule {}: bad field {}", base::Quote(expr), base::Quote(fields[i]));
        }
        start = end = *a;
        if (dash != std::string_view::npos) {
          std::optional<int> b = atoi(item.substr(dash + 1));
          if (!b) {
            return base::Failf("schedule {}: bad field {}", base::Quote(expr),
                               base::Quote(fields[i]));
          }
          end = *b;
        }
      }
      if (i == kDayOfWeek && end == 7) {
        set |= 1;  // 7 is Sunday too
        if (start == 7) continue;
        end = 6;
      }
      if (start < r.low || end > r.high || end < start) {
        return base::Failf("schedule {}: field {} out of range", base::Quote(expr),
                           base::Quote(fields[i]));
      }
      for (int64_t v = start; v <= end; v += step) set |= uint64_t{1} << v;
    }
    c.f[i] = set;
  }
  return c;
}

bool Cron::Match(const base::Time& t) const {
  base::CivilTime ct = t.Civil();
  auto has = [this](size_t field, int v) { return (f[field] >> v) & 1; };
  if (!has(0, ct.minute) || !has(1, ct.hour) || !has(3, ct.month)) return false;
  bool dom = has(2, ct.day);
  bool dow = has(4, ct.weekday);
  if (domStar || dowStar) return dom && dow;
  return dom || dow;
}

}  // namespace ruvo::agents
