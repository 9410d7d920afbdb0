// draw text: a large label on one monitor for a few seconds, in a window of its own that the
// window manager does not decorate (override-redirect), above the other windows, and that lets
// every click through (an empty input shape). Drawn with cairo and Pango, which only this
// command loads work into. With --detach a child process of its own session draws it, and the
// command returns as soon as the label is on screen.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shape.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/utf8.h"
#include "jux/desktop/desktop.h"
#include "jux/desktop/dl.h"
#include "jux/desktop/x11.h"

namespace ruvo::jux::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// The longest label drawn, in bytes; longer text is cut at a character (Pango draws a split one
// as a replacement glyph).
constexpr size_t kMaxLabel = 2000;
constexpr int kPadding = 32;

// cairo's and Pango's functions, once Draw has loaded them.
const dl::Draw* g_draw = nullptr;
const dl::Draw& D() { return *g_draw; }

struct Style {
  std::string text;
  int pixels = 64;
  bool bold = true;
  std::string position = "center";
  int seconds = 5;
  long long monitor = -1;
};

xcb_visualtype_t* FindVisual(xcb_screen_t* screen) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) return v.data;
    }
  }
  return nullptr;
}

PangoLayout* MakeLayout(cairo_t* cr, const Style& s, int max_width) {
  PangoLayout* layout = D().pango_cairo_create_layout(cr);
  PangoFontDescription* font = D().pango_font_description_from_string("Sans");
  D().pango_font_description_set_absolute_size(font, s.pixels * PANGO_SCALE);
  D().pango_font_description_set_weight(font, s.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  D().pango_layout_set_font_description(layout, font);
  D().pango_font_description_free(font);
  D().pango_layout_set_width(layout, max_width * PANGO_SCALE);
  D().pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  D().pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  D().pango_layout_set_text(layout, s.text.data(), static_cast<int>(s.text.size()));
  return layout;
}

// Draws the label and keeps it up for its duration. `ready`, when not negative, gets "ok\n" once
// the window is mapped, or the error line. Returns the exit status.
int Draw(const Style& s, int ready) {
  auto report = [&](const std::string& line) {
    if (ready >= 0) {
      ssize_t ignored = ::write(ready, line.data(), line.size());
      (void)ignored;
      ::close(ready);
      ready = -1;
    }
  };
  std::string err;
  g_draw = dl::LoadDraw(&err);
  if (g_draw == nullptr) {
    report(err + "\n");
    return Fail("draw text", err);
  }
  auto d = x11::Display::Open(&err);
  if (!d) {
    report(err + "\n");
    return Fail(err);
  }
  xcb_connection_t* c = d->conn();
  std::vector<x11::Monitor> monitors = d->Monitors();
  size_t index = 0;
  if (s.monitor >= 0 && static_cast<size_t>(s.monitor) < monitors.size()) {
    index = static_cast<size_t>(s.monitor);
  } else {
    for (size_t i = 0; i < monitors.size(); ++i) {
      if (monitors[i].primary) index = i;
    }
  }
  const x11::Monitor& m = monitors[index];
  xcb_visualtype_t* visual = FindVisual(d->screen());
  if (visual == nullptr) {
    report("no visual for the root window\n");
    return Fail("draw text", "no visual for the root window");
  }

  // Measure the text first, on a scratch surface.
  int max_text = std::max(100, m.width * 4 / 5 - 2 * kPadding);
  cairo_surface_t* scratch = D().cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* scr = D().cairo_create(scratch);
  PangoLayout* probe = MakeLayout(scr, s, max_text);
  int tw = 0, th = 0;
  D().pango_layout_get_pixel_size(probe, &tw, &th);
  g_object_unref(probe);
  D().cairo_destroy(scr);
  D().cairo_surface_destroy(scratch);
  int width = std::min(m.width, tw + 2 * kPadding);
  int height = std::min(m.height, th + 2 * kPadding);
  int x = m.x + (m.width - width) / 2;
  int y = m.y + (m.height - height) / 2;
  if (s.position == "top") y = m.y + m.height / 10;
  if (s.position == "bottom") y = m.y + m.height - height - m.height / 10;

  xcb_window_t w = xcb_generate_id(c);
  const uint32_t values[] = {d->screen()->black_pixel, 1, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, d->root(), static_cast<int16_t>(x),
                    static_cast<int16_t>(y), static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    d->screen()->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  // No input region: clicks reach the windows below.
  xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, w, 0, 0,
                       0, nullptr);
  static constexpr char kName[] = "jux draw text";
  static constexpr char kClass[] = "jux\0Jux";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      sizeof kName - 1, kName);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, d->ewmh()->_NET_WM_NAME, d->ewmh()->UTF8_STRING,
                      8, sizeof kName - 1, kName);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      sizeof kClass, kClass);
  xcb_map_window(c, w);
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_flush(c);

  cairo_surface_t* surface = D().cairo_xcb_surface_create(c, w, visual, width, height);
  auto paint = [&] {
    cairo_t* cr = D().cairo_create(surface);
    D().cairo_set_source_rgb(cr, 0.1, 0.1, 0.12);
    D().cairo_paint(cr);
    PangoLayout* layout = MakeLayout(cr, s, max_text);
    D().cairo_set_source_rgb(cr, 1, 1, 1);
    D().cairo_move_to(cr, (width - max_text) / 2.0, kPadding);
    D().pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    D().cairo_destroy(cr);
    D().cairo_surface_flush(surface);
    xcb_flush(c);
  };
  paint();
  report("ok\n");

  const Clock::time_point end = Clock::now() + std::chrono::seconds(s.seconds);
  int status = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
    bool exposed = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      if ((ev->response_type & 0x7f) == XCB_EXPOSE) exposed = true;
      std::free(ev);
    }
    if (d->Broken()) {
      status = Fail("draw text", "the X display went away");
      break;
    }
    if (exposed) paint();
  }
  D().cairo_surface_destroy(surface);
  if (!d->Broken()) {
    xcb_destroy_window(c, w);
    xcb_flush(c);
  }
  return status;
}

