#include "Platform/Gtk.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "settings/hotkey_codes.h"

namespace ruvo::platform {

namespace {

// Symbol names of the model drawn with the desktop's icon names.
const char* IconName(const std::string& symbol) {
  static const std::map<std::string, const char*> icons = {
      {"magnifyingglass", "system-search-symbolic"},
      {"gearshape", "emblem-system-symbolic"},
      {"checkmark.circle", "emblem-ok-symbolic"},
      {"xmark.circle", "dialog-error-symbolic"},
      {"hammer", "system-run-symbolic"},
      {"brain", "dialog-information-symbolic"},
      {"doc", "text-x-generic-symbolic"},
      {"person.2", "system-users-symbolic"},
  };
  auto it = icons.find(symbol);
  return it == icons.end() ? "" : it->second;
}

std::string Escape(std::string_view s) {
  char* e = g_markup_escape_text(s.data(), static_cast<gssize>(s.size()));
  std::string out(e);
  g_free(e);
  return out;
}

const char* ColorName(Color c) {
  switch (c) {
    case Color::label:
      return "#1d1d1f";
    case Color::secondaryLabel:
      return "#6e6e73";
    case Color::placeholder:
      return "#a1a1a6";
    case Color::accent:
      return "#0a64d8";
    case Color::white:
      return "#ffffff";
  }
  return "#1d1d1f";
}

// A text summary of everything drawn, to tell when the model changed.
void Describe(const View* v, std::string& out) {
  if (v == nullptr) return;
  out += v->hidden ? "h" : "v";
  if (dynamic_cast<const TextField*>(v) != nullptr) {
    out += "F";  // the entry outlives redraws and follows its text by itself
  } else if (auto* t = dynamic_cast<const TextView*>(v)) {
    out += "T" + pangoMarkup(t->text, t->font, t->color) + (t->mask ? "M" : "") + "\x1f";
  } else if (auto* b = dynamic_cast<const Button*>(v)) {
    out += "B" + b->title + b->symbol + "\x1f";
  } else if (auto* i = dynamic_cast<const ImageView*>(v)) {
    out += "I" + i->symbol;
  } else if (auto* p = dynamic_cast<const ProgressIndicator*>(v)) {
    out += p->animating ? "P1" : "P0";
  } else if (auto* s = dynamic_cast<const StackView*>(v)) {
    out += "S[";
    for (const auto& c : s->arranged) Describe(c.get(), out);
    out += "]";
  } else if (auto* sc = dynamic_cast<const ScrollView*>(v)) {
    out += "C" + std::to_string(sc->frameHeight) + "[";
    Describe(sc->document.get(), out);
    out += "]";
  } else if (auto* tv = dynamic_cast<const TableView*>(v)) {
    out += "L" + std::to_string(tv->selectedRow.value_or(-1)) + "[";
    for (const auto& r : tv->rowViews()) Describe(r.get(), out);
    out += "]";
  } else {
    out += "X";
  }
}

// Keeps a model object alive as long as the widget that calls into it.
template <typename T>
void Keep(GtkWidget* w, std::shared_ptr<T> v) {
  g_object_set_data_full(G_OBJECT(w), "ruvo-view", new std::shared_ptr<T>(std::move(v)),
                         [](gpointer p) { delete static_cast<std::shared_ptr<T>*>(p); });
}

// Global hotkeys on an X11 display: the combination is grabbed on the root window (also with
// Caps Lock and Num Lock on), and its presses come back through `poll`.
class XHotKeys : public HotKeyCenter::System {
 public:
  explicit XHotKeys(Display* x) : x_(x) {}
  ~XHotKeys() override { XCloseDisplay(x_); }

  bool grab(uint32_t keyCode, uint32_t mods) override {
    const KeyCode kc = keycodeOf(keyCode);
    if (kc == 0) return false;
    failed_ = false;
    auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) -> int {
      failed_ = true;
      return 0;
    });
    for (unsigned extra : kLocks) {
      XGrabKey(x_, kc, xMods(mods) | extra, DefaultRootWindow(x_), True, GrabModeAsync,
               GrabModeAsync);
    }
    XSync(x_, False);
    XSetErrorHandler(previous);
    if (failed_) release(keyCode, mods);
    return !failed_;
  }

  void release(uint32_t keyCode, uint32_t mods) override {
    const KeyCode kc = keycodeOf(keyCode);
    if (kc == 0) return;
    for (unsigned extra : kLocks) XUngrabKey(x_, kc, xMods(mods) | extra, DefaultRootWindow(x_));
    XSync(x_, False);
  }

