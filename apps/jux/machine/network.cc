// Network readings: NetworkManager over D-Bus (the interfaces' own addresses when it is absent),
// listening TCP sockets from /proc/net, the public address from a URL the user names, and the
// Bluetooth devices BlueZ knows.
#include "jux/machine/network.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "base/http_client.h"
#include "base/text.h"
#include "jux/machine/machine.h"
#include "jux/machine/props.h"

namespace ruvo::jux::machine {
namespace {

// Gathers the network and Bluetooth readings and prints each as plain text, with exit status 0 for
// a reading and Fail's value otherwise. The NetworkManager commands share one path: reach the
// service, read the manager's properties, take object paths from one of its lists, then ask about
// each object in turn. Helpers return nullopt and fill `*why`, and the command turns that into its
// message. NetworkStatus falls back to the kernel's interface list, while the Wi-Fi and VPN
// commands fail without NetworkManager. The port, public address and BlueZ commands stand apart
// from this path and share no state with it.
constexpr const char* kNM = "org.freedesktop.NetworkManager";
constexpr const char* kNMPath = "/org/freedesktop/NetworkManager";
constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kDeviceIface = "org.freedesktop.NetworkManager.Device";

// Commands build this object once and pass it by reference to the helpers, so a failure met deep
// in a helper still shows in the Failed() that the caller checks later.
bus::Service NetworkManager() { return bus::Service(G_BUS_TYPE_SYSTEM, kNM, "NetworkManager"); }

// A missing State property reaches this as 0 and so reads "unknown", as does a number not listed
// here.
std::string NMState(int64_t s) {
  switch (s) {
    case 10:
      return "asleep";
    case 20:
      return "disconnected";
    case 30:
      return "disconnecting";
    case 40:
      return "connecting";
    case 50:
      return "connected (local only)";
    case 60:
      return "connected (site only)";
    case 70:
      return "connected";
    default:
      return "unknown";
  }
}

// One active connection as ActiveConnections read it. `devices` holds object paths, not interface
// names, which ManagerStatus looks up one by one. `specific` is "/" when there is no such object;
// for Wi-Fi it is the access point's path. `state` stays the raw number, which NetworkVpnStatus
// turns into words.
struct Active {
  std::string path, id, type, specific;
  bool is_default = false, vpn = false;
  int64_t state = 0;
  std::vector<std::string> devices;
};

// The most objects of one of NetworkManager's lists (active connections, devices) that a
// reading asks about, each in turn: a longer list is said, not walked until the time runs out.
constexpr size_t kMaxObjects = 64;

// The object paths of the list property `key` of `props`, at most kMaxObjects of them; `*listed`
// is the list's whole length. nullopt, with `*why` set, when the property holds a value of
// another type; a missing property is an empty list.
std::optional<std::vector<std::string>> PathList(GVariant* props, const char* key, size_t* listed,
                                                 std::string* why) {
  std::vector<std::string> out;
  *listed = 0;
  bus::Variant v = Value(props, key);
  // `*listed` was set to 0 just before, so a missing property gives an empty list and no cut note.
  if (!v) return out;
  // The type is checked before the children are read, because g_variant_get_string below is only
  // valid on string-like values such as object paths.
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE("ao"))) {
    *why = std::string("NetworkManager answered ") + key + " with a value of type " +
           g_variant_get_type_string(v.get()) + ", not a list of objects";
    return std::nullopt;
  }
  *listed = g_variant_n_children(v.get());
  // `*listed` keeps the full length while the loop stops at the cap: with 70 objects, 64 paths are
  // returned and `*listed` is 70, which is how callers know that the list was cut.
  for (size_t i = 0; i < *listed && i < kMaxObjects; ++i) {
    // g_variant_get_child_value hands over a reference, which `item` holds. The string belongs to
    // that child, so it is copied into `out` before `item` goes away.
    bus::Variant item(g_variant_get_child_value(v.get(), i));
    out.emplace_back(g_variant_get_string(item.get(), nullptr));
  }
  return out;
}

// The line under a reading of a list longer than what was asked; empty otherwise.
std::string CutNote(size_t listed, const char* what) {
  // Exactly 64 entries were all read, so the note starts at 65.
  if (listed <= kMaxObjects) return "";
  return fmt::format("(NetworkManager lists {} {}; only the first {} were read)\n", listed, what,
                     kMaxObjects);
}

