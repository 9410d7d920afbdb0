#include "tests/desktop/desktop.h"

#include <signal.h>

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "base/sync.h"

// Last: Xlib defines names (None, Bool, Status, True) that the headers above use otherwise.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ruvo::testing {

using namespace std::chrono_literals;

namespace {

// Runs `argv` to its end in a process group of its own, with `env` and `extra_env` added to the
// environment, within `limit`.
base::RunResult RunIn(std::vector<std::string> env, std::vector<std::string> argv,
                      const std::vector<std::string>& extra_env, std::chrono::seconds limit) {
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  base::Command cmd{.path = argv.front(), .args = {argv.begin() + 1, argv.end()},
                    .env = std::move(env)};
  cmd.new_process_group = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto r = base::Run(ctx, cmd);
  cancel();
  return r;
}

}  // namespace

base::Result<base::Command> PrivateBusCommand(const std::string& dir) {
  if (auto made = base::MkdirAll(dir + "/services", 0700); !made) return base::Fail(made.error());
  // The standard session policy (anyone may own and send anything) with no <include>: the
  // machine's session.d and session-local.conf stay out too, and <servicedir> replaces
  // <standard_session_servicedirs/>.
  const std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <keep_umask/>\n"
      "  <listen>unix:dir=" + dir + "</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <servicedir>" + dir + "/services</servicedir>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "  <limit name=\"service_start_timeout\">120000</limit>\n"
      "  <limit name=\"auth_timeout\">240000</limit>\n"
      "  <limit name=\"reply_timeout\">300000</limit>\n"
      "</busconfig>\n";
  const std::string file = dir + "/bus.conf";
  if (auto written = base::WriteFile(file, config, 0600); !written) {
    return base::Fail(written.error());
  }
  return base::Command{.path = "dbus-daemon",
                       .args = {"--config-file=" + file, "--print-address", "--nofork",
                                "--nopidfile"}};
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// ---------------------------------------------------------------------------------------------
// Daemon

namespace {

// The lines of standard error kept for messages.
constexpr size_t kKeptErrorLines = 40;

}  // namespace

base::Result<std::unique_ptr<Daemon>> Daemon::Start(base::Command cmd, bool ready_line,
                                                    std::chrono::seconds limit) {
  const std::string program = cmd.path;
  cmd.new_process_group = true;
  auto errors = std::make_shared<Errors>();
  cmd.stderr_sink = base::Sink::Lines([errors](std::string line) {
    std::lock_guard lock(errors->mu);
    errors->lines.push_back(std::move(line));
    if (errors->lines.size() > kKeptErrorLines) errors->lines.pop_front();
  });
  // Only the first line is waited for; the rest is read and dropped so the program never
  // blocks on a full pipe.
  auto first = std::make_shared<base::Queue<std::string>>(1);
  if (ready_line) {
    auto taken = std::make_shared<std::atomic<bool>>(false);
    cmd.stdout_sink = base::Sink::Lines(
        [first, taken](std::string line) {
          if (!taken->exchange(true)) (void)first->TryPush(std::move(line));
        });
    cmd.stdout_sink.on_end = [first](std::optional<base::Error>) { first->Close(); };
  } else {
    cmd.stdout_sink = base::Sink::Discard();
  }
  auto started = base::Process::Start(cmd);
  if (!started) return base::Failf("start {}: {}", program, started.error().message());
  std::unique_ptr<Daemon> d(new Daemon(std::move(*started), errors));
  if (!ready_line) return d;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  std::optional<std::string> line = first->Pop(ctx);
  cancel();
  if (!line) {
    const bool ended = d->process_.WaitFor(1s).has_value();
    return base::Failf("{} {} without its first line{}", program,
                       ended ? "ended" : "gave nothing in " + std::to_string(limit.count()) + " s",
                       d->errors().empty() ? "" : ":\n" + d->errors());
  }
  d->line_ = std::move(*line);
  return d;
}

Daemon::~Daemon() {
  if (!process_.Done()) (void)process_.Stop(5s);
}

std::string Daemon::errors() const {
  std::lock_guard lock(errors_->mu);
  std::string out;
  for (const std::string& l : errors_->lines) out += l + "\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// XDisplay

namespace {

// A connection of our own to a display, for reading what its peers announce on it. It is held
// only while a start waits; Xlib's default handler would end the test program on an error
// (such as a window that went away between two requests), so errors are collected instead.
class XProbe {
 public:
  explicit XProbe(const std::string& name) : x_(XOpenDisplay(name.c_str())) {}
  explicit XProbe(Display* x) : x_(x) {}
  ~XProbe() {
    if (x_ != nullptr) XCloseDisplay(x_);
  }
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;
  bool ok() const { return x_ != nullptr; }

  // The window a window property names, or 0.
  unsigned long WindowProperty(unsigned long window, const char* name) {
    unsigned long out = 0;
    Trapped([&] {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x_, window, XInternAtom(x_, name, False), 0, 1, False, XA_WINDOW,
                             &type, &format, &count, &after, &data) == Success &&
          data != nullptr && type == XA_WINDOW && format == 32 && count == 1) {
        out = *reinterpret_cast<unsigned long*>(data);
      }
      if (data != nullptr) XFree(data);
    });
    return out;
  }
  unsigned long Root() const { return DefaultRootWindow(x_); }
  // The window with the keyboard focus (None and PointerRoot are 0 and 1).
  unsigned long Focus() {
    ::Window focus = 0;
    int revert = 0;
    Trapped([&] { XGetInputFocus(x_, &focus, &revert); });
    return focus;
  }
  // The owner of a selection, or 0.
  unsigned long SelectionOwner(const std::string& name) {
    unsigned long owner = 0;
    Trapped([&] { owner = XGetSelectionOwner(x_, XInternAtom(x_, name.c_str(), False)); });
    return owner;
  }
  int Screen() const { return DefaultScreen(x_); }

  // Whether another client holds a passive grab of `keysym` with exactly `modifiers` on the
  // root: our own grab of it is refused (and when it is not, it is let go at once). The server
  // is grabbed meanwhile, so no other client's request runs between the two: a grab that
  // another client asks for at the same moment is never refused because of this look.
  bool KeyGrabbedByOther(unsigned long keysym, unsigned modifiers) {
    const KeyCode code = XKeysymToKeycode(x_, keysym);
    if (code == 0) return false;
    refused_ = false;
    auto previous = XSetErrorHandler(+[](Display*, XErrorEvent* e) -> int {
      if (e->error_code == BadAccess) refused_ = true;
      return 0;
    });
    XGrabServer(x_);
    XGrabKey(x_, code, modifiers, Root(), True, GrabModeAsync, GrabModeAsync);
    XSync(x_, False);
    const bool refused = refused_;
    if (!refused) XUngrabKey(x_, code, modifiers, Root());
    XUngrabServer(x_);
    XSync(x_, False);
    XSetErrorHandler(previous);
    return refused;
  }

 private:
  template <typename F>
  void Trapped(F f) {
    auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) -> int { return 0; });
    f();
    XSync(x_, False);
    XSetErrorHandler(previous);
  }
  Display* x_;
  // Set by the error handler while KeyGrabbedByOther waits for the server's answer (Xlib's
  // handlers take no context; each probe is used from one thread at a time).
  static inline thread_local bool refused_ = false;
};

