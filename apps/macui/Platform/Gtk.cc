#include "Platform/Gtk.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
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

// Every colour the panel draws, in one place: the text of the markup and the style of each
// widget (window, field, icons, spinner, divider, list, selection, buttons, scroll bar, tool
// tips) come from the palette chosen when the backend opens, light or dark after the desktop's
// theme. Text is readable at 4.5:1 or more on the background and on the selection.
struct Palette {
  const char* background;     // the panel
  const char* label;          // primary text
  const char* secondary;      // secondary text, icons, the spinner
  const char* placeholder;    // the field's hint
  const char* accent;         // the default button
  const char* onAccent;       // text on the accent
  const char* divider;        // the line under the field
  const char* selection;      // the selected row and selected text
  const char* control;        // other buttons
  const char* controlBorder;  // their outline
  const char* edge;           // the panel's outline over the windows behind it
};
constexpr Palette kLightPalette{"#f5f5f7", "#1d1d1f", "#5c5c60", "#67676c", "#0a64d8", "#ffffff",
                                "#d2d2d7", "#dfe6f3", "#ffffff", "#c7c7cc",
                                "rgba(0, 0, 0, 0.22)"};
constexpr Palette kDarkPalette{"#2c2c2e", "#f5f5f7", "#b4b4b9", "#9d9da2", "#0a64d8", "#ffffff",
                               "#48484a", "#26405f", "#3a3a3c", "#545458",
                               "rgba(255, 255, 255, 0.18)"};
const Palette* palette = &kLightPalette;

const char* ColorName(Color c) {
  switch (c) {
    case Color::label:
      return palette->label;
    case Color::secondaryLabel:
      return palette->secondary;
    case Color::placeholder:
      return palette->placeholder;
    case Color::accent:
      return palette->accent;
    case Color::white:
      return palette->onAccent;
  }
  return palette->label;
}

// The style sheet of the panel's widgets, from the palette.
std::string StyleSheet(const Palette& p) {
  std::string css = R"(
window.ruvo { background: @bg; color: @label; box-shadow: inset 0 0 0 1px @edge; }
window.ruvo.ruvo-square { box-shadow: none; }
entry.ruvo-field, entry.ruvo-field:focus, entry.ruvo-field:focus-within {
  font-size: 26px; color: @label; caret-color: @label; background: none; background-image: none;
  border: none; box-shadow: none; outline: none; outline-width: 0; padding: 0; min-height: 0; }
entry.ruvo-field > text { color: @label; caret-color: @label; }
entry.ruvo-field > text > placeholder { color: @placeholder; opacity: 1; }
entry.ruvo-field > text > selection, window.ruvo label > selection {
  background-color: @selection; color: @label; }
textview.ruvo-info, textview.ruvo-info > text { background: none; color: @label; padding: 0; }
textview.ruvo-info > text > selection { background-color: @selection; color: @label; }
window.ruvo.ruvo-opaque popover.background { box-shadow: none; }
window.ruvo.ruvo-opaque popover > contents { border-radius: 0; box-shadow: none; }
image.ruvo-secondary, button.ruvo-symbol, spinner.ruvo-spinner { color: @secondary; }
image.ruvo-label { color: @label; }
button.ruvo-symbol { background: none; background-image: none; border: none; box-shadow: none;
  padding: 4px; min-width: 0; min-height: 0; -gtk-icon-shadow: none; }
button.ruvo-symbol:hover { background: alpha(@label, 0.08); }
separator.ruvo-divider { background: @divider; min-height: 1px; }
list.ruvo-list, list.ruvo-list > row, list.ruvo-list > row:hover, list.ruvo-list > row:focus {
  background: none; border: none; box-shadow: none; outline: none; padding: 0; min-height: 0;
  color: @label; }
list.ruvo-list > row:selected, list.ruvo-list > row:selected:hover { background: @selection; }
button.ruvo-button { background: @control; background-image: none; color: @label;
  border: 1px solid @controlBorder; box-shadow: none; text-shadow: none; }
button.ruvo-button:hover { background: alpha(@label, 0.06); }
button.ruvo-button.ruvo-default, button.ruvo-button.ruvo-default:hover {
  background: @accent; color: @onAccent; border-color: @accent; }
button.ruvo-button:focus-visible { outline: 2px solid @label; outline-offset: 2px; }
button.ruvo-button label { color: inherit; }
window.ruvo scrollbar, window.ruvo scrollbar * { background: none; border: none; box-shadow: none;
  padding: 0; margin: 0; min-width: 0; min-height: 0; }
window.ruvo scrollbar.vertical slider { background: @secondary; min-width: 4px; min-height: 24px;
  margin-left: 6px; border-radius: 2px; }
tooltip, tooltip.background { background: @label; color: @bg; border: none; box-shadow: none; }
tooltip label { color: @bg; }
@keyframes ruvo-shimmer { 0% { opacity: 0.35; } 50% { opacity: 1; } 100% { opacity: 0.35; } }
.ruvo-thinking { animation: ruvo-shimmer 1.4s linear infinite; }
)";
  const std::pair<const char*, const char*> names[] = {
      {"@bg", p.background},           {"@label", p.label},
      {"@secondary", p.secondary},     {"@placeholder", p.placeholder},
      {"@accent", p.accent},           {"@onAccent", p.onAccent},
      {"@divider", p.divider},         {"@selection", p.selection},
      {"@controlBorder", p.controlBorder}, {"@control", p.control},
      {"@edge", p.edge}};
  for (const auto& [name, value] : names) {
    const std::string n(name);
    for (size_t at = css.find(n); at != std::string::npos; at = css.find(n, at)) {
      // "@control" is also the start of "@controlBorder": only whole names are replaced.
      const size_t end = at + n.size();
      if (end < css.size() && std::isalpha(static_cast<unsigned char>(css[end]))) {
        at = end;
        continue;
      }
      css.replace(at, n.size(), value);
      at += std::string_view(value).size();
    }
  }
  return css;
}