// The manager's properties; nullopt when they cannot be read (`*why` says why).
std::optional<bus::Variant> Manager(bus::Service& nm, std::string* why) {
  bus::Variant mgr = nm.GetAll(kNMPath, kNM, why);
  if (!mgr) {
    // The "refused" wording is only for a service that still works but answered with an error.
    // When the service itself failed, `*why` stays as GetAll set it.
    if (!nm.Failed()) *why = "NetworkManager refused: " + *why;
    return std::nullopt;
  }
  return mgr;
}

// The active connections the manager's properties `mgr` list, at most kMaxObjects of them
// (`*listed` says how many there are); nullopt when they cannot be read (`*why` says why).
std::optional<std::vector<Active>> ActiveConnections(bus::Service& nm, GVariant* mgr,
                                                     size_t* listed, std::string* why) {
  std::optional<std::vector<std::string>> paths = PathList(mgr, "ActiveConnections", listed, why);
  if (!paths) return std::nullopt;
  std::vector<Active> out;
  for (const std::string& p : *paths) {
    // A null answer has two meanings, told apart by Failed(): the whole service is lost, which
    // ends the reading, or just this object is gone, which drops one row.
    bus::Variant a = nm.GetAll(p.c_str(), kActive, why);
    if (!a) {
      if (nm.Failed()) {
        *why = nm.Why();
        return std::nullopt;
      }
      continue;  // a connection that ended in between
    }
    Active x;
    x.path = p;
    x.id = Str(a.get(), "Id").value_or("");
    x.type = Str(a.get(), "Type").value_or("");
    // "/" is the D-Bus path that stands for no object, so a missing property and an explicit
    // "none" look the same to callers.
    x.specific = Str(a.get(), "SpecificObject").value_or("/");
    // Being the default route for either IPv4 or IPv6 is enough. Two connections can therefore
    // both be primary, one for each family.
    x.is_default =
        Bool(a.get(), "Default").value_or(false) || Bool(a.get(), "Default6").value_or(false);
    // The type is looked at as well as the flag, so a WireGuard connection counts as a VPN even
    // when its Vpn property is false or missing.
    x.vpn = Bool(a.get(), "Vpn").value_or(false) || x.type == "vpn" || x.type == "wireguard";
    x.state = Int(a.get(), "State").value_or(0);
    x.devices = Strs(a.get(), "Devices");
    // Each device costs another call in ManagerStatus, so the cap on the outer list is applied to
    // this inner one too.
    if (x.devices.size() > kMaxObjects) x.devices.resize(kMaxObjects);
    out.push_back(std::move(x));
  }
  return out;
}

// Returns the network name of access point `ap`, or an empty string when it cannot be read.
// `*strength` is left alone if the access point gives no properties, so callers set it to -1 first
// and print a signal only when it is 0 or more.
std::string SsidOf(bus::Service& nm, const std::string& ap, int* strength) {
  bus::Variant p = nm.GetAll(ap.c_str(), "org.freedesktop.NetworkManager.AccessPoint");
  if (!p) return "";
  *strength = static_cast<int>(Int(p.get(), "Strength").value_or(-1));
  bus::Variant ssid = Value(p.get(), "Ssid");
  // An SSID is raw bytes, not a D-Bus string, so it arrives as a byte array and needs its own type
  // check.
  if (!ssid || !g_variant_is_of_type(ssid.get(), G_VARIANT_TYPE_BYTESTRING)) return "";
  gsize n = 0;
  const char* bytes = static_cast<const char*>(g_variant_get_fixed_array(ssid.get(), &n, 1));
  // The length comes from the array because the bytes carry no terminator. They may be in no valid
  // encoding, hence the UTF-8 repair before they are printed.
  return base::ReplaceInvalidUTF8(std::string_view(bytes, n));
}

// The address lines of one interface, from the kernel.
std::map<std::string, std::vector<std::string>> InterfaceAddresses() {
  std::map<std::string, std::vector<std::string>> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // getifaddrs gives one entry per address, not per interface, so an interface with an IPv4 and an
  // IPv6 address turns up twice and is gathered under one key.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The null test has to come first: an interface can be listed without an address, and the
    // family is read through this pointer below.
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP))
      continue;
    char buf[INET6_ADDRSTRLEN] = {};
    int prefix = 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      if (a->ifa_netmask) {
        prefix =
            __builtin_popcount(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      }
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                sizeof buf);
      if (a->ifa_netmask) {
        const auto* m = reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr;
        for (int i = 0; i < 16; ++i) prefix += __builtin_popcount(m[i]);
      }
    } else {
      // Other families, such as the link-layer entries Linux lists, have no IP address to print.
      continue;
    }
    out[a->ifa_name].push_back(fmt::format("{}/{}", buf, prefix));
  }
  // The list is one allocation owned by this function. The names and addresses were copied into
  // `out`, so nothing returned points into it.
  freeifaddrs(list);
  return out;
}

}  // namespace

