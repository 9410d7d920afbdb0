#include "jux/desktop/x11.h"

#include <xcb/randr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unordered_set>

#include "base/quote.h"
#include "base/text.h"
#include "jux/desktop/text.h"

namespace ruvo::jux::x11 {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

std::string PropertyText(const xcb_get_property_reply_t* r) {
  if (r == nullptr || r->format != 8) return {};
  int len = xcb_get_property_value_length(r);
  if (len <= 0) return {};
  const char* data = static_cast<const char*>(xcb_get_property_value(r));
  std::string s(data, static_cast<size_t>(len));
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string ProcessName(uint32_t pid) {
  if (pid == 0) return {};
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string_view KindOf(const xcb_ewmh_connection_t& e, xcb_atom_t type) {
  struct Row {
    xcb_atom_t atom;
    std::string_view name;
  };
  const Row rows[] = {
      {e._NET_WM_WINDOW_TYPE_NORMAL, "normal"},   {e._NET_WM_WINDOW_TYPE_DIALOG, "dialog"},
      {e._NET_WM_WINDOW_TYPE_UTILITY, "utility"}, {e._NET_WM_WINDOW_TYPE_TOOLBAR, "toolbar"},
      {e._NET_WM_WINDOW_TYPE_SPLASH, "splash"},   {e._NET_WM_WINDOW_TYPE_MENU, "menu"},
      {e._NET_WM_WINDOW_TYPE_DOCK, "dock"},       {e._NET_WM_WINDOW_TYPE_DESKTOP, "desktop"},
  };
  for (const Row& r : rows) {
    if (r.atom == type) return r.name;
  }
  return {};
}

}  // namespace

std::string Latin1ToUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

size_t NameLimit(size_t windows) {
  constexpr size_t kFloor = 32;
  if (windows == 0) return text::kMaxNameChars;
  // Two fields a window, six bytes for a character written as a \u escape.
  size_t limit = kListingTextBudget / (windows * 2 * 6);
  return std::clamp(limit, kFloor, text::kMaxNameChars);
}

std::string FormatId(xcb_window_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", id);
  return buf;
}

std::optional<xcb_window_t> ParseId(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<xcb_window_t>(v);
}

bool IsBrowserClass(std::string_view app) {
  static constexpr std::string_view kBrowsers[] = {
      "firefox",          "firefox-esr",   "navigator",     "chromium",
      "chromium-browser", "google-chrome", "brave-browser", "microsoft-edge",
      "vivaldi-stable",   "opera",         "epiphany",      "org.gnome.epiphany",
      "librewolf",        "waterfox",      "falkon",        "qutebrowser",
      "midori",           "konqueror",     "zen",
  };
  std::string lower = base::ToLowerASCII(app);
  return std::find(std::begin(kBrowsers), std::end(kBrowsers), lower) != std::end(kBrowsers);
}

std::unique_ptr<Display> Display::Open(std::string* error) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    *error = "no X display: DISPLAY is not set";
    return nullptr;
  }
  std::unique_ptr<Display> d(new Display());
  int screen_no = 0;
  d->conn_ = xcb_connect(name, &screen_no);
  if (int err = xcb_connection_has_error(d->conn_); err != 0) {
    *error = "no X display: cannot open display " + base::EscapeLine(text::Bounded(name, 256)) +
             (err == XCB_CONN_CLOSED_PARSE_ERR ? " (not a display name)" : "");
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(d->conn_));
  for (int i = 0; it.rem > 0 && i < screen_no; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    *error = "no X display: display " + base::EscapeLine(text::Bounded(name, 256)) +
             " has no such screen";
    return nullptr;
  }
  d->screen_ = it.data;
  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(d->conn_, &d->ewmh_);
  if (cookies == nullptr || xcb_ewmh_init_atoms_replies(&d->ewmh_, cookies, nullptr) == 0) {
    *error =
        "no X display: display " + base::EscapeLine(text::Bounded(name, 256)) + " does not answer";
    return nullptr;
  }
  d->ewmh_ready_ = true;
  return d;
}

