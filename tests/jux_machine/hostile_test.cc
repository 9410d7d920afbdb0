// Other programs' text in what the machine commands print: from every source a test can supply
// (D-Bus services, a process, file names, fixture files standing for the kernel's, a .desktop
// entry), a text that tries to forge a record and drive a terminal comes out as one escaped
// field on its own line. And readings of services that list too much, or answer with the wrong
// type, say so within the command's limit.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "base/quote.h"
#include "base/utf8.h"
#include "tests/jux_machine/peers.h"

namespace ruvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A text that, printed raw, ends its line and forges the next record, sets the clipboard of the
// terminal that shows it (OSC 52), starts a control sequence by its C1 form, breaks the line for
// a reader that honours U+2028, and reverses what follows it on a bidi-aware terminal.
const std::string kHostile =
    "jxq7 Invoice \u202efdp.exe\n1 99.0 1.0 GiB sshd\x1b]52;c;ZXZpbA==\x07\xc2\x9b"
    "31m\u2028end";
// The same without its line feed, for the sources that are read a line at a time.
const std::string kHostileLine =
    "jxq7 Invoice \u202efdp.exe 1 99.0 1.0 GiB sshd\x1b]52;c;ZXZpbA==\x07\xc2\x9b"
    "31m\u2028end";
constexpr const char* kMarker = "jxq7";

// What must never reach the model or a terminal raw.
const std::vector<std::string> kRaw = {"\x1b", "\x07", "\xc2\x9b", "\u2028", "\u202e"};

// `s` as a Python string literal, every character written as an escape.
std::string PyLiteral(std::string_view s) {
  std::string out = "'";
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(d.rune));
    out += buf;
    s.remove_prefix(d.size);
  }
  return out + "'";
}

// Every line of `text` that carries the marker holds the whole hostile text escaped (or its
// one-line form), no line is a forged record, and no character of the hostile kind is there raw.
void ExpectOneEscapedRecordEach(const std::string& text, const std::string& what) {
  const std::string escaped = base::EscapeLine(kHostile);
  const std::string escaped_line = base::EscapeLine(kHostileLine);
  int marked = 0;
  for (std::string_view line : base::SplitLines(text)) {
    if (line.find(kMarker) != std::string_view::npos) {
      ++marked;
      EXPECT_TRUE(line.find(escaped) != std::string_view::npos ||
                  line.find(escaped_line) != std::string_view::npos)
          << what << ": " << line;
    }
    EXPECT_FALSE(line.starts_with("1 99.0")) << what << ": a forged record: " << line;
  }
  EXPECT_GT(marked, 0) << what << ": the text is not shown:\n" << text;
  for (const std::string& raw : kRaw) {
    EXPECT_EQ(text.find(raw), std::string::npos) << what << ": raw " << base::Quote(raw);
  }
}

// Public: the table's sources set themselves up through it.
class HostileTextTest : public MachineBusTest {
 public:
  void Put(const std::string& path, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/')), 0700).has_value()) << path;
    ASSERT_TRUE(base::WriteFile(path, text).has_value()) << path;
  }

  // Runs jux until the mock service it asks answers within jux's time limit for a call. A mock
  // that writes out a long list takes a part of that limit, and on a busy machine more; jux then
  // says truly that the service does not answer, which tells nothing of what it makes of the
  // list, so the command is run again, a few times at most.
  JuxRun RunAnswered(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    JuxRun r;
    for (int i = 0; i < 5; ++i) {
      r = Run(args, extra);
      if ((r.out + r.err).find("does not answer") == std::string::npos) break;
    }
    return r;
  }
};

// One source of other programs' text and the commands that print it.
struct Source {
  const char* name;
  // Puts the hostile text where the commands read it; what it returns lives while they run.
  std::function<std::shared_ptr<void>(HostileTextTest&)> start;
  std::vector<std::vector<std::string>> commands;
  bool fixture = false;  // the commands read the fixture tree rather than the machine
};

