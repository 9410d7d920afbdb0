// System facts from the kernel's files: the OS release, kernel, host name, CPU and hardware
// model; memory; CPU load (sampled) and load averages; uptime; temperatures.
#include "jux/machine/system.h"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "base/text.h"
#include "jux/machine/machine.h"

namespace ruvo::jux::machine {

// Value of KEY="value" (or KEY=value) in an os-release file.
std::string OsReleaseValue(std::string_view text, std::string_view key) {
  // The first matching line wins. The '=' must follow the key directly, so "VERSION" does not pick
  // up VERSION_ID. A missing key and an empty value both give "", which SystemInfo takes as the
  // cue to try NAME.
  for (std::string_view line : base::SplitLines(text)) {
    line = base::TrimSpace(line);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    // Strips one pair of matching quotes. The size check keeps a lone quote from counting as both
    // ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the character after it kept, so a\"b becomes a"b. A backslash
      // at the very end stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return "";
}

// Maps each name to its value, with kB amounts turned into bytes: "MemTotal: 16384 kB" gives
// 16777216. Entries without a unit, such as HugePages_Total, stay plain counts. Lines that do not
// parse or are negative are skipped, and the first of two equal names is kept.
std::map<std::string, uint64_t, std::less<>> MemInfo(std::string_view text) {
  std::map<std::string, uint64_t, std::less<>> m;
  for (std::string_view line : base::SplitLines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::vector<std::string_view> f = base::Fields(line.substr(colon + 1));
    if (f.empty()) continue;
    std::optional<long long> n = ParseInt(f[0]);
    if (!n || *n < 0) continue;
    uint64_t v = static_cast<uint64_t>(*n);
    if (f.size() > 1 && f[1] == "kB") v *= 1024;
    m.emplace(std::string(line.substr(0, colon)), v);
  }
  return m;
}

// Takes the summed "cpu" line and not the per-core "cpu0", "cpu1" lines. The counters run since
// boot, so one reading says little until BusyPercent compares it with a later one.
std::optional<CpuTimes> ParseCpuTimes(std::string_view stat) {
  for (std::string_view line : base::SplitLines(stat)) {
    std::vector<std::string_view> f = base::Fields(line);
    if (f.empty() || f[0] != "cpu") continue;
    CpuTimes t;
    // Stops after the eighth value because the guest times that follow are already contained in
    // user and nice, and would be counted twice. For "cpu 100 0 50 800 50 0 0 0" the total is 1000
    // and idle is 850.
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      uint64_t v = static_cast<uint64_t>(ParseInt(f[i]).value_or(0));
      t.total += v;
      if (i == 4 || i == 5) t.idle += v;  // idle, iowait
    }
    return t;
  }
  return std::nullopt;
}

// Share of non-idle time between an earlier reading a and a later reading b, rounded down. If
// total goes from 1000 to 1200 and idle from 850 to 1000, 50 of 200 ticks were busy: 25.
int BusyPercent(const CpuTimes& a, const CpuTimes& b) {
  // Equal totals would divide by zero, and a smaller later total would wrap the unsigned
  // subtraction.
  if (b.total <= a.total) return 0;
  uint64_t total = b.total - a.total;
  // The kernel's iowait counter can go backwards, so a falling idle value counts as 0. Capping it
  // at total keeps the result within 0 to 100.
  uint64_t idle = b.idle >= a.idle ? b.idle - a.idle : 0;
  if (idle > total) idle = total;
  return static_cast<int>((total - idle) * 100 / total);
}

// Each fact is optional: one that cannot be read loses its line or falls back to another source,
// and the command still returns 0.
int SystemInfo(const Args&) {
  std::string out;
  std::optional<std::string> rel = ReadSmall(Under("/etc/os-release"), 64 * 1024);
  if (!rel) rel = ReadSmall(Under("/usr/lib/os-release"), 64 * 1024);
  if (rel) {
    std::string name = OsReleaseValue(*rel, "PRETTY_NAME");
    if (name.empty()) name = OsReleaseValue(*rel, "NAME");
    if (!name.empty()) out += "os: " + Field(name) + "\n";
  }
  // Zeroed first, so the fallback strings are empty if uname fails. The files under /proc come
  // first; only the machine type is taken straight from uname.
  struct utsname u {};
  uname(&u);
  std::string kernel = ReadLine1(Under("/proc/sys/kernel/ostype")).value_or(u.sysname) + " " +
                       ReadLine1(Under("/proc/sys/kernel/osrelease")).value_or(u.release);
  out += "kernel: " + Field(kernel) + " " + Field(u.machine) + "\n";
  std::string host = ReadLine1(Under("/proc/sys/kernel/hostname")).value_or(u.nodename);
  out += "host name: " + Field(host) + "\n";
  if (std::optional<std::string> cpu = ReadSmall(Under("/proc/cpuinfo"), 4 << 20)) {
    std::string model;
    int threads = 0;
    for (std::string_view line : base::SplitLines(*cpu)) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = base::TrimSpace(line.substr(0, colon));
      std::string_view val = base::TrimSpace(line.substr(colon + 1));
      // /proc/cpuinfo has one "processor" line per logical CPU, so this counts threads and not
      // cores. The match is case-sensitive.
      if (key == "processor") ++threads;
      // x86 names it "model name"; ARM boards give "Model" or "Hardware".
      if (model.empty() &&
          (key == "model name" || key == "Model" || key == "Hardware" || key == "cpu model")) {
        model = std::string(val);
      }
    }
    if (!model.empty() || threads > 0) {
      out += "cpu: " + (model.empty() ? std::string("unknown model") : Field(model));
      if (threads > 0) out += fmt::format(" ({} threads)", threads);
      out += "\n";
    }
  }
  std::string dmi = Under("/sys/class/dmi/id");
  std::string vendor = ReadLine1(dmi + "/sys_vendor").value_or("");
  std::string product = ReadLine1(dmi + "/product_name").value_or("");
  std::string version = ReadLine1(dmi + "/product_version").value_or("");
  // The product name decides whether there is a hardware line at all; a vendor alone prints
  // nothing. Versions that are mere placeholders are left out.
  if (!product.empty()) {
    std::string hw = vendor.empty() ? product : vendor + " " + product;
    if (!version.empty() && version != "None" &&
        version.find("To be filled") == std::string::npos) {
      hw += " (" + version + ")";
    }
    out += "hardware: " + Field(hw) + "\n";
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

int SystemMemory(const Args&) {
  std::optional<std::string> text = ReadSmall(Under("/proc/meminfo"));
  if (!text) return Fail("system memory", "cannot read /proc/meminfo");
  auto m = MemInfo(*text);
  // A missing entry reads as 0, so the sums and comparisons below need no special case.
  auto get = [&](std::string_view k) {
    auto it = m.find(k);
    return it == m.end() ? uint64_t{0} : it->second;
  };
  uint64_t total = get("MemTotal");
  // Also protects the percentage below from a division by zero.
  if (total == 0) return Fail("system memory", "/proc/meminfo has no MemTotal");
  // Without MemAvailable, free memory plus buffers and page cache serves as an estimate.
  uint64_t avail = m.contains("MemAvailable") ? get("MemAvailable")
                                              : get("MemFree") + get("Buffers") + get("Cached");
  // Keeps the unsigned total - avail from wrapping. SwapFree is capped at SwapTotal below for the
  // same reason.
  avail = std::min(avail, total);
  uint64_t used = total - avail;
  uint64_t swap = get("SwapTotal"), swap_free = std::min(get("SwapFree"), get("SwapTotal"));
  std::printf("total: %s\nused: %s (%d%%)\navailable: %s\n", Bytes(total).c_str(),
              Bytes(used).c_str(), static_cast<int>(used * 100 / total), Bytes(avail).c_str());
  if (swap == 0) {
    std::puts("swap: none");
  } else {
    std::printf("swap: %s used of %s\n", Bytes(swap - swap_free).c_str(), Bytes(swap).c_str());
  }
  return 0;
}

int SystemLoad(const Args&) {
  std::string path = Under("/proc/stat");
  std::optional<std::string> first = ReadSmall(path);
  std::optional<CpuTimes> a = first ? ParseCpuTimes(*first) : std::nullopt;
  if (!a) return Fail("system load", "cannot read /proc/stat");
  // The busy share comes from the difference between two readings, so the command has to wait
  // between them. A longer pause would give a steadier figure and a slower command.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::optional<std::string> second = ReadSmall(path);
  std::optional<CpuTimes> b = second ? ParseCpuTimes(*second) : std::nullopt;
  if (!b) return Fail("system load", "cannot read /proc/stat");
  std::printf("cpu busy: %d%%\n", BusyPercent(*a, *b));
  if (std::optional<std::string> avg = ReadLine1(Under("/proc/loadavg"))) {
    std::vector<std::string_view> f = base::Fields(*avg);
    if (f.size() >= 3) {
      std::printf("load average: %s %s %s (1, 5, 15 min)\n", Field(f[0], 32).c_str(),
                  Field(f[1], 32).c_str(), Field(f[2], 32).c_str());
    }
  }
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf describes the running machine, so its count is left out when another root is set and
  // the figures above come from there.
  if (Root().empty() && cpus > 0) std::printf("cpus: %ld\n", cpus);
  return 0;
}

int SystemUptime(const Args&) {
  std::optional<std::string> line = ReadLine1(Under("/proc/uptime"));
  std::vector<std::string_view> f = line ? base::Fields(*line) : std::vector<std::string_view>{};
  if (f.empty()) return Fail("system uptime", "cannot read /proc/uptime");
  // Drops the fraction before parsing: "12345.67 54321.00" gives 12345 seconds.
  std::string_view secs = f[0].substr(0, f[0].find('.'));
  std::optional<long long> up = ParseInt(secs);
  if (!up || *up < 0) return Fail("system uptime", "/proc/uptime is not understood");
  std::printf("up: %s\n", Span(*up).c_str());
  // Boot time is the current clock minus the uptime, which makes sense only when the uptime is
  // this machine's own.
  if (Root().empty()) std::printf("since: %s\n", LocalTime(time(nullptr) - *up).c_str());
  return 0;
}

int SystemThermal(const Args&) {
  struct Sensor {
    std::string name;
    double celsius;
  };
  std::vector<Sensor> sensors;
  // Takes a file holding thousandths of a degree, so 45500 becomes 45.5 °C. Both limits are
  // exclusive: exactly -40000 or 200000 is dropped.
  auto add = [&](std::string name, const std::string& file) {
    std::optional<long long> milli = ParseInt(ReadLine1(file).value_or(""));
    // Readings far outside what hardware reports are absent sensors.
    if (!milli || *milli <= -40000 || *milli >= 200000) return;
    sensors.push_back({std::move(name), static_cast<double>(*milli) / 1000.0});
  };
  std::string zones = Under("/sys/class/thermal");
  for (const std::string& z : List(zones)) {
    if (!z.starts_with("thermal_zone")) continue;
    // A zone without a readable type goes by its directory name.
    std::string type = ReadLine1(zones + "/" + z + "/type").value_or(z);
    add(type, zones + "/" + z + "/temp");
  }
  std::string hw = Under("/sys/class/hwmon");
  for (const std::string& h : List(hw)) {
    std::string dir = hw + "/" + h;
    std::string chip = ReadLine1(dir + "/name").value_or(h);
    for (const std::string& f : List(dir)) {
      if (!f.starts_with("temp") || !f.ends_with("_input")) continue;
      // Cuts off the six characters of "_input": temp1_input gives temp1, whose label is in
      // temp1_label. Without a label file, the stem itself is the label.
      std::string stem = f.substr(0, f.size() - 6);
      std::string label = ReadLine1(dir + "/" + stem + "_label").value_or(stem);
      add(chip + " " + label, dir + "/" + f);
    }
  }
  if (sensors.empty()) return Fail("system thermal", "no temperature sensors on this machine");
  // The check above guarantees at least one sensor, so the iterator can be dereferenced. Its
  // reading alone sets the state: 79.9 is "fair" and 80 is "serious".
  auto hottest =
      std::max_element(sensors.begin(), sensors.end(),
                       [](const Sensor& a, const Sensor& b) { return a.celsius < b.celsius; });
  // Most parts throttle near 90-100 °C; the bands say how close the hottest one is.
  std::string state = hottest->celsius >= 90   ? "critical"
                      : hottest->celsius >= 80 ? "serious"
                      : hottest->celsius >= 70 ? "fair"
                                               : "nominal";
  std::printf("state: %s (hottest %.1f °C, %s)\n", state.c_str(), hottest->celsius,
              Field(hottest->name).c_str());
  for (const Sensor& s : sensors) std::printf("%s: %.1f °C\n", Field(s.name).c_str(), s.celsius);
  return 0;
}

}  // namespace ruvo::jux::machine