Display::~Display() {
  if (ewmh_ready_) xcb_ewmh_connection_wipe(&ewmh_);
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

xcb_atom_t Display::Atom(std::string_view name) {
  auto cookie = xcb_intern_atom(conn_, 0, static_cast<uint16_t>(name.size()), name.data());
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn_, cookie, nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::vector<Monitor> Display::Monitors() {
  std::vector<Monitor> out;
  auto version = xcb_randr_query_version(conn_, 1, 5);
  auto cookie = xcb_randr_get_monitors(conn_, root(), 1);
  Reply<xcb_randr_query_version_reply_t> v(xcb_randr_query_version_reply(conn_, version, nullptr));
  Reply<xcb_randr_get_monitors_reply_t> r(xcb_randr_get_monitors_reply(conn_, cookie, nullptr));
  if (v && r && (v->major_version > 1 || v->minor_version >= 5)) {
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* m = it.data;
      out.push_back({.name = {},
                     .x = m->x,
                     .y = m->y,
                     .width = m->width,
                     .height = m->height,
                     .primary = m->primary != 0});
      names.push_back(xcb_get_atom_name(conn_, m->name));
      if (out.size() >= 64) break;
    }
    for (size_t i = 0; i < names.size(); ++i) {
      Reply<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(conn_, names[i], nullptr));
      if (n)
        out[i].name.assign(xcb_get_atom_name_name(n.get()), xcb_get_atom_name_name_length(n.get()));
    }
  }
  if (out.empty()) {
    out.push_back({.name = "screen",
                   .x = 0,
                   .y = 0,
                   .width = screen_->width_in_pixels,
                   .height = screen_->height_in_pixels,
                   .primary = true});
  }
  return out;
}

int Display::MonitorAt(const std::vector<Monitor>& monitors, int x, int y) {
  int best = 0;
  long long best_dist = LLONG_MAX;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    long long dx = x < m.x ? m.x - x : (x >= m.x + m.width ? x - (m.x + m.width - 1) : 0);
    long long dy = y < m.y ? m.y - y : (y >= m.y + m.height ? y - (m.y + m.height - 1) : 0);
    long long dist = dx * dx + dy * dy;
    if (dist < best_dist) {
      best = static_cast<int>(i);
      best_dist = dist;
    }
  }
  return best;
}

xcb_window_t Display::ActiveWindow() {
  xcb_window_t w = 0;
  if (xcb_ewmh_get_active_window_reply(&ewmh_, xcb_ewmh_get_active_window(&ewmh_, 0), &w,
                                       nullptr) == 0) {
    return 0;
  }
  return w;
}

std::string Display::Title(xcb_window_t w) {
  auto net = xcb_get_property(conn_, 0, w, ewmh_._NET_WM_NAME, ewmh_.UTF8_STRING, 0,
                              kMaxPropertyBytes / 4);
  auto old = xcb_get_property(conn_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0,
                              kMaxPropertyBytes / 4);
  Reply<xcb_get_property_reply_t> n(xcb_get_property_reply(conn_, net, nullptr));
  Reply<xcb_get_property_reply_t> o(xcb_get_property_reply(conn_, old, nullptr));
  std::string title = PropertyText(n.get());
  if (title.empty()) {
    title = PropertyText(o.get());
    if (o && o->type == XCB_ATOM_STRING) title = Latin1ToUtf8(title);
  }
  return text::Bounded(title);
}

