#include "Platform/X11Window.h"

#include <gdk/x11/gdkx.h>

#include <algorithm>
#include <cstdlib>

#include "Platform/GtkTheme.h"

namespace ruvo::platform::gtk {

namespace {

// How many steps of the main loop a window is watched for the window manager's move or hiding.
constexpr int kRepaintSteps = 500;
// How far beyond a window a compositor's shadow of it may reach.
constexpr int kShadowMargin = 48;

// GTK places a tooltip as it shows it, from its measured size, and maps it there; then, as the
// widget is mapped, it places it again from the size its X window was made with (100 by 100),
// which shifts a centred tooltip sideways until its next layout moves it back. A compositor may
// draw it at the passing place and keep that drawing beside the panel after the tooltip is gone.
// A tooltip already on the screen is therefore left where it is, and only its widgets are mapped.
GType tooltipParent = 0;

void MapTooltipInPlace(GtkWidget* tooltip) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(tooltip));
  if (surface == nullptr || !gdk_surface_get_mapped(surface) || tooltipParent == 0) {
    g_signal_chain_from_overridden_handler(tooltip);
    return;
  }
  GTK_WIDGET_CLASS(g_type_class_peek(tooltipParent))->map(tooltip);
}

void HoldTooltipsInPlace() {
  static bool done = false;
  if (done) return;
  done = true;
  // The tooltip window's class is GTK's own; a tooltip object makes it known.
  GType type = g_type_from_name("GtkTooltipWindow");
  if (type == 0) {
    g_object_unref(g_object_new(GTK_TYPE_TOOLTIP, nullptr));
    type = g_type_from_name("GtkTooltipWindow");
  }
  if (type != 0 && g_signal_lookup("map", type) != 0 &&
      g_type_is_a(g_type_parent(type), GTK_TYPE_WIDGET)) {
    tooltipParent = g_type_parent(type);
    g_signal_override_class_handler("map", type, G_CALLBACK(MapTooltipInPlace));
  }
}

}  // namespace

X11Windows::X11Windows(GdkDisplay* display, XHotKeys* hotkeys) : hotkeys_(hotkeys) {
  if (GDK_IS_X11_DISPLAY(display)) {
    xdisplay_ = gdk_x11_display_get_xdisplay(display);
    rootHeight_ = DisplayHeight(xdisplay_, DefaultScreen(xdisplay_));
    HoldTooltipsInPlace();
  }
}

std::vector<Screen> X11Windows::screens() const {
  std::vector<Screen> screens;
  if (xdisplay_ == nullptr) return screens;
  auto flip = [&](const GdkRectangle& r) {
    return Rect{static_cast<double>(r.x), rootHeight_ - r.y - r.height,
                static_cast<double>(r.width), static_cast<double>(r.height)};
  };
  GListModel* monitors = gdk_display_get_monitors(gdk_display_get_default());
  for (guint i = 0; i < g_list_model_get_n_items(monitors); i++) {
    auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, i));
    GdkRectangle frame, work;
    gdk_monitor_get_geometry(monitor, &frame);
    gdk_x11_monitor_get_workarea(monitor, &work);
    screens.push_back(Screen{flip(frame), flip(work)});
    g_object_unref(monitor);
  }
  return screens;
}

// The X window of a shown GTK window, or 0.
::Window X11Windows::xid(GtkWidget* window) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  return surface != nullptr && GDK_IS_X11_SURFACE(surface) ? gdk_x11_surface_get_xid(surface) : 0;
}

// True when the X input focus is in `w` or one of its descendants. Grabs do not move the focus,
// so a grabbed key combination (the global shortcut) leaves the window focused.
bool X11Windows::hasFocus(::Window w) const {
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(xdisplay_, &focus, &revert);
  if (focus == w) return true;
  if (focus == None || focus == PointerRoot) return false;
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  bool inside = false;
  for (int depth = 0; depth < 16 && focus != 0; depth++) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(xdisplay_, focus, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == w) {
      inside = true;
      break;
    }
    if (parent == root) break;
    focus = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return inside;
}