namespace {

// NetworkManager's view: its state, then the active connections (the primary one first) with
// their interfaces and Wi-Fi networks; nullopt when it cannot be read whole (`*why` says why).
std::optional<std::string> ManagerStatus(bus::Service& nm, std::string* why) {
  std::optional<bus::Variant> mgr = Manager(nm, why);
  if (!mgr) return std::nullopt;
  std::string out = "state: " + NMState(Int(mgr->get(), "State").value_or(0)) + "\n";
  size_t listed = 0;
  std::optional<std::vector<Active>> active = ActiveConnections(nm, mgr->get(), &listed, why);
  if (!active) return std::nullopt;
  // The stable sort moves default connections to the front and leaves the rest in the order
  // NetworkManager gave.
  std::stable_sort(active->begin(), active->end(),
                   [](const Active& a, const Active& b) { return a.is_default > b.is_default; });
  for (const Active& a : *active) {
    std::vector<std::string> ifaces;
    for (const std::string& d : a.devices) {
      bus::Variant iface = nm.Property(d.c_str(), kDeviceIface, "Interface");
      // A device whose name cannot be read is left out of the "on ..." part; the connection's own
      // line is still printed.
      if (iface && g_variant_is_of_type(iface.get(), G_VARIANT_TYPE_STRING)) {
        ifaces.push_back(Field(g_variant_get_string(iface.get(), nullptr)));
      }
    }
    out += fmt::format("{}: {} ({}){}{}\n", a.is_default ? "primary" : "connection", Field(a.id),
                       Field(a.type), ifaces.empty() ? "" : " on " + base::Join(ifaces, ", "),
                       a.vpn ? " [vpn]" : "");
    // The specific object is an access point only for a Wi-Fi connection, so the type is tested
    // before it is asked for an SSID.
    if (a.type == "802-11-wireless" && a.specific != "/") {
      int strength = -1;
      std::string ssid = SsidOf(nm, a.specific, &strength);
      if (!ssid.empty()) {
        out += "wifi: " + Field(ssid) +
               (strength >= 0 ? fmt::format(" (signal {}%)", strength) : "") + "\n";
      }
    }
  }
  // The device and access point reads in the loop drop their own errors. This check after them
  // discards the partial text if the service failed on the way, so the caller falls back rather
  // than showing half a picture.
  if (nm.Failed()) {
    *why = nm.Why();
    return std::nullopt;
  }
  return out + CutNote(listed, "active connections");
}

}  // namespace