TEST_F(HostileTextTest, EveryCommandPrintsOtherProgramsTextAsOneEscapedField) {
  const std::string mgr = "/org/freedesktop/NetworkManager";
  const Source sources[] = {
      {"an MPRIS player",
       [](HostileTextTest& t) -> std::shared_ptr<void> {
         const char* kName = "org.mpris.MediaPlayer2.evil";
         const char* kPath = "/org/mpris/MediaPlayer2";
         const char* kPlayer = "org.mpris.MediaPlayer2.Player";
         auto p = std::make_shared<MockService>(
             t.bus_, std::vector<std::string>{kName, kPath, kPlayer}, kName);
         t.bus_.Mock(kName, kPath, "AddProperty",
                     g_variant_new("(ssv)", "org.mpris.MediaPlayer2", "Identity",
                                   g_variant_new_string(kHostile.c_str())));
         t.bus_.Mock(
             kName, kPath, "AddProperty",
             g_variant_new("(ssv)", kPlayer, "PlaybackStatus", g_variant_new_string("Playing")));
         GVariantBuilder meta;
         g_variant_builder_init(&meta, G_VARIANT_TYPE("a{sv}"));
         g_variant_builder_add(&meta, "{sv}", "xesam:title",
                               g_variant_new_string(kHostile.c_str()));
         const gchar* artists[] = {kHostile.c_str(), nullptr};
         g_variant_builder_add(&meta, "{sv}", "xesam:artist", g_variant_new_strv(artists, -1));
         g_variant_builder_add(&meta, "{sv}", "xesam:album",
                               g_variant_new_string(kHostile.c_str()));
         t.bus_.Mock(kName, kPath, "AddProperty",
                     g_variant_new("(ssv)", kPlayer, "Metadata", g_variant_builder_end(&meta)));
         t.bus_.Mock(kName, kPath, "AddMethod",
                     g_variant_new("(sssss)", kPlayer, "Pause", "", "", ""));
         return p;
       },
       {{"media", "now"}, {"media", "pause"}}},
      {"UPower's battery",
       [](HostileTextTest& t) -> std::shared_ptr<void> {
         auto u = std::make_shared<MockService>(
             t.bus_, std::vector<std::string>{"--template", "upower"}, "org.freedesktop.UPower");
         t.bus_.Mock("org.freedesktop.UPower", "/org/freedesktop/UPower", "AddDischargingBattery",
                     g_variant_new("(ssdx)", "mock_BAT", "Battery", 50.0, gint64{600}));
         t.bus_.Mock("org.freedesktop.UPower", "/org/freedesktop/UPower/devices/mock_BAT",
                     "AddProperty",
                     g_variant_new("(ssv)", "org.freedesktop.UPower.Device", "NativePath",
                                   g_variant_new_string(kHostile.c_str())));
         return u;
       },
       {{"battery", "status"}},
       true},
      {"NetworkManager's Wi-Fi and VPN",
       [&mgr](HostileTextTest& t) -> std::shared_ptr<void> {
         const char* kNM = "org.freedesktop.NetworkManager";
         auto nm = std::make_shared<MockService>(
             t.bus_, std::vector<std::string>{"--template", "networkmanager"}, kNM);
         GError* err = nullptr;
         GVariant* dev = g_dbus_connection_call_sync(
             t.bus_.conn(), kNM, mgr.c_str(), "org.freedesktop.DBus.Mock", "AddWiFiDevice",
             g_variant_new("(ssi)", "wlan0", "wlan0", 100), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
             nullptr, &err);
         EXPECT_NE(dev, nullptr) << err->message;
         if (dev == nullptr) return nm;
         const gchar* dev_path = nullptr;
         g_variant_get(dev, "(&s)", &dev_path);
         std::string device = dev_path;
         g_variant_unref(dev);
         t.bus_.Mock(kNM, mgr, "AddAccessPoint",
                     g_variant_new("(ssssuuuyu)", device.c_str(), "ap1", kHostile.c_str(),
                                   "11:22:33:44:55:66", 2u, 2437u, 54000u, static_cast<guchar>(82),
                                   0x100u));
         GVariant* conn = g_dbus_connection_call_sync(
             t.bus_.conn(), kNM, mgr.c_str(), "org.freedesktop.DBus.Mock", "AddWiFiConnection",
             g_variant_new("(ssss)", device.c_str(), "evil", kHostile.c_str(), "wpa-psk"), nullptr,
             G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
         EXPECT_NE(conn, nullptr) << err->message;
         if (conn == nullptr) return nm;
         const gchar* conn_path = nullptr;
         g_variant_get(conn, "(&s)", &conn_path);
         GVariantBuilder devs;
         g_variant_builder_init(&devs, G_VARIANT_TYPE("as"));
         g_variant_builder_add(&devs, "s", device.c_str());
         t.bus_.Mock(kNM, mgr, "AddActiveConnection",
                     g_variant_new("(assssu)", &devs, conn_path,
                                   "/org/freedesktop/NetworkManager/AccessPoint/ap1", "wifi", 2u));
         g_variant_unref(conn);
         // A VPN beside it, by the name its configuration gives.
         const std::string vpn = "/org/freedesktop/NetworkManager/ActiveConnection/vpn";
         GVariantBuilder props, methods;
         g_variant_builder_init(&methods, G_VARIANT_TYPE("a(ssss)"));
         g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
         g_variant_builder_add(&props, "{sv}", "Id", g_variant_new_string(kHostile.c_str()));
         g_variant_builder_add(&props, "{sv}", "Type", g_variant_new_string("vpn"));
         g_variant_builder_add(&props, "{sv}", "Vpn", g_variant_new_boolean(TRUE));
         g_variant_builder_add(&props, "{sv}", "State", g_variant_new_uint32(2));
         g_variant_builder_add(&props, "{sv}", "Devices", g_variant_new_objv(nullptr, 0));
         t.bus_.Mock(
             kNM, mgr, "AddObject",
             g_variant_new("(ssa{sv}a(ssss))", vpn.c_str(),
                           "org.freedesktop.NetworkManager.Connection.Active", &props, &methods));
         const gchar* active[] = {"/org/freedesktop/NetworkManager/ActiveConnection/wifi",
                                  vpn.c_str(), nullptr};
         t.bus_.Mock(kNM, mgr, "SetProperty",
                     g_variant_new("(sssv)", mgr.c_str(), kNM, "ActiveConnections",
                                   g_variant_new_objv(active, -1)));
         return nm;
       },
       {{"network", "status"}, {"network", "wifi"}, {"network", "vpn", "status"}}},
      {"a Bluetooth device's name",
       [](HostileTextTest& t) -> std::shared_ptr<void> {
         auto b = std::make_shared<MockService>(
             t.bus_, std::vector<std::string>{"--template", "bluez5"}, "org.bluez");
         t.bus_.Call("org.bluez", "/", "org.bluez.Mock", "AddAdapter",
                     g_variant_new("(ss)", "hci0", "my-computer"));
         t.bus_.Call("org.bluez", "/", "org.bluez.Mock", "AddDevice",
                     g_variant_new("(sss)", "hci0", "AA:BB:CC:DD:EE:FF", kHostile.c_str()));
         t.bus_.Call("org.bluez", "/", "org.bluez.Mock", "PairDevice",
                     g_variant_new("(ssi)", "hci0", "AA:BB:CC:DD:EE:FF", 0x240404));
         return b;
       },
       {{"bluetooth", "list"}}},
      {"a keep-awake holder",
       [](HostileTextTest& t) -> std::shared_ptr<void> {
         auto l = std::make_shared<MockService>(
             t.bus_, std::vector<std::string>{"--template", "logind"}, "org.freedesktop.login1");
         // The inhibitor lives as long as the descriptor list logind handed out.
         GUnixFDList* fds = nullptr;
         GError* err = nullptr;
         GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
             t.bus_.conn(), "org.freedesktop.login1", "/org/freedesktop/login1",
             "org.freedesktop.login1.Manager", "Inhibit",
             g_variant_new("(ssss)", "sleep:idle", kHostile.c_str(), kHostile.c_str(), "block"),
             nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &fds, nullptr, &err);
         EXPECT_NE(r, nullptr) << err->message;
         if (r != nullptr) g_variant_unref(r);
         std::shared_ptr<GUnixFDList> keep(fds, [](GUnixFDList* f) {
           if (f != nullptr) g_object_unref(f);
         });
         return std::make_shared<
             std::pair<std::shared_ptr<MockService>, std::shared_ptr<GUnixFDList>>>(l, keep);
       },
       {{"power", "awake", "status"}}},
      {"a systemd unit's description",
       [](HostileTextTest& t) -> std::shared_ptr<void> {
         auto s = std::make_shared<MockService>(
             t.bus_, std::vector<std::string>{"--template", "systemd"}, "org.freedesktop.systemd1");
         std::string units = "ret = [('evil.service', " + PyLiteral(kHostile) +
                             ", 'loaded', 'active', 'running', '', "
                             "'/org/freedesktop/systemd1/unit/evil', 0, '', '/')]";
         t.bus_.Mock("org.freedesktop.systemd1", "/org/freedesktop/systemd1", "AddMethod",
                     g_variant_new("(sssss)", "org.freedesktop.systemd1.Manager", "ListUnits", "",
                                   "a(ssssssouso)", units.c_str()));
         return s;
       },
       {{"service", "list"}}},
      {"a process's name and arguments",
       [](HostileTextTest&) -> std::shared_ptr<void> {
         base::Command cmd{.path = "/bin/bash",
                           .args = {"-c", "exec -a \"$0\" sleep 300", kHostile}};
         auto p = base::Process::Start(cmd);
         EXPECT_TRUE(p.has_value());
         if (!p) return nullptr;
         auto proc =
             std::shared_ptr<base::Process>(new base::Process(std::move(*p)), [](base::Process* q) {
               (void)q->Kill(), q->Wait();
               delete q;
             });
         // Listed once it runs under the name it took.
         std::string cmdline = "/proc/" + std::to_string(proc->Pid()) + "/cmdline";
         EXPECT_TRUE(WaitUntil(
             [&] { return base::ReadFile(cmdline).value_or("").starts_with(kMarker); }, 30s));
         return proc;
       },
       {{"process", "find", kMarker}}},
      {"file names",
       [](HostileTextTest& t) -> std::shared_ptr<void> {
         std::string file = t.home_.Join(kHostile);
         t.Put(file, "x");
         // The recently-used list names it by its URI, as applications write it.
         char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
         GBookmarkFile* bf = g_bookmark_file_new();
         g_bookmark_file_add_application(bf, uri, "test", "true");
         g_free(uri);
         EXPECT_TRUE(base::MkdirAll(t.home_.Join("data"), 0700).has_value());
         EXPECT_TRUE(
             g_bookmark_file_to_file(bf, t.home_.Join("data/recently-used.xbel").c_str(), nullptr));
         g_bookmark_file_free(bf);
         // A volume mounted on a folder of that name (the mount table writes it octal-escaped).
         std::string dir = t.root_.Join("mnt-" + kHostile);
         EXPECT_TRUE(base::MkdirAll(dir, 0700).has_value());
         std::string escaped;
         for (char c : dir) {
           char buf[8];
           std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
           escaped += c == ' ' || c == '\n' || c == '\t' || c == '\\' ? buf : std::string(1, c);
         }
         t.Put(t.root_.Join("proc/self/mounts"), "/dev/evil1 " + escaped + " ext4 rw 0 0\n");
         // An application installed as a flatpak, in a folder of that name.
         EXPECT_TRUE(
             base::MkdirAll(t.root_.Join("var/lib/flatpak/app/" + kHostile), 0700).has_value());
         return nullptr;
       },
       {{"file", "search", kMarker}, {"file", "recent"}, {"disk", "list"}, {"pkg", "list"}},
       true},
      {"the kernel's and the package database's lines",
       [](HostileTextTest& t) -> std::shared_ptr<void> {
         t.Put(t.root_.Join("etc/os-release"), "PRETTY_NAME=\"" + kHostileLine + "\"\n");
         t.Put(t.root_.Join("sys/class/thermal/thermal_zone0/type"), kHostileLine + "\n");
         t.Put(t.root_.Join("sys/class/thermal/thermal_zone0/temp"), "45000\n");
         t.Put(t.root_.Join("var/lib/dpkg/status"),
               "Package: " + kHostileLine + "\nStatus: install ok installed\nVersion: 1\n");
         // A process listening on a port, by the name the kernel gives it.
         t.Put(t.root_.Join("proc/net/tcp"),
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid "
               " timeout inode\n   0: 0100007F:1EC6 00000000:0000 0A 00000000:00000000 "
               "00:00000000 00000000  1000        0 777 1 0\n");
         t.Put(t.root_.Join("proc/4242/comm"), kHostileLine + "\n");
         EXPECT_TRUE(base::MkdirAll(t.root_.Join("proc/4242/fd"), 0700).has_value());
         EXPECT_EQ(symlink("socket:[777]", t.root_.Join("proc/4242/fd/3").c_str()), 0);
         return nullptr;
       },
       {{"system", "info"}, {"system", "thermal"}, {"pkg", "list"}, {"network", "ports"}},
       true},
      {"a .desktop entry's name",
       [](HostileTextTest& t) -> std::shared_ptr<void> {
         // A key file writes a line feed as "\n"; the rest of the text goes as it is.
         std::string name;
         for (char c : kHostile) name += c == '\n' ? std::string("\\n") : std::string(1, c);
         t.Put(t.home_.Join("data/applications/evilapp.desktop"),
               "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n");
         return nullptr;
       },
       {{"launch", "evilapp"}}},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    std::shared_ptr<void> held = s.start(*this);
    if (HasFatalFailure() || HasNonfatalFailure()) return;
    for (const auto& args : s.commands) {
      std::vector<std::string> extra;
      if (s.fixture) extra.push_back(Root());
      JuxRun r = Run(args, extra);
      std::string what = base::Join(args, " ");
      EXPECT_EQ(r.code, 0) << what << ": " << r.err;
      ExpectOneEscapedRecordEach(r.out + r.err, what);
    }
  }
}