  // A window of ours gaining (in) or losing the keyboard focus, with the request serial of this
  // connection at the time.
  struct FocusChange {
    ::Window window;
    bool in;
    unsigned long serial;
  };

  // Reports focus changes of `w` from now on (polled with the presses).
  void watchFocus(::Window w) {
    XSelectInput(x_, w, FocusChangeMask);
    XFlush(x_);
  }
  // Waits until the server has handled everything so far; focus changes it reports from then on
  // carry this serial or a later one.
  unsigned long sync() {
    const unsigned long serial = NextRequest(x_);
    XSync(x_, False);
    return serial;
  }
  // The focus changes polled since the last call.
  std::vector<FocusChange> takeFocusChanges() { return std::exchange(focus_, {}); }

  // Hands each grabbed press to `center` and keeps the focus changes. A change caused by a key
  // grab (the shortcut being held) is no change: the keyboard comes back when it is released.
  void poll(HotKeyCenter& center, double now) {
    while (XPending(x_) > 0) {
      XEvent ev;
      XNextEvent(x_, &ev);
      if (ev.type == FocusIn || ev.type == FocusOut) {
        const XFocusChangeEvent& f = ev.xfocus;
        if (f.mode == NotifyGrab || f.mode == NotifyUngrab || f.detail == NotifyInferior ||
            f.detail == NotifyPointer || f.detail == NotifyPointerRoot ||
            f.detail == NotifyDetailNone) {
          continue;
        }
        focus_.push_back(FocusChange{f.window, ev.type == FocusIn, f.serial});
        continue;
      }
      if (ev.type != KeyPress) continue;
      const KeySym sym = XLookupKeysym(&ev.xkey, 0);
      uint32_t mods = 0;
      if (ev.xkey.state & ShiftMask) mods |= kShiftKey;
      if (ev.xkey.state & ControlMask) mods |= kControlKey;
      if (ev.xkey.state & Mod1Mask) mods |= kOptionKey;
      if (ev.xkey.state & Mod4Mask) mods |= kCommandKey;
      for (const auto& [code, s] : keys()) {
        if (s == sym) center.press(code, mods, now);
      }
    }
  }

 private:
  static constexpr unsigned kLocks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

  // The app's key codes (those of the ANSI layout, as the shortcut parser gives them) and the X
  // key symbols they stand for.
  static const std::map<uint32_t, KeySym>& keys() {
    static const std::map<uint32_t, KeySym> k = [] {
      std::map<uint32_t, KeySym> m = {{settings::kSpaceKey, XK_space},
                                      {settings::kReturnKey, XK_Return}};
      for (KeySym i = 0; i < settings::kLetterKeys.size(); i++) {
        m[settings::kLetterKeys[i]] = XK_a + i;
      }
      for (KeySym i = 0; i < settings::kDigitKeys.size(); i++) {
        m[settings::kDigitKeys[i]] = XK_0 + i;
      }
      for (KeySym i = 0; i < settings::kFunctionKeys.size(); i++) {
        m[settings::kFunctionKeys[i]] = XK_F1 + i;
      }
      return m;
    }();
    return k;
  }
  KeyCode keycodeOf(uint32_t code) const {
    auto it = keys().find(code);
    return it == keys().end() ? 0 : XKeysymToKeycode(x_, it->second);
  }
  static unsigned xMods(uint32_t mods) {
    unsigned m = 0;
    if (mods & kShiftKey) m |= ShiftMask;
    if (mods & kControlKey) m |= ControlMask;
    if (mods & kOptionKey) m |= Mod1Mask;
    if (mods & kCommandKey) m |= Mod4Mask;
    return m;
  }

  Display* x_;
  std::vector<FocusChange> focus_;
  static inline bool failed_ = false;
};

}  // namespace

std::string pangoMarkup(const AttributedString& text, const Font& baseFont,
                        std::optional<Color> baseColor, size_t from, size_t to) {
  std::string out;
  to = std::min(to, text.string().size());
  for (const auto& run : text.runs()) {
    const size_t start = std::max(run.start, from);
    const size_t end = std::min(run.start + run.length, to);
    if (start >= end) continue;
    const Font font = run.attributes.font.value_or(baseFont);
    std::string span = "<span size=\"" + std::to_string(static_cast<int>(font.size * 1024)) + "\"";
    if (font.weight == Weight::semibold) span += " weight=\"semibold\"";
    if (font.weight == Weight::medium) span += " weight=\"medium\"";
    if (font.italic) span += " style=\"italic\"";
    if (font.monospaced) span += " font_family=\"monospace\"";
    if (auto color = run.attributes.color ? run.attributes.color : baseColor) {
      span += std::string(" foreground=\"") + ColorName(*color) + "\"";
    }
    span += ">";
    std::string body = Escape(text.string().substr(start, end - start));
    if (run.attributes.link) body = "<a href=\"" + Escape(*run.attributes.link) + "\">" + body + "</a>";
    out += span + body + "</span>";
  }
  return out;
}

