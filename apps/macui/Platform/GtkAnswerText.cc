#include "Platform/GtkAnswerText.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

#include "Platform/GtkTheme.h"

namespace ruvo::platform::gtk {

namespace {

// The width of the info line's scroll bar (see the style sheet), kept free at its right.
constexpr int kScrollGutter = 10;

std::string Escape(std::string_view s) {
  char* e = g_markup_escape_text(s.data(), static_cast<gssize>(s.size()));
  std::string out(e);
  g_free(e);
  return out;
}

// A number as markup writes it, whatever the locale.
std::string Number(double v) {
  char s[32];
  auto [end, ec] = std::to_chars(s, s + sizeof s, v);
  return ec == std::errc() ? std::string(s, end) : "0";
}

// The tag of a run's character attributes (over the text's own font and colour).
GtkTextTag* RunTag(GtkTextBuffer* buffer, const Attributes& at, const TextView& t) {
  const Font font = at.font.value_or(t.font);
  const Color color = at.color.value_or(t.color);
  const std::string name = "run " + std::to_string(font.size) + " " +
                           std::to_string(static_cast<int>(font.weight)) + " " +
                           std::to_string(font.italic) + std::to_string(font.monospaced) + " " +
                           ColorName(color) + " " + at.link.value_or("");
  GtkTextTagTable* table = gtk_text_buffer_get_tag_table(buffer);
  if (GtkTextTag* tag = gtk_text_tag_table_lookup(table, name.c_str())) return tag;
  // The size in the screen's pixels, like the field's (not in typographic points).
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_absolute_size(desc, font.size * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.weight == Weight::semibold ? PANGO_WEIGHT_SEMIBOLD
                                          : font.weight == Weight::medium ? PANGO_WEIGHT_MEDIUM
                                                                          : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  if (font.monospaced) pango_font_description_set_family(desc, "monospace");
  GtkTextTag* tag = gtk_text_buffer_create_tag(buffer, name.c_str(), "font-desc", desc,
                                               "foreground", ColorName(color), nullptr);
  pango_font_description_free(desc);
  if (at.link) {
    g_object_set(tag, "underline", PANGO_UNDERLINE_SINGLE, nullptr);
    g_object_set_data_full(G_OBJECT(tag), "ruvo-link", g_strdup(at.link->c_str()), g_free);
  }
  return tag;
}

// The tag of a paragraph's style.
GtkTextTag* ParagraphTag(GtkTextBuffer* buffer, int spacing, double lineHeight, int indent) {
  const std::string name = "paragraph " + std::to_string(spacing) + " " +
                           std::to_string(lineHeight) + " " + std::to_string(indent);
  GtkTextTagTable* table = gtk_text_buffer_get_tag_table(buffer);
  if (GtkTextTag* tag = gtk_text_tag_table_lookup(table, name.c_str())) return tag;
  GtkTextTag* tag = gtk_text_buffer_create_tag(buffer, name.c_str(), "pixels-below-lines", spacing,
                                               "indent", -indent, nullptr);
  if (lineHeight > 0) g_object_set(tag, "line-height", static_cast<float>(lineHeight), nullptr);
  return tag;
}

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
    // The size in the screen's pixels, like the field's (not in typographic points).
    std::string span = "<span font_desc=\"" + Number(font.size) + "px\"";
    if (font.weight == Weight::semibold) span += " weight=\"semibold\"";
    if (font.weight == Weight::medium) span += " weight=\"medium\"";
    if (font.italic) span += " style=\"italic\"";
    if (font.monospaced) span += " font_family=\"monospace\"";
    if (auto color = run.attributes.color ? run.attributes.color : baseColor) {
      span += std::string(" foreground=\"") + ColorName(*color) + "\"";
    }
    span += ">";
    std::string body = Escape(text.string().substr(start, end - start));
    if (run.attributes.link)
      body = "<a href=\"" + Escape(*run.attributes.link) + "\">" + body + "</a>";
    out += span + body + "</span>";
  }
  return out;
}

// A label for the bytes [from, to) of `t` with its paragraph's line height.
std::string markupOf(const TextView& t, size_t from, size_t to, double lineHeight) {
  std::string markup = pangoMarkup(t.text, t.font, t.color, from, to);
  if (lineHeight > 0) {
    markup = "<span line_height=\"" + Number(lineHeight) + "\">" + markup + "</span>";
  }
  return markup;
}

// The text view of the info line: read-only, without a caret, selectable with the mouse, and
// left out of the keyboard focus (which stays in the field; Ctrl+C copies from here, see
// attach). A click on a link opens it with the platform's opener.
GtkWidget* AnswerText::newView(Platform& platform) {
  GtkWidget* v = gtk_text_view_new();
  gtk_widget_add_css_class(v, "ruvo-info");
  gtk_text_view_set_editable(GTK_TEXT_VIEW(v), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(v), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(v), GTK_WRAP_WORD_CHAR);
  gtk_widget_set_focusable(v, FALSE);
  gtk_widget_set_halign(v, GTK_ALIGN_START);
  GtkGesture* click = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_PRIMARY);
  g_signal_connect(
      click, "released",
      G_CALLBACK(+[](GtkGestureClick* g, int presses, double x, double y, gpointer data) {
        auto* view = GTK_TEXT_VIEW(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(g)));
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
        if (presses != 1 || gtk_text_buffer_get_has_selection(buffer)) return;
        int bx = 0;
        int by = 0;
        gtk_text_view_window_to_buffer_coords(view, GTK_TEXT_WINDOW_WIDGET, static_cast<int>(x),
                                              static_cast<int>(y), &bx, &by);
        GtkTextIter at;
        if (!gtk_text_view_get_iter_at_location(view, &at, bx, by)) return;
        GSList* tags = gtk_text_iter_get_tags(&at);
        for (GSList* l = tags; l != nullptr; l = l->next) {
          if (auto* url =
                  static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "ruvo-link"))) {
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
gboolean AnswerText::copy(GtkWidget* window) {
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

// The text of the info line in one text view, so that a selection can run across paragraphs
// and holds while an answer streams in: only what changed is replaced (the text after the
// common beginning, the styles from the start of the first paragraph whose styles changed).
// Each paragraph has its style (spacing after it, line-height multiple, and for a bullet item
// a hanging indent so wrapped lines hang under the text). The view shows at most
// `maximumNumberOfLines` lines and scrolls the rest under a scroll bar that stays in sight.
void AnswerText::update(const TextView& t, const std::optional<AttributedString>& before,
                        bool restyle) {
  // The text leaves room at its right for the scroll bar of a long text.
  const int width = static_cast<int>(t.preferredMaxLayoutWidth) - kScrollGutter;
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_widget_set_size_request(view, width, -1);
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
    if (a < b) apply(RunTag(buffer, run.attributes, t), a, b);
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
      PangoLayout* prefix = gtk_widget_create_pango_layout(view, nullptr);
      pango_layout_set_markup(prefix, markupOf(t, p, rest, 0).c_str(), -1);
      PangoRectangle logical;
      pango_layout_get_pixel_extents(prefix, nullptr, &logical);
      g_object_unref(prefix);
      indent = std::max(logical.width, 1);
    }
    const int spacing = last ? 0 : static_cast<int>(style.paragraphSpacing);
    if (p >= restyleFrom) {
      // Over the line break too, which carries an empty paragraph's style.
      apply(ParagraphTag(buffer, spacing, style.lineHeightMultiple, indent), p,
            last ? stop : stop + 1);
    }
    std::string markup = markupOf(t, p, stop, style.lineHeightMultiple);
    if (p == stop && !last) {
      // An empty paragraph is drawn at the font of its line break (the text view takes an empty
      // line's font from there), not at the view's own: it is measured as a space in that font.
      markup = markupOf(t, p, p + 1, style.lineHeightMultiple);
      std::replace(markup.begin(), markup.end(), '\n', ' ');
    }
    const std::string key = markup + "\x1f" + std::to_string(spacing) + "\x1f" +
                            std::to_string(indent) + "\x1f" + std::to_string(width);
    if (index >= paragraphs.size() || paragraphs[index].key != key) {
      Paragraph para{key, markup, -1, spacing, width, indent, {}};
      if (index < paragraphs.size()) {
        paragraphs[index] = std::move(para);
      } else {
        paragraphs.push_back(std::move(para));
      }
    }
    index++;
    if (last) break;
    p = stop + 1;
  }
  paragraphs.resize(index);
  maxLines = t.maximumNumberOfLines;
  measured = false;
}

// Measures the paragraphs of the info line that changed, laid out as the text view lays them
// out (one Pango layout per paragraph, at the view's width, with its hanging indent), and sets
// the height it shows: every line up to the limit, and not a pixel of the next; the rest
// scrolls.
void AnswerText::measure() {
  if (measured) return;
  measured = true;
  int lines = 0, shown = 0, total = 0;
  cappedHeight = -1;
  for (auto& para : paragraphs) {
    if (para.height < 0) {
      PangoLayout* layout = gtk_widget_create_pango_layout(view, nullptr);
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
    if (&para == &paragraphs.front()) {
      lineHeight = std::max(1, para.lineTops.size() > 1 ? para.lineTops[1] : para.height);
    }
    total += para.height + para.spacing;
    if (cappedHeight >= 0) continue;
    const int count = std::max<int>(1, static_cast<int>(para.lineTops.size()));
    if (maxLines > 0 && lines + count > maxLines) {
      const size_t first = static_cast<size_t>(maxLines - lines);
      cappedHeight = shown + (first < para.lineTops.size() ? para.lineTops[first] : 0);
    } else {
      lines += count;
      shown += para.height + para.spacing;
    }
  }
  naturalHeight = total;
}

// The info line shows at most `height` pixels; with `scrolls`, the rest scrolls under a
// scroll bar that stays in sight, so it shows that there is more. (The scrolled view asks its
// text for a height without giving it the width, so the bound is what keeps its natural
// height to the text's; without a scroll bar it asks for no more room than that.)
void AnswerText::setHeight(GtkWidget* scroll, int height, bool scrolls) {
  GtkScrolledWindow* sw = GTK_SCROLLED_WINDOW(scroll);
  gtk_scrolled_window_set_policy(sw, GTK_POLICY_NEVER,
                                 scrolls ? GTK_POLICY_ALWAYS : GTK_POLICY_EXTERNAL);
  gtk_scrolled_window_set_overlay_scrolling(sw, !scrolls);
  gtk_scrolled_window_set_min_content_height(sw, -1);
  gtk_scrolled_window_set_max_content_height(sw, height);
  gtk_scrolled_window_set_min_content_height(sw, height);
}

}  // namespace ruvo::platform::gtk
