// The panel's answer on GTK: the info line's text in one read-only text view, its markup and
// tags, and the measuring of its paragraphs as the view draws them, which sets how high the
// answer shows (every line up to the model's limit, the rest scrolled). Main thread only.
#ifndef RUVO_PLATFORM_GTKANSWERTEXT_H_
#define RUVO_PLATFORM_GTKANSWERTEXT_H_

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Platform.h"
#include "Platform/Text.h"
#include "Platform/View.h"

namespace ruvo::platform::gtk {

// Markup for a label: the bytes [from, to) of the text escaped, each run in a span with its font
// and colour (`baseColor` where the run names none), links as anchors.
std::string pangoMarkup(const AttributedString& text, const Font& baseFont,
                        std::optional<Color> baseColor = std::nullopt, size_t from = 0,
                        size_t to = std::string::npos);

// A label's markup for the bytes [from, to) of `t` with its paragraph's line height.
std::string markupOf(const TextView& t, size_t from, size_t to, double lineHeight);

// The text of the info line (the answer) in its text view, with each paragraph's markup and
// measure.
struct AnswerText {
  GtkWidget* view = nullptr;  // held by the scrolled view it is in
  struct Paragraph {
    std::string key;  // what its measure depends on
    std::string markup;
    int height;  // of its text, without the spacing; -1 until measured
    int spacing;
    int width;                  // of its text
    int indent;                 // of its wrapped lines (a bullet item's)
    std::vector<int> lineTops;  // of each of its lines, from its top
  };
  std::vector<Paragraph> paragraphs;
  int lineHeight = 1;     // of the first line: the least the info line shows
  int naturalHeight = 0;  // of all paragraphs
  int cappedHeight = -1;  // of the first lines up to the line limit; -1 when all fit
  int maxLines = 0;
  bool measured = true;

  // The text view of an info line; links open with the platform's opener.
  static GtkWidget* newView(Platform& platform);
  // Takes over the text of `t` (`before` is the text shown so far); with `restyle`, every style
  // is made anew.
  void update(const TextView& t, const std::optional<AttributedString>& before, bool restyle);
  // Measures the paragraphs that changed since the last call, and the heights above.
  void measure();
  // Lets the scrolled view of an info line show at most `height` pixels of it.
  static void setHeight(GtkWidget* scroll, int height, bool scrolls);
  // Ctrl+C in `window`; false leaves the key to the field.
  static gboolean copy(GtkWidget* window);
};

}  // namespace ruvo::platform::gtk

#endif  // RUVO_PLATFORM_GTKANSWERTEXT_H_