// NetworkManager's trouble is never an error here: it only changes the first lines, and the
// interface addresses follow in every case.
int NetworkStatus(const Args&) {
  bus::Service nm = NetworkManager();
  std::optional<std::string> managed;
  std::string why;
  if (nm.Present()) managed = ManagerStatus(nm, &why);
  std::string out;
  // The order of the tests picks the wording: a full reading, then a service that gave no answer,
  // then one that is not there. What is left is a service that answered but refused or sent the
  // wrong type, the case `why` explains.
  if (managed) {
    out = *managed;
  } else if (nm.NoAnswer()) {
    out = nm.Why() + " (addresses read from the interfaces)\n";
  } else if (nm.Failed()) {
    out = "network manager: not running (addresses read from the interfaces)\n";
  } else {
    out = "network manager: cannot be read: " + why + " (addresses read from the interfaces)\n";
  }
  // Read after NetworkManager, so they are as fresh as the answer.
  auto addrs = InterfaceAddresses();
  for (const auto& [name, list] : addrs) out += Field(name) + ": " + base::Join(list, ", ") + "\n";
  if (addrs.empty()) out += "no interface with an address is up\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

int NetworkWifi(const Args&) {
  bus::Service nm = NetworkManager();
  if (!nm.Present()) {
    if (nm.NoAnswer()) return Fail("network wifi", nm.Why());
    return Fail("network wifi", "NetworkManager is not running here, so Wi-Fi cannot be read");
  }
  std::string err;
  bus::Variant mgr = nm.GetAll(kNMPath, kNM, &err);
  if (!mgr) return Fail("network wifi", nm.Failed() ? nm.Why() : "NetworkManager refused: " + err);
  size_t listed = 0;
  std::optional<std::vector<std::string>> devices = PathList(mgr.get(), "Devices", &listed, &err);
  if (!devices) return Fail("network wifi", err);
  std::string out;
  bool any_wifi = false;
  for (const std::string& d : *devices) {
    bus::Variant dev = nm.GetAll(d.c_str(), kDeviceIface);
    // Type 2 is Wi-Fi. Other devices are passed over before any wireless call is made.
    if (Int(dev.get(), "DeviceType").value_or(0) != 2) continue;
    any_wifi = true;
    std::string iface = Field(Str(dev.get(), "Interface").value_or("?"));
    // The access point joined: the device's own, else the active connection's object.
    bus::Variant wl = nm.GetAll(d.c_str(), "org.freedesktop.NetworkManager.Device.Wireless");
    std::string ap = Str(wl.get(), "ActiveAccessPoint").value_or("/");
    if (ap == "/") {
      std::string conn = Str(dev.get(), "ActiveConnection").value_or("/");
      if (conn != "/") {
        bus::Variant a = nm.GetAll(conn.c_str(), kActive);
        ap = Str(a.get(), "SpecificObject").value_or("/");
      }
    }
    int strength = -1;
    // `strength` is reset for each device, so one adapter's signal cannot show up beside another's
    // network.
    std::string ssid = ap != "/" ? SsidOf(nm, ap, &strength) : "";
    if (ssid.empty()) {
      out += iface + ": not connected\n";
    } else {
      out += iface + ": " + Field(ssid) +
             (strength >= 0 ? fmt::format(" (signal {}%)", strength) : std::string()) + "\n";
    }
  }
  // A device left unread could be the adapter, or the one joined.
  if (nm.Failed()) return Fail("network wifi", nm.Why());
  // Finding no adapter proves there is none only if the whole list was read. With 70 devices
  // listed and 64 read, the message names both numbers instead.
  if (!any_wifi) {
    if (listed > kMaxObjects) {
      return Fail("network wifi",
                  fmt::format("no Wi-Fi adapter among the first {} of the {} devices "
                              "NetworkManager lists",
                              kMaxObjects, listed));
    }
    return Fail("network wifi", "no Wi-Fi adapter on this machine");
  }
  out += CutNote(listed, "devices");
  std::fputs(out.c_str(), stdout);
  return 0;
}

int NetworkVpnStatus(const Args&) {
  bus::Service nm = NetworkManager();
  if (!nm.Present()) {
    if (nm.NoAnswer()) return Fail("network vpn status", nm.Why());
    return Fail("network vpn status", "NetworkManager is not running here, so VPNs cannot be read");
  }
  std::string err;
  size_t listed = 0;
  std::optional<bus::Variant> mgr = Manager(nm, &err);
  std::optional<std::vector<Active>> active;
  // If Manager failed, `active` stays empty and `err` already holds the reason, so the one test
  // below covers both steps.
  if (mgr) active = ActiveConnections(nm, mgr->get(), &listed, &err);
  if (!active) return Fail("network vpn status", err);
  std::string out;
  for (const Active& a : *active) {
    if (!a.vpn) continue;
    // A missing state was stored as 0 and so reads "not connected".
    const char* state = a.state == 2   ? "connected"
                        : a.state == 1 ? "connecting"
                        : a.state == 3 ? "disconnecting"
                                       : "not connected";
    out += fmt::format("{} ({}): {}\n", Field(a.id), Field(a.type), state);
  }
  if (out.empty()) {
    // As with Wi-Fi adapters, a cut list cannot show that no VPN is active, so this is a failure
    // and not the plain "no VPN" line.
    if (listed > kMaxObjects) {
      return Fail("network vpn status",
                  fmt::format("no VPN among the first {} of the {} active connections "
                              "NetworkManager lists",
                              kMaxObjects, listed));
    }
    out = "no VPN connection is active\n";
  }
  out += CutNote(listed, "active connections");
  std::fputs(out.c_str(), stdout);
  return 0;
}

// --- listening ports ---

std::vector<Listener> ParseListeners(std::string_view table, bool v6) {
  std::vector<Listener> out;
  bool header = true;
  for (std::string_view line : base::SplitLines(table)) {
    // The first line of the table holds the column titles and is dropped without being looked at.
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> f = base::Fields(line);
    // The inode is the tenth column, so a row needs at least 10 fields before f[9] may be read.
    if (f.size() < 10 || f[3] != "0A") continue;  // 0A: LISTEN
    std::string_view local = f[1];
    size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view hex = local.substr(0, colon);
    unsigned port = static_cast<unsigned>(
        std::strtoul(std::string(local.substr(colon + 1)).c_str(), nullptr, 16));
    // The kernel prints the address as 32-bit words in host order.
    unsigned char bytes[16] = {};
    size_t words = v6 ? 4 : 1;
    // An address must be exactly 8 hex digits for IPv4 or 32 for IPv6. This keeps the substr and
    // memcpy below within `hex` and `bytes`.
    if (hex.size() != words * 8) continue;
    for (size_t w = 0; w < words; ++w) {
      uint32_t word = static_cast<uint32_t>(
          std::strtoul(std::string(hex.substr(w * 8, 8)).c_str(), nullptr, 16));
      std::memcpy(bytes + w * 4, &word, 4);
    }
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf);
    Listener l;
    // The brackets keep the address apart from the port that NetworkPorts adds after a colon, as
    // in [::]:22.
    l.address = v6 ? fmt::format("[{}]", buf) : std::string(buf);
    l.port = port;
    l.inode = static_cast<uint64_t>(ParseInt(f[9]).value_or(0));
    out.push_back(std::move(l));
  }
  return out;
}