int DrawText(const Args& args) {
  Style s;
  s.text = args.Joined();
  if (s.text.empty()) return Usage("draw text takes the text to show");
  s.text.resize(base::TruncateBytes(s.text, kMaxLabel).size());
  static constexpr std::pair<std::string_view, int> kSizes[] = {
      {"XS", 20}, {"S", 28}, {"M", 40}, {"L", 52}, {"XL", 64}, {"XXL", 96}};
  if (auto size = args.Flag("size")) {
    auto it = std::find_if(std::begin(kSizes), std::end(kSizes),
                           [&](const auto& row) { return row.first == *size; });
    if (it == std::end(kSizes)) return Usage("draw text: --size takes XS, S, M, L, XL or XXL");
    s.pixels = it->second;
  }
  s.bold = args.Flag("weight").value_or("bold") == "bold";
  s.position = args.Flag("position").value_or("center");
  if (s.position != "center" && s.position != "top" && s.position != "bottom") {
    return Usage("draw text: --position takes center, top or bottom");
  }
  auto seconds = args.IntFlag("duration", 5, 1, 60);
  if (!seconds) return Usage("draw text: --duration takes 1 to 60 seconds");
  s.seconds = static_cast<int>(*seconds);
  auto monitor = args.IntFlag("monitor", -1, 0, 63);
  if (!monitor) return Usage("draw text: --monitor takes a monitor number");
  s.monitor = *monitor;
  if (!args.Has("detach")) {
    int status = Draw(s, -1);
    if (status == 0) std::printf("shown for %d s\n", s.seconds);
    return status;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("draw text", "cannot make a pipe");
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) return Fail("draw text", "cannot start the drawing process");
  if (pid == 0) {
    ::close(fds[0]);
    // A session of its own, off the caller's pipes: the caller is not held by it.
    ::setsid();
    int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
    // A second fork, so the label's process is nobody's child to wait for.
    pid_t inner = ::fork();
    if (inner != 0) _exit(inner < 0 ? 1 : 0);
    _exit(Draw(s, fds[1]));
  }
  ::close(fds[1]);
  int child_status = 0;
  ::waitpid(pid, &child_status, 0);
  std::string answer;
  char buf[512];
  pollfd fd{fds[0], POLLIN, 0};
  // The label is usually up within a few milliseconds; a loaded machine gets time.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  while (answer.find('\n') == std::string::npos && answer.size() < 4096) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (answer == "ok\n") {
    std::printf("showing for %d s\n", s.seconds);
    return 0;
  }
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  if (answer.starts_with("no X display")) return Fail(answer);
  return Fail("draw text", answer.empty() ? "the label could not be shown" : answer);
}

}  // namespace

int RunDrawText(const Args& a) { return DrawText(a); }

}  // namespace ruvo::jux::desktop