// Whether the desktop's theme is dark: it says so (GTK_THEME "…:dark", the dark preference, a
// theme named "…dark…"), or its text is light.
bool ThemeIsDark() {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (const char* env = std::getenv("GTK_THEME"); env != nullptr) {
    if (lower(env).find("dark") != std::string::npos) return true;
  }
  gboolean prefer = FALSE;
  char* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer,
               "gtk-theme-name", &name, nullptr);
  const bool named = name != nullptr && lower(name).find("dark") != std::string::npos;
  g_free(name);
  if (prefer || named) return true;
  // A label takes the theme's text colour once it is in a window (never shown).
  GtkWidget* window = gtk_window_new();
  GtkWidget* probe = gtk_label_new("x");
  gtk_window_set_child(GTK_WINDOW(window), probe);
  GdkRGBA fg{};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_style_context_get_color(gtk_widget_get_style_context(probe), &fg);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_destroy(GTK_WINDOW(window));
  return 0.2126 * fg.red + 0.7152 * fg.green + 0.0722 * fg.blue > 0.5;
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
    if (kc == 0) {
      refusal_ = "is not on this keyboard";
      return false;
    }
    refusal_ = "is taken by another program";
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

  std::string refusal() const override { return refusal_; }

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
  std::string refusal_;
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

  // The width of the info line's scroll bar (see the style sheet), kept free at its right.
  static constexpr int kScrollGutter = 10;

  // The widget drawn for one view of the model. It is made once and then kept up to date in
  // place: a streamed answer changes the info line's last paragraph, not the tree, and the
  // field stays where it is with the user's selection.
  struct Node {
    std::shared_ptr<View> view;  // held, so that no other view takes its address meanwhile
    GtkWidget* widget = nullptr;  // our reference
    bool seen = false;            // reached by the current pass
    // What was last applied, to skip what did not change.
    std::optional<AttributedString> text;
    Font font;
    Color color = Color::label;
    double lineWidth = -1;
    bool thinking = false;
    std::string iconName;
    std::string title;
    std::string toolTip;
    std::optional<bool> spinning;
    std::optional<bool> hidden;
    std::pair<int, int> request{-1, -1};
    std::vector<const View*> children;
    GtkWidget* child = nullptr;
    // Fields: the model's selection changes taken over.
    uint64_t selectionChanges = 0;
    // Tables: the selection drawn and the scroll request to carry out once laid out.
    std::optional<int> selected;
    uint64_t scrollRequests = 0;
    std::optional<int> scrollTo;
    // Wrapping texts of several paragraphs (the info line): the text view in the scrolled
    // view, and each paragraph's markup and measure.
    GtkWidget* textView = nullptr;
    struct Paragraph {
      std::string key;  // what its measure depends on
      std::string markup;
      int height;  // of its text, without the spacing; -1 until measured
      int spacing;
      int width;   // of its text
      int indent;  // of its wrapped lines (a bullet item's)
      std::vector<int> lineTops;  // of each of its lines, from its top
    };
    std::vector<Paragraph> paragraphs;
    int lineHeight = 1;  // of the first line: the least the info line shows
    int naturalHeight = 0;  // of all paragraphs
    int cappedHeight = -1;  // of the first lines up to the line limit; -1 when all fit
    int maxLines = 0;
    bool measured = true;
  };

  struct Attached {
    std::shared_ptr<Window> model;
    GtkWidget* window = nullptr;
    GtkWidget* content = nullptr;
    std::pair<int, int> frame{-1, -1};
    bool shown = false;
    // The model asked for the keyboard at the last look.
    bool wantedKey = false;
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
    // The size last asked of GTK, and the steps of the one-pixel nudge after the first showing
    // under a compositor (see settleShadow).
    std::pair<int, int> size{0, 0};
    enum class Nudge { pending, grown, done } nudge = Nudge::pending;
  };
  Platform& platform;
  // On X11: GDK's connection and the height of the root window, for turning the model's
  // unflipped coordinates (y grows upwards) into the window system's.
  Display* xdisplay = nullptr;
  double rootHeight = 0;
  std::vector<Attached> windows;
  std::map<const View*, Node> nodes;
  GtkCssProvider* css = nullptr;
  std::unique_ptr<XHotKeys> hotkeys;
  // Something drawn changed in the current pass.
  bool changed = false;
  // The info line and the fields of the tree being drawn.
  Node* info = nullptr;
  std::vector<std::pair<Node*, TextField*>> fields;

  // A label for the bytes [from, to) of `t` with its paragraph's line height.
  static std::string markupOf(const TextView& t, size_t from, size_t to, double lineHeight) {
    std::string markup = pangoMarkup(t.text, t.font, t.color, from, to);
    if (lineHeight > 0) {
      markup = "<span line_height=\"" + std::to_string(lineHeight) + "\">" + markup + "</span>";
    }
    return markup;
  }

  GtkWidget* newLabel(const std::string& markup, bool selectable, bool wraps, int width) {
    GtkWidget* w = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(w), markup.c_str());
    gtk_label_set_xalign(GTK_LABEL(w), 0);
    gtk_label_set_yalign(GTK_LABEL(w), 0);
    gtk_label_set_selectable(GTK_LABEL(w), selectable);
    if (wraps) {
      gtk_label_set_wrap(GTK_LABEL(w), TRUE);
      gtk_label_set_wrap_mode(GTK_LABEL(w), PANGO_WRAP_WORD_CHAR);
      if (width > 0) {
        gtk_label_set_max_width_chars(GTK_LABEL(w), 1);
        gtk_widget_set_size_request(w, width, -1);
      }
    } else {
      gtk_label_set_ellipsize(GTK_LABEL(w), PANGO_ELLIPSIZE_END);
    }
    // Links open with the platform's opener, like the rows do.
    g_signal_connect(w, "activate-link",
                     G_CALLBACK(+[](GtkLabel*, const char* uri, gpointer data) -> gboolean {
                       static_cast<Platform*>(data)->opener->openURL(uri);
                       return TRUE;
                     }),
                     &platform);
    return w;
  }

  // The text view of the info line: read-only, without a caret, selectable with the mouse, and
  // left out of the keyboard focus (which stays in the field; Ctrl+C copies from here, see
  // attach). A click on a link opens it with the platform's opener.
  GtkWidget* newInfoView() {
    GtkWidget* v = gtk_text_view_new();
    gtk_widget_add_css_class(v, "ruvo-info");
    gtk_text_view_set_editable(GTK_TEXT_VIEW(v), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(v), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(v), GTK_WRAP_WORD_CHAR);
    gtk_widget_set_focusable(v, FALSE);
    gtk_widget_set_halign(v, GTK_ALIGN_START);
    GtkGesture* click = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_PRIMARY);
    g_signal_connect(click, "released",
                     G_CALLBACK(+[](GtkGestureClick* g, int presses, double x, double y,
                                    gpointer data) {
                       auto* view = GTK_TEXT_VIEW(
                           gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(g)));
                       GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
                       if (presses != 1 || gtk_text_buffer_get_has_selection(buffer)) return;
                       int bx = 0;
                       int by = 0;
                       gtk_text_view_window_to_buffer_coords(view, GTK_TEXT_WINDOW_WIDGET,
                                                             static_cast<int>(x),
                                                             static_cast<int>(y), &bx, &by);
                       GtkTextIter at;
                       if (!gtk_text_view_get_iter_at_location(view, &at, bx, by)) return;
                       GSList* tags = gtk_text_iter_get_tags(&at);
                       for (GSList* l = tags; l != nullptr; l = l->next) {
                         if (auto* url = static_cast<const char*>(
                                 g_object_get_data(G_OBJECT(l->data), "ruvo-link"))) {
                           static_cast<Platform*>(data)->opener->openURL(url);
                           break;
                         }
                       }
                       g_slist_free(tags);
                     }),
                     &platform);
    gtk_widget_add_controller(v, GTK_EVENT_CONTROLLER(click));
    return v;
  }

  // Ctrl+C in the panel: the text selected in the info line (across its paragraphs); with
  // nothing selected there, the field's selection is the field's to copy, and with none there
  // either, the whole info line (the answer) is copied. False leaves the key to the field.
  static gboolean copyAnswer(GtkWidget* window) {
    auto* view = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "ruvo-info"));
    if (view == nullptr || !gtk_widget_is_drawable(view)) return FALSE;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    if (gtk_text_buffer_get_has_selection(buffer)) {
      gtk_text_buffer_copy_clipboard(buffer, gtk_widget_get_clipboard(view));
      return TRUE;
    }
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
    int from = 0, to = 0;
    if (focus != nullptr && GTK_IS_EDITABLE(focus) &&
        gtk_editable_get_selection_bounds(GTK_EDITABLE(focus), &from, &to)) {
      return FALSE;
    }
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    const bool any = text != nullptr && *text != '\0';
    if (any) gdk_clipboard_set_text(gtk_widget_get_clipboard(view), text);
    g_free(text);
    return any;
  }

  // Tab and Shift+Tab in the panel: the keyboard goes round the field and the shown buttons
  // with a title (an approval's options), in their order, with the focus drawn.
  static gboolean moveFocus(GtkWidget* window, bool forward) {
    std::vector<GtkWidget*> ring;
    std::vector<GtkWidget*> todo{window};
    while (!todo.empty()) {
      GtkWidget* w = todo.back();
      todo.pop_back();
      if (!gtk_widget_get_visible(w)) continue;
      if (gtk_widget_has_css_class(w, "ruvo-field") ||
          (gtk_widget_has_css_class(w, "ruvo-button") && gtk_widget_is_sensitive(w))) {
        ring.push_back(w);
        continue;
      }
      std::vector<GtkWidget*> children;
      for (GtkWidget* c = gtk_widget_get_first_child(w); c != nullptr;
           c = gtk_widget_get_next_sibling(c)) {
        children.push_back(c);
      }
      todo.insert(todo.end(), children.rbegin(), children.rend());
    }
    if (ring.size() < 2) return TRUE;
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
    size_t at = 0;
    for (size_t i = 0; i < ring.size(); i++) {
      if (focus != nullptr && (focus == ring[i] || gtk_widget_is_ancestor(focus, ring[i]))) at = i;
    }
    GtkWidget* next = ring[(at + (forward ? 1 : ring.size() - 1)) % ring.size()];
    if (GTK_IS_ENTRY(next)) {
      gtk_entry_grab_focus_without_selecting(GTK_ENTRY(next));
    } else {
      gtk_widget_grab_focus(next);
    }
    gtk_window_set_focus_visible(GTK_WINDOW(window), TRUE);
    return TRUE;
  }

  static int naturalHeight(GtkWidget* w, int width) {
    int min = 0, nat = 0;
    gtk_widget_measure(w, GTK_ORIENTATION_VERTICAL, width, &min, &nat, nullptr, nullptr);
    return nat;
  }

  static void removeChildren(GtkWidget* box) {
    while (GtkWidget* c = gtk_widget_get_first_child(box)) gtk_box_remove(GTK_BOX(box), c);
  }

  // The text of the info line in one text view, so that a selection can run across paragraphs
  // and holds while an answer streams in: only what changed is replaced (the text after the
  // common beginning, the styles from the start of the first paragraph whose styles changed).
  // Each paragraph has its style (spacing after it, line-height multiple, and for a bullet item
  // a hanging indent so wrapped lines hang under the text). The view shows at most
  // `maximumNumberOfLines` lines and scrolls the rest under a scroll bar that stays in sight.
  void updateParagraphs(Node& n, const TextView& t, const std::optional<AttributedString>& before,
                        bool restyle) {
    // The text leaves room at its right for the scroll bar of a long text.
    const int width = static_cast<int>(t.preferredMaxLayoutWidth) - kScrollGutter;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(n.textView));
    gtk_widget_set_size_request(n.textView, width, -1);
    // Bytes that are not UTF-8 are drawn as "?", byte for byte, so the runs keep their offsets.
    std::string s = t.string();
    for (const char* p = s.c_str();
         !g_utf8_validate(p, static_cast<gssize>(s.c_str() + s.size() - p), &p);) {
      s[static_cast<size_t>(p - s.c_str())] = '?';
    }
    auto chars = [&](size_t byte) {
      return static_cast<int>(g_utf8_pointer_to_offset(s.c_str(), s.c_str() + byte));
    };
    // The text both have in common, in whole characters, and where the styles first differ.
    size_t same = 0, styled = 0;
    if (before) {
      const std::string& o = before->string();
      while (same < o.size() && same < s.size() && o[same] == s[same]) same++;
      while (same > 0 && same < s.size() && (static_cast<unsigned char>(s[same]) & 0xC0) == 0x80) {
        same--;
      }
      const auto& a = before->runs();
      const auto& b = t.text.runs();
      styled = std::min(same, s.size());
      for (size_t i = 0; i < b.size(); i++) {
        if (i < a.size() && a[i].start == b[i].start && a[i].attributes == b[i].attributes) {
          if (a[i].length == b[i].length) continue;
          styled = std::min(styled, b[i].start + std::min(a[i].length, b[i].length));
        } else {
          styled = std::min(styled, b[i].start);
        }
        break;
      }
    }
    if (restyle) styled = 0;
    // The user's selection, put back after the change when it lies in the text that stays.
    GtkTextIter selStart, selEnd;
    const bool selected = gtk_text_buffer_get_selection_bounds(buffer, &selStart, &selEnd);
    const int selFrom = gtk_text_iter_get_offset(&selStart);
    const int selTo = gtk_text_iter_get_offset(&selEnd);
    GtkTextIter from, end;
    gtk_text_buffer_get_iter_at_offset(buffer, &from, chars(same));
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_delete(buffer, &from, &end);
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_insert(buffer, &end, s.c_str() + same, static_cast<int>(s.size() - same));
    if (selected && selTo <= chars(same)) {
      GtkTextIter a, b;
      gtk_text_buffer_get_iter_at_offset(buffer, &a, selFrom);
      gtk_text_buffer_get_iter_at_offset(buffer, &b, selTo);
      gtk_text_buffer_select_range(buffer, &b, &a);
    }

    // Styles are made anew from the start of the paragraph where they first differ.
    const size_t lineStart = styled == 0 ? 0 : s.rfind('\n', styled - 1);
    const size_t restyleFrom = lineStart == std::string::npos || styled == 0 ? 0 : lineStart + 1;
    GtkTextIter tagFrom;
    gtk_text_buffer_get_iter_at_offset(buffer, &tagFrom, chars(restyleFrom));
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_remove_all_tags(buffer, &tagFrom, &end);
    auto apply = [&](GtkTextTag* tag, size_t a, size_t b) {
      GtkTextIter i, j;
      gtk_text_buffer_get_iter_at_offset(buffer, &i, chars(a));
      gtk_text_buffer_get_iter_at_offset(buffer, &j, chars(b));
      gtk_text_buffer_apply_tag(buffer, tag, &i, &j);
    };
    for (const auto& run : t.text.runs()) {
      const size_t a = std::max(run.start, restyleFrom);
      const size_t b = std::min(run.start + run.length, s.size());
      if (a < b) apply(runTag(buffer, run.attributes, t), a, b);
    }

    // The paragraphs: their styles, and what their measure depends on.
    size_t index = 0;
    size_t p = 0;
    const std::string_view bullet = "\u2022";
    for (;;) {
      size_t stop = s.find('\n', p);
      if (stop == std::string::npos) stop = s.size();
      const bool last = stop >= s.size();
      const ParagraphStyle style = t.text.attributesAt(std::min(p, s.empty() ? 0 : s.size() - 1))
                                       .paragraph.value_or(ParagraphStyle{});
      const bool isBullet = style.headIndent > 0 && s.compare(p, bullet.size(), bullet) == 0;
      // A bullet item's wrapped lines hang under its text: as far in as the bullet and the
      // spaces after it reach.
      int indent = 0;
      if (isBullet) {
        size_t rest = p + bullet.size();
        while (rest < stop && s[rest] == ' ') rest++;
        PangoLayout* prefix = gtk_widget_create_pango_layout(n.textView, nullptr);
        pango_layout_set_markup(prefix, markupOf(t, p, rest, 0).c_str(), -1);
        PangoRectangle logical;
        pango_layout_get_pixel_extents(prefix, nullptr, &logical);
        g_object_unref(prefix);
        indent = std::max(logical.width, 1);
      }
      const int spacing = last ? 0 : static_cast<int>(style.paragraphSpacing);
      if (p >= restyleFrom) {
        // Over the line break too, which carries an empty paragraph's style.
        apply(paragraphTag(buffer, spacing, style.lineHeightMultiple, indent), p,
              last ? stop : stop + 1);
      }
      const std::string markup = markupOf(t, p, stop, style.lineHeightMultiple);
      const std::string key = markup + "\x1f" + std::to_string(spacing) + "\x1f" +
                              std::to_string(indent) + "\x1f" + std::to_string(width);
      if (index >= n.paragraphs.size() || n.paragraphs[index].key != key) {
        Node::Paragraph para{key, markup, -1, spacing, width, indent, {}};
        if (index < n.paragraphs.size()) {
          n.paragraphs[index] = std::move(para);
        } else {
          n.paragraphs.push_back(std::move(para));
        }
      }
      index++;
      if (last) break;
      p = stop + 1;
    }
    n.paragraphs.resize(index);
    n.maxLines = t.maximumNumberOfLines;
    n.measured = false;
  }

  // The tag of a run's character attributes (over the text's own font and colour).
  GtkTextTag* runTag(GtkTextBuffer* buffer, const Attributes& at, const TextView& t) {
    const Font font = at.font.value_or(t.font);
    const Color color = at.color.value_or(t.color);
    const std::string name = "run " + std::to_string(font.size) + " " +
                             std::to_string(static_cast<int>(font.weight)) + " " +
                             std::to_string(font.italic) + std::to_string(font.monospaced) + " " +
                             ColorName(color) + " " + at.link.value_or("");
    GtkTextTagTable* table = gtk_text_buffer_get_tag_table(buffer);
    if (GtkTextTag* tag = gtk_text_tag_table_lookup(table, name.c_str())) return tag;
    GtkTextTag* tag = gtk_text_buffer_create_tag(
        buffer, name.c_str(), "size", static_cast<int>(font.size * PANGO_SCALE), "weight",
        font.weight == Weight::semibold ? PANGO_WEIGHT_SEMIBOLD
        : font.weight == Weight::medium ? PANGO_WEIGHT_MEDIUM
                                        : PANGO_WEIGHT_NORMAL,
        "style", font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL, "foreground",
        ColorName(color), nullptr);
    if (font.monospaced) g_object_set(tag, "family", "monospace", nullptr);
    if (at.link) {
      g_object_set(tag, "underline", PANGO_UNDERLINE_SINGLE, nullptr);
      g_object_set_data_full(G_OBJECT(tag), "ruvo-link", g_strdup(at.link->c_str()), g_free);
    }
    return tag;
  }

  // The tag of a paragraph's style.
  static GtkTextTag* paragraphTag(GtkTextBuffer* buffer, int spacing, double lineHeight,
                                  int indent) {
    const std::string name = "paragraph " + std::to_string(spacing) + " " +
                             std::to_string(lineHeight) + " " + std::to_string(indent);
    GtkTextTagTable* table = gtk_text_buffer_get_tag_table(buffer);
    if (GtkTextTag* tag = gtk_text_tag_table_lookup(table, name.c_str())) return tag;
    GtkTextTag* tag = gtk_text_buffer_create_tag(buffer, name.c_str(), "pixels-below-lines",
                                                 spacing, "indent", -indent, nullptr);
    if (lineHeight > 0) g_object_set(tag, "line-height", static_cast<float>(lineHeight), nullptr);
    return tag;
  }

  // Measures the paragraphs of the info line that changed, laid out as the text view lays them
  // out (one Pango layout per paragraph, at the view's width, with its hanging indent), and sets
  // the height it shows: every line up to the limit, and not a pixel of the next; the rest
  // scrolls.
  static void measureParagraphs(Node& n) {
    if (n.measured) return;
    n.measured = true;
    int lines = 0, shown = 0, total = 0;
    n.cappedHeight = -1;
    for (auto& para : n.paragraphs) {
      if (para.height < 0) {
        PangoLayout* layout = gtk_widget_create_pango_layout(n.textView, nullptr);
        pango_layout_set_markup(layout, para.markup.c_str(), -1);
        pango_layout_set_width(layout, para.width * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_indent(layout, -para.indent * PANGO_SCALE);
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        para.height = PANGO_PIXELS(logical.height);
        para.lineTops.clear();
        PangoLayoutIter* it = pango_layout_get_iter(layout);
        do {
          PangoRectangle line;
          pango_layout_iter_get_line_extents(it, nullptr, &line);
          para.lineTops.push_back(PANGO_PIXELS_FLOOR(line.y));
        } while (pango_layout_iter_next_line(it));
        pango_layout_iter_free(it);
        g_object_unref(layout);
      }
      if (&para == &n.paragraphs.front()) {
        n.lineHeight = std::max(1, para.lineTops.size() > 1 ? para.lineTops[1] : para.height);
      }
      total += para.height + para.spacing;
      if (n.cappedHeight >= 0) continue;
      const int count = std::max<int>(1, static_cast<int>(para.lineTops.size()));
      if (n.maxLines > 0 && lines + count > n.maxLines) {
        const size_t first = static_cast<size_t>(n.maxLines - lines);
        n.cappedHeight = shown + (first < para.lineTops.size() ? para.lineTops[first] : 0);
      } else {
        lines += count;
        shown += para.height + para.spacing;
      }
    }
    n.naturalHeight = total;
  }


  // The info line shows at most `height` pixels; with `scrolls`, the rest scrolls under a
  // scroll bar that stays in sight, so it shows that there is more. (The scrolled view asks its
  // text for a height without giving it the width, so the bound is what keeps its natural
  // height to the text's; without a scroll bar it asks for no more room than that.)
  static void setInfoHeight(Node& n, int height, bool scrolls) {
    GtkScrolledWindow* sw = GTK_SCROLLED_WINDOW(n.widget);
    gtk_scrolled_window_set_policy(sw, GTK_POLICY_NEVER,
                                   scrolls ? GTK_POLICY_ALWAYS : GTK_POLICY_EXTERNAL);
    gtk_scrolled_window_set_overlay_scrolling(sw, !scrolls);
    gtk_scrolled_window_set_min_content_height(sw, -1);
    gtk_scrolled_window_set_max_content_height(sw, height);
    gtk_scrolled_window_set_min_content_height(sw, height);
  }

  GtkWidget* create(const std::shared_ptr<View>& v) {
    if (auto f = std::dynamic_pointer_cast<TextField>(v)) {
      GtkWidget* e = gtk_entry_new();
      gtk_widget_add_css_class(e, "ruvo-field");
      gtk_entry_set_has_frame(GTK_ENTRY(e), FALSE);
      gtk_widget_set_hexpand(e, TRUE);
      g_signal_connect(e, "changed", G_CALLBACK(+[](GtkEditable* ed, gpointer data) {
                         auto* field = static_cast<TextField*>(data);
                         const char* now = gtk_editable_get_text(ed);
                         if (field->string() != now) field->setString(now);
                       }),
                       f.get());
      // The user's selection (or caret) goes back to the model, in the editor's UTF-16 units.
      auto selected = +[](GObject* obj, GParamSpec*, gpointer data) {
        auto* field = static_cast<TextField*>(data);
        int start = 0, end = 0;
        gtk_editable_get_selection_bounds(GTK_EDITABLE(obj), &start, &end);
        const std::string text = gtk_editable_get_text(GTK_EDITABLE(obj));
        const size_t from = utf16Offset(text, start);
        field->selection = {from, utf16Offset(text, end) - from};
      };
      g_signal_connect(e, "notify::cursor-position", G_CALLBACK(selected), f.get());
      g_signal_connect(e, "notify::selection-bound", G_CALLBACK(selected), f.get());
      return e;
    }
    if (auto t = std::dynamic_pointer_cast<TextView>(v)) {
      if (t->wraps && t->preferredMaxLayoutWidth > 0) {
        GtkWidget* scroll = gtk_scrolled_window_new();
        gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
        // Tab goes past it, from the field to the approval's options.
        gtk_widget_set_focusable(scroll, FALSE);
        return scroll;
      }
      return newLabel("", t->selectable, t->wraps, static_cast<int>(t->preferredMaxLayoutWidth));
    }
    if (auto b = std::dynamic_pointer_cast<Button>(v)) {
      GtkWidget* w = b->symbol.empty() ? gtk_button_new_with_label(b->title.c_str())
                                       : gtk_button_new_from_icon_name(IconName(b->symbol));
      if (!b->bordered) gtk_button_set_has_frame(GTK_BUTTON(w), FALSE);
      gtk_widget_add_css_class(w, b->symbol.empty() ? "ruvo-button" : "ruvo-symbol");
      if (b->bezelColor) gtk_widget_add_css_class(w, "ruvo-default");
      // Buttons with a title (the approval's options) take the focus from Tab and the arrows,
      // and answer Return and Space; the symbol buttons (the gear) are for the mouse.
      gtk_widget_set_focusable(w, b->symbol.empty());
      g_signal_connect(w, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         static_cast<Button*>(data)->performClick();
                       }),
                       b.get());
      return w;
    }
    if (auto i = std::dynamic_pointer_cast<ImageView>(v)) {
      GtkWidget* w = gtk_image_new();
      gtk_widget_add_css_class(w, i->tint == Color::label ? "ruvo-label" : "ruvo-secondary");
      return w;
    }
    if (std::dynamic_pointer_cast<ProgressIndicator>(v)) {
      GtkWidget* w = gtk_spinner_new();
      gtk_widget_add_css_class(w, "ruvo-spinner");
      return w;
    }
    if (std::dynamic_pointer_cast<Box>(v)) {
      GtkWidget* w = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
      gtk_widget_add_css_class(w, "ruvo-divider");
      return w;
    }
    if (auto s = std::dynamic_pointer_cast<StackView>(v)) {
      GtkWidget* w = gtk_box_new(s->axis == StackView::Axis::vertical ? GTK_ORIENTATION_VERTICAL
                                                                      : GTK_ORIENTATION_HORIZONTAL,
                                 static_cast<int>(s->spacing));
      if (s->axis == StackView::Axis::horizontal) gtk_widget_set_valign(w, GTK_ALIGN_FILL);
      return w;
    }
    if (std::dynamic_pointer_cast<ScrollView>(v)) {
      GtkWidget* w = gtk_scrolled_window_new();
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(w), GTK_POLICY_NEVER,
                                     GTK_POLICY_EXTERNAL);
      gtk_widget_set_focusable(w, FALSE);
      return w;
    }
    if (auto tv = std::dynamic_pointer_cast<TableView>(v)) {
      GtkWidget* w = gtk_list_box_new();
      gtk_widget_add_css_class(w, "ruvo-list");
      // The rows are moved through from the field (Up and Down), never focused: Tab goes past
      // the list (which would otherwise keep Tab while none of its rows can take the focus).
      gtk_widget_set_can_focus(w, FALSE);
      gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(w), FALSE);
      g_signal_connect(w, "row-activated",
                       G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer data) {
                         auto* table = static_cast<TableView*>(data);
                         table->selectRow(gtk_list_box_row_get_index(row));
                         table->doubleClick();
                       }),
                       tv.get());
      // A click selects the row in the model too.
      g_signal_connect(w, "row-selected",
                       G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer data) {
                         if (row != nullptr) {
                           static_cast<TableView*>(data)->selectRow(gtk_list_box_row_get_index(row));
                         }
                       }),
                       tv.get());
      return w;
    }
    return gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  }

  // The widget of `v`, made on first sight, brought up to date with the model.
  GtkWidget* update(const std::shared_ptr<View>& v) {
    auto [it, fresh] = nodes.try_emplace(v.get());
    Node& n = it->second;
    if (fresh) {
      n.view = v;
      n.widget = g_object_ref_sink(create(v));
      // Its signals call into the model: the model lives as long as the widget.
      Keep(n.widget, v);
      changed = true;
    }
    n.seen = true;
    GtkWidget* w = n.widget;
    if (n.hidden != v->hidden) {
      gtk_widget_set_visible(w, !v->hidden);
      n.hidden = v->hidden;
      changed = true;
    }
    if (n.toolTip != v->toolTip) {
      gtk_widget_set_tooltip_text(w, v->toolTip.empty() ? nullptr : v->toolTip.c_str());
      n.toolTip = v->toolTip;
    }
    // A fixed width or height of the model (a scroll view without one is as high as its frame).
    std::pair<int, int> request{v->fixedWidth ? static_cast<int>(*v->fixedWidth) : -1,
                                v->fixedHeight ? static_cast<int>(*v->fixedHeight) : -1};
    if (auto sc = std::dynamic_pointer_cast<ScrollView>(v); sc && !v->fixedHeight) {
      request.second = static_cast<int>(sc->frameHeight);
    }
    if (request != n.request) {
      gtk_widget_set_size_request(w, request.first, request.second);
      n.request = request;
      changed = true;
    }
    if (auto f = std::dynamic_pointer_cast<TextField>(v)) {
      updateField(n, *f);
      fields.emplace_back(&n, f.get());
    } else if (auto t = std::dynamic_pointer_cast<TextView>(v)) {
      const bool same = n.text && n.text->string() == t->string() &&
                        sameRuns(n.text->runs(), t->text.runs()) && n.font == t->font &&
                        n.color == t->color && n.lineWidth == t->preferredMaxLayoutWidth;
      if (!same) {
        changed = true;
        const std::optional<AttributedString> before = std::move(n.text);
        const bool restyle = n.font != t->font || n.color != t->color;
        n.text = t->text;
        n.font = t->font;
        n.color = t->color;
        n.lineWidth = t->preferredMaxLayoutWidth;
        if (GTK_IS_SCROLLED_WINDOW(w)) {
          if (n.textView == nullptr) {
            n.textView = newInfoView();
            gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(w), n.textView);
          }
          updateParagraphs(n, *t, before, restyle);
        } else {
          gtk_label_set_markup(GTK_LABEL(w), markupOf(*t, 0, std::string::npos, 0).c_str());
        }
      }
      if (GTK_IS_SCROLLED_WINDOW(w)) info = &n;
      const bool thinking = t->mask.has_value();
      if (thinking != n.thinking) {
        GtkWidget* target = n.textView != nullptr ? n.textView : w;
        if (thinking) {
          gtk_widget_add_css_class(target, "ruvo-thinking");
        } else {
          gtk_widget_remove_css_class(target, "ruvo-thinking");
        }
        n.thinking = thinking;
      }
    } else if (auto b = std::dynamic_pointer_cast<Button>(v)) {
      if (b->symbol.empty() && n.title != b->title) {
        gtk_button_set_label(GTK_BUTTON(w), b->title.c_str());
        n.title = b->title;
        changed = true;
      }
    } else if (auto i = std::dynamic_pointer_cast<ImageView>(v)) {
      const std::string name = IconName(i->symbol) + std::string("@") +
                               std::to_string(static_cast<int>(i->pointSize));
      if (n.iconName != name) {
        gtk_image_set_from_icon_name(GTK_IMAGE(w), IconName(i->symbol));
        gtk_image_set_pixel_size(GTK_IMAGE(w), static_cast<int>(i->pointSize));
        n.iconName = name;
        changed = true;
      }
    } else if (auto p = std::dynamic_pointer_cast<ProgressIndicator>(v)) {
      if (n.spinning != p->animating) {
        gtk_spinner_set_spinning(GTK_SPINNER(w), p->animating);
        n.spinning = p->animating;
      }
    } else if (auto s = std::dynamic_pointer_cast<StackView>(v)) {
      gtk_widget_set_margin_top(w, static_cast<int>(s->insets.top));
      gtk_widget_set_margin_bottom(w, static_cast<int>(s->insets.bottom));
      gtk_widget_set_margin_start(w, static_cast<int>(s->insets.left));
      gtk_widget_set_margin_end(w, static_cast<int>(s->insets.right));
      std::vector<const View*> now;
      std::vector<GtkWidget*> widgets;
      for (const auto& c : s->arranged) {
        now.push_back(c.get());
        GtkWidget* cw = update(c);
        if (s->axis == StackView::Axis::horizontal) gtk_widget_set_valign(cw, GTK_ALIGN_CENTER);
        widgets.push_back(cw);
      }
      if (now != n.children) {
        removeChildren(w);
        for (GtkWidget* cw : widgets) {
          if (GtkWidget* parent = gtk_widget_get_parent(cw)) gtk_box_remove(GTK_BOX(parent), cw);
          gtk_box_append(GTK_BOX(w), cw);
        }
        n.children = std::move(now);
        changed = true;
      }
    } else if (auto sc = std::dynamic_pointer_cast<ScrollView>(v)) {
      GtkWidget* child = sc->document ? update(sc->document) : nullptr;
      if (child != n.child) {
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(w), child);
        n.child = child;
        changed = true;
      }
    } else if (auto tv = std::dynamic_pointer_cast<TableView>(v)) {
      updateTable(n, *tv);
    }
    return w;
  }

  static bool sameRuns(const std::vector<AttributedString::Run>& a,
                       const std::vector<AttributedString::Run>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      if (a[i].start != b[i].start || a[i].length != b[i].length ||
          !(a[i].attributes == b[i].attributes)) {
        return false;
      }
    }
    return true;
  }

  // UTF-16 offset `units` of `s` as a character offset (what GTK's editables count).
  static int charOffset(const std::string& s, size_t units) {
    int chars = 0;
    size_t u = 0;
    for (size_t i = 0; i < s.size() && u < units;) {
      gunichar c = g_utf8_get_char_validated(s.c_str() + i, static_cast<gssize>(s.size() - i));
      const size_t len =
          (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2))
              ? 1
              : static_cast<size_t>(g_utf8_next_char(s.c_str() + i) - (s.c_str() + i));
      u += c > 0xFFFF && c < 0x110000 ? 2 : 1;
      i += len;
      chars++;
    }
    return chars;
  }

  // Character offset `chars` of `s` in UTF-16 units.
  static size_t utf16Offset(const std::string& s, int chars) {
    size_t units = 0;
    const char* p = s.c_str();
    const char* end = p + s.size();
    for (int i = 0; i < chars && p < end; i++) {
      const gunichar c = g_utf8_get_char_validated(p, end - p);
      const bool valid = c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2);
      units += valid && c > 0xFFFF ? 2 : 1;
      p = valid ? g_utf8_next_char(p) : p + 1;
    }
    return units;
  }

  void updateField(Node& n, TextField& f) {
    GtkWidget* e = n.widget;
    gtk_entry_set_placeholder_text(GTK_ENTRY(e), f.placeholder.c_str());
    // The model's text wins where the app changed it (cleared, typed for the user).
    if (f.string() != gtk_editable_get_text(GTK_EDITABLE(e))) {
      // A selection the model asked for along with the text is applied after it (the new text
      // moves the caret, which the field reports back).
      const TextField::Range asked = f.selection;
      gtk_editable_set_text(GTK_EDITABLE(e), f.string().c_str());
      gtk_editable_set_position(GTK_EDITABLE(e), -1);
      if (n.selectionChanges != f.selectionChanges) f.selection = asked;
    }
  }

  // The field takes the model's new selection: the whole question when the panel shows again
  // (so typing replaces it), its start once it is asked (so a long one shows its beginning).
  void applySelection(Node& n, TextField& f, bool focus) {
    GtkWidget* e = n.widget;
    // The field keeps the keyboard, except while the user has moved it to a button of the
    // window (an approval's option).
    GtkRoot* root = gtk_widget_get_root(e);
    GtkWidget* current = root != nullptr ? gtk_root_get_focus(root) : nullptr;
    const bool onButton = current != nullptr && gtk_widget_has_css_class(current, "ruvo-button") &&
                          n.selectionChanges == f.selectionChanges;
    if (focus && f.firstResponder && !onButton && !gtk_widget_has_focus(e)) {
      gtk_entry_grab_focus_without_selecting(GTK_ENTRY(e));
    }
    if (n.selectionChanges == f.selectionChanges) return;
    n.selectionChanges = f.selectionChanges;
    const int start = charOffset(f.string(), f.selection.location);
    const int end = charOffset(f.string(), f.selection.location + f.selection.length);
    // The caret goes to the start of the selection first, so the field scrolls to show it.
    gtk_editable_set_position(GTK_EDITABLE(e), start);
    gtk_editable_select_region(GTK_EDITABLE(e), start, end);
  }

  void updateTable(Node& n, TableView& tv) {
    GtkWidget* w = n.widget;
    std::vector<const View*> now;
    for (const auto& r : tv.rowViews()) now.push_back(r.get());
    if (now != n.children) {
      // The cells are made anew with each reload of the model; so are their rows.
      while (GtkWidget* c = gtk_widget_get_first_child(w)) gtk_list_box_remove(GTK_LIST_BOX(w), c);
      for (const auto& r : tv.rowViews()) {
        GtkWidget* cell = update(r);
        gtk_widget_set_size_request(cell, -1, static_cast<int>(tv.rowHeight));
        gtk_list_box_append(GTK_LIST_BOX(w), cell);
        gtk_widget_set_focusable(gtk_widget_get_parent(cell), FALSE);
      }
      n.children = std::move(now);
      n.selected.reset();
      changed = true;
    } else {
      for (const auto& r : tv.rowViews()) update(r);
    }
    const int rows = static_cast<int>(tv.rowViews().size());
    const std::optional<int> want =
        tv.selectedRow && *tv.selectedRow >= 0 && *tv.selectedRow < rows ? tv.selectedRow
                                                                         : std::nullopt;
    GtkListBoxRow* drawn = gtk_list_box_get_selected_row(GTK_LIST_BOX(w));
    const std::optional<int> drawnIndex =
        drawn != nullptr ? std::optional<int>(gtk_list_box_row_get_index(drawn)) : std::nullopt;
    if (want != drawnIndex) {
      if (want) {
        gtk_list_box_select_row(GTK_LIST_BOX(w), gtk_list_box_get_row_at_index(GTK_LIST_BOX(w), *want));
      } else {
        gtk_list_box_unselect_all(GTK_LIST_BOX(w));
      }
    }
    if (n.scrollRequests != tv.scrollRequests) {
      n.scrollRequests = tv.scrollRequests;
      if (tv.scrolledToRow) n.scrollTo = *tv.scrolledToRow;
    }
  }

  // Scrolls each list to its requested row once it is laid out: the row is brought just into
  // view (the least movement that shows it whole).
  void scrollLists() {
    for (auto& [v, n] : nodes) {
      if (!n.scrollTo) continue;
      auto* tv = dynamic_cast<const TableView*>(v);
      GtkWidget* scroll = gtk_widget_get_parent(n.widget);
      while (scroll != nullptr && !GTK_IS_SCROLLED_WINDOW(scroll)) scroll = gtk_widget_get_parent(scroll);
      if (tv == nullptr || scroll == nullptr) {
        n.scrollTo.reset();
        continue;
      }
      GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
      const double page = gtk_adjustment_get_page_size(adj);
      const double top = *n.scrollTo * tv->rowHeight;
      const double bottom = top + tv->rowHeight;
      if (page <= 0 || gtk_adjustment_get_upper(adj) < bottom) continue;  // not laid out yet
      const double value = gtk_adjustment_get_value(adj);
      if (top < value) {
        gtk_adjustment_set_value(adj, top);
      } else if (bottom > value + page) {
        gtk_adjustment_set_value(adj, bottom - page);
      }
      n.scrollTo.reset();
    }
  }

  // Drops the widgets of views that left the model.
  void sweep() {
    for (auto it = nodes.begin(); it != nodes.end();) {
      if (it->second.seen) {
        it->second.seen = false;
        ++it;
        continue;
      }
      if (info == &it->second) info = nullptr;
      g_object_unref(it->second.widget);
      it = nodes.erase(it);
    }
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

  // A compositor that draws its own shadow under every window (xcompmgr with client-side
  // shadows, under openbox) keeps the first one it makes for a window whose corners are
  // see-through until the window changes size: its square shows dark in the corners. The panel
  // is therefore grown by one pixel once it is first on the screen, and given its size back.
  void settleShadow(Attached& a) {
    if (xdisplay == nullptr || a.nudge == Attached::Nudge::done || a.size.second <= 0) return;
    if (!gdk_display_is_composited(gdk_display_get_default())) return;
    const ::Window w = xid(a.window);
    XWindowAttributes attrs;
    if (w == 0 || !XGetWindowAttributes(xdisplay, w, &attrs) || attrs.map_state != IsViewable) {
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
  void shape(Attached& a) {
    const bool composited = gdk_display_is_composited(gdk_display_get_default());
    const int radius = composited ? static_cast<int>(a.model->cornerRadius) : 0;
    // Without a compositor the popovers (a text's menu) are square and without a shadow too.
    if (composited) {
      gtk_widget_remove_css_class(a.window, "ruvo-opaque");
    } else {
      gtk_widget_add_css_class(a.window, "ruvo-opaque");
    }
    std::string css = "window." + a.cssClass + " { border-radius: " + std::to_string(radius) + "px; }";
    if (css == a.shapeCss) return;
    a.shapeCss = css;
    gtk_css_provider_load_from_data(a.shape, css.c_str(), -1);
  }

  void sync(Attached& a) {
    Window& m = *a.model;
    changed = false;
    info = nullptr;
    fields.clear();
    std::shared_ptr<View> top = m.contentView;
    // The root holds the background and the content; the window draws the background.
    if (auto root = std::dynamic_pointer_cast<StackView>(m.contentView);
        root != nullptr && root->arranged.size() > 1) {
      top = root->arranged.back();
    }
    GtkWidget* content = top ? update(top) : nullptr;
    // The key handler copies from the info line's text (see attach).
    g_object_set_data(G_OBJECT(a.window), "ruvo-info",
                      info != nullptr ? info->textView : nullptr);
    if (content != a.content) {
      gtk_window_set_child(GTK_WINDOW(a.window), content);
      a.content = content;
      changed = true;
    }
    const int width = static_cast<int>(m.frame.width);
    const std::pair<int, int> frame{static_cast<int>(m.frame.height),
                                    static_cast<int>(m.frame.maxY())};
    if (content != nullptr && (changed || frame != a.frame)) {
      a.frame = frame;
      // The drawn height is the drawn content's, grown downwards from the model's top edge and
      // never past the bottom of the visible screen: the info line gives up lines (they
      // scroll) before the rows and the approval buttons leave the window.
      Node* shownInfo = info;
      if (shownInfo != nullptr) {
        measureParagraphs(*shownInfo);
        setInfoHeight(*shownInfo,
                      shownInfo->cappedHeight >= 0 ? shownInfo->cappedHeight
                                                   : shownInfo->naturalHeight,
                      shownInfo->cappedHeight >= 0);
      }
      // Measured without the height it was given last time, which would hold it at that.
      gtk_widget_set_size_request(content, width, -1);
      int height = naturalHeight(content, width);
      if (const Screen* screen = screenOf(m); screen != nullptr) {
        const int room = static_cast<int>(m.frame.maxY() - screen->visibleFrame.y);
        if (height > room && shownInfo != nullptr) {
          const int infoShown = shownInfo->cappedHeight >= 0 ? shownInfo->cappedHeight
                                                             : shownInfo->naturalHeight;
          setInfoHeight(*shownInfo, std::max(shownInfo->lineHeight, infoShown - (height - room)),
                        true);
          height = naturalHeight(content, width);
        }
        height = std::min(height, std::max(room, 1));
      }
      height = std::max(height, 1);
      // The request leaves out the content's own margins, which the height above holds.
      gtk_widget_set_size_request(
          content, width,
          std::max(1, height - gtk_widget_get_margin_top(content) -
                          gtk_widget_get_margin_bottom(content)));
      gtk_widget_set_valign(content, GTK_ALIGN_START);
      a.size = {width, height};
      gtk_window_set_default_size(GTK_WINDOW(a.window), width, height);
      if (a.nudge == Attached::Nudge::grown) a.nudge = Attached::Nudge::done;
    }
    shape(a);
    if (m.visible && !a.shown) {
      if (hotkeys) a.focusSince = hotkeys->sync();
      gtk_widget_realize(a.window);
      GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(a.window));
      const ::Window w = xid(a.window);
      if (surface != nullptr && GDK_IS_X11_SURFACE(surface)) {
        gdk_x11_surface_set_skip_taskbar_hint(surface, TRUE);
        gdk_x11_surface_set_skip_pager_hint(surface, TRUE);
      }
      // Where the window grows before GTK has drawn the new part, the X server fills it with
      // the panel's own colour rather than black or white.
      if (w != 0 && xdisplay != nullptr) {
        // Under a compositor the window is see-through until GTK draws it, so its corners never
        // show as squares.
        const bool argb = gdk_display_is_composited(gdk_display_get_default());
        const unsigned long rgb = std::strtoul(palette->background + 1, nullptr, 16);
        XSetWindowBackground(xdisplay, w, argb ? 0UL : rgb);
      }
      if (m.key) {
        gtk_window_present(GTK_WINDOW(a.window));
      } else {
        // Shown without the keyboard (a peek): only mapped, not presented (presenting asks the
        // window manager for the keyboard), so the application in front keeps it.
        gtk_widget_set_visible(a.window, TRUE);
      }
      a.shown = true;
      a.focused = false;
      a.raised = false;
    } else if (!m.visible && a.shown) {
      gtk_widget_set_visible(a.window, FALSE);
      a.shown = false;
      a.focused = false;
      a.movedTo.reset();
    } else if (a.shown && m.key && !a.wantedKey && !a.focused) {
      // Asked for the keyboard while shown without it.
      gtk_window_present(GTK_WINDOW(a.window));
    }
    a.wantedKey = m.key;
    for (auto& [n, f] : fields) applySelection(*n, *f, m.visible);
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
      settleShadow(a);
    }
  }
};

