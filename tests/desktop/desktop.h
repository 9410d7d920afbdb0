// Real desktop programs for the tests and benchmarks that need a desktop: an X server of their
// own (Xvfb, on a display number it picks itself), the openbox window manager and the xcompmgr
// compositor on it, a private session bus (dbus-daemon) and the AT-SPI accessibility bus. Each
// is started here, waited for until it is ready in the way its peers can see (the display
// answers, the window manager has announced itself and settled the keyboard focus, the
// compositor owns its selection, the bus has printed its address and owns its name), and
// stopped when its owner goes. A piece that does not come up is an error naming it, with what
// it wrote on standard error; nothing reaches the machine's own display or buses.
//
// Thread safety: each object is used from one thread at a time.
#ifndef RUVO_TESTS_DESKTOP_DESKTOP_H_
#define RUVO_TESTS_DESKTOP_DESKTOP_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"

// Xlib's connection type, kept out of this header (Xlib's macros clash with other code).
struct _XDisplay;

namespace ruvo::testing {

// Polls `done` every 20 ms until it holds or `limit` passes; true when it held.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(90));

// The command of a message bus of a test's own (dbus-daemon, printing its address as its first
// line): its configuration is written into `dir` and names one service folder, `dir`/services,
// which holds only what the test puts there, so nothing installed on the machine (a
// notification daemon, a portal, a desktop's services) can be started on it in a test's place.
// It listens on a socket in `dir`, with the standard policy of a session bus. It serves as a
// test's session bus and as its system bus alike.
base::Result<base::Command> PrivateBusCommand(const std::string& dir);

// A program that keeps running for a test (a server, a window manager, a bus), in a process
// group of its own, stopped with its group (SIGTERM, then SIGKILL) when this goes.
class Daemon {
 public:
  // Starts `cmd`. With `ready_line`, waits up to `limit` for the first line of its standard
  // output (Xvfb's display number, a bus address) and keeps it in line(); the rest of its output
  // is dropped. Fails when it cannot start, or ends or stays silent first (with what it wrote
  // on standard error).
  static base::Result<std::unique_ptr<Daemon>> Start(
      base::Command cmd, bool ready_line = false,
      std::chrono::seconds limit = std::chrono::seconds(60));
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& line() const { return line_; }
  bool running() const { return !process_.Done(); }
  base::Process& process() { return process_; }
  // The last lines the program wrote on standard error.
  std::string errors() const;

 private:
  struct Errors {
    mutable std::mutex mu;
    std::deque<std::string> lines;
  };
  Daemon(base::Process process, std::shared_ptr<Errors> errors)
      : process_(std::move(process)), errors_(std::move(errors)) {}

  base::Process process_;
  std::shared_ptr<Errors> errors_;
  std::string line_;
};

// A virtual X display: Xvfb, and on it openbox and xcompmgr when asked for.
class XDisplay {
 public:
  struct Options {
    bool window_manager = true;  // openbox, a real window manager
    bool compositor = false;     // xcompmgr drawing the windows' shadows itself (-c)
    std::string screen = "1280x800x24";
    // Added to the environment of the programs started on the display (besides DISPLAY).
    std::vector<std::string> env{};
  };

  // Whether the programs the options ask for are installed; the first missing one in `*why`.
  static bool Installed(const Options& options, std::string* why);
  // Starts the display and the programs `options` asks for, each once it is ready: Xvfb
  // answers on the display it printed, openbox has set its supporting window on the root and
  // moved the keyboard focus to it (so the focus no longer changes by itself), xcompmgr owns
  // the compositing selection of the screen. An X server that ends before it answers (another
  // one starting at the same moment may take the display number it chose) is started again; a
  // server that answers keeps its state when its last client leaves (it never resets), and a
  // connection it does not take at once is tried again within the start's limit.
  static base::Result<std::unique_ptr<XDisplay>> Start(Options options);
  static base::Result<std::unique_ptr<XDisplay>> Start() { return Start(Options{}); }
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // The display's name, such as ":7".
  const std::string& name() const { return name_; }
  // Starts openbox on the display (Start does when the options ask for it), with `extra_env`
  // added to its environment, and waits until it is ready as Start describes.
  base::Result<void> StartWindowManager(std::vector<std::string> extra_env);