// A connection to display `name`, whose server is `xvfb`. A server busy with its start may not
// take a connection at once: it is tried again until `limit` passes. Fails, saying whether the
// server still runs and what it wrote on standard error, when none comes.
base::Result<Display*> Connect(const std::string& name, const Daemon* xvfb,
                               std::chrono::seconds limit = 60s) {
  Display* x = nullptr;
  WaitUntil([&] {
    x = XOpenDisplay(name.c_str());
    return x != nullptr || xvfb == nullptr || !xvfb->running();
  }, limit);
  if (x != nullptr) return x;
  if (xvfb == nullptr) return base::Failf("cannot connect to {}: no X server", name);
  if (!xvfb->running()) {
    return base::Failf("cannot connect to {}: its X server ended{}", name,
                       xvfb->errors().empty() ? "" : ":\n" + xvfb->errors());
  }
  return base::Failf("cannot connect to {}: its X server runs but took no connection in {} s{}",
                     name, limit.count(), xvfb->errors().empty() ? "" : ":\n" + xvfb->errors());
}

// How many times an X server or a window manager is started before its start counts as failed.
constexpr int kStartAttempts = 3;

}  // namespace

bool XDisplay::Installed(const Options& options, std::string* why) {
  std::vector<const char*> programs = {"Xvfb"};
  if (options.window_manager) programs.push_back("openbox");
  if (options.compositor) programs.push_back("xcompmgr");
  for (const char* program : programs) {
    if (!base::LookPath(program)) {
      *why = std::string(program) + " is not installed";
      return false;
    }
  }
  return true;
}

