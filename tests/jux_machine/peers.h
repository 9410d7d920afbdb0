// Real peers for jux's machine commands, each private to one test: a D-Bus daemon, services of
// python3-dbusmock on it (UPower, NetworkManager, BlueZ, logind, systemd, a media player, the
// settings portal), a PulseAudio daemon with a null sink; and one run of jux in an environment
// that points at them and at a temporary home.
#ifndef RUVO_TESTS_JUX_MACHINE_PEERS_H_
#define RUVO_TESTS_JUX_MACHINE_PEERS_H_

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/text.h"
#include "tests/desktop/desktop.h"

namespace ruvo::testing {

using namespace std::chrono_literals;

// What one run of jux gave.
struct JuxRun {
  int code = -1;
  std::string out, err;
};

// A dbus-daemon of the test's own, serving as both the session and the system bus of jux. Only
// the services a test starts on it answer: its configuration names no service folder of the
// machine.
class PrivateBus {
 public:
  PrivateBus() {
    auto cmd = PrivateBusCommand(dir_.path());
    if (!cmd) {
      error = cmd.error().message();
      return;
    }
    auto daemon = Daemon::Start(*cmd, /*ready_line=*/true, 20s);
    if (!daemon) {
      error = daemon.error().message();
      return;
    }
    daemon_ = std::move(*daemon);
    address = std::string(base::TrimSpace(daemon_->line()));
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_ == nullptr) {
      error = err->message;
      g_error_free(err);
    }
  }
  ~PrivateBus() {
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }

  // The environment entries that point a program at this bus.
  std::vector<std::string> Env() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + address, "DBUS_SYSTEM_BUS_ADDRESS=" + address};
  }

  bool HasOwner(const std::string& name) {
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (r == nullptr) return false;
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has != FALSE;
  }

  // Calls a method; `params` is consumed. Fails the test with the service's message.
  void Call(const std::string& name, const std::string& path, const std::string& iface,
            const std::string& method, GVariant* params) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, name.c_str(), path.c_str(), iface.c_str(),
                                              method.c_str(), params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (r == nullptr) {
      ADD_FAILURE() << method << ": " << err->message;
      g_error_free(err);
      return;
    }
    g_variant_unref(r);
  }
  // A dbusmock object's mock interface.
  void Mock(const std::string& name, const std::string& path, const std::string& method,
            GVariant* params) {
    Call(name, path, "org.freedesktop.DBus.Mock", method, params);
  }

  GDBusConnection* conn() { return conn_; }

  std::string address;
  std::string error;

 private:
  base::TempDir dir_{"jux-bus-"};
  std::unique_ptr<Daemon> daemon_;
  GDBusConnection* conn_ = nullptr;
};

// Stops `p` with SIGSTOP, as a program that hangs, and returns once it is stopped.
inline bool StopProcess(base::Process& p) {
  if (!p.Signal(SIGSTOP)) return false;
  std::string stat = "/proc/" + std::to_string(p.Pid()) + "/stat";
  return WaitUntil(
      [&] {
        // The state is the field after the parenthesised command name.
        std::string s = base::ReadFile(stat).value_or("");
        size_t close = s.rfind(')');
        return close != std::string::npos && close + 2 < s.size() &&
               (s[close + 2] == 'T' || s[close + 2] == 't');
      },
      30s);
}

// One python3-dbusmock service on `bus`: a template ({"--template", "upower"}) or a bare object
// ({name, path, interface}); ready once `name` is owned.
class MockService {
 public:
  MockService(PrivateBus& bus, std::vector<std::string> args, const std::string& name) {
    std::vector<std::string> all = {"-m", "dbusmock"};
    all.insert(all.end(), args.begin(), args.end());
    base::Command cmd{.path = "/usr/bin/python3", .args = all, .env = bus.Env()};
    cmd.stdout_sink = base::Sink::Discard();
    cmd.stderr_sink = base::Sink::Discard();
    auto p = base::Process::Start(cmd);
    if (!p) {
      ADD_FAILURE() << "python3 -m dbusmock: " << p.error().message();
      return;
    }
    proc_ = std::make_unique<base::Process>(std::move(*p));
    ready = WaitUntil([&] { return bus.HasOwner(name); }, 30s);
    EXPECT_TRUE(ready) << "dbusmock never took " << name;
  }
  ~MockService() {
    if (!proc_) return;
    (void)proc_->Signal(SIGCONT);
    (void)proc_->Kill(), proc_->Wait();
  }

