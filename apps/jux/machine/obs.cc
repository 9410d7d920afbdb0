// How much this jux is used: every command it is asked is counted in a small file of its own in
// the user's state folder ($XDG_STATE_HOME/jux/asked), and `obs summary` shows the counts.
//
// The file is a line "since UNIXTIME", then one line per command, "COUNT LASTUNIXTIME WORDS".
// Writers take a lock on a separate file and replace the counts by rename, so readers and
// concurrent runs never see a half-written file.
#include "jux/machine/obs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/files.h"
#include "base/text.h"
#include "jux/machine/machine.h"

namespace ruvo::jux {
namespace machine {

constexpr size_t kMaxFile = 64 * 1024;
constexpr size_t kMaxRows = 500;

Counts ParseCounts(std::string_view text) {
  Counts c;
  for (std::string_view line : base::SplitLines(text)) {
    std::vector<std::string_view> f = base::Fields(line);
    if (f.size() == 2 && f[0] == "since") {
      c.since = ParseInt(f[1]).value_or(0);
      continue;
    }
    if (f.size() < 3 || c.rows.size() >= kMaxRows) continue;
    std::optional<long long> n = ParseInt(f[0]), last = ParseInt(f[1]);
    if (!n || !last || *n < 0) continue;
    std::vector<std::string_view> words(f.begin() + 2, f.end());
    c.rows[base::Join(words, " ")] = {*n, *last};
  }
  return c;
}

std::string FormatCounts(const Counts& c) {
  std::string out = fmt::format("since {}\n", c.since);
  for (const auto& [words, row] : c.rows)
    out += fmt::format("{} {} {}\n", row.count, row.last, words);
  return out;
}

std::string CountsPath() { return StateHome() + "/jux/asked"; }

int ObsSummary(const Args&) {
  std::string path = CountsPath();
  base::Result<std::string> text = base::ReadRegularFile(path, kMaxFile);
  Counts c = text ? ParseCounts(*text) : Counts{};
  if (c.rows.empty()) {
    std::puts("jux has not counted any command yet");
    return 0;
  }
  long long total = 0;
  std::vector<std::pair<std::string, Counts::Row>> rows(c.rows.begin(), c.rows.end());
  for (const auto& r : rows) total += r.second.count;
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
  std::printf("%lld commands asked since %s\n", total, LocalTime(c.since).c_str());
  for (const auto& [words, row] : rows) {
    std::printf("%s: %lld (last %s)\n", Field(words).c_str(), row.count,
                LocalTime(row.last).c_str());
  }
  return 0;
}

}  // namespace machine

void RecordUse(std::string_view words) {
  using namespace machine;
  std::string dir = StateHome() + "/jux";
  if (!base::MkdirAll(dir, 0700)) return;
  std::string lock_path = dir + "/asked.lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return;
  // Counting never holds a command up for long: give up after about 200 ms of contention.
  bool locked = false;
  for (int i = 0; i < 40 && !locked; ++i) {
    locked = flock(lock, LOCK_EX | LOCK_NB) == 0;
    if (!locked) usleep(5000);
  }
  if (locked) {
    std::string path = CountsPath();
    base::Result<std::string> text = base::ReadRegularFile(path, kMaxFile);
    Counts c = text ? ParseCounts(*text) : Counts{};
    long long now = static_cast<long long>(time(nullptr));
    if (c.since == 0) c.since = now;
    std::string key(words);
    if (c.rows.contains(key) || c.rows.size() < kMaxRows) {
      Counts::Row& row = c.rows[key];
      ++row.count;
      row.last = now;
    }
    std::string tmp = path + ".tmp";
    if (base::WriteFile(tmp, FormatCounts(c), 0600)) {
      if (rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
    }
  }
  close(lock);
}

}  // namespace ruvo::jux