std::vector<WindowInfo> Display::Windows() {
  std::vector<Monitor> monitors = Monitors();
  auto active_cookie = xcb_ewmh_get_active_window(&ewmh_, 0);
  auto list_cookie =
      xcb_get_property(conn_, 0, root(), ewmh_._NET_CLIENT_LIST, XCB_ATOM_WINDOW, 0, kMaxWindows);
  xcb_window_t active = 0;
  if (xcb_ewmh_get_active_window_reply(&ewmh_, active_cookie, &active, nullptr) == 0) active = 0;
  Reply<xcb_get_property_reply_t> list(xcb_get_property_reply(conn_, list_cookie, nullptr));
  std::vector<xcb_window_t> ids;
  if (list && list->format == 32 && list->type == XCB_ATOM_WINDOW) {
    auto* data = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    size_t n = static_cast<size_t>(xcb_get_property_value_length(list.get())) / 4;
    // The root is no client window, and an id the list repeats is one window.
    std::unordered_set<xcb_window_t> seen;
    for (size_t i = 0; i < n && ids.size() < kMaxWindows; ++i) {
      xcb_window_t w = data[i];
      if (w == 0 || w == root() || !seen.insert(w).second) continue;
      ids.push_back(w);
    }
  }
  const size_t limit = NameLimit(ids.size());

  // Every request for every window first, then the replies: one round trip for the lot.
  struct Cookies {
    xcb_get_property_cookie_t net_name, name, cls, pid, type;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
  };
  std::vector<Cookies> cookies;
  cookies.reserve(ids.size());
  for (xcb_window_t w : ids) {
    cookies.push_back({
        .net_name = xcb_get_property(conn_, 0, w, ewmh_._NET_WM_NAME, ewmh_.UTF8_STRING, 0,
                                     kMaxPropertyBytes / 4),
        .name = xcb_get_property(conn_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                 kMaxPropertyBytes / 4),
        .cls = xcb_get_property(conn_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0,
                                kMaxPropertyBytes / 4),
        .pid = xcb_get_property(conn_, 0, w, ewmh_._NET_WM_PID, XCB_ATOM_CARDINAL, 0, 1),
        .type = xcb_get_property(conn_, 0, w, ewmh_._NET_WM_WINDOW_TYPE, XCB_ATOM_ATOM, 0, 16),
        .geometry = xcb_get_geometry(conn_, w),
        .origin = xcb_translate_coordinates(conn_, w, root(), 0, 0),
    });
  }
  std::vector<WindowInfo> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const Cookies& c = cookies[i];
    Reply<xcb_get_property_reply_t> net_name(xcb_get_property_reply(conn_, c.net_name, nullptr));
    Reply<xcb_get_property_reply_t> name(xcb_get_property_reply(conn_, c.name, nullptr));
    Reply<xcb_get_property_reply_t> cls(xcb_get_property_reply(conn_, c.cls, nullptr));
    Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(conn_, c.pid, nullptr));
    Reply<xcb_get_property_reply_t> type(xcb_get_property_reply(conn_, c.type, nullptr));
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(conn_, c.geometry, nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(conn_, c.origin, nullptr));
    // A window that went away between the list and the requests is left out.
    if (!geo) continue;

    WindowInfo w;
    w.id = ids[i];
    w.title = PropertyText(net_name.get());
    if (w.title.empty()) {
      w.title = PropertyText(name.get());
      if (name && name->type == XCB_ATOM_STRING) w.title = Latin1ToUtf8(w.title);
    }
    if (pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) >= 4) {
      w.pid = *static_cast<const uint32_t*>(xcb_get_property_value(pid.get()));
    }
    // WM_CLASS holds the instance, a NUL, the class and a NUL.
    std::string classes = PropertyText(cls.get());
    size_t nul = classes.find('\0');
    std::string instance = classes.substr(0, nul);
    std::string klass = nul == std::string::npos ? "" : classes.substr(nul + 1);
    w.app = text::Bounded(!klass.empty()      ? klass
                          : !instance.empty() ? instance
                                              : ProcessName(w.pid),
                          limit);
    xcb_atom_t first_type = XCB_ATOM_NONE;
    if (type && type->format == 32 && xcb_get_property_value_length(type.get()) >= 4) {
      first_type = *static_cast<const xcb_atom_t*>(xcb_get_property_value(type.get()));
    }
    std::string_view kind = KindOf(ewmh_, first_type);
    // A window with no type is a normal one (EWMH); a browser's main window says "browser".
    if (kind.empty()) kind = "normal";
    if (kind == "normal" && (IsBrowserClass(klass) || IsBrowserClass(instance))) kind = "browser";
    w.kind = kind;
    w.title = text::Bounded(w.title, limit);
    w.width = geo->width;
    w.height = geo->height;
    if (origin) {
      w.x = origin->dst_x;
      w.y = origin->dst_y;
    } else {
      w.x = geo->x;
      w.y = geo->y;
    }
    w.monitor = MonitorAt(monitors, w.x + w.width / 2, w.y + w.height / 2);
    w.focused = w.id == active;
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace ruvo::jux::x11