  // Stops the service's process (SIGSTOP), as a service that hangs: its name stays owned on the
  // bus, and every call to it waits until the caller gives up. Returns once the process is
  // stopped. It is continued and ended when this goes.
  bool Freeze() { return proc_ && StopProcess(*proc_); }
  bool ready = false;

 private:
  std::unique_ptr<base::Process> proc_;
};

// A media player on `bus` under org.mpris.MediaPlayer2.<name>: the MPRIS interfaces, with the
// identity "Test Player", a track ("Song One" by "The Band" and "A Guest", 1:02 of 3:35) and
// `status` ("Playing", "Paused"), and methods that change that state the way a player does.
inline std::unique_ptr<MockService> StartMockPlayer(PrivateBus& bus, const std::string& name,
                                                    const char* status) {
  static constexpr const char* kPath = "/org/mpris/MediaPlayer2";
  static constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
  std::string bus_name = "org.mpris.MediaPlayer2." + name;
  auto player = std::make_unique<MockService>(
      bus, std::vector<std::string>{bus_name, kPath, kPlayer}, bus_name);
  EXPECT_TRUE(player->ready);
  if (!player->ready) return player;
  auto prop = [&](const char* iface, const char* prop, GVariant* value) {
    bus.Mock(bus_name, kPath, "AddProperty", g_variant_new("(ssv)", iface, prop, value));
  };
  auto method = [&](const char* method, const std::string& code) {
    bus.Mock(bus_name, kPath, "AddMethod",
             g_variant_new("(sssss)", kPlayer, method, "", "", code.c_str()));
  };
  prop("org.mpris.MediaPlayer2", "Identity", g_variant_new_string("Test Player"));
  prop(kPlayer, "PlaybackStatus", g_variant_new_string(status));
  GVariantBuilder meta;
  g_variant_builder_init(&meta, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&meta, "{sv}", "xesam:title", g_variant_new_string("Song One"));
  const gchar* artists[] = {"The Band", "A Guest", nullptr};
  g_variant_builder_add(&meta, "{sv}", "xesam:artist", g_variant_new_strv(artists, -1));
  g_variant_builder_add(&meta, "{sv}", "xesam:album", g_variant_new_string("First Album"));
  g_variant_builder_add(&meta, "{sv}", "mpris:length", g_variant_new_int64(215000000));
  prop(kPlayer, "Metadata", g_variant_builder_end(&meta));
  prop(kPlayer, "Position", g_variant_new_int64(62000000));
  auto set = [](const char* v) {
    return std::string("self.Set('") + kPlayer + "', 'PlaybackStatus', '" + v + "')";
  };
  method("Play", set("Playing"));
  method("Pause", set("Paused"));
  method("PlayPause", std::string("self.Set('") + kPlayer +
                          "', 'PlaybackStatus', 'Paused' if self.Get('" + kPlayer +
                          "', 'PlaybackStatus') == 'Playing' else 'Playing')");
  method("Next",
         std::string("self.Set('") + kPlayer +
             "', 'Metadata', dbus.Dictionary({'xesam:title': 'Song Two'}, signature='sv'))");
  method("Previous",
         std::string("self.Set('") + kPlayer +
             "', 'Metadata', dbus.Dictionary({'xesam:title': 'Song Zero'}, signature='sv'))");
  return player;
}