base::Result<std::unique_ptr<XDisplay>> XDisplay::Start(Options options) {
  std::string why;
  if (!Installed(options, &why)) return base::Failf("{}", why);
  std::unique_ptr<XDisplay> d(new XDisplay);
  d->env_ = std::move(options.env);
  if (auto ok = d->StartServer(options.screen); !ok) return base::Fail(ok.error());
  if (options.window_manager) {
    if (auto ok = d->StartWindowManager({}); !ok) return base::Fail(ok.error());
  }
  if (options.compositor) {
    if (auto ok = d->StartCompositor(); !ok) return base::Fail(ok.error());
  }
  return d;
}

base::Result<void> XDisplay::StartServer(const std::string& screen) {
  std::string last;
  for (int attempt = 0; attempt < kStartAttempts; attempt++) {
    // -noreset: the server keeps its state when its last client leaves. Until a program
    // stays on it, every look at it (a probe that connects and goes) is its last client, and a
    // server that resets takes no connection meanwhile: a client that comes then is refused,
    // or waits without end for the server's answer.
    base::Command cmd{
        .path = "Xvfb",
        .args = {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}};
    auto xvfb = Daemon::Start(cmd, /*ready_line=*/true, 120s);
    if (!xvfb) {
      last = xvfb.error().message();
      continue;
    }
    const std::string name = ":" + (*xvfb)->line();
    // Ours once it answers there, and still runs (a display that answers while our server has
    // ended is another one's).
    bool answers = false;
    WaitUntil([&] {
      if (!(*xvfb)->running()) return true;
      answers = XProbe(name).ok();
      return answers;
    }, 60s);
    if (answers && (*xvfb)->running()) {
      name_ = name;
      xvfb_ = std::move(*xvfb);
      return {};
    }
    last = "Xvfb on " + name + " did not answer" +
           ((*xvfb)->errors().empty() ? "" : ":\n" + (*xvfb)->errors());
  }
  return base::Failf("{}", last);
}

base::Result<void> XDisplay::StartWindowManager(std::vector<std::string> extra_env) {
  std::string last;
  for (int attempt = 0; attempt < kStartAttempts; attempt++) {
    base::Command cmd{.path = "openbox", .args = {}, .env = Env()};
    cmd.env.insert(cmd.env.end(), extra_env.begin(), extra_env.end());
    auto wm = Daemon::Start(cmd);
    if (!wm) return base::Fail(wm.error());
    auto connected = Connect(name_, xvfb_.get());
    if (!connected) return base::Fail(connected.error());
    XProbe x(*connected);
    // Ready once its supporting window is on the root (and names itself, as the window
    // manager's protocol asks) and it has sent the keyboard focus there: from then on the focus
    // only moves when a window asks for it or the user clicks.
    unsigned long check = 0;
    const bool ready = WaitUntil([&] {
      if (!(*wm)->running()) return true;
      check = x.WindowProperty(x.Root(), "_NET_SUPPORTING_WM_CHECK");
      return check != 0 && x.WindowProperty(check, "_NET_SUPPORTING_WM_CHECK") == check &&
             x.Focus() == check;
    });
    if (ready && (*wm)->running()) {
      wm_ = std::move(*wm);
      return {};
    }
    last = (*wm)->running() ? "openbox did not settle on " + name_ + " in 90 s"
                            : "openbox ended on " + name_;
    if (!(*wm)->errors().empty()) last += ":\n" + (*wm)->errors();
  }
  return base::Failf("{}", last);
}

base::Result<void> XDisplay::StartCompositor() {
  base::Command cmd{.path = "xcompmgr", .args = {"-c"}, .env = Env()};
  auto compositor = Daemon::Start(cmd);
  if (!compositor) return base::Fail(compositor.error());
  auto connected = Connect(name_, xvfb_.get());
  if (!connected) return base::Fail(connected.error());
  XProbe x(*connected);
  const std::string selection = "_NET_WM_CM_S" + std::to_string(x.Screen());
  const bool ready = WaitUntil([&] {
    return !(*compositor)->running() || x.SelectionOwner(selection) != 0;
  });
  if (!ready || !(*compositor)->running()) {
    return base::Failf("xcompmgr did not take {} on {}{}", selection, name_,
                       (*compositor)->errors().empty() ? "" : ":\n" + (*compositor)->errors());
  }
  compositor_ = std::move(*compositor);
  return {};
}