struct GtkBackend::Impl {
  explicit Impl(Platform& p) : platform(p) {}

  struct Attached {
    std::shared_ptr<Window> model;
    GtkWidget* window = nullptr;
    std::string drawn;
    bool shown = false;
    // The window had the X input focus at the last look.
    bool focused = false;
    // Asked the window manager to keep it above the others since it was last mapped.
    bool raised = false;
    // The X window whose focus changes are watched, and the first serial of those that belong
    // to the window's current showing (older ones come from before it was last shown).
    ::Window watched = 0;
    unsigned long focusSince = 0;
    std::optional<std::pair<int, int>> movedTo;
    // The window's own style: its corner radius, or square corners without a compositor.
    GtkCssProvider* shape = nullptr;
    std::string shapeCss;
    std::string cssClass;
  };
  Platform& platform;
  // On X11: GDK's connection and the height of the root window, for turning the model's
  // unflipped coordinates (y grows upwards) into the window system's.
  Display* xdisplay = nullptr;
  double rootHeight = 0;
  std::vector<Attached> windows;
  std::map<const TextField*, GtkWidget*> entries;
  GtkCssProvider* css = nullptr;
  std::unique_ptr<XHotKeys> hotkeys;
  // The scrolled info line of the tree being built, with the height of its first lines.
  GtkWidget* infoScroll = nullptr;
  int infoLineHeight = 0;
  int infoHeight = 0;

  GtkWidget* entryFor(const std::shared_ptr<TextField>& f) {
    auto it = entries.find(f.get());
    if (it != entries.end()) return it->second;
    GtkWidget* e = gtk_entry_new();
    g_object_ref_sink(e);
    gtk_widget_add_css_class(e, "ruvo-field");
    gtk_entry_set_has_frame(GTK_ENTRY(e), FALSE);
    gtk_widget_set_hexpand(e, TRUE);
    Keep(e, f);
    g_signal_connect(e, "changed", G_CALLBACK(+[](GtkEditable* ed, gpointer data) {
                       auto* field = static_cast<TextField*>(data);
                       const char* now = gtk_editable_get_text(ed);
                       if (field->string() != now) field->setString(now);
                     }),
                     f.get());
    entries[f.get()] = e;
    return e;
  }

