// The X11 side of jux's desktop commands: one connection to the display, the managed windows as
// the window manager announces them (EWMH), and the monitors (RandR).
//
// Not thread-safe: each command opens one Display and uses it from its own thread.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::jux::x11 {

// The most windows a listing reads; a client list longer than this is cut.
inline constexpr size_t kMaxWindows = 4096;
// The most bytes of one text property (a title, a class) that are read.
inline constexpr uint32_t kMaxPropertyBytes = 64 * 1024;
// What the titles and classes of one listing may take together, counted as the bytes of their
// most escaped form (six per character), so that no number of windows with long titles makes
// the listing too large for its reader.
inline constexpr size_t kListingTextBudget = 2 * 1024 * 1024;

// The most characters of each title and class in a listing of `windows` windows: 1,024, less
// when the listing's budget asks for it, never less than 32.
size_t NameLimit(size_t windows);

// One monitor: its place on the root window and its RandR name.
struct Monitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
};

// One managed window, as `window list` prints it.
// Its title and app are valid UTF-8, bounded by NameLimit; they may hold control characters.
struct WindowInfo {
  xcb_window_t id = 0;
  std::string title;  // _NET_WM_NAME (UTF-8), else WM_NAME
  std::string app;    // the WM_CLASS class, else its instance, else the process name
  std::string kind;   // "browser", "normal", "dialog", "utility", ...
  uint32_t pid = 0;   // _NET_WM_PID; 0 when the client does not say
  int monitor = 0;    // index in Display::Monitors() of the monitor holding the centre
  bool focused = false;
  int x = 0, y = 0, width = 0, height = 0;  // on the root window
};

// "0x01a00003": how jux writes a window id.
std::string FormatId(xcb_window_t id);
// A window id written in hex ("0x1a00003") or decimal; nullopt for anything else.
std::optional<xcb_window_t> ParseId(std::string_view text);

// Latin-1 text (WM_NAME, the STRING selection form) as UTF-8.
std::string Latin1ToUtf8(std::string_view in);

// Whether a WM_CLASS class names a web browser (compared without regard to case).
bool IsBrowserClass(std::string_view app);

// An open connection to the X display, with the EWMH atoms interned.
class Display {
 public:
  // Opens $DISPLAY. On failure returns null and sets `*error` to a line such as
  // "no X display: DISPLAY is not set".
  static std::unique_ptr<Display> Open(std::string* error);
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  xcb_connection_t* conn() const { return conn_; }
  xcb_ewmh_connection_t* ewmh() { return &ewmh_; }
  xcb_window_t root() const { return screen_->root; }
  xcb_screen_t* screen() const { return screen_; }

  // The monitors, in RandR's order; the whole screen as one monitor when RandR has none.
  std::vector<Monitor> Monitors();
  // The window with the focus (_NET_ACTIVE_WINDOW), or 0.
  xcb_window_t ActiveWindow();
  // Every window of _NET_CLIENT_LIST (at most kMaxWindows), in the window manager's order, each
  // read in one pipelined round of requests. The root window and repeated ids are left out.
  std::vector<WindowInfo> Windows();
  // The title of one window ("" when it has none or is gone), valid UTF-8 of at most
  // text::kMaxNameChars characters.
  std::string Title(xcb_window_t w);
  // The index of the monitor of `monitors` that holds point (x, y); the nearest one when none
  // does; 0 for an empty list.
  static int MonitorAt(const std::vector<Monitor>& monitors, int x, int y);
  // Interns one atom (XCB_ATOM_NONE on failure).
  xcb_atom_t Atom(std::string_view name);
  // Whether the connection broke (the display went away).
  bool Broken() const { return xcb_connection_has_error(conn_) != 0; }

 private:
  Display() = default;
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_ewmh_connection_t ewmh_{};
  bool ewmh_ready_ = false;
};

}  // namespace ruvo::jux::x11