// A PulseAudio daemon with a null sink, listening on a socket of its own. As root it is started
// as an ordinary per-user daemon anyway (it warns and runs).
class PulseServer {
 public:
  PulseServer() {
    socket_ = dir_.Join("native");
    base::Result<std::string> exe = base::LookPath("pulseaudio");
    if (!exe) {
      error = "pulseaudio is not installed";
      return;
    }
    (void)base::MkdirAll(dir_.Join("runtime"), 0700);
    base::Command cmd{
        .path = *exe,
        .args = {"--daemonize=no", "--exit-idle-time=-1", "-n", "--system=false",
                 "--use-pid-file=false", "--disallow-exit", "--disable-shm",
                 "--load=module-null-sink sink_name=jux_test",
                 "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
        // Its own home and runtime folders, and none of the machine's buses or displays.
        .env = {"HOME=" + dir_.path(), "XDG_RUNTIME_DIR=" + dir_.Join("runtime"),
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_.Join("no-bus"),
                "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_.Join("no-bus"),
                "DISPLAY=", "PULSE_RUNTIME_PATH=" + dir_.Join("runtime"),
                "XDG_CONFIG_HOME=" + dir_.Join("config"),
                "PULSE_STATE_PATH=" + dir_.Join("state")}};
    cmd.stdout_sink = base::Sink::Discard();
    cmd.stderr_sink = base::Sink::Capture();
    auto p = base::Process::Start(cmd);
    if (!p) {
      error = p.error().message();
      return;
    }
    proc_ = std::make_unique<base::Process>(std::move(*p));
    if (!WaitUntil([&] { return base::Exists(socket_) || proc_->Done(); }, 30s) || proc_->Done()) {
      error = "pulseaudio did not start: " + proc_->TakeStderr();
    }
  }
  ~PulseServer() {
    if (!proc_) return;
    (void)proc_->Signal(SIGCONT);
    (void)proc_->Kill(), proc_->Wait();
  }
  // Stops the daemon's process (SIGSTOP), as a sound server that hangs: its socket stays, and
  // nothing answers on it. It is continued and ended when this goes.
  bool Freeze() { return proc_ && StopProcess(*proc_); }
  std::string Env() const { return "PULSE_SERVER=unix:" + socket_; }
  std::string error;

 private:
  base::TempDir dir_{"jux-pulse-"};
  std::string socket_;
  std::unique_ptr<base::Process> proc_;
};

// Runs jux with `args` in an environment of only: PATH, HOME (and the XDG folders) in `home`,
// and `extra`. With no bus named in `extra`, jux sees none.
inline JuxRun Jux(const std::vector<std::string>& args, const std::string& home,
                  const std::vector<std::string>& extra = {}) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
                                  "HOME=" + home, "XDG_STATE_HOME=" + home + "/state",
                                  "XDG_DATA_HOME=" + home + "/data",
                                  "XDG_CONFIG_HOME=" + home + "/config", "XDG_RUNTIME_DIR=" + home,
                                  // No session bus unless a test gives one: never the machine's.
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus",
                                  "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + home + "/no-bus",
                                  "PULSE_SERVER=unix:" + home + "/no-pulse"};
  env.insert(env.end(), extra.begin(), extra.end());
  base::Command cmd{.path = JUX_EXE, .args = args, .env = env, .clear_env = true};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::RunResult r = base::Run(ctx, cmd);
  cancel();
  return JuxRun{r.status.code, r.stdout_data, r.stderr_data};
}

// A test that runs jux against a private bus of its own, with a home and a machine root (the
// files jux reads for batteries, backlights and the like) that hold only what the test puts.
// Skipped where no private D-Bus daemon can start.
class MachineBusTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!bus_.error.empty()) GTEST_SKIP() << "no private D-Bus daemon: " << bus_.error;
  }
  // jux with `args`, on the test's bus, with `extra` added to its environment.
  JuxRun Run(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = bus_.Env();
    env.insert(env.end(), extra.begin(), extra.end());
    return Jux(args, home_.path(), env);
  }
  // The environment entry that points jux at the test's machine root.
  std::string Root() const { return "JUX_ROOT=" + root_.path(); }

  PrivateBus bus_;
  base::TempDir home_{"jux-home-"};
  base::TempDir root_{"jux-root-"};
};

}  // namespace ruvo::testing

#endif  // RUVO_TESTS_JUX_MACHINE_PEERS_H_
