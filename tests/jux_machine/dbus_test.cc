// The readings and actions that ask a system or desktop service, against python3-dbusmock's
// services on a private bus: UPower, NetworkManager, BlueZ, logind, systemd, an MPRIS media
// player and the settings portal.
#include <gio/gunixfdlist.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/jux_machine/peers.h"

namespace ruvo::testing {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the jux program as a child of a test bus and compares its exit code, standard output and
// standard error with fixed text. A test starts a MockService on the shared `bus_`, checks that it
// is ready, shapes its state with mock calls, and then calls `Run`, often several times, because
// the mock's state carries over from one run to the next. Files written under `root_` stand for
// the kernel's view of the machine, and settings kept under `home_` outlive a single run. The
// parameterised fixtures take one scenario per row: services frozen after they start, and media
// players driven from a given state.
class DBusTest : public MachineBusTest {
 protected:
  // Files stand in for a machine without batteries or backlights of its own.
  std::vector<std::string> EmptyRoot() { return {Root()}; }
};

TEST_F(DBusTest, BatteryAndPowerFromUPower) {
  // The `-p` argument hands the template its starting properties as JSON. `OnBattery` is what
  // makes `power status` answer "battery" below; the next test leaves it out and gets "ac".
  MockService upower(bus_, {"--template", "upower", "-p", R"({"OnBattery": true})"},
                     "org.freedesktop.UPower");
  ASSERT_TRUE(upower.ready);
  // The format string reads its arguments by exact width, so the level must be a double for `d`
  // and the time a `gint64` for `x`; a plain int would be misread. 8100 seconds is 2 * 3600 + 15 *
  // 60, which jux prints as "2h 15m".
  bus_.Mock("org.freedesktop.UPower", "/org/freedesktop/UPower", "AddDischargingBattery",
            g_variant_new("(ssdx)", "mock_BAT", "Mock Battery", 73.0, gint64{8100}));
  JuxRun r = Run({"battery", "status"}, EmptyRoot());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "battery: mock_BAT\ncharge: 73%\nstate: discharging\ntime to empty: 2h 15m\n");
  r = Run({"power", "status"}, EmptyRoot());
  EXPECT_EQ(r.out, "power source: battery\n");
}

TEST_F(DBusTest, NoBatteryUnderUPowerIsSaidPlainly) {
  MockService upower(bus_, {"--template", "upower"}, "org.freedesktop.UPower");
  ASSERT_TRUE(upower.ready);
  JuxRun r = Run({"battery", "status"}, EmptyRoot());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "jux: battery status: no battery on this machine\n");
  // A machine without a battery still has a power source, so this reading answers where `battery
  // status` fails.
  EXPECT_EQ(Run({"power", "status"}, EmptyRoot()).out, "power source: ac\n");
}

