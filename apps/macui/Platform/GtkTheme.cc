/*
 * Picks a light or a dark palette from the desktop's theme and turns it into the GTK style sheet
 * of the panel. InstallTheme drives it: it probes the theme, sets the file-wide palette pointer,
 * has the @names of the style template replaced by that palette's colours and registers the result
 * for the whole display. CurrentPalette and ColorName read the same pointer, so colours used in
 * markup and in CSS agree. A display must be open before InstallTheme is called.
 */
#include "Platform/GtkTheme.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace ruvo::platform::gtk {

namespace {

// The values are positional, in the order of Palette's fields, so a field added or moved there
// must be added or moved in both palettes.
constexpr Palette kLightPalette{"#f5f5f7",
                                "#1d1d1f",
                                "#5c5c60",
                                "#67676c",
                                "#0a64d8",
                                "#ffffff",
                                "#d2d2d7",
                                "#dfe6f3",
                                "#ffffff",
                                "#c7c7cc",
                                "rgba(0, 0, 0, 0.22)"};
constexpr Palette kDarkPalette{"#2c2c2e",
                               "#f5f5f7",
                               "#b4b4b9",
                               "#9d9da2",
                               "#0a64d8",
                               "#ffffff",
                               "#48484a",
                               "#26405f",
                               "#3a3a3c",
                               "#545458",
                               "rgba(255, 255, 255, 0.18)"};
// Points at one of the two constants above and owns nothing, so it can be read before InstallTheme
// runs and its strings never expire. A reference taken from CurrentPalette earlier keeps showing
// the palette of that time.
const Palette* palette = &kLightPalette;

// The style sheet of the panel's widgets, from the palette.
std::string StyleSheet(const Palette& p) {
  // The @names are filled in below, before GTK parses the text. A word that is missing from the
  // table stays as it is, which @keyframes, being CSS of its own, relies on.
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
  const std::pair<const char*, const char*> names[] = {{"@bg", p.background},
                                                       {"@label", p.label},
                                                       {"@secondary", p.secondary},
                                                       {"@placeholder", p.placeholder},
                                                       {"@accent", p.accent},
                                                       {"@onAccent", p.onAccent},
                                                       {"@divider", p.divider},
                                                       {"@selection", p.selection},
                                                       {"@controlBorder", p.controlBorder},
                                                       {"@control", p.control},
                                                       {"@edge", p.edge}};
  for (const auto& [name, value] : names) {
    const std::string n(name);
    for (size_t at = css.find(n); at != std::string::npos; at = css.find(n, at)) {
      // "@control" is also the start of "@controlBorder": only whole names are replaced.
      const size_t end = at + n.size();
      if (end < css.size() && std::isalpha(static_cast<unsigned char>(css[end]))) {
        // Going on from the end of the longer name keeps find from returning the same position for
        // ever.
        at = end;
        continue;
      }
      css.replace(at, n.size(), value);
      // Skips the inserted value. In "color: @bg;" the name is found at 7, "#f5f5f7" takes its
      // place, and the search goes on at 14, the semicolon.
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
  // The variable can only decide for dark: when its value does not contain "dark", the checks
  // below still run and can still find a dark theme.
  if (const char* env = std::getenv("GTK_THEME"); env != nullptr) {
    if (lower(env).find("dark") != std::string::npos) return true;
  }
  gboolean prefer = FALSE;
  char* name = nullptr;
  // The theme name comes back as a copy of our own and may be null, hence the test below; g_free
  // accepts null.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer,
               "gtk-theme-name", &name, nullptr);
  const bool named = name != nullptr && lower(name).find("dark") != std::string::npos;
  g_free(name);
  if (prefer || named) return true;
  // A label takes the theme's text colour once it is in a window (never shown).
  GtkWidget* window = gtk_window_new();
  GtkWidget* probe = gtk_label_new("x");
  // The window takes the label over, so destroying the window below ends both.
  gtk_window_set_child(GTK_WINDOW(window), probe);
  GdkRGBA fg{};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_style_context_get_color(gtk_widget_get_style_context(probe), &fg);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_destroy(GTK_WINDOW(window));
  // The weights add up to 1, so the result runs from 0 for black text to 1 for white. Text of
  // #f5f5f7 gives about 0.96, which means a dark background; #1d1d1f gives about 0.11, a light
  // one.
  return 0.2126 * fg.red + 0.7152 * fg.green + 0.0722 * fg.blue > 0.5;
}

}  // namespace

const Palette& CurrentPalette() { return *palette; }

GtkCssProvider* InstallTheme() {
  // Looked at before our own style applies.
  palette = ThemeIsDark() ? &kDarkPalette : &kLightPalette;
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string sheet = StyleSheet(*palette);
  gtk_css_provider_load_from_data(css, sheet.c_str(), static_cast<gssize>(sheet.size()));
  // Application priority puts these rules above the theme's and below the user's own style sheet.
  // They reach every window of the process on this display, so the selectors are tied to ruvo
  // classes, except those for tooltips.
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display holds a reference of its own, so the caller's unref does not take the style away.
  return css;
}

// The result points into the current palette and is not the caller's to free. A colour fetched
// before InstallTheme comes from the light palette and has to be fetched again afterwards.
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
  // Reached only by a value that matches none of the cases; it is drawn as primary text.
  return palette->label;
}

}  // namespace ruvo::platform::gtk