// Hands the window system's focus changes of each shown window to its model: losing the
// focus resigns the key window, getting it back makes it key again. The reported changes are
// taken in order, so a quick visit elsewhere is not missed; without any, the focus is looked
// up, which also covers changes that came before the watch began.
void X11Windows::followFocus(std::vector<Attached>& windows) {
  if (xdisplay_ == nullptr) return;
  const std::vector<XHotKeys::FocusChange> changes =
      hotkeys_ ? hotkeys_->takeFocusChanges() : std::vector<XHotKeys::FocusChange>{};
  for (auto& a : windows) {
    if (!a.shown) continue;
    const ::Window w = xid(a.window);
    if (w == 0) continue;
    if (hotkeys_ && a.watched != w) {
      hotkeys_->watchFocus(w);
      a.watched = w;
    }
    auto apply = [&](bool now) {
      if (now == a.focused) return;
      a.focused = now;
      if (now) {
        a.model->becomeKey();
      } else {
        a.model->resignKey();
      }
    };
    bool reported = false;
    for (const auto& c : changes) {
      if (c.window != w || c.serial < a.focusSince) continue;
      apply(c.in);
      reported = true;
    }
    if (!reported) apply(hasFocus(w));
  }
}

// Asks an EWMH window manager to keep a floating window above the others, once it is mapped.
void X11Windows::keepAbove(Attached& a) {
  if (xdisplay_ == nullptr || a.raised || !a.model->floating) return;
  const ::Window w = xid(a.window);
  if (w == 0) return;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(xdisplay_, w, &attrs) || attrs.map_state != IsViewable) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(xdisplay_, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 1;  // add
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(xdisplay_, "_NET_WM_STATE_ABOVE", False));
  e.xclient.data.l[2] = 0;
  e.xclient.data.l[3] = 1;  // from a normal application
  XSendEvent(xdisplay_, DefaultRootWindow(xdisplay_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(xdisplay_);
  a.raised = true;
}

// A compositor that draws its own shadow under every window (xcompmgr with client-side
// shadows, under openbox) keeps the first one it makes for a window whose corners are
// see-through until the window changes size: its square shows dark in the corners. The panel
// is therefore grown by one pixel once it is first on the screen, and given its size back.
void X11Windows::settleShadow(Attached& a) {
  if (xdisplay_ == nullptr || a.nudge == Attached::Nudge::done || a.size.second <= 0) return;
  if (!gdk_display_is_composited(gdk_display_get_default())) return;
  const ::Window w = xid(a.window);
  XWindowAttributes attrs;
  if (w == 0 || !XGetWindowAttributes(xdisplay_, w, &attrs) || attrs.map_state != IsViewable) {
    return;
  }
  if (a.nudge == Attached::Nudge::pending) {
    gtk_window_set_default_size(GTK_WINDOW(a.window), a.size.first, a.size.second + 1);
    a.nudge = Attached::Nudge::grown;
  } else if (attrs.height != a.size.second) {
    gtk_window_set_default_size(GTK_WINDOW(a.window), a.size.first, a.size.second);
    a.nudge = Attached::Nudge::done;
  }
}

// The window's corners: the model's radius where a compositor can show see-through corners;
// square otherwise, since the corners would be drawn black over the windows behind.
void X11Windows::shape(Attached& a) {
  const bool composited = gdk_display_is_composited(gdk_display_get_default());
  const int radius = composited ? static_cast<int>(a.model->cornerRadius) : 0;
  // Without a compositor the popovers (a text's menu) are square and without a shadow too.
  if (composited) {
    gtk_widget_remove_css_class(a.window, "ruvo-opaque");
  } else {
    gtk_widget_add_css_class(a.window, "ruvo-opaque");
  }
  std::string css =
      "window." + a.cssClass + " { border-radius: " + std::to_string(radius) + "px; }";
  if (css == a.shapeCss) return;
  a.shapeCss = css;
  gtk_css_provider_load_from_data(a.shape, css.c_str(), -1);
}

void X11Windows::beforeShowing(Attached& a) {
  if (hotkeys_) a.focusSince = hotkeys_->sync();
  gtk_widget_realize(a.window);
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(a.window));
  const ::Window w = xid(a.window);
  if (surface != nullptr && GDK_IS_X11_SURFACE(surface)) {
    gdk_x11_surface_set_skip_taskbar_hint(surface, TRUE);
    gdk_x11_surface_set_skip_pager_hint(surface, TRUE);
  }
  // Where the window grows before GTK has drawn the new part, the X server fills it with the
  // panel's own colour rather than black or white.
  if (w != 0 && xdisplay_ != nullptr) {
    // Under a compositor the window is see-through until GTK draws it, so its corners never
    // show as squares.
    const bool argb = gdk_display_is_composited(gdk_display_get_default());
    const unsigned long rgb = std::strtoul(CurrentPalette().background + 1, nullptr, 16);
    XSetWindowBackground(xdisplay_, w, argb ? 0UL : rgb);
  }
}