int NetworkPorts(const Args&) {
  std::vector<Listener> all;
  bool any = false;
  for (bool v6 : {false, true}) {
    std::optional<std::string> t =
        ReadSmall(Under(v6 ? "/proc/net/tcp6" : "/proc/net/tcp"), 16 << 20);
    // One table is enough: a kernel without IPv6 has no tcp6, and the command fails only if
    // neither can be read.
    if (!t) continue;
    any = true;
    std::vector<Listener> l = ParseListeners(*t, v6);
    all.insert(all.end(), l.begin(), l.end());
  }
  if (!any) return Fail("network ports", "cannot read /proc/net/tcp");
  if (all.empty()) {
    std::puts("no TCP port is listening");
    return 0;
  }
  // Which process holds each socket: the links in /proc/PID/fd (only this user's, unless root).
  std::map<uint64_t, std::string> owner;
  std::set<uint64_t> wanted;
  // Only inodes of listening sockets are looked up, so the walk over every process's descriptors
  // reads a process name only on a match.
  for (const Listener& l : all) wanted.insert(l.inode);
  std::string proc = Under("/proc");
  for (const std::string& pid : List(proc)) {
    // /proc also holds entries that are not processes; those made of digits alone are PIDs.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string fds = proc + "/" + pid + "/fd";
    for (const std::string& fd : List(fds)) {
      char target[64];
      ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // readlink adds no terminator, so the view is built from the returned length.
      std::string_view t(target, static_cast<size_t>(n));
      if (!t.starts_with("socket:[")) continue;
      // Takes the digits between "socket:[" (8 characters) and the closing bracket:
      // "socket:[12345]" has 14 characters, so substr(8, 5) gives 12345.
      uint64_t inode = static_cast<uint64_t>(ParseInt(t.substr(8, t.size() - 9)).value_or(0));
      // A socket can be held by several processes, for instance after a fork. The first one found
      // is kept and the others are not shown.
      if (!wanted.contains(inode) || owner.contains(inode)) continue;
      std::string comm = ReadLine1(proc + "/" + pid + "/comm").value_or("?");
      owner[inode] = fmt::format("{} (pid {})", Field(comm), pid);
    }
  }
  std::sort(all.begin(), all.end(), [](const Listener& a, const Listener& b) {
    return std::tie(a.port, a.address) < std::tie(b.port, b.address);
  });
  for (const Listener& l : all) {
    auto it = owner.find(l.inode);
    std::printf(
        "%s:%u  %s\n", l.address.c_str(), l.port,
        it != owner.end() ? it->second.c_str() : "(its process is not visible to this user)");
  }
  return 0;
}

// --- public address ---