  // A label for the bytes [from, to) of `t`, wrapping at `width` when it wraps.
  GtkWidget* label(const TextView& t, size_t from, size_t to, double lineHeight, int width) {
    std::string markup = pangoMarkup(t.text, t.font, t.color, from, to);
    if (lineHeight > 0) {
      markup = "<span line_height=\"" + std::to_string(lineHeight) + "\">" + markup + "</span>";
    }
    GtkWidget* w = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(w), markup.c_str());
    gtk_label_set_xalign(GTK_LABEL(w), 0);
    gtk_label_set_yalign(GTK_LABEL(w), 0);
    gtk_label_set_selectable(GTK_LABEL(w), t.selectable);
    if (t.wraps) {
      gtk_label_set_wrap(GTK_LABEL(w), TRUE);
      gtk_label_set_wrap_mode(GTK_LABEL(w), PANGO_WRAP_WORD_CHAR);
      if (width > 0) {
        gtk_label_set_max_width_chars(GTK_LABEL(w), 1);
        gtk_widget_set_size_request(w, width, -1);
      }
    } else {
      gtk_label_set_ellipsize(GTK_LABEL(w), PANGO_ELLIPSIZE_END);
    }
    if (t.mask) gtk_widget_add_css_class(w, "ruvo-thinking");
    // Links open with the platform's opener, like the rows do.
    g_signal_connect(w, "activate-link",
                     G_CALLBACK(+[](GtkLabel*, const char* uri, gpointer data) -> gboolean {
                       static_cast<Platform*>(data)->opener->openURL(uri);
                       return TRUE;
                     }),
                     &platform);
    return w;
  }

  static int naturalHeight(GtkWidget* w, int width) {
    int min = 0, nat = 0;
    gtk_widget_measure(w, GTK_ORIENTATION_VERTICAL, width, &min, &nat, nullptr, nullptr);
    return nat;
  }

  // A wrapping text of several paragraphs (the info line): one label per paragraph with its
  // paragraph style (spacing after it, line-height multiple, and for a bullet item its text in
  // a column right of the bullet so wrapped lines hang under the text), in a scrolled view that
  // shows at most `maximumNumberOfLines` lines and scrolls the rest.
  GtkWidget* paragraphs(const TextView& t) {
    const int width = static_cast<int>(t.preferredMaxLayoutWidth);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    const std::string& s = t.string();
    // The height of one line of the body text, to count lines by.
    const ParagraphStyle bodyStyle =
        s.empty() ? ParagraphStyle{} : t.text.attributesAt(0).paragraph.value_or(ParagraphStyle{});
    int lineHeight = 0;
    {
      AttributedString one("X");
      TextView probe;
      probe.text = one;
      probe.font = t.font;
      GtkWidget* l = g_object_ref_sink(label(probe, 0, 1, bodyStyle.lineHeightMultiple, 0));
      lineHeight = std::max(1, naturalHeight(l, -1));
      g_object_unref(l);
    }
    int lines = 0, shownHeight = 0;
    bool capped = false;
    size_t p = 0;
    for (;;) {
      size_t end = s.find('\n', p);
      if (end == std::string::npos) end = s.size();
      const ParagraphStyle style = t.text.attributesAt(std::min(p, s.empty() ? 0 : s.size() - 1))
                                       .paragraph.value_or(ParagraphStyle{});
      GtkWidget* para = nullptr;
      GtkWidget* text = nullptr;
      int textWidth = width;
      const std::string_view bullet = "\u2022";
      if (style.headIndent > 0 && s.compare(p, bullet.size(), bullet) == 0) {
        size_t rest = p + bullet.size();
        while (rest < end && s[rest] == ' ') rest++;
        para = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        GtkWidget* mark = label(t, p, p + bullet.size(), style.lineHeightMultiple, 0);
        gtk_widget_set_size_request(mark, static_cast<int>(style.headIndent), -1);
        textWidth = width - static_cast<int>(style.headIndent);
        text = label(t, rest, end, style.lineHeightMultiple, textWidth);
        gtk_box_append(GTK_BOX(para), mark);
        gtk_box_append(GTK_BOX(para), text);
      } else {
        para = text = label(t, p, end, style.lineHeightMultiple, width);
      }
      const bool last = end >= s.size();
      const int spacing = last ? 0 : static_cast<int>(style.paragraphSpacing);
      const int h = naturalHeight(text, textWidth);
      gtk_widget_set_margin_bottom(para, spacing);
      gtk_box_append(GTK_BOX(box), para);
      if (!capped) {
        const int n = std::max(1, (h + lineHeight / 2) / lineHeight);
        if (t.maximumNumberOfLines > 0 && lines + n > t.maximumNumberOfLines) {
          shownHeight += (t.maximumNumberOfLines - lines) * lineHeight;
          capped = true;
        } else {
          lines += n;
          shownHeight += h + spacing;
        }
      }
      if (last) break;
      p = end + 1;
    }
    GtkWidget* scroll = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), box);
    infoScroll = scroll;
    infoLineHeight = lineHeight;
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
    setInfoHeight(capped ? shownHeight : naturalHeight(box, width), capped);
    return scroll;
  }

  // The info line shows at most `height` pixels; with `scrolls`, the rest scrolls under a
  // scroll bar. (The scrolled view asks its text for a height without giving it the width, so
  // the bound is what keeps its natural height to the text's; without a scroll bar it asks for
  // no more room than that.)
  void setInfoHeight(int height, bool scrolls) {
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(infoScroll), GTK_POLICY_NEVER,
                                   scrolls ? GTK_POLICY_AUTOMATIC : GTK_POLICY_EXTERNAL);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(infoScroll), height);
    infoHeight = height;
  }

  GtkWidget* build(const std::shared_ptr<View>& v) {
    GtkWidget* w = nullptr;
    if (auto f = std::dynamic_pointer_cast<TextField>(v)) {
      w = entryFor(f);
      if (GtkWidget* parent = gtk_widget_get_parent(w)) gtk_box_remove(GTK_BOX(parent), w);
      gtk_entry_set_placeholder_text(GTK_ENTRY(w), f->placeholder.c_str());
    } else if (auto t = std::dynamic_pointer_cast<TextView>(v)) {
      if (t->wraps && t->preferredMaxLayoutWidth > 0) {
        w = paragraphs(*t);
      } else {
        w = label(*t, 0, std::string::npos, 0, static_cast<int>(t->preferredMaxLayoutWidth));
      }
    } else if (auto b = std::dynamic_pointer_cast<Button>(v)) {
      w = b->symbol.empty() ? gtk_button_new_with_label(b->title.c_str())
                            : gtk_button_new_from_icon_name(IconName(b->symbol));
      if (!b->bordered) gtk_button_set_has_frame(GTK_BUTTON(w), FALSE);
      if (b->bezelColor) gtk_widget_add_css_class(w, "suggested-action");
      if (!b->toolTip.empty()) gtk_widget_set_tooltip_text(w, b->toolTip.c_str());
      Keep(w, b);
      g_signal_connect(w, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         static_cast<Button*>(data)->performClick();
                       }),
                       b.get());
    } else if (auto i = std::dynamic_pointer_cast<ImageView>(v)) {
      w = gtk_image_new_from_icon_name(IconName(i->symbol));
      gtk_image_set_pixel_size(GTK_IMAGE(w), static_cast<int>(i->pointSize));
    } else if (auto p = std::dynamic_pointer_cast<ProgressIndicator>(v)) {
      w = gtk_spinner_new();
      gtk_spinner_set_spinning(GTK_SPINNER(w), p->animating);
    } else if (std::dynamic_pointer_cast<Box>(v)) {
      w = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
    } else if (auto s = std::dynamic_pointer_cast<StackView>(v)) {
      w = gtk_box_new(s->axis == StackView::Axis::vertical ? GTK_ORIENTATION_VERTICAL
                                                           : GTK_ORIENTATION_HORIZONTAL,
                      static_cast<int>(s->spacing));
      gtk_widget_set_margin_top(w, static_cast<int>(s->insets.top));
      gtk_widget_set_margin_bottom(w, static_cast<int>(s->insets.bottom));
      gtk_widget_set_margin_start(w, static_cast<int>(s->insets.left));
      gtk_widget_set_margin_end(w, static_cast<int>(s->insets.right));
      if (s->axis == StackView::Axis::horizontal) gtk_widget_set_valign(w, GTK_ALIGN_FILL);
      for (const auto& c : s->arranged) {
        if (c->hidden) continue;
        if (GtkWidget* cw = build(c)) {
          if (s->axis == StackView::Axis::horizontal) gtk_widget_set_valign(cw, GTK_ALIGN_CENTER);
          gtk_box_append(GTK_BOX(w), cw);
        }
      }
    } else if (auto sc = std::dynamic_pointer_cast<ScrollView>(v)) {
      w = gtk_scrolled_window_new();
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(w), GTK_POLICY_NEVER,
                                     GTK_POLICY_EXTERNAL);
      if (sc->document) gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(w), build(sc->document));
    } else if (auto tv = std::dynamic_pointer_cast<TableView>(v)) {
      w = gtk_list_box_new();
      int index = 0;
      for (const auto& r : tv->rowViews()) {
        GtkWidget* row = build(r);
        gtk_widget_set_size_request(row, -1, static_cast<int>(tv->rowHeight));
        gtk_list_box_append(GTK_LIST_BOX(w), row);
        if (tv->selectedRow == index) {
          gtk_list_box_select_row(GTK_LIST_BOX(w), gtk_list_box_get_row_at_index(GTK_LIST_BOX(w), index));
        }
        index++;
      }
      Keep(w, tv);
      g_signal_connect(w, "row-activated", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer data) {
                         auto* table = static_cast<TableView*>(data);
                         table->selectRow(gtk_list_box_row_get_index(row));
                         table->doubleClick();
                       }),
                       tv.get());
    }
    if (w != nullptr && v->fixedHeight) gtk_widget_set_size_request(w, -1, static_cast<int>(*v->fixedHeight));
    if (w != nullptr && v->fixedWidth) gtk_widget_set_size_request(w, static_cast<int>(*v->fixedWidth), -1);
    return w;
  }

  // The screen the model's window is on: the one holding its top-left point, else the first.
  const Screen* screenOf(const Window& m) const {
    for (const Screen& s : platform.screens) {
      if (s.frame.contains({m.frame.x, m.frame.maxY() - 1})) return &s;
    }
    return platform.screens.empty() ? nullptr : &platform.screens.front();
  }

  // The X window of a shown GTK window, or 0.
  static ::Window xid(GtkWidget* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    return surface != nullptr && GDK_IS_X11_SURFACE(surface) ? gdk_x11_surface_get_xid(surface) : 0;
  }

  // True when the X input focus is in `w` or one of its descendants. Grabs do not move the focus,
  // so a grabbed key combination (the global shortcut) leaves the window focused.
  bool hasFocus(::Window w) const {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(xdisplay, &focus, &revert);
    if (focus == w) return true;
    if (focus == None || focus == PointerRoot) return false;
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    bool inside = false;
    for (int depth = 0; depth < 16 && focus != 0; depth++) {
      ::Window root = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(xdisplay, focus, &root, &parent, &children, &n)) break;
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
  void followFocus() {
    if (xdisplay == nullptr) return;
    const std::vector<XHotKeys::FocusChange> changes =
        hotkeys ? hotkeys->takeFocusChanges() : std::vector<XHotKeys::FocusChange>{};
    for (auto& a : windows) {
      if (!a.shown) continue;
      const ::Window w = xid(a.window);
      if (w == 0) continue;
      if (hotkeys && a.watched != w) {
        hotkeys->watchFocus(w);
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
  void keepAbove(Attached& a) {
    if (xdisplay == nullptr || a.raised || !a.model->floating) return;
    const ::Window w = xid(a.window);
    if (w == 0) return;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(xdisplay, w, &attrs) || attrs.map_state != IsViewable) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(xdisplay, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // add
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(xdisplay, "_NET_WM_STATE_ABOVE", False));
    e.xclient.data.l[2] = 0;
    e.xclient.data.l[3] = 1;  // from a normal application
    XSendEvent(xdisplay, DefaultRootWindow(xdisplay), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(xdisplay);
    a.raised = true;
  }

  // The window's corners: the model's radius where a compositor can show see-through corners;
  // square otherwise, since the corners would be drawn black over the windows behind.
  void shape(Attached& a) {
    const bool composited = gdk_display_is_composited(gdk_display_get_default());
    const int radius = composited ? static_cast<int>(a.model->cornerRadius) : 0;
    std::string css = "window." + a.cssClass + " { border-radius: " + std::to_string(radius) + "px; }";
    if (css == a.shapeCss) return;
    a.shapeCss = css;
    gtk_css_provider_load_from_data(a.shape, css.c_str(), -1);
  }

  void sync(Attached& a) {
    Window& m = *a.model;
    std::string now;
    Describe(m.contentView.get(), now);
    now += std::to_string(m.frame.height) + "/" + std::to_string(m.frame.maxY());
    if (now != a.drawn) {
      a.drawn = now;
      // Entries outlive each redraw; take them out of the old tree first.
      for (auto& [f, e] : entries) {
        if (GtkWidget* parent = gtk_widget_get_parent(e)) gtk_box_remove(GTK_BOX(parent), e);
      }
      infoScroll = nullptr;
      GtkWidget* content = nullptr;
      if (auto root = std::dynamic_pointer_cast<StackView>(m.contentView)) {
        // The root holds the background and the content; the window draws the background.
        content = root->arranged.size() > 1 ? build(root->arranged.back()) : build(root);
      } else if (m.contentView) {
        content = build(m.contentView);
      }
      const int width = static_cast<int>(m.frame.width);
      int height = static_cast<int>(m.frame.height);
      if (content) {
        // The drawn height is the drawn content's, grown downwards from the model's top edge and
        // never past the bottom of the visible screen: the info line gives up lines (they
        // scroll) before the rows and the approval buttons leave the window.
        height = naturalHeight(content, width);
        if (const Screen* screen = screenOf(m); screen != nullptr) {
          const int room = static_cast<int>(m.frame.maxY() - screen->visibleFrame.y);
          if (height > room && infoScroll != nullptr) {
            setInfoHeight(std::max(infoLineHeight, infoHeight - (height - room)), true);
            height = naturalHeight(content, width);
          }
          height = std::min(height, std::max(room, 1));
        }
        height = std::max(height, 1);
        gtk_widget_set_size_request(content, width, height);
        gtk_widget_set_valign(content, GTK_ALIGN_START);
      }
      gtk_window_set_child(GTK_WINDOW(a.window), content);
      gtk_window_set_default_size(GTK_WINDOW(a.window), width, height);
    }
    shape(a);
    // The model's text wins where the app changed it (cleared, typed for the user).
    for (auto& [f, e] : entries) {
      if (f->string() != gtk_editable_get_text(GTK_EDITABLE(e))) {
        gtk_editable_set_text(GTK_EDITABLE(e), f->string().c_str());
        gtk_editable_set_position(GTK_EDITABLE(e), -1);
      }
      if (f->firstResponder && m.visible && !gtk_widget_has_focus(e)) {
        gtk_entry_grab_focus_without_selecting(GTK_ENTRY(e));
      }
    }
    if (m.visible && !a.shown) {
      if (hotkeys) a.focusSince = hotkeys->sync();
      gtk_window_present(GTK_WINDOW(a.window));
      if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(a.window));
          surface != nullptr && GDK_IS_X11_SURFACE(surface)) {
        gdk_x11_surface_set_skip_taskbar_hint(surface, TRUE);
        gdk_x11_surface_set_skip_pager_hint(surface, TRUE);
      }
      // Where the window grows before GTK has drawn the new part, the X server fills it with
      // the panel's own colour rather than black or white.
      if (const ::Window w = xid(a.window); w != 0 && xdisplay != nullptr) {
        const bool argb = gdk_display_is_composited(gdk_display_get_default());
        XSetWindowBackground(xdisplay, w, argb ? 0xfff5f5f7UL : 0xf5f5f7UL);
      }
      a.shown = true;
      a.focused = false;
      a.raised = false;
    } else if (!m.visible && a.shown) {
      gtk_widget_set_visible(a.window, FALSE);
      a.shown = false;
      a.focused = false;
      a.movedTo.reset();
    }
    // GTK leaves placement to the window system; on X11 the model's top-left point is applied.
    if (a.shown && xdisplay != nullptr) {
      const ::Window w = xid(a.window);
      const std::pair<int, int> at{static_cast<int>(m.frame.x),
                                   static_cast<int>(rootHeight - m.frame.maxY())};
      if (w != 0 && a.movedTo != at) {
        XMoveWindow(xdisplay, w, at.first, at.second);
        XFlush(xdisplay);
        a.movedTo = at;
      }
      keepAbove(a);
    }
  }
};

GtkBackend::GtkBackend(Platform& platform)
    : platform_(platform), impl_(std::make_unique<Impl>(platform)) {}

std::unique_ptr<GtkBackend> GtkBackend::open(Platform& platform) {
  if (!gtk_init_check()) return nullptr;
  std::unique_ptr<GtkBackend> b(new GtkBackend(platform));
  b->impl_->css = gtk_css_provider_new();
  // The field is bare text on the panel: no frame, fill or focus ring. The thinking line pulses.
  gtk_css_provider_load_from_data(
      b->impl_->css,
      "window.ruvo { background: #f5f5f7; }"
      " entry.ruvo-field, entry.ruvo-field:focus, entry.ruvo-field:focus-within {"
      "  font-size: 26px; background: none; background-image: none; border: none;"
      "  box-shadow: none; outline: none; outline-width: 0; }"
      " @keyframes ruvo-shimmer { 0% { opacity: 0.35; } 50% { opacity: 1; } 100% { opacity: 0.35; } }"
      " label.ruvo-thinking { animation: ruvo-shimmer 1.4s linear infinite; }",
      -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                             GTK_STYLE_PROVIDER(b->impl_->css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) {
    Impl& impl = *b->impl_;
    impl.xdisplay = gdk_x11_display_get_xdisplay(display);
    impl.rootHeight = DisplayHeight(impl.xdisplay, DefaultScreen(impl.xdisplay));
    auto flip = [&](const GdkRectangle& r) {
      return Rect{static_cast<double>(r.x), impl.rootHeight - r.y - r.height,
                  static_cast<double>(r.width), static_cast<double>(r.height)};
    };
    std::vector<Screen> screens;
    GListModel* monitors = gdk_display_get_monitors(display);
    for (guint i = 0; i < g_list_model_get_n_items(monitors); i++) {
      auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, i));
      GdkRectangle frame, work;
      gdk_monitor_get_geometry(monitor, &frame);
      gdk_x11_monitor_get_workarea(monitor, &work);
      screens.push_back(Screen{flip(frame), flip(work)});
      g_object_unref(monitor);
    }
    if (!screens.empty()) platform.screens = std::move(screens);
  }
  // The global hotkey needs X11; elsewhere registrations are refused by the desktop's absence.
  if (Display* x = XOpenDisplay(nullptr)) {
    b->impl_->hotkeys = std::make_unique<XHotKeys>(x);
    platform.hotkeys.system = b->impl_->hotkeys.get();
  }
  return b;
}