base::Result<void> XDisplay::ShowBackdrop(uint32_t rgb) {
  if (backdrop_ != nullptr) {
    if (rgb == backdrop_rgb_) return {};
    return base::Failf("{} has another backdrop already", name_);
  }
  backdrop_rgb_ = rgb;
  auto connected = Connect(name_, xvfb_.get());
  if (!connected) return base::Fail(connected.error());
  Display* x = *connected;
  backdrop_ = x;
  const int screen = DefaultScreen(x);
  const ::Window root = RootWindow(x, screen);
  const int width = DisplayWidth(x, screen), height = DisplayHeight(x, screen);
  // The root's own background, which the X server draws; and the same colour as the root
  // pixmap that desktop programs publish, which a compositor draws instead. The pixmap lives as
  // long as this connection.
  const Pixmap tile = XCreatePixmap(x, root, 1, 1, DefaultDepth(x, screen));
  GC gc = XCreateGC(x, tile, 0, nullptr);
  XSetForeground(x, gc, rgb);
  XFillRectangle(x, tile, gc, 0, 0, 1, 1);
  XFreeGC(x, gc);
  auto publish = [&] {
    for (const char* property : {"_XROOTPMAP_ID", "_XSETROOT_ID"}) {
      XChangeProperty(x, root, XInternAtom(x, property, False), XA_PIXMAP, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&tile), 1);
    }
    XSetWindowBackground(x, root, rgb);
    XClearWindow(x, root);
    XSync(x, False);
  };
  publish();
  // Shown once the screen's far corner (where no window of the tests goes) has the colour. A
  // compositor busy with its start may miss the change and paint its own grey over it: the
  // colour is published again every few seconds until it shows.
  int polls = 0;
  const bool shown = WaitUntil([&] {
    XImage* image = XGetImage(x, root, width - 1, height - 1, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    if ((pixel & 0xffffff) == rgb) return true;
    if (++polls % 100 == 0) publish();
    return false;
  }, 120s);
  if (!shown) return base::Failf("the backdrop did not show on {}", name_);
  return {};
}

bool XDisplay::KeyGrabbed(unsigned long keysym, unsigned modifiers) const {
  auto connected = Connect(name_, xvfb_.get());
  return connected && XProbe(*connected).KeyGrabbedByOther(keysym, modifiers);
}

base::Result<void> XDisplay::WaitForKeyGrab(unsigned long keysym, unsigned modifiers,
                                            std::chrono::seconds limit) const {
  auto connected = Connect(name_, xvfb_.get());
  if (!connected) return base::Fail(connected.error());
  XProbe x(*connected);
  if (WaitUntil([&] { return x.KeyGrabbedByOther(keysym, modifiers); }, limit)) return {};
  const char* name = XKeysymToString(keysym);
  return base::Failf("no program on {} took key {} with modifiers {:#x} in {} s", name_,
                     name != nullptr ? name : std::to_string(keysym), modifiers, limit.count());
}

XDisplay::~XDisplay() {
  if (backdrop_ != nullptr) XCloseDisplay(backdrop_);
  compositor_.reset();
  wm_.reset();
  xvfb_.reset();
}

std::vector<std::string> XDisplay::Env() const {
  std::vector<std::string> env = {"DISPLAY=" + name_};
  env.insert(env.end(), env_.begin(), env_.end());
  return env;
}

base::RunResult XDisplay::Run(std::vector<std::string> argv, std::vector<std::string> extra_env,
                              std::chrono::seconds limit) const {
  return RunIn(Env(), std::move(argv), std::move(extra_env), limit);
}

// ---------------------------------------------------------------------------------------------
// DesktopSession

namespace {
constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";
}  // namespace

DesktopSession::~DesktopSession() {
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) (*it)->Stop(5s);
  services_.clear();
  while (!daemons_.empty()) daemons_.pop_back();
  x_.reset();
}

bool DesktopSession::Installed(std::string* why) {
  if (!XDisplay::Installed(XDisplay::Options{}, why)) return false;
  for (const char* program : {"dbus-daemon", "xdotool", "xprop", "gdbus"}) {
    if (!base::LookPath(program)) {
      *why = std::string(program) + " is not installed";
      return false;
    }
  }
  if (!base::Exists(kBusLauncher)) {
    *why = "at-spi2-core is not installed";
    return false;
  }
  return true;
}

