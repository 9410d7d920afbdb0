// Window and display commands: the listing, the window watch, the running applications and the
// monitors.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>

#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "jux/desktop/desktop.h"
#include "jux/desktop/text.h"
#include "jux/desktop/x11.h"

namespace ruvo::jux::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// How long the watch lets one change settle before it prints it.
constexpr auto kSettle = std::chrono::milliseconds(30);

void AppendWindowJson(std::string& out, const x11::WindowInfo& w) {
  out += "{\"id\":";
  base::json::AppendQuote(out, x11::FormatId(w.id));
  out += ",\"title\":";
  base::json::AppendQuote(out, w.title);
  out += ",\"app\":";
  base::json::AppendQuote(out, w.app);
  out += ",\"kind\":";
  base::json::AppendQuote(out, w.kind);
  out += ",\"pid\":" + std::to_string(w.pid);
  out += ",\"monitor\":" + std::to_string(w.monitor);
  out += w.focused ? ",\"focused\":true}" : ",\"focused\":false}";
}

// A title as one line of a watch: its first 200 characters, control characters written out.
std::string OneLine(const std::string& title) {
  return base::EscapeLine(text::Bounded(title, 200));
}

// Writes all of `text` on standard output; false once the reader has gone.
bool WriteOut(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The .desktop entry of a running application: the one whose StartupWMClass, id or program
// matches the window class.
struct DesktopEntry {
  std::string id, name;
};

std::map<std::string, DesktopEntry> DesktopEntriesByClass() {
  std::map<std::string, DesktopEntry> out;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    const char* id = g_app_info_get_id(info);
    const char* name = g_app_info_get_name(info);
    if (id == nullptr) continue;
    DesktopEntry entry{id, name != nullptr ? name : ""};
    std::string stem(id);
    if (stem.ends_with(".desktop")) stem.resize(stem.size() - 8);
    std::vector<std::string> keys = {base::ToLowerASCII(stem)};
    if (size_t dot = stem.rfind('.'); dot != std::string::npos) {
      keys.push_back(base::ToLowerASCII(stem.substr(dot + 1)));
    }
    if (G_IS_DESKTOP_APP_INFO(info)) {
      if (const char* wm = g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(info))) {
        keys.insert(keys.begin(), base::ToLowerASCII(wm));
      }
    }
    if (const char* exe = g_app_info_get_executable(info)) {
      std::string e(exe);
      keys.push_back(base::ToLowerASCII(e.substr(e.rfind('/') + 1)));
    }
    for (const std::string& k : keys) out.emplace(k, entry);  // the first claim stays
  }
  g_list_free_full(all, g_object_unref);
  return out;
}

int WindowList(const Args& args) {
  std::string err;
  auto d = x11::Display::Open(&err);
  if (!d) return Fail(err);
  std::vector<x11::WindowInfo> windows = d->Windows();
  std::string out;
  if (args.Has("json")) {
    out += '[';
    for (size_t i = 0; i < windows.size(); ++i) {
      if (i > 0) out += ',';
      AppendWindowJson(out, windows[i]);
    }
    out += "]\n";
  } else {
    for (const x11::WindowInfo& w : windows) {
      out += x11::FormatId(w.id) + (w.focused ? " * " : "   ") + base::EscapeLine(w.app) + " (" +
             w.kind + ", pid " + std::to_string(w.pid) + ", monitor " + std::to_string(w.monitor) +
             "): " + base::EscapeLine(w.title) + "\n";
    }
    if (windows.empty()) out = "no windows\n";
  }
  return WriteOut(out) ? 0 : 1;
}

