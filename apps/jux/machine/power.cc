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

// The batteries UPower knows; nullopt when it cannot be asked, answers with an error, or stops
// answering part way (upower.Why() then says which).
std::optional<std::vector<Battery>> UPowerBatteries(bus::Service& upower) {
  bus::Variant devs =
      upower.Call("/org/freedesktop/UPower", kUPower, "EnumerateDevices", nullptr, "(ao)");
  if (!devs) return std::nullopt;
  std::vector<Battery> out;
  GVariantIter* it = nullptr;
  g_variant_get(devs.get(), "(ao)", &it);
  const gchar* path = nullptr;
  while (g_variant_iter_next(it, "&o", &path)) {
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
    out.push_back(std::move(b));
  }
  g_variant_iter_free(it);
  if (upower.Failed()) return std::nullopt;
  return out;
}

// The line that follows a reading taken from the kernel because UPower did not answer.
std::string KernelNote(const bus::Service& upower) {
  return "(" + upower.Why() + "; read from the kernel's power-supply class instead)\n";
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
  std::optional<std::vector<Battery>> bats;
  if (upower.Present()) bats = UPowerBatteries(upower);
  std::string out;
  if (!bats) {
    bats = SysBatteries();
    // A UPower that does not answer may know batteries the kernel's list does not show: that
    // list being empty is no proof of none.
    if (upower.NoAnswer()) {
      if (bats->empty()) return Fail("battery status", upower.Why());
      out = KernelNote(upower);
    }
  }
  if (bats->empty()) return Fail("battery status", "no battery on this machine");
  std::string rows;
  for (const Battery& b : *bats) {
    if (!rows.empty()) rows += '\n';
    rows += fmt::format("battery: {}\ncharge: {:.0f}%\nstate: {}\n", b.name, b.percent, b.state);
    if (b.state == "discharging" && b.to_empty > 0) {
      rows += "time to empty: " + Span(b.to_empty) + "\n";
    }
    if (b.state == "charging" && b.to_full > 0) rows += "time to full: " + Span(b.to_full) + "\n";
  }
  out = rows + out;
  std::fputs(out.c_str(), stdout);
  return 0;
}

int PowerStatus(const Args&) {
  bus::Service upower(G_BUS_TYPE_SYSTEM, kUPower, "UPower");
  if (upower.Present()) {
    bus::Variant on = upower.Property("/org/freedesktop/UPower", kUPower, "OnBattery");
    if (on && g_variant_is_of_type(on.get(), G_VARIANT_TYPE_BOOLEAN)) {
      std::printf("power source: %s\n", g_variant_get_boolean(on.get()) ? "battery" : "ac");
      return 0;
    }
  }
  std::string note = upower.NoAnswer() ? KernelNote(upower) : "";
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
  if (upower.NoAnswer()) return Fail("power status", upower.Why());
  return Fail("power status",
              "no power-supply information on this machine (no UPower, no "
              "power_supply devices)");
}

int PowerAwakeStatus(const Args&) {
  bus::Service logind(G_BUS_TYPE_SYSTEM, kLogind, "logind");
  std::string err;
  bus::Variant r = logind.Call("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "ListInhibitors", nullptr, "(a(ssssuu))", &err);
  if (!r) {
    return Fail("power awake status", logind.Failed() ? logind.Why() : "logind refused: " + err);
  }
  std::vector<std::string> rows;
  GVariantIter* it = nullptr;
  g_variant_get(r.get(), "(a(ssssuu))", &it);
  const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  guint32 uid = 0, pid = 0;
  while (g_variant_iter_next(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
    std::string w = what;
    // Keeping awake means holding off idling or sleeping; "delay" only postpones a suspend.
    if (std::string_view(mode) != "block") continue;
    if (w.find("idle") == std::string::npos && w.find("sleep") == std::string::npos) continue;
    rows.push_back(fmt::format("  {} (pid {}): {} [{}]", who, pid, why, w));
  }
  g_variant_iter_free(it);
  if (rows.empty()) {
    std::puts("keep-awake: off");
  } else {
    std::puts("keep-awake: on");
    for (const std::string& row : rows) std::puts(row.c_str());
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