bool DesktopSession::Start(std::string* why) {
  if (!Installed(why)) return false;
  for (const char* folder : {"home", "runtime", "data/applications", "config", "cache", "state"}) {
    (void)base::MkdirAll(dir_.Join(folder), 0700);
  }

  // The display first, whose name every program of the session gets, then the bus, then the
  // window manager (a program of the session too).
  XDisplay::Options options;
  options.window_manager = false;
  auto x = XDisplay::Start(options);
  if (!x) {
    *why = x.error().message();
    return false;
  }
  x_ = std::move(*x);
  display_ = x_->name();

  auto dbus = PrivateBusCommand(dir_.Join("bus"));
  if (!dbus) {
    *why = dbus.error().message();
    return false;
  }
  dbus->env = Env();
  auto bus = Daemon::Start(*dbus, /*ready_line=*/true, 120s);
  if (!bus) {
    *why = bus.error().message();
    return false;
  }
  bus_ = (*bus)->line();
  daemons_.push_back(std::move(*bus));

  std::vector<std::string> env = Env();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
  if (auto wm = x_->StartWindowManager(env); !wm) {
    *why = wm.error().message();
    return false;
  }

  auto a11y = Daemon::Start(base::Command{.path = kBusLauncher, .args = {}, .env = Env()});
  if (!a11y) {
    *why = a11y.error().message();
    return false;
  }
  Daemon* launcher = a11y->get();
  daemons_.push_back(std::move(*a11y));
  if (!WaitUntil([&] {
        return !launcher->running() ||
               Run({"gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                    "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner",
                    "org.a11y.Bus"})
                       .stdout_data.find("true") != std::string::npos;
      }) ||
      !launcher->running()) {
    *why = "the accessibility bus did not come up" +
           (launcher->errors().empty() ? "" : ":\n" + launcher->errors());
    return false;
  }
  return true;
}

std::vector<std::string> DesktopSession::Env() const {
  return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_,
          // No system bus: what a reading would take from it is absent, never the machine's.
          "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_.Join("no-system-bus"),
          "HOME=" + dir_.Join("home"), "XDG_RUNTIME_DIR=" + dir_.Join("runtime"),
          "XDG_DATA_HOME=" + dir_.Join("data"), "XDG_CONFIG_HOME=" + dir_.Join("config"),
          "XDG_CACHE_HOME=" + dir_.Join("cache"), "XDG_STATE_HOME=" + dir_.Join("state"),
          "XDG_DATA_DIRS=/usr/share", "XDG_CONFIG_DIRS=/etc/xdg",
          // An X session of no particular desktop, whatever session runs the tests.
          "XDG_CURRENT_DESKTOP=", "XDG_SESSION_DESKTOP=", "DESKTOP_SESSION=",
          "XDG_SESSION_TYPE=x11", "WAYLAND_DISPLAY=", "GDK_BACKEND=x11",
          // No sound server unless a test starts one and names it.
          "PULSE_SERVER=unix:" + dir_.Join("no-pulse"),
          "PULSE_RUNTIME_PATH=" + dir_.Join("runtime/pulse"),
          // Settings stay in memory: nothing is read from or written to the user's settings
          // (toolkit accessibility, colour scheme, …).
          "GSETTINGS_BACKEND=memory",
          // GIO works on local files only: no virtual-file-system or volume-monitor module
          // installed on the machine takes part.
          "GIO_USE_VFS=local", "GIO_USE_VOLUME_MONITOR=unix",
          "GSK_RENDERER=cairo", "GTK_A11Y=atspi"};
}

base::RunResult DesktopSession::Run(std::vector<std::string> argv,
                                    std::vector<std::string> extra_env,
                                    std::chrono::seconds limit) const {
  return RunIn(Env(), std::move(argv), std::move(extra_env), limit);
}

base::Process* DesktopSession::StartService(std::vector<std::string> argv, bool stdin_pipe) {
  base::Command cmd{.path = argv.front(), .args = {argv.begin() + 1, argv.end()}, .env = Env()};
  cmd.new_process_group = true;
  cmd.stdout_sink = base::Sink::Discard();
  cmd.stderr_sink = base::Sink::Discard();
  if (stdin_pipe) cmd.stdin_mode = base::StdinMode::kPipe;
  auto p = base::Process::Start(cmd);
  if (!p) return nullptr;
  services_.push_back(std::make_unique<base::Process>(std::move(*p)));
  return services_.back().get();
}

}  // namespace ruvo::testing