GtkBackend::GtkBackend(Platform& platform)
    : platform_(platform), impl_(std::make_unique<Impl>(platform)) {}

std::unique_ptr<GtkBackend> GtkBackend::open(Platform& platform) {
  if (!gtk_init_check()) return nullptr;
  std::unique_ptr<GtkBackend> b(new GtkBackend(platform));
  // The palette follows the desktop's theme, looked at once, before our own style applies.
  palette = ThemeIsDark() ? &kDarkPalette : &kLightPalette;
  b->impl_->css = gtk_css_provider_new();
  const std::string css = StyleSheet(*palette);
  gtk_css_provider_load_from_data(b->impl_->css, css.c_str(), static_cast<gssize>(css.size()));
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
  for (auto& [v, n] : impl_->nodes) g_object_unref(n.widget);
  impl_->nodes.clear();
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
                   G_CALLBACK(+[](GtkEventControllerKey* controller, guint keyval, guint,
                                  GdkModifierType state, gpointer data) -> gboolean {
                     auto* m = static_cast<Window*>(data);
                     GtkWidget* window =
                         gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
                     if ((state & (GDK_CONTROL_MASK | GDK_ALT_MASK)) == GDK_CONTROL_MASK &&
                         (keyval == GDK_KEY_c || keyval == GDK_KEY_C || keyval == GDK_KEY_Insert)) {
                       return Impl::copyAnswer(window);
                     }
                     // Return and Space on a focused button (an approval's option) are its own.
                     GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
                     if (focus != nullptr && gtk_widget_has_css_class(focus, "ruvo-button") &&
                         (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter ||
                          keyval == GDK_KEY_space)) {
                       return FALSE;
                     }
                     if ((keyval == GDK_KEY_Tab || keyval == GDK_KEY_ISO_Left_Tab ||
                          keyval == GDK_KEY_KP_Tab) &&
                         (state & (GDK_CONTROL_MASK | GDK_ALT_MASK)) == 0) {
                       return Impl::moveFocus(window, (state & GDK_SHIFT_MASK) == 0 &&
                                                          keyval != GDK_KEY_ISO_Left_Tab);
                     }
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
  impl_->sweep();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  impl_->scrollLists();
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