int AppList(const Args&) {
  std::string err;
  auto d = x11::Display::Open(&err);
  if (!d) return Fail(err);
  struct App {
    std::string name;
    std::vector<uint32_t> pids;
    int windows = 0;
    bool focused = false;
  };
  std::vector<App> apps;
  for (const x11::WindowInfo& w : d->Windows()) {
    auto it = std::find_if(apps.begin(), apps.end(), [&](const App& a) { return a.name == w.app; });
    if (it == apps.end()) it = apps.insert(apps.end(), App{w.app, {}, 0, false});
    it->windows++;
    it->focused = it->focused || w.focused;
    if (w.pid != 0 && std::find(it->pids.begin(), it->pids.end(), w.pid) == it->pids.end()) {
      it->pids.push_back(w.pid);
    }
  }
  if (apps.empty()) return WriteOut("no applications with windows\n") ? 0 : 1;
  std::map<std::string, DesktopEntry> entries = DesktopEntriesByClass();
  std::string out;
  for (const App& a : apps) {
    out += base::EscapeLine(a.name) + (a.focused ? " (focused)" : "") + ": " +
           std::to_string(a.windows) + (a.windows == 1 ? " window" : " windows");
    for (size_t i = 0; i < a.pids.size() && i < 8; ++i) {
      out += (i == 0 ? ", pid " : " ") + std::to_string(a.pids[i]);
    }
    if (auto e = entries.find(base::ToLowerASCII(a.name)); e != entries.end()) {
      out += ", desktop " + base::EscapeLine(text::Bounded(e->second.id));
      if (!e->second.name.empty() && e->second.name != a.name) {
        out += " (" + base::EscapeLine(text::Bounded(e->second.name)) + ")";
      }
    }
    out += '\n';
  }
  return WriteOut(out) ? 0 : 1;
}

int DisplayActive(const Args&) {
  std::string err;
  auto d = x11::Display::Open(&err);
  if (!d) return Fail(err);
  std::vector<x11::Monitor> monitors = d->Monitors();
  xcb_window_t active = d->ActiveWindow();
  int index = -1;
  if (active != 0) {
    for (const x11::WindowInfo& w : d->Windows()) {
      if (w.id == active) index = w.monitor;
    }
  }
  // No window in front: the primary monitor, where new windows and labels go.
  if (index < 0) {
    index = 0;
    for (size_t i = 0; i < monitors.size(); ++i) {
      if (monitors[i].primary) {
        index = static_cast<int>(i);
        break;
      }
    }
  }
  return WriteOut(std::to_string(index) + "\n") ? 0 : 1;
}

int DisplayList(const Args&) {
  std::string err;
  auto d = x11::Display::Open(&err);
  if (!d) return Fail(err);
  std::vector<x11::Monitor> monitors = d->Monitors();
  int focused = -1;
  if (xcb_window_t active = d->ActiveWindow(); active != 0) {
    for (const x11::WindowInfo& w : d->Windows()) {
      if (w.id == active) focused = w.monitor;
    }
  }
  std::string out;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const x11::Monitor& m = monitors[i];
    out += std::to_string(i) + " " +
           (m.name.empty() ? "monitor" : base::EscapeLine(text::Bounded(m.name, 64))) + " " +
           std::to_string(m.width) + "x" + std::to_string(m.height) + "+" + std::to_string(m.x) +
           "+" + std::to_string(m.y) + (m.primary ? " primary" : "") +
           (static_cast<int>(i) == focused ? " focused" : "") + "\n";
  }
  return WriteOut(out) ? 0 : 1;
}

