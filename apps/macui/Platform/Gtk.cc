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
constexpr Palette kLightPalette{"#f5f5f7", "#1d1d1f", "#5c5c60", "#8e8e93", "#0a64d8", "#ffffff",
                                "#d2d2d7", "#dfe6f3", "#ffffff", "#c7c7cc",
                                "rgba(0, 0, 0, 0.22)"};
constexpr Palette kDarkPalette{"#2c2c2e", "#f5f5f7", "#b4b4b9", "#8e8e93", "#0a64d8", "#ffffff",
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
entry.ruvo-field > text > placeholder { color: @placeholder; }
entry.ruvo-field > text > selection, window.ruvo label > selection {
  background-color: @selection; color: @label; }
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
button.ruvo-button label { color: inherit; }
window.ruvo scrollbar, window.ruvo scrollbar * { background: none; border: none; box-shadow: none;
  padding: 0; margin: 0; min-width: 0; min-height: 0; }
window.ruvo scrollbar.vertical slider { background: @secondary; min-width: 4px; min-height: 24px;
  margin-left: 6px; border-radius: 2px; }
tooltip, tooltip.background { background: @label; color: @bg; border: none; box-shadow: none; }
tooltip label { color: @bg; }
@keyframes ruvo-shimmer { 0% { opacity: 0.35; } 50% { opacity: 1; } 100% { opacity: 0.35; } }
label.ruvo-thinking { animation: ruvo-shimmer 1.4s linear infinite; }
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
    // Wrapping texts of several paragraphs (the info line): the box of paragraphs in the
    // scrolled view, and each paragraph's key, widget and height.
    GtkWidget* box = nullptr;
    struct Paragraph {
      std::string key;
      GtkWidget* widget;
      int height;  // of its text, without the spacing; -1 until measured
      int spacing;
      int width;  // of its text
    };
    std::vector<Paragraph> paragraphs;
    std::string lineProbe;
    int lineHeight = 1;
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

  static int naturalHeight(GtkWidget* w, int width) {
    int min = 0, nat = 0;
    gtk_widget_measure(w, GTK_ORIENTATION_VERTICAL, width, &min, &nat, nullptr, nullptr);
    return nat;
  }

  static void removeChildren(GtkWidget* box) {
    while (GtkWidget* c = gtk_widget_get_first_child(box)) gtk_box_remove(GTK_BOX(box), c);
  }

  // The paragraphs of a wrapping text (the info line), one label per paragraph with its
  // paragraph style (spacing after it, line-height multiple, and for a bullet item its text in
  // a column right of the bullet so wrapped lines hang under the text), in a scrolled view that
  // shows at most `maximumNumberOfLines` lines and scrolls the rest under a scroll bar that
  // stays in sight. Paragraphs that did not change keep their widgets: while an answer streams
  // in, only its last paragraph is made anew.
  void updateParagraphs(Node& n, const TextView& t) {
    // The text leaves room at its right for the scroll bar of a long text.
    const int width = static_cast<int>(t.preferredMaxLayoutWidth) - kScrollGutter;
    const std::string& s = t.string();
    const ParagraphStyle bodyStyle =
        s.empty() ? ParagraphStyle{} : t.text.attributesAt(0).paragraph.value_or(ParagraphStyle{});
    // The height of one line of the body text, to count lines by.
    const std::string probeKey = markupOf(probeText(t.font), 0, 1, bodyStyle.lineHeightMultiple);
    if (probeKey != n.lineProbe) {
      GtkWidget* l = g_object_ref_sink(newLabel(probeKey, false, false, 0));
      n.lineHeight = std::max(1, naturalHeight(l, -1));
      g_object_unref(l);
      n.lineProbe = probeKey;
    }
    size_t index = 0;
    size_t p = 0;
    const std::string_view bullet = "\u2022";
    for (;;) {
      size_t end = s.find('\n', p);
      if (end == std::string::npos) end = s.size();
      const bool last = end >= s.size();
      const ParagraphStyle style = t.text.attributesAt(std::min(p, s.empty() ? 0 : s.size() - 1))
                                       .paragraph.value_or(ParagraphStyle{});
      const bool isBullet = style.headIndent > 0 && s.compare(p, bullet.size(), bullet) == 0;
      size_t rest = p;
      std::string key;
      if (isBullet) {
        rest = p + bullet.size();
        while (rest < end && s[rest] == ' ') rest++;
        key = "B" + std::to_string(style.headIndent) + "\x1f" +
              markupOf(t, p, p + bullet.size(), style.lineHeightMultiple) + "\x1f" +
              markupOf(t, rest, end, style.lineHeightMultiple);
      } else {
        key = "P" + markupOf(t, p, end, style.lineHeightMultiple);
      }
      const int spacing = last ? 0 : static_cast<int>(style.paragraphSpacing);
      key += "\x1f" + std::to_string(spacing) + "\x1f" + std::to_string(width);
      if (index < n.paragraphs.size() && n.paragraphs[index].key != key) {
        // From here on the paragraphs are made anew.
        for (size_t i = index; i < n.paragraphs.size(); i++) {
          gtk_box_remove(GTK_BOX(n.box), n.paragraphs[i].widget);
        }
        n.paragraphs.resize(index);
      }
      if (index >= n.paragraphs.size()) {
        GtkWidget* para = nullptr;
        int textWidth = width;
        if (isBullet) {
          para = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
          GtkWidget* mark = newLabel(markupOf(t, p, p + bullet.size(), style.lineHeightMultiple),
                                     t.selectable, true, 0);
          gtk_widget_set_size_request(mark, static_cast<int>(style.headIndent), -1);
          textWidth = width - static_cast<int>(style.headIndent);
          GtkWidget* text = newLabel(markupOf(t, rest, end, style.lineHeightMultiple),
                                     t.selectable, true, textWidth);
          gtk_box_append(GTK_BOX(para), mark);
          gtk_box_append(GTK_BOX(para), text);
        } else {
          para = newLabel(markupOf(t, p, end, style.lineHeightMultiple), t.selectable, true,
                          width);
        }
        gtk_widget_set_margin_bottom(para, spacing);
        gtk_box_append(GTK_BOX(n.box), para);
        n.paragraphs.push_back(Node::Paragraph{key, para, -1, spacing, textWidth});
      }
      index++;
      if (last) break;
      p = end + 1;
    }
    for (size_t i = index; i < n.paragraphs.size(); i++) {
      gtk_box_remove(GTK_BOX(n.box), n.paragraphs[i].widget);
    }
    n.paragraphs.resize(index);

    n.maxLines = t.maximumNumberOfLines;
    n.measured = false;
  }

  // Measures the new paragraphs of the info line once they are in the window (a label measures
  // a little differently before), and sets the height it shows: the first lines up to the
  // limit; the rest scrolls.
  static void measureParagraphs(Node& n) {
    if (n.measured) return;
    n.measured = true;
    int lines = 0, shown = 0, total = 0;
    n.cappedHeight = -1;
    for (auto& para : n.paragraphs) {
      if (para.height < 0) {
        // A bullet's text is the second column; a plain paragraph is its own text, whose
        // margin is the spacing after it.
        GtkWidget* text = para.widget;
        if (GTK_IS_BOX(text)) text = gtk_widget_get_last_child(text);
        para.height = naturalHeight(text, para.width) - gtk_widget_get_margin_bottom(text);
      }
      total += para.height + para.spacing;
      if (n.cappedHeight >= 0) continue;
      const int count = std::max(1, (para.height + n.lineHeight / 2) / n.lineHeight);
      if (n.maxLines > 0 && lines + count > n.maxLines) {
        n.cappedHeight = shown + (n.maxLines - lines) * n.lineHeight;
      } else {
        lines += count;
        shown += para.height + para.spacing;
      }
    }
    n.naturalHeight = total;
  }

  static TextView probeText(const Font& font) {
    TextView probe;
    probe.text = AttributedString("X");
    probe.font = font;
    return probe;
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
      gtk_widget_set_focusable(w, FALSE);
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
      return w;
    }
    if (auto tv = std::dynamic_pointer_cast<TableView>(v)) {
      GtkWidget* w = gtk_list_box_new();
      gtk_widget_add_css_class(w, "ruvo-list");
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
        n.text = t->text;
        n.font = t->font;
        n.color = t->color;
        n.lineWidth = t->preferredMaxLayoutWidth;
        if (GTK_IS_SCROLLED_WINDOW(w)) {
          if (n.box == nullptr) {
            n.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(w), n.box);
          }
          updateParagraphs(n, *t);
        } else {
          gtk_label_set_markup(GTK_LABEL(w), markupOf(*t, 0, std::string::npos, 0).c_str());
        }
      }
      if (GTK_IS_SCROLLED_WINDOW(w)) info = &n;
      const bool thinking = t->mask.has_value();
      if (thinking != n.thinking) {
        GtkWidget* target = n.box != nullptr ? n.box : w;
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
    if (focus && f.firstResponder && !gtk_widget_has_focus(e)) {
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
        const bool argb = gdk_display_is_composited(gdk_display_get_default());
        const unsigned long rgb = std::strtoul(palette->background + 1, nullptr, 16);
        XSetWindowBackground(xdisplay, w, argb ? (0xff000000UL | rgb) : rgb);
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