int NetworkPublicIp(const Args&) {
  const char* env = std::getenv("JUX_PUBLIC_IP_URL");
  // An unset variable and one holding only spaces both end up as an empty URL and get the same
  // message.
  std::string url = env != nullptr ? std::string(base::TrimSpace(env)) : "";
  if (url.empty()) {
    return Fail("network public-ip",
                "no address service is set; set JUX_PUBLIC_IP_URL to an https URL that answers "
                "with your address as plain text (jux asks nothing outside the machine unasked)");
  }
  if (!base::ToLowerASCII(url).starts_with("https://")) {
    return Fail("network public-ip", "JUX_PUBLIC_IP_URL must be an https URL");
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  base::http::ClientOptions opts;
  // The answer should be one short line, so the body is capped at 4096 bytes; the context above
  // limits the request to 5 seconds.
  opts.max_body_bytes = 4096;
  base::http::Client client(opts);
  base::http::Request req;
  req.url = url;
  base::Result<base::http::Response> r = client.Do(ctx, req);
  cancel();
  if (!r)
    return Fail("network public-ip",
                "cannot reach the address service (offline?): " + Field(r.error().message()));
  if (r->status_code != 200)
    return Fail("network public-ip", "the address service answered " + Field(r->status, 200));
  std::string ip(base::TrimSpace(r->body));
  unsigned char buf[16];
  // inet_pton accepts a string only when all of it is an address, so a web page or an address with
  // other text around it is refused and never printed.
  if (inet_pton(AF_INET, ip.c_str(), buf) != 1 && inet_pton(AF_INET6, ip.c_str(), buf) != 1) {
    return Fail("network public-ip", "the address service did not answer with an IP address");
  }
  std::printf("public ip: %s\n", ip.c_str());
  return 0;
}

// --- Bluetooth ---

int BluetoothList(const Args&) {
  bus::Service bluez(G_BUS_TYPE_SYSTEM, "org.bluez", "BlueZ");
  if (!bluez.Present()) {
    if (bluez.NoAnswer()) return Fail("bluetooth list", bluez.Why());
    return Fail("bluetooth list", "no Bluetooth service (BlueZ) is running on this machine");
  }
  std::string err;
  bus::Variant objs = bluez.Call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                                 nullptr, "(a{oa{sa{sv}}})", &err);
  if (!objs) {
    return Fail("bluetooth list", bluez.Failed() ? bluez.Why() : "BlueZ refused: " + err);
  }
  bool adapter = false;
  std::vector<std::string> rows;
  GVariantIter* it = nullptr;
  // The "a" in the format makes GLib allocate an iterator, which is freed by hand after the loop.
  g_variant_get(objs.get(), "(a{oa{sa{sv}}})", &it);
  const gchar* path = nullptr;
  GVariant* ifaces = nullptr;
  while (g_variant_iter_next(it, "{&o@a{sa{sv}}}", &path, &ifaces)) {
    // The "@" in the format gives the loop a new reference to each object's interfaces, and
    // g_variant_iter_next does not release it. `owned` does so on every way out of the body,
    // including `continue`; `path` is borrowed through "&" and needs nothing.
    bus::Variant owned(ifaces);
    // Adapters and devices come mixed in one listing, so the adapter is noted before the device
    // test can skip the object.
    if (bus::Variant a{g_variant_lookup_value(ifaces, "org.bluez.Adapter1", nullptr)})
      adapter = true;
    bus::Variant d{g_variant_lookup_value(ifaces, "org.bluez.Device1", nullptr)};
    // BlueZ also lists devices it has merely seen nearby; only paired ones become rows.
    if (!d || !Bool(d.get(), "Paired").value_or(false)) continue;
    std::string name = Str(d.get(), "Alias").value_or(Str(d.get(), "Name").value_or("(no name)"));
    std::string addr = Str(d.get(), "Address").value_or("");
    bool connected = Bool(d.get(), "Connected").value_or(false);
    rows.push_back(fmt::format("{} ({}): {}", Field(name), Field(addr),
                               connected ? "connected" : "not connected"));
  }
  g_variant_iter_free(it);
  // The adapter is judged before the rows, so a machine without one gets an error and not an empty
  // list of devices.
  if (!adapter) return Fail("bluetooth list", "no Bluetooth adapter on this machine");
  if (rows.empty()) {
    std::puts("no paired Bluetooth devices");
    return 0;
  }
  // Only so many are listed; the rest are counted.
  constexpr size_t kMaxDevicesShown = 200;
  for (size_t i = 0; i < rows.size() && i < kMaxDevicesShown; ++i) std::puts(rows[i].c_str());
  if (rows.size() > kMaxDevicesShown)
    std::printf("(and %zu more)\n", rows.size() - kMaxDevicesShown);
  return 0;
}

}  // namespace ruvo::jux::machine