// The window watch. It prints the state once when it is ready ("focus ID TITLE"), then one line
// per change of the focused window ("focus ID TITLE"), of its title ("title ID TITLE") or of the
// set of windows ("windows N"). The first change after a quiet interval is printed at once;
// changes within the interval after a line are held and printed as one line when it has passed.
int WatchWindow(const Args& args) {
  auto interval = std::chrono::milliseconds(300);
  if (auto flag = args.Flag("interval")) {
    std::string text = *flag;
    // A bare number counts as milliseconds.
    if (!text.empty() && std::all_of(text.begin(), text.end(), ::isdigit)) text += "ms";
    auto d = base::ParseDuration(text);
    if (!d) return Usage("watch window: --interval takes a duration such as 300ms");
    interval = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    interval =
        std::clamp(interval, std::chrono::milliseconds(10), std::chrono::milliseconds(60000));
  }
  std::string err;
  auto d = x11::Display::Open(&err);
  if (!d) return Fail(err);
  xcb_connection_t* c = d->conn();
  const uint32_t root_mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, d->root(), XCB_CW_EVENT_MASK, &root_mask);

  // The focused window whose title changes and destruction are selected. X reuses the id of a
  // destroyed window for a later one, so its destruction ends the selection: the window that
  // comes with the same id is selected afresh and announced as a new focus.
  xcb_window_t watched = 0;
  auto follow = [&](xcb_window_t w) {
    if (w == watched) return;
    const uint32_t none = 0,
                   props = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    if (watched != 0) xcb_change_window_attributes(c, watched, XCB_CW_EVENT_MASK, &none);
    if (w != 0) xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &props);
    watched = w;
  };
  xcb_window_t printed_focus = d->ActiveWindow();
  follow(printed_focus);
  std::string printed_title = printed_focus != 0 ? d->Title(printed_focus) : "";
  xcb_flush(c);
  if (!WriteOut("focus " + x11::FormatId(printed_focus) + " " + OneLine(printed_title) + "\n"))
    return 0;

  const xcb_ewmh_connection_t* e = d->ewmh();
  Clock::time_point last_print = Clock::now();
  // When the line of a pending change is due: once the interval since the last line has passed,
  // and a moment after the first event, so the steps of one focus change (the window manager
  // clears the active window, then sets the new one) make one line.
  Clock::time_point due{};
  bool pending = false, list_changed = false;
  auto mark = [&] {
    if (!pending) due = std::max(last_print + interval, Clock::now() + kSettle);
    pending = true;
  };
  for (;;) {
    int timeout = -1;
    if (pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return Fail("watch window", "poll failed");
    if (fds[1].revents & (POLLERR | POLLHUP)) return 0;  // the reader has gone
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      if ((ev->response_type & 0x7f) == XCB_DESTROY_NOTIFY) {
        auto* gone = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
        if (watched != 0 && gone->window == watched) {
          watched = 0;
          printed_focus = 0;
          mark();
        }
      } else if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (p->window == d->root()) {
          if (p->atom == e->_NET_ACTIVE_WINDOW) mark();
          if (p->atom == e->_NET_CLIENT_LIST) {
            mark();
            list_changed = true;
          }
        } else if (p->window == watched &&
                   (p->atom == e->_NET_WM_NAME || p->atom == XCB_ATOM_WM_NAME)) {
          mark();
        }
      }
      std::free(ev);  // errors (a window that went away) are dropped with the rest
    }
    if (d->Broken()) return Fail("watch window", "the X display went away");
    if (!pending || Clock::now() < due) continue;

    xcb_window_t focus = d->ActiveWindow();
    follow(focus);
    std::string title = focus != 0 ? d->Title(focus) : "";
    xcb_flush(c);
    std::string line;
    if (focus != printed_focus) {
      line = "focus " + x11::FormatId(focus) + " " + OneLine(title) + "\n";
    } else if (title != printed_title) {
      line = "title " + x11::FormatId(focus) + " " + OneLine(title) + "\n";
    } else if (list_changed) {
      line = "windows\n";
    }
    pending = list_changed = false;
    if (line.empty()) continue;  // a property set to the value it had
    printed_focus = focus;
    printed_title = title;
    last_print = Clock::now();
    if (!WriteOut(line)) return 0;
  }
}

}  // namespace

int RunWindowList(const Args& a) { return WindowList(a); }
int RunAppList(const Args& a) { return AppList(a); }
int RunDisplayActive(const Args& a) { return DisplayActive(a); }
int RunDisplayList(const Args& a) { return DisplayList(a); }
int RunWatchWindow(const Args& a) { return WatchWindow(a); }

}  // namespace ruvo::jux::desktop