  // Whether a client of the display holds the key `keysym` with exactly `modifiers` (an X
  // KeySym and modifier mask, as <X11/keysym.h> and <X11/X.h> name them) on the root window,
  // as a window manager holds its key bindings and a program its global shortcut. The look
  // never stands in the way of a grab another client asks for at the same moment.
  bool KeyGrabbed(unsigned long keysym, unsigned modifiers) const;
  // Waits up to `limit` until KeyGrabbed holds: openbox takes its key bindings only after it
  // is ready as Start describes, so a test that relies on one waits for it first. Fails, naming
  // the key, when it is not taken in time.
  base::Result<void> WaitForKeyGrab(unsigned long keysym, unsigned modifiers,
                                    std::chrono::seconds limit = std::chrono::seconds(90)) const;

  // Paints the desktop (the root window) in one colour (0xRRGGBB), as a desktop program does,
  // so that a compositor paints it too, and waits until it shows. Screenshots then see that
  // colour wherever no window is. It stays until the display goes.
  base::Result<void> ShowBackdrop(uint32_t rgb);

  // The environment entries of programs on the display: DISPLAY and the options' env.
  std::vector<std::string> Env() const;
  // Runs an X client (xdotool, xwininfo, xprop, import) on the display to its end, within
  // `limit`, with `extra_env` added.
  base::RunResult Run(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
                      std::chrono::seconds limit = std::chrono::seconds(60)) const;

 private:
  XDisplay() = default;
  base::Result<void> StartServer(const std::string& screen);
  base::Result<void> StartCompositor();

  std::string name_;
  std::vector<std::string> env_;
  std::unique_ptr<Daemon> xvfb_, wm_, compositor_;
  _XDisplay* backdrop_ = nullptr;  // the connection that holds the backdrop's pixmap
  uint32_t backdrop_rgb_ = 0;
};

// A private desktop session: a display (Xvfb with openbox), a session bus of its own and the
// accessibility bus of at-spi2-core. Every program of the session gets its environment (Env()),
// which points it at the session's own folders, buses and display, so that it sees nothing of
// the machine's user: not the real HOME and XDG folders, default applications, settings or
// sound server, nor the machine's session and system buses.
class DesktopSession {
 public:
  DesktopSession() = default;
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;
  ~DesktopSession();

  // Whether every program the session needs is installed; the first missing one in `*why`.
  static bool Installed(std::string* why);
  // Starts the display, the bus, the window manager and the accessibility bus. False, with the
  // reason in `*why`, when a piece is missing or does not come up within its limit.
  bool Start(std::string* why);

  // The environment of every program of the session: added to the test's own, and overriding
  // each entry there that could lead a program to the machine's user or desktop: HOME and the
  // XDG folders (so the user's default applications, mime database additions, autostart and
  // caches), the desktop's name, a Wayland display, the session and system buses, the sound
  // server, the settings (kept in memory) and GIO's extension modules. What the installed
  // packages provide stays visible (XDG_DATA_DIRS is /usr/share: the mime database, settings
  // schemas, icons, themes and the packages' own .desktop entries; XDG_CONFIG_DIRS is /etc/xdg:
  // the window manager's configuration); the folders under /usr/local are not.
  std::vector<std::string> Env() const;
  const std::string& display() const { return display_; }
  const base::TempDir& dir() const { return dir_; }

  // Runs a program of the session to its end, within `limit`.
  base::RunResult Run(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
                      std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Starts a long-lived program of the session that the session stops at its end. Null when it
  // cannot start.
  base::Process* StartService(std::vector<std::string> argv, bool stdin_pipe = false);

  static bool WaitUntil(const std::function<bool()>& done,
                        std::chrono::seconds limit = std::chrono::seconds(90)) {
    return testing::WaitUntil(done, limit);
  }

 private:
  base::TempDir dir_{"jux-desktop-"};
  std::string display_ = ":invalid";
  std::string bus_ = "unix:path=/nonexistent";
  // Stopped in the reverse order of their start: services first, the display last.
  std::unique_ptr<XDisplay> x_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
  std::vector<std::unique_ptr<base::Process>> services_;
};

// The fixture of a test suite whose tests share one desktop session, started before the first
// test and stopped after the last. A test is skipped when a program of the session is missing,
// and fails when the session did not come up (with the reason). `Base` is the fixture the suite
// builds on (its own SetUp is not called: a derived SetUp calls DesktopSuite::SetUp first).
template <typename Base = ::testing::Test>
class DesktopSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    session_ = new DesktopSession();
    if (!session_->Start(&why_)) {
      delete session_;
      session_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    std::string missing;
    if (!DesktopSession::Installed(&missing)) GTEST_SKIP() << "no desktop for the test: " << missing;
    ASSERT_NE(session_, nullptr) << "the desktop did not come up: " << why_;
  }

  static inline DesktopSession* session_ = nullptr;
  static inline std::string why_;
};

}  // namespace ruvo::testing

#endif  // RUVO_TESTS_DESKTOP_DESKTOP_H_