TEST_F(DBusTest, NetworkFromNetworkManager) {
  MockService nm(bus_, {"--template", "networkmanager"}, "org.freedesktop.NetworkManager");
  ASSERT_TRUE(nm.ready);
  const std::string mgr = "/org/freedesktop/NetworkManager";
  // Without a Wi-Fi adapter, Wi-Fi is missing, and no VPN is active.
  JuxRun r = Run({"network", "wifi"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "jux: network wifi: no Wi-Fi adapter on this machine\n");
  EXPECT_EQ(Run({"network", "vpn", "status"}).out, "no VPN connection is active\n");

  // GLib wants an error pointer that is null before a call. Both calls below share this one, which
  // works because the assertion between them ends the test if the first call set it.
  GError* err = nullptr;
  // Called directly rather than through `bus_.Mock` because the reply is needed: it carries the
  // object path of the new device, which the later mock calls refer to.
  GVariant* dev = g_dbus_connection_call_sync(
      bus_.conn(), "org.freedesktop.NetworkManager", mgr.c_str(), "org.freedesktop.DBus.Mock",
      "AddWiFiDevice", g_variant_new("(ssi)", "wlan0", "wlan0", 100), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  ASSERT_NE(dev, nullptr) << err->message;
  // `&s` lends a pointer into `dev` instead of copying, so the path is copied into `device` before
  // `dev` is released.
  const gchar* dev_path = nullptr;
  g_variant_get(dev, "(&s)", &dev_path);
  std::string device = dev_path;
  g_variant_unref(dev);
  EXPECT_EQ(Run({"network", "wifi"}).out, "wlan0: not connected\n");

  // The access point exists from here on, but nothing is connected to it until
  // `AddActiveConnection` below. The 82 is passed as a byte, for `y`, and comes back as "signal
  // 82%".
  bus_.Mock("org.freedesktop.NetworkManager", mgr, "AddAccessPoint",
            g_variant_new("(ssssuuuyu)", device.c_str(), "ap1", "Home Net", "11:22:33:44:55:66", 2u,
                          2437u, 54000u, static_cast<guchar>(82), 0x100u));
  GVariant* conn = g_dbus_connection_call_sync(
      bus_.conn(), "org.freedesktop.NetworkManager", mgr.c_str(), "org.freedesktop.DBus.Mock",
      "AddWiFiConnection", g_variant_new("(ssss)", device.c_str(), "home", "Home Net", "wpa-psk"),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  ASSERT_NE(conn, nullptr) << err->message;
  // Borrowed from `conn`, as `dev_path` was from `dev`, but not copied: `conn` must stay alive
  // until `AddActiveConnection` has been given the path.
  const gchar* conn_path = nullptr;
  g_variant_get(conn, "(&s)", &conn_path);
  GVariantBuilder devs;
  g_variant_builder_init(&devs, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&devs, "s", device.c_str());
  // Ties the device, the saved connection and the access point together, which turns "not
  // connected" into the network's name. The access point path ends in "ap1", the name it was added
  // under. `g_variant_new` consumes `devs`, so the builder needs no clearing.
  bus_.Mock("org.freedesktop.NetworkManager", mgr, "AddActiveConnection",
            g_variant_new("(assssu)", &devs, conn_path,
                          "/org/freedesktop/NetworkManager/AccessPoint/ap1", "active_home", 2u));
  g_variant_unref(conn);

  EXPECT_EQ(Run({"network", "wifi"}).out, "wlan0: Home Net (signal 82%)\n");
  r = Run({"network", "status"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Compares just the opening lines; what follows them is left open.
  EXPECT_THAT(r.out, StartsWith("state: connected\nprimary: Home Net (802-11-wireless) on wlan0\n"
                                "wifi: Home Net (signal 82%)\n"));
}

TEST_F(DBusTest, WithoutNetworkManagerTheInterfacesAnswer) {
  // No mock is started in this test, so nothing on the private bus owns NetworkManager's name.
  // `network status` has a fallback and succeeds; the two commands in the loop have none and fail.
  JuxRun r = Run({"network", "status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out,
              StartsWith("network manager: not running (addresses read from the interfaces)\n"));
  // The first element spells out its type so that `auto` can deduce the list's element type; the
  // second, a bare braced list, is then converted to it.
  for (auto args : {std::vector<std::string>{"network", "wifi"}, {"network", "vpn", "status"}}) {
    r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("NetworkManager is not running here"));
  }
}

TEST_F(DBusTest, PairedBluetoothDevicesFromBlueZ) {
  MockService bluez(bus_, {"--template", "bluez5"}, "org.bluez");
  ASSERT_TRUE(bluez.ready);
  // The template starts without an adapter, so this failure must be checked before `AddAdapter`.
  // With an adapter and no paired device, the same command succeeds and says so.
  JuxRun r = Run({"bluetooth", "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "jux: bluetooth list: no Bluetooth adapter on this machine\n");

  bus_.Call("org.bluez", "/", "org.bluez.Mock", "AddAdapter",
            g_variant_new("(ss)", "hci0", "my-computer"));
  EXPECT_EQ(Run({"bluetooth", "list"}).out, "no paired Bluetooth devices\n");
  bus_.Call("org.bluez", "/", "org.bluez.Mock", "AddDevice",
            g_variant_new("(sss)", "hci0", "AA:BB:CC:DD:EE:FF", "Headphones"));
  bus_.Call("org.bluez", "/", "org.bluez.Mock", "AddDevice",
            g_variant_new("(sss)", "hci0", "11:22:33:44:55:66", "Keyboard"));
  // Pairs the headphones alone, leaving the keyboard known to BlueZ but unpaired. Pairing does not
  // connect: the line says "not connected" until `ConnectDevice` is called.
  bus_.Call("org.bluez", "/", "org.bluez.Mock", "PairDevice",
            g_variant_new("(ssi)", "hci0", "AA:BB:CC:DD:EE:FF", 0x240404));
  r = Run({"bluetooth", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The unpaired keyboard is not listed.
  EXPECT_EQ(r.out, "Headphones (AA:BB:CC:DD:EE:FF): not connected\n");
  bus_.Call("org.bluez", "/", "org.bluez.Mock", "ConnectDevice",
            g_variant_new("(ss)", "hci0", "AA:BB:CC:DD:EE:FF"));
  EXPECT_EQ(Run({"bluetooth", "list"}).out, "Headphones (AA:BB:CC:DD:EE:FF): connected\n");
}

TEST_F(DBusTest, BrightnessIsSetThroughLogindAndKeepAwakeIsRead) {
  MockService logind(bus_, {"--template", "logind"}, "org.freedesktop.login1");
  ASSERT_TRUE(logind.ready);
  // `EmptyRoot` just points jux at `root_`, so files written here before a run are what jux finds
  // as the machine's backlight. A level of 50 out of 200 gives the 25% of the first case.
  std::string dir = root_.Join("sys/class/backlight/acpi_video0");
  ASSERT_TRUE(base::MkdirAll(dir, 0700).has_value());
  ASSERT_TRUE(base::WriteFile(dir + "/brightness", "50\n").has_value());
  ASSERT_TRUE(base::WriteFile(dir + "/max_brightness", "200\n").has_value());
  // logind's session object writes the level where the kernel would.
  GVariantBuilder methods;
  g_variant_builder_init(&methods, G_VARIANT_TYPE("a(ssss)"));
  // Python that the mock runs for `SetBrightness`, with `args` holding the subsystem, the device
  // name and the raw level. A call naming another subsystem or device leaves the file alone, so
  // the checks on the file below also catch a wrong address. The doubled backslash leaves `\n` for
  // Python to interpret.
  std::string code = "open('" + dir +
                     "/brightness', 'w').write('%d\\n' % args[2]) if args[0] == "
                     "'backlight' and args[1] == 'acpi_video0' else None";
  g_variant_builder_add(&methods, "(ssss)", "SetBrightness", "ssu", "", code.c_str());
  GVariantBuilder props;
  // The object needs no properties, but the builder must still be initialised with its type, since
  // an empty dictionary has no entries to infer one from.
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  bus_.Mock("org.freedesktop.login1", "/org/freedesktop/login1", "AddObject",
            g_variant_new("(ssa{sv}a(ssss))", "/org/freedesktop/login1/session/auto",
                          "org.freedesktop.login1.Session", &props, &methods));

  // The order of the rows matters, because each run starts from the level the previous one left.
  // From 60% (120 of 200), +15 gives 75% (150); -100 from there stops at 0, and 150 stops at 100%
  // (200).
  struct Case {
    const char* arg;
    const char* out;
    const char* raw;
  } cases[] = {{"", "brightness: 25%\n", "50\n"},
               {"60", "brightness: 60%\n", "120\n"},
               {"+15", "brightness: 75%\n", "150\n"},
               {"-100", "brightness: 0%\n", "0\n"},
               {"150", "brightness: 100%\n", "200\n"}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"display", "brightness"};
    // The first row has no level to pass, which makes the command a reading and leaves the file at
    // 50.
    if (*c.arg != '\0') args.push_back(c.arg);
    JuxRun r = Run(args, EmptyRoot());
    EXPECT_EQ(r.code, 0) << c.arg << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.arg;
    // Shows that the level went through the mocked logind into the file, not merely into jux's
    // answer. A failed read becomes an empty string and fails the comparison.
    EXPECT_EQ(base::ReadFile(dir + "/brightness").value_or(""), c.raw) << c.arg;
  }

  EXPECT_EQ(Run({"power", "awake", "status"}).out, "keep-awake: off\n");
  // An inhibitor lives as long as its holder keeps the descriptor logind handed out.
  GUnixFDList* fds = nullptr;
  GError* err = nullptr;
  // The plain call function would not return the descriptor that comes with the reply, so this
  // variant is used; `fds` receives it, and this test then owns the list.
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      bus_.conn(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "Video Player", "playing a film", "block"), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &fds, nullptr, &err);
  ASSERT_NE(r, nullptr) << err->message;
  JuxRun awake = Run({"power", "awake", "status"});
  EXPECT_EQ(awake.out,
            "keep-awake: on\n  Video Player (pid 123456): playing a film [sleep:idle]\n");
  g_variant_unref(r);
  // Dropping the last reference closes the descriptor and so ends the inhibitor. That is why it
  // comes after the `power awake status` run.
  if (fds != nullptr) g_object_unref(fds);
}

TEST_F(DBusTest, ServicesFromSystemd) {
  MockService systemd(bus_, {"--template", "systemd"}, "org.freedesktop.systemd1");
  ASSERT_TRUE(systemd.ready);
  // The mock returns whatever this Python assigns to `ret`. The mount is there to be filtered out,
  // and ssh comes before cups so that the expected rows, with cups first, show the list is sorted
  // by name.
  std::string units =
      "ret = [('ssh.service', 'OpenBSD Secure Shell server', 'loaded', 'active', 'running', '', "
      "'/org/freedesktop/systemd1/unit/ssh_2eservice', 0, '', '/'), "
      "('home.mount', 'Home', 'loaded', 'active', 'mounted', '', "
      "'/org/freedesktop/systemd1/unit/home', 0, '', '/'), "
      "('cups.service', 'CUPS Scheduler', 'loaded', 'inactive', 'dead', '', "
      "'/org/freedesktop/systemd1/unit/cups_2eservice', 0, '', '/')]";
  // The reply signature describes ten fields a unit, so each tuple in `units` must have exactly
  // ten values of these types.
  bus_.Mock("org.freedesktop.systemd1", "/org/freedesktop/systemd1", "AddMethod",
            g_variant_new("(sssss)", "org.freedesktop.systemd1.Manager", "ListUnits", "",
                          "a(ssssssouso)", units.c_str()));
  JuxRun r = Run({"service", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The private bus serves as both the user's and the system's.
  std::string rows =
      "  cups.service: inactive (dead) - CUPS Scheduler\n"
      "  ssh.service: active (running) - OpenBSD Secure Shell server\n";
  EXPECT_EQ(r.out, "user services (2):\n" + rows + "system services (2):\n" + rows);
}

// A reading whose service is there but does not answer (its process stopped, as a hung service
// is): what jux says. It never reports the service, or what it would know, as absent.
struct Silent {
  const char* name;                  // the case's name
  std::vector<std::string> service;  // dbusmock's arguments
  // The name the mock is expected to own on the bus. For a service without a template it must
  // equal the first entry of `service`.
  const char* bus_name;
  std::vector<std::string> args;
  int code;
  const char* out;  // what standard output starts with
  // Compared whole, unlike `out`.
  const char* err;
  bool kernel = false;  // the machine has a battery, mains and a backlight of its own
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// `Silent`. Without it a failing case would be described by its raw bytes.
void PrintTo(const Silent& c, std::ostream* os) { *os << c.name; }

class SilentServiceTest : public DBusTest, public ::testing::WithParamInterface<Silent> {
 protected:
  // A machine whose kernel shows a battery at 40%, mains power and a backlight.
  std::vector<std::string> KernelRoot() {
    std::string sys = root_.Join("sys/class");
    for (auto [file, text] : std::vector<std::pair<std::string, std::string>>{
             {"power_supply/BAT0/type", "Battery\n"},
             {"power_supply/BAT0/capacity", "40\n"},
             {"power_supply/BAT0/status", "Charging\n"},
             {"power_supply/AC/type", "Mains\n"},
             {"power_supply/AC/online", "1\n"},
             {"backlight/acpi_video0/brightness", "50\n"},
             {"backlight/acpi_video0/max_brightness", "100\n"}}) {
      std::string path = sys + "/" + file;
      // Cuts the path at its last slash, so "BAT0/type" yields the directory "BAT0". Files that
      // share a directory ask for it again, so `MkdirAll` has to accept one that already exists.
      EXPECT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/')), 0700).has_value());
      EXPECT_TRUE(base::WriteFile(path, text).has_value());
    }
    return EmptyRoot();
  }
};

TEST_P(SilentServiceTest, SaysItDoesNotAnswerOrAnswersFromItsFallback) {
  const Silent& c = GetParam();
  MockService service(bus_, c.service, c.bus_name);
  ASSERT_TRUE(service.ready);
  // Freezing must wait until the service is ready. A stopped process keeps its bus name but sends
  // no replies, whereas one stopped before it took the name would look absent, which is a
  // different case.
  ASSERT_TRUE(service.Freeze());
  std::vector<std::string> extra = c.kernel ? KernelRoot() : EmptyRoot();
  // Gives the dark mode case a settings store in the test's home to fall back on. It is set for
  // all the rows, which keeps the test body the same for them.
  extra.push_back("GSETTINGS_BACKEND=keyfile");
  JuxRun r = Run(c.args, extra);
  EXPECT_EQ(r.code, c.code) << r.err;
  EXPECT_THAT(r.out, StartsWith(c.out));
  EXPECT_EQ(r.err, c.err);
  // Never as though the service, or what it knows of, were not there.
  EXPECT_THAT(r.out + r.err, Not(AnyOf(HasSubstr("no battery"), HasSubstr("not running"),
                                       HasSubstr("no Wi-Fi"), HasSubstr("no VPN"),
                                       HasSubstr("no media player"), HasSubstr("no Bluetooth"))));
}

const std::vector<std::string> kUPower = {"--template", "upower"};
const std::vector<std::string> kNetworkManager = {"--template", "networkmanager"};
// Not a template but the mock's own arguments: bus name, object path and interface.
const std::vector<std::string> kPortal = {"org.freedesktop.portal.Desktop",
                                          "/org/freedesktop/portal/desktop",
                                          "org.freedesktop.portal.Settings"};

// One case a row.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Readings, SilentServiceTest,
    ::testing::Values(
        Silent{"battery", kUPower, "org.freedesktop.UPower", {"battery", "status"}, 1, "",
               "jux: battery status: UPower does not answer\n"},
        Silent{"power", kUPower, "org.freedesktop.UPower", {"power", "status"}, 1, "",
               "jux: power status: UPower does not answer\n"},
        Silent{"battery_from_the_kernel", kUPower, "org.freedesktop.UPower",
               {"battery", "status"}, 0,
               "battery: BAT0\ncharge: 40%\nstate: charging\n(UPower does not answer; read from "
               "the kernel's power-supply class instead)\n",
               "", true},
        Silent{"power_from_the_kernel", kUPower, "org.freedesktop.UPower", {"power", "status"}, 0,
               "power source: ac\n(UPower does not answer; read from the kernel's power-supply "
               "class instead)\n",
               "", true},
        Silent{"vpn", kNetworkManager, "org.freedesktop.NetworkManager",
               {"network", "vpn", "status"}, 1, "",
               "jux: network vpn status: NetworkManager does not answer\n"},
        Silent{"wifi", kNetworkManager, "org.freedesktop.NetworkManager", {"network", "wifi"}, 1,
               "", "jux: network wifi: NetworkManager does not answer\n"},
        Silent{"network_from_the_interfaces", kNetworkManager, "org.freedesktop.NetworkManager",
               {"network", "status"}, 0,
               "NetworkManager does not answer (addresses read from the interfaces)\n", ""},
        Silent{"bluetooth", {"--template", "bluez5"}, "org.bluez", {"bluetooth", "list"}, 1, "",
               "jux: bluetooth list: BlueZ does not answer\n"},
        Silent{"keep_awake", {"--template", "logind"}, "org.freedesktop.login1",
               {"power", "awake", "status"}, 1, "",
               "jux: power awake status: logind does not answer\n"},
        Silent{"brightness", {"--template", "logind"}, "org.freedesktop.login1",
               {"display", "brightness", "60"}, 1, "",
               "jux: display brightness: logind does not answer\n", true},
        Silent{"services", {"--template", "systemd"}, "org.freedesktop.systemd1",
               {"service", "list"}, 1, "", "jux: service list: systemd does not answer\n"},
        Silent{"dark_mode_from_the_setting", kPortal, "org.freedesktop.portal.Desktop",
               {"appearance", "dark"}, 0,
               "dark mode: off\n(the settings portal does not answer; read from the desktop's "
               "setting instead)\n",
               ""},
        Silent{"media_player",
               {"org.mpris.MediaPlayer2.stuck", "/org/mpris/MediaPlayer2",
                "org.mpris.MediaPlayer2.Player"},
               "org.mpris.MediaPlayer2.stuck", {"media", "now"}, 1, "",
               "jux: media now: the media player stuck does not answer\n"}),
    [](const ::testing::TestParamInfo<Silent>& info) { return std::string(info.param.name); });
// clang-format on

class MediaTest : public DBusTest {
 protected:
  // A media player on the session bus (see StartMockPlayer); it stays until the test ends.
  MockService& StartPlayer(const char* status, const std::string& name = "testplayer") {
    // Growing the vector moves the pointers, not the services, so a reference returned earlier
    // stays valid when another player is started.
    players_.push_back(StartMockPlayer(bus_, name, status));
    return *players_.back();
  }

  // Members of a derived class are destroyed before those of its bases, so the players go before
  // the bus they are connected to.
  std::vector<std::unique_ptr<MockService>> players_;
};

TEST_F(MediaTest, NothingPlayingIsSaidPlainly) {
  for (auto args : {std::vector<std::string>{"media", "now"}, {"media", "pause"}}) {
    JuxRun r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "jux: " + base::Join(args, " ") + ": no media player is open\n");
  }
}

TEST_F(MediaTest, TheTrackPlayingNow) {
  StartPlayer("Playing");
  JuxRun r = Run({"media", "now"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "player: Test Player\nstatus: playing\ntitle: Song One\nartist: The Band, A Guest\n"
            "album: First Album\nposition: 1:02 of 3:35\n");
}

// Players that hang cost one wait together, within the command's limit, and the one that answers
// is the answer; those that did not are named, not taken for closed.
TEST_F(MediaTest, HungPlayersDoNotHideThePlayingOne) {
  // Each of these is started as playing and then frozen, so jux can see its name on the bus but
  // cannot learn its state. That is why the note calls them by the end of their bus names, while
  // the answering player appears as "Test Player".
  ASSERT_TRUE(StartPlayer("Playing", "hungone").Freeze());
  ASSERT_TRUE(StartPlayer("Playing", "hungtwo").Freeze());
  StartPlayer("Playing");
  const std::string note = "(also open but not answering: hungone and hungtwo)\n";
  JuxRun r = Run({"media", "now"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "player: Test Player\nstatus: playing\ntitle: Song One\nartist: The Band, A Guest\n"
            "album: First Album\nposition: 1:02 of 3:35\n" +
                note);
  // Pausing leaves no player that is known to be playing, yet the `play` that follows must still
  // pick the one that answers. The note is expected after controls as well as readings.
  r = Run({"media", "pause"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Test Player: paused\n" + note);
  r = Run({"media", "play"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Test Player: playing\n" + note);
  EXPECT_THAT(Run({"media", "now"}).out, StartsWith("player: Test Player\nstatus: playing\n"));
}

// One control of the player, from a given state: what jux says, and what the player then plays.
struct Control {
  // The playback state the mock player starts in, capitalised as MPRIS spells it; jux prints it in
  // lower case.
  const char* from;
  const char* action;
  const char* out;
  const char* now;  // what `media now` then starts with
};

void PrintTo(const Control& c, std::ostream* os) { *os << c.from << " then " << c.action; }

class MediaControlTest : public MediaTest, public ::testing::WithParamInterface<Control> {};

TEST_P(MediaControlTest, ActsOnThePlayer) {
  const Control& c = GetParam();
  StartPlayer(c.from);
  JuxRun r = Run({"media", c.action});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, c.out);
  // A second run asks the player afresh, so this shows that the action reached it and was not just
  // announced.
  EXPECT_THAT(Run({"media", "now"}).out, StartsWith(c.now));
}

// Toggle appears from both states because its result depends on where it starts. The skips begin
// at "Song One", so next must show "Song Two" and prev "Song Zero", with the player still playing.
INSTANTIATE_TEST_SUITE_P(
    Actions, MediaControlTest,
    ::testing::Values(Control{"Playing", "pause", "Test Player: paused\n",
                              "player: Test Player\nstatus: paused\n"},
                      Control{"Playing", "toggle", "Test Player: paused\n",
                              "player: Test Player\nstatus: paused\n"},
                      Control{"Paused", "toggle", "Test Player: playing\n",
                              "player: Test Player\nstatus: playing\n"},
                      Control{"Paused", "play", "Test Player: playing\n",
                              "player: Test Player\nstatus: playing\n"},
                      Control{"Playing", "next", "Test Player: skipped to the next track\n",
                              "player: Test Player\nstatus: playing\ntitle: Song Two\n"},
                      Control{"Playing", "prev", "Test Player: went back to the previous track\n",
                              "player: Test Player\nstatus: playing\ntitle: Song Zero\n"}),
    [](const ::testing::TestParamInfo<Control>& info) {
      // Case names must be unique and made of letters, digits and underscores. The starting state
      // keeps the two toggle rows apart: "Playing_toggle" and "Paused_toggle".
      return std::string(info.param.from) + "_" + info.param.action;
    });

TEST_F(DBusTest, DarkModeFromThePortalAndTheDesktopSetting) {
  // With GLib's key-file store in the test's home standing for the desktop's settings.
  std::vector<std::string> keyfile = {"GSETTINGS_BACKEND=keyfile"};
  // Nothing has been stored yet, so this reads the default. Each later `Run` is a new process, and
  // a value it reads back must have come through the key file.
  JuxRun r = Run({"appearance", "dark"}, keyfile);
  EXPECT_EQ(r.out, "dark mode: off\n") << r.err;
  EXPECT_EQ(Run({"appearance", "dark", "on"}, keyfile).out, "dark mode: on\n");
  EXPECT_EQ(Run({"appearance", "dark"}, keyfile).out, "dark mode: on\n");
  EXPECT_THAT(base::ReadFile(home_.Join("config/glib-2.0/settings/keyfile")).value_or(""),
              HasSubstr("color-scheme='prefer-dark'"));
  EXPECT_EQ(Run({"appearance", "dark", "toggle"}, keyfile).out, "dark mode: off\n");
  EXPECT_EQ(Run({"appearance", "dark"}, keyfile).out, "dark mode: off\n");
  EXPECT_EQ(Run({"appearance", "dark", "dim"}, keyfile).code, 2);
  EXPECT_EQ(Run({"focus", "status"}, keyfile).out, "do not disturb: off\n");

  // The portal, when the desktop runs one, is what applications follow: it answers first.
  MockService portal(bus_,
                     {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                      "org.freedesktop.portal.Settings"},
                     "org.freedesktop.portal.Desktop");
  ASSERT_TRUE(portal.ready);
  // Answers 1 for the colour scheme, which jux takes as dark. The desktop's own setting was left
  // at off by the toggle above, so the "on" expected below can come only from the portal.
  bus_.Mock("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "AddMethod",
            g_variant_new("(sssss)", "org.freedesktop.portal.Settings", "ReadOne", "ss", "v",
                          "ret = dbus.UInt32(1) if args == ['org.freedesktop.appearance', "
                          "'color-scheme'] else None"));
  EXPECT_EQ(Run({"appearance", "dark"}, keyfile).out, "dark mode: on\n");
}

TEST_F(DBusTest, WithoutADesktopSettingStoreDarkModeIsMissing) {
  // GLib's memory backend keeps settings inside the process, so a change would vanish when jux
  // exits. jux is expected to report that there is no setting it can change, with code 1 rather
  // than the 2 it gives for a bad word.
  JuxRun r = Run({"appearance", "dark", "on"}, {"GSETTINGS_BACKEND=memory"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "jux: appearance dark: this desktop has no colour-scheme setting jux can change\n");
  r = Run({"focus", "status"}, {"GSETTINGS_BACKEND=memory"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("jux: focus status: this desktop has no do-not-disturb setting"));
}

}  // namespace
}  // namespace ruvo::testing