// GTK leaves placement to the window system; on X11 the model's top-left point is applied.
void X11Windows::place(Attached& a) {
  repaintBehind(a);
  if (!a.shown || xdisplay_ == nullptr) return;
  const Window& m = *a.model;
  const ::Window w = xid(a.window);
  const std::pair<int, int> at{static_cast<int>(m.frame.x),
                               static_cast<int>(rootHeight_ - m.frame.maxY())};
  if (w != 0 && a.movedTo != at) {
    XMoveWindow(xdisplay_, w, at.first, at.second);
    XFlush(xdisplay_);
    a.movedTo = at;
    a.repaint = Attached::Repaint::moved;
    a.repaintSteps = kRepaintSteps;
  }
  keepAbove(a);
  settleShadow(a);
}

void X11Windows::hidden(Attached& a) {
  a.repaint = Attached::Repaint::hidden;
  a.repaintSteps = kRepaintSteps;
}

// A compositor that draws shadows (xcompmgr, client-side shadows) can miss the place a window
// leaves: the window manager maps the panel where it chooses, the panel then moves to its own
// place, and now and then the shadow drawn at the first place stays on the screen; a hidden
// panel's shadow may stay the same way. Once the window manager has done the move or the
// hiding, the root window is exposed, which has the compositor paint it again: all of it once
// the panel is hidden; after a move, all but the panel and the margin its shadow would take, so
// the compositor keeps the panel as it has drawn it.
void X11Windows::repaintBehind(Attached& a) {
  if (a.repaint == Attached::Repaint::none || xdisplay_ == nullptr) return;
  if (--a.repaintSteps < 0 || !gdk_display_is_composited(gdk_display_get_default())) {
    a.repaint = Attached::Repaint::none;
    return;
  }
  const ::Window w = xid(a.window);
  if (w == 0) {
    a.repaint = Attached::Repaint::none;
    return;
  }
  // The window manager's frame around the window: the root's child that holds it.
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  ::Window frame = w;
  for (int depth = 0; depth < 16; depth++) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(xdisplay_, frame, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    frame = parent;
  }
  XWindowAttributes attrs{};
  const bool known = XGetWindowAttributes(xdisplay_, frame, &attrs) != 0;
  int x = 0, y = 0;
  ::Window child = 0;
  const bool placed = known && XTranslateCoordinates(xdisplay_, w, DefaultRootWindow(xdisplay_), 0,
                                                     0, &x, &y, &child);
  gdk_x11_display_error_trap_pop_ignored(display);
  bool done = false;
  if (a.repaint == Attached::Repaint::hidden) {
    done = !known || attrs.map_state != IsViewable;
  } else {
    done = placed && attrs.map_state == IsViewable && a.movedTo &&
           std::pair<int, int>{x, y} == *a.movedTo;
  }
  if (!done) return;
  const ::Window root = DefaultRootWindow(xdisplay_);
  if (a.repaint == Attached::Repaint::hidden) {
    XClearArea(xdisplay_, root, 0, 0, 0, 0, True);
  } else {
    const int screenWidth = DisplayWidth(xdisplay_, DefaultScreen(xdisplay_));
    const int screenHeight = DisplayHeight(xdisplay_, DefaultScreen(xdisplay_));
    const int left = std::clamp(x - kShadowMargin, 0, screenWidth);
    const int top = std::clamp(y - kShadowMargin, 0, screenHeight);
    const int right = std::clamp(x + attrs.width + kShadowMargin, left, screenWidth);
    const int bottom = std::clamp(y + attrs.height + kShadowMargin, top, screenHeight);
    // Above, below, left of and right of the panel's place.
    const int bands[4][4] = {{0, 0, screenWidth, top},
                             {0, bottom, screenWidth, screenHeight - bottom},
                             {0, top, left, bottom - top},
                             {right, top, screenWidth - right, bottom - top}};
    for (const auto& b : bands) {
      if (b[2] > 0 && b[3] > 0) XClearArea(xdisplay_, root, b[0], b[1], b[2], b[3], True);
    }
  }
  XFlush(xdisplay_);
  a.repaint = Attached::Repaint::none;
}

}  // namespace ruvo::platform::gtk