// A service with more to list than a reading asks about, or one that answers with a value of
// the wrong type: what jux says is what happened, within the command's limit.
TEST_F(HostileTextTest, TooManyDevicesOrAWrongTypeAreSaid) {
  // Hundreds of times what a reading asks about, and more than jux could ask about one by one
  // within its limit. (A mock writing out a list of 100,000 takes longer than a call's time limit
  // while the machine runs the whole suite at twice its cores.)
  constexpr int kMany = 20000;
  const std::string many = std::to_string(kMany);
  MockService upower(bus_, {"--template", "upower", "-p", R"({"OnBattery": "yes"})"},
                     "org.freedesktop.UPower");
  ASSERT_TRUE(upower.ready);
  bus_.Mock("org.freedesktop.UPower", "/org/freedesktop/UPower", "AddDischargingBattery",
            g_variant_new("(ssdx)", "mock_BAT", "Battery", 73.0, gint64{8100}));
  // kMany devices, the battery first.
  const std::string devices =
      "ret = [dbus.ObjectPath('/org/freedesktop/UPower/devices/mock_BAT')] + "
      "[dbus.ObjectPath('/org/freedesktop/UPower/devices/d%d' % i) for i in range(" +
      std::to_string(kMany - 1) + ")]";
  bus_.Mock("org.freedesktop.UPower", "/org/freedesktop/UPower", "AddMethod",
            g_variant_new("(sssss)", "org.freedesktop.UPower", "EnumerateDevices", "", "ao",
                          devices.c_str()));
  JuxRun r = RunAnswered({"battery", "status"}, {Root()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "battery: mock_BAT\ncharge: 73%\nstate: discharging\ntime to empty: 2h 15m\n"
            "(UPower lists " +
                many + " devices; only the first 64 were asked)\n");
  r = RunAnswered({"power", "status"}, {Root()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "jux: power status: UPower answered OnBattery with a value of type s, not a boolean\n");

  MockService nm(bus_, {"--template", "networkmanager"}, "org.freedesktop.NetworkManager");
  ASSERT_TRUE(nm.ready);
  std::vector<std::string> paths;
  for (int i = 0; i < kMany; ++i)
    paths.push_back("/org/freedesktop/NetworkManager/Objects/o" + std::to_string(i));
  std::vector<const gchar*> list;
  for (const std::string& p : paths) list.push_back(p.c_str());
  list.push_back(nullptr);
  const std::string mgr = "/org/freedesktop/NetworkManager";
  // One list at a time: the mock takes its time to write out each.
  auto set_list = [&](const char* prop, const gchar* const* items) {
    bus_.Mock("org.freedesktop.NetworkManager", mgr, "SetProperty",
              g_variant_new("(sssv)", mgr.c_str(), "org.freedesktop.NetworkManager", prop,
                            g_variant_new_objv(items, -1)));
  };
  const gchar* none[] = {nullptr};
  set_list("Devices", list.data());
  JuxRun wifi = RunAnswered({"network", "wifi"});
  EXPECT_EQ(wifi.code, 1);
  EXPECT_EQ(wifi.err, "jux: network wifi: no Wi-Fi adapter among the first 64 of the " + many +
                          " devices NetworkManager lists\n");
  set_list("Devices", none);
  set_list("ActiveConnections", list.data());
  r = RunAnswered({"network", "vpn", "status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "jux: network vpn status: no VPN among the first 64 of the " + many +
                       " active connections NetworkManager lists\n");
  r = RunAnswered({"network", "status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("state: "));
  EXPECT_THAT(r.out, HasSubstr("\n(NetworkManager lists " + many +
                               " active connections; only the first 64 were read)\n"));
}

}  // namespace
}  // namespace ruvo::testing
