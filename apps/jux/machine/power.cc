// Power readings: the battery and the power source (UPower, else the kernel's power-supply
// class), what keeps the machine awake (logind's inhibitors), and the backlight (read from the
// kernel's backlight class, written through logind, which lets the session's user do it).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "jux/machine/machine.h"
#include "jux/machine/props.h"

namespace ruvo::jux::machine {
namespace {

constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kDevice = "org.freedesktop.UPower.Device";
constexpr const char* kLogind = "org.freedesktop.login1";

struct Battery {
  std::string name;
  double percent = 0;
  std::string state;
  int64_t to_empty = 0;  // seconds, 0 when unknown
  int64_t to_full = 0;
};

std::string UPowerState(int64_t s) {
  switch (s) {
    case 1:
      return "charging";
    case 2:
      return "discharging";
    case 3:
      return "empty";
    case 4:
      return "fully charged";
    case 5:
      return "not charging";
    case 6:
      return "discharging";
    default:
      return "unknown";
  }
}

// The most devices of UPower's list that a reading asks about, each in turn: a list longer
// than that is said, not walked until the time runs out.
constexpr size_t kMaxDevices = 64;

// What UPower said of its batteries.
struct UPowerReading {
  std::vector<Battery> batteries;
  size_t listed = 0;  // the devices it lists; more than kMaxDevices means only those were asked
};

// The batteries UPower knows; nullopt when it cannot be asked, does not answer, or answers
// with an error or a value of the wrong type (`*why` then says which).
std::optional<UPowerReading> UPowerBatteries(bus::Service& upower, std::string* why) {
  bus::Variant devs =
      upower.Call("/org/freedesktop/UPower", kUPower, "EnumerateDevices", nullptr, "(ao)", why);
  if (!devs) {
    if (!upower.Failed()) *why = "UPower did not list its devices: " + *why;
    return std::nullopt;
  }
  UPowerReading out;
  GVariantIter* it = nullptr;
  g_variant_get(devs.get(), "(ao)", &it);
  out.listed = g_variant_iter_n_children(it);
  const gchar* path = nullptr;
  for (size_t asked = 0; asked < kMaxDevices && g_variant_iter_next(it, "&o", &path); ++asked) {
    bus::Variant p = upower.GetAll(path, kDevice);
    if (!p) {
      if (upower.Failed()) break;
      continue;  // a device that went away in between
    }
    // Type 2 is a battery; PowerSupply false marks a mouse's or a phone's.
    if (Int(p.get(), "Type").value_or(0) != 2 || !Bool(p.get(), "PowerSupply").value_or(false)) {
      continue;
    }
    if (!Bool(p.get(), "IsPresent").value_or(true)) continue;
    Battery b;
    std::string native = Str(p.get(), "NativePath").value_or("");
    b.name = !native.empty() ? native.substr(native.rfind('/') + 1)
                             : std::string(path).substr(std::string(path).rfind('/') + 1);
    b.percent = Double(p.get(), "Percentage").value_or(0);
    b.state = UPowerState(Int(p.get(), "State").value_or(0));
    b.to_empty = Int(p.get(), "TimeToEmpty").value_or(0);
    b.to_full = Int(p.get(), "TimeToFull").value_or(0);
    out.batteries.push_back(std::move(b));
  }
  g_variant_iter_free(it);
  if (upower.Failed()) {
    *why = upower.Why();
    return std::nullopt;
  }
  return out;
}

// The line under a reading whose device list was longer than what was asked.
std::string CutNote(const UPowerReading& r) {
  if (r.listed <= kMaxDevices) return "";
  return fmt::format("(UPower lists {} devices; only the first {} were asked)\n", r.listed,
                     kMaxDevices);
}

// The line that follows a reading taken from the kernel because UPower's answer could not be
// used (`why`).
std::string KernelNote(const std::string& why) {
  return "(" + why + "; read from the kernel's power-supply class instead)\n";
}

constexpr const char* kSupplies = "/sys/class/power_supply";

std::vector<Battery> SysBatteries() {
  std::vector<Battery> out;
  for (const std::string& name : List(Under(kSupplies))) {
    std::string dir = Under(kSupplies) + "/" + name;
    if (ReadLine1(dir + "/type").value_or("") != "Battery") continue;
    // Peripheral batteries (scope "Device") do not power the machine.
    if (ReadLine1(dir + "/scope").value_or("") == "Device") continue;
    if (ReadLine1(dir + "/present").value_or("1") == "0") continue;
    Battery b;
    b.name = name;
    b.percent =
        static_cast<double>(ParseInt(ReadLine1(dir + "/capacity").value_or("")).value_or(0));
    b.state = base::ToLowerASCII(ReadLine1(dir + "/status").value_or("unknown"));
    if (b.state == "full") b.state = "fully charged";
    out.push_back(std::move(b));
  }
  return out;
}

bool SysOnAC(bool* known) {
  *known = false;
  for (const std::string& name : List(Under(kSupplies))) {
    std::string dir = Under(kSupplies) + "/" + name;
    std::string type = ReadLine1(dir + "/type").value_or("");
    if (type == "Mains" || type == "USB" || type == "USB_C") {
      *known = true;
      if (ReadLine1(dir + "/online").value_or("0") == "1") return true;
    }
  }
  return false;
}

}  // namespace

int BatteryStatus(const Args&) {
  bus::Service upower(G_BUS_TYPE_SYSTEM, kUPower, "UPower");
  std::optional<UPowerReading> reading;
  // Why UPower's word could not be had although it is there (it does not answer, or answered
  // with an error or the wrong type); empty when it is absent or answered.
  std::string trouble;
  if (upower.Present()) {
    reading = UPowerBatteries(upower, &trouble);
  } else if (upower.NoAnswer()) {
    trouble = upower.Why();
  }
  std::string note;
  if (!reading) {
    reading = UPowerReading{SysBatteries(), 0};
    // A UPower that is there but gave no usable answer may know batteries the kernel's list
    // does not show: that list being empty is no proof of none.
    if (!trouble.empty()) {
      if (reading->batteries.empty()) return Fail("battery status", trouble);
      note = KernelNote(trouble);
    }
  }
  note = CutNote(*reading) + note;
  if (reading->batteries.empty()) {
    if (reading->listed > kMaxDevices) {
      return Fail("battery status",
                  fmt::format("no battery among the first {} of the {} devices UPower lists",
                              kMaxDevices, reading->listed));
    }
    return Fail("battery status", "no battery on this machine");
  }
  std::string rows;
  for (const Battery& b : reading->batteries) {
    if (!rows.empty()) rows += '\n';
    rows += fmt::format("battery: {}\ncharge: {:.0f}%\nstate: {}\n", Field(b.name), b.percent,
                        Field(b.state));
    if (b.state == "discharging" && b.to_empty > 0) {
      rows += "time to empty: " + Span(b.to_empty) + "\n";
    }
    if (b.state == "charging" && b.to_full > 0) rows += "time to full: " + Span(b.to_full) + "\n";
  }
  std::fputs((rows + note).c_str(), stdout);
  return 0;
}

int PowerStatus(const Args&) {
  bus::Service upower(G_BUS_TYPE_SYSTEM, kUPower, "UPower");
  std::string trouble;  // as in BatteryStatus
  if (upower.Present()) {
    std::string err;
    bus::Variant on = upower.Property("/org/freedesktop/UPower", kUPower, "OnBattery", &err);
    if (on && g_variant_is_of_type(on.get(), G_VARIANT_TYPE_BOOLEAN)) {
      std::printf("power source: %s\n", g_variant_get_boolean(on.get()) ? "battery" : "ac");
      return 0;
    }
    if (on) {
      trouble = std::string("UPower answered OnBattery with a value of type ") +
                g_variant_get_type_string(on.get()) + ", not a boolean";
    } else if (!upower.Failed()) {
      trouble = "UPower did not give OnBattery: " + err;
    }
  }
  if (upower.NoAnswer()) trouble = upower.Why();
  std::string note = trouble.empty() ? "" : KernelNote(trouble);
  bool known = false;
  bool ac = SysOnAC(&known);
  if (known) {
    std::printf("power source: %s\n%s", ac ? "ac" : "battery", note.c_str());
    return 0;
  }
  std::vector<Battery> bats = SysBatteries();
  if (!bats.empty()) {
    bool discharging = std::any_of(bats.begin(), bats.end(),
                                   [](const Battery& b) { return b.state == "discharging"; });
    std::printf("power source: %s\n%s", discharging ? "battery" : "ac", note.c_str());
    return 0;
  }
  if (!trouble.empty()) return Fail("power status", trouble);
  return Fail("power status",
              "no power-supply information on this machine (no UPower, no "
              "power_supply devices)");
}

// The most keep-awake holders listed; the rest are counted.
constexpr size_t kMaxInhibitors = 50;

int PowerAwakeStatus(const Args&) {
  bus::Service logind(G_BUS_TYPE_SYSTEM, kLogind, "logind");
  std::string err;
  bus::Variant r = logind.Call("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "ListInhibitors", nullptr, "(a(ssssuu))", &err);
  if (!r) {
    return Fail("power awake status", logind.Failed() ? logind.Why() : "logind refused: " + err);
  }
  std::vector<std::string> rows;
  size_t more = 0;
  GVariantIter* it = nullptr;
  g_variant_get(r.get(), "(a(ssssuu))", &it);
  const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  guint32 uid = 0, pid = 0;
  while (g_variant_iter_next(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
    std::string w = what;
    // Keeping awake means holding off idling or sleeping; "delay" only postpones a suspend.
    if (std::string_view(mode) != "block") continue;
    if (w.find("idle") == std::string::npos && w.find("sleep") == std::string::npos) continue;
    if (rows.size() == kMaxInhibitors) {
      ++more;
      continue;
    }
    rows.push_back(fmt::format("  {} (pid {}): {} [{}]", Field(who), pid, Field(why), Field(w)));
  }
  g_variant_iter_free(it);
  if (rows.empty()) {
    std::puts("keep-awake: off");
  } else {
    std::puts("keep-awake: on");
    for (const std::string& row : rows) std::puts(row.c_str());
    if (more > 0) std::printf("  (and %zu more)\n", more);
  }
  return 0;
}

// --- backlight ---

namespace {

constexpr const char* kBacklight = "/sys/class/backlight";

struct Backlight {
  std::string name;
  long long level = 0;
  long long max = 0;
};

// The panel's backlight: firmware interfaces first, then platform, then raw (as systemd ranks
// them); nullopt when the machine has none.
std::optional<Backlight> FindBacklight() {
  std::optional<Backlight> best;
  int best_rank = 99;
  for (const std::string& name : List(Under(kBacklight))) {
    std::string dir = Under(kBacklight) + "/" + name;
    std::optional<long long> max = ParseInt(ReadLine1(dir + "/max_brightness").value_or(""));
    std::optional<long long> level = ParseInt(ReadLine1(dir + "/brightness").value_or(""));
    if (!max || !level || *max <= 0) continue;
    std::string type = ReadLine1(dir + "/type").value_or("raw");
    int rank = type == "firmware" ? 0 : type == "platform" ? 1 : 2;
    if (rank < best_rank) {
      best_rank = rank;
      best = Backlight{name, *level, *max};
    }
  }
  return best;
}

int Percent(const Backlight& b) {
  return static_cast<int>(
      std::lround(static_cast<double>(b.level) * 100.0 / static_cast<double>(b.max)));
}

}  // namespace

int DisplayBrightness(const Args& args) {
  if (args.positional.size() > 1)
    return Usage("display brightness takes one level: 0-100, +n or -n");
  std::optional<Backlight> b = FindBacklight();
  if (!b) {
    return Fail("display brightness",
                "no backlight on this machine (external monitors' brightness is not reachable)");
  }
  if (args.positional.empty()) {
    std::printf("brightness: %d%%\n", Percent(*b));
    return 0;
  }
  std::optional<int> want = LevelArg(args.positional[0], Percent(*b));
  if (!want) return Usage("display brightness takes 0-100, +n or -n");
  long long raw = std::llround(static_cast<double>(*want) * static_cast<double>(b->max) / 100.0);
  bus::Service logind(G_BUS_TYPE_SYSTEM, kLogind, "logind");
  std::string err;
  // logind lets the user of the active session set the backlight; "auto" is the caller's session.
  bus::Variant r = logind.Call(
      "/org/freedesktop/login1/session/auto", "org.freedesktop.login1.Session", "SetBrightness",
      g_variant_new("(ssu)", "backlight", b->name.c_str(), static_cast<guint32>(raw)), nullptr,
      &err);
  if (!r) {
    return Fail("display brightness",
                logind.Failed() ? logind.Why() : "logind refused to set it: " + err);
  }
  std::printf("brightness: %d%%\n", *want);
  return 0;
}

}  // namespace ruvo::jux::machine