GtkBackend::~GtkBackend() {
  if (platform_.hotkeys.system == impl_->hotkeys.get()) platform_.hotkeys.system = nullptr;
  for (auto& a : impl_->windows) {
    gtk_window_destroy(GTK_WINDOW(a.window));
    gtk_style_context_remove_provider_for_display(gdk_display_get_default(),
                                                  GTK_STYLE_PROVIDER(a.shape));
    g_object_unref(a.shape);
  }
  for (auto& [f, e] : impl_->entries) g_object_unref(e);
  if (impl_->css) g_object_unref(impl_->css);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void GtkBackend::attach(std::shared_ptr<Window> window) {
  Impl::Attached a;
  a.model = window;
  a.window = gtk_window_new();
  gtk_widget_add_css_class(a.window, "ruvo");
  a.cssClass = "ruvo-" + std::to_string(impl_->windows.size());
  gtk_widget_add_css_class(a.window, a.cssClass.c_str());
  a.shape = gtk_css_provider_new();
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(a.shape),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_window_set_decorated(GTK_WINDOW(a.window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(a.window), FALSE);
  gtk_window_set_title(GTK_WINDOW(a.window), "Ruvo");
  Window* model = window.get();
  // The keyboard of the whole window: the field's commands and the key equivalents.
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed",
                   G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state,
                                  gpointer data) -> gboolean {
                     auto* m = static_cast<Window*>(data);
                     if ((state & GDK_CONTROL_MASK) != 0 && keyval == GDK_KEY_comma) {
                       return m->performKeyEquivalent({kCommandKey, ","});
                     }
                     TextField::Command c = TextField::Command::other;
                     switch (keyval) {
                       case GDK_KEY_Escape:
                         c = TextField::Command::cancel;
                         break;
                       case GDK_KEY_Up:
                         c = TextField::Command::moveUp;
                         break;
                       case GDK_KEY_Down:
                         c = TextField::Command::moveDown;
                         break;
                       case GDK_KEY_Return:
                       case GDK_KEY_KP_Enter:
                         c = TextField::Command::insertNewline;
                         break;
                       default:
                         return FALSE;
                     }
                     // The command goes to the first field of the window.
                     std::vector<View*> todo{m->contentView.get()};
                     while (!todo.empty()) {
                       View* v = todo.back();
                       todo.pop_back();
                       if (auto* f = dynamic_cast<TextField*>(v)) return f->perform(c);
                       if (auto* s = dynamic_cast<StackView*>(v)) {
                         for (auto it = s->arranged.rbegin(); it != s->arranged.rend(); ++it) {
                           todo.push_back(it->get());
                         }
                       }
                     }
                     return FALSE;
                   }),
                   model);
  gtk_widget_add_controller(a.window, keys);
  // Focus changes come from the X server (followFocus), where a key grab is told apart from the
  // user moving to another window; without X, GTK's own notion is all there is.
  if (impl_->xdisplay == nullptr) {
    g_signal_connect(a.window, "notify::is-active",
                     G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer data) {
                       auto* m = static_cast<Window*>(data);
                       if (gtk_window_is_active(GTK_WINDOW(w))) {
                         m->becomeKey();
                       } else {
                         m->resignKey();
                       }
                     }),
                     model);
  }
  g_signal_connect(a.window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                     static_cast<Window*>(data)->orderOut();
                     return TRUE;
                   }),
                   model);
  impl_->windows.push_back(std::move(a));
}

void GtkBackend::step() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (impl_->hotkeys) impl_->hotkeys->poll(platform_.hotkeys, platform_.main.now());
  impl_->followFocus();
  if (impl_->xdisplay != nullptr) {
    ::Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    if (XQueryPointer(impl_->xdisplay, DefaultRootWindow(impl_->xdisplay), &root, &child, &rx, &ry,
                      &wx, &wy, &mask)) {
      platform_.mouse = {static_cast<double>(rx), impl_->rootHeight - ry};
    }
  }
  platform_.main.drain();
  for (auto& a : impl_->windows) impl_->sync(a);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void GtkBackend::run() {
  while (!quit_) {
    step();
    // Wakes for window-system events, or after a short while for the main queue's tasks.
    guint timer = g_timeout_add(10, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    if (g_main_context_find_source_by_id(nullptr, timer)) g_source_remove(timer);
  }
}

}  // namespace ruvo::platform
