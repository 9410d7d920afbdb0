#include "Platform/GtkMirror.h"

#include <algorithm>

namespace ruvo::platform::gtk {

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

// Keeps a model object alive as long as the widget that calls into it.
template <typename T>
void Keep(GtkWidget* w, std::shared_ptr<T> v) {
  g_object_set_data_full(G_OBJECT(w), "ruvo-view", new std::shared_ptr<T>(std::move(v)),
                         [](gpointer p) { delete static_cast<std::shared_ptr<T>*>(p); });
}

void RemoveChildren(GtkWidget* box) {
  while (GtkWidget* c = gtk_widget_get_first_child(box)) gtk_box_remove(GTK_BOX(box), c);
}

bool SameRuns(const std::vector<AttributedString::Run>& a,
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
int CharOffset(const std::string& s, size_t units) {
  int chars = 0;
  size_t u = 0;
  for (size_t i = 0; i < s.size() && u < units;) {
    gunichar c = g_utf8_get_char_validated(s.c_str() + i, static_cast<gssize>(s.size() - i));
    const size_t len = (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2))
                           ? 1
                           : static_cast<size_t>(g_utf8_next_char(s.c_str() + i) - (s.c_str() + i));
    u += c > 0xFFFF && c < 0x110000 ? 2 : 1;
    i += len;
    chars++;
  }
  return chars;
}

// Character offset `chars` of `s` in UTF-16 units.
size_t Utf16Offset(const std::string& s, int chars) {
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

}  // namespace

WidgetMirror::~WidgetMirror() {
  for (auto& [v, n] : nodes_) g_object_unref(n.widget);
}

void WidgetMirror::begin() {
  changed_ = false;
  info_ = nullptr;
  fields_.clear();
}

void WidgetMirror::applySelections(bool focus) {
  for (auto& [n, f] : fields_) applySelection(*n, *f, focus);
}

GtkWidget* WidgetMirror::newLabel(const std::string& markup, bool selectable, bool wraps,
                                  int width) {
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
                   &platform_);
  return w;
}

GtkWidget* WidgetMirror::create(const std::shared_ptr<View>& v) {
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
      const size_t from = Utf16Offset(text, start);
      field->selection = {from, Utf16Offset(text, end) - from};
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
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(w), GTK_POLICY_NEVER, GTK_POLICY_EXTERNAL);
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
GtkWidget* WidgetMirror::update(const std::shared_ptr<View>& v) {
  auto [it, fresh] = nodes_.try_emplace(v.get());
  Node& n = it->second;
  if (fresh) {
    n.view = v;
    n.widget = g_object_ref_sink(create(v));
    // Its signals call into the model: the model lives as long as the widget.
    Keep(n.widget, v);
    changed_ = true;
  }
  n.seen = true;
  GtkWidget* w = n.widget;
  if (n.hidden != v->hidden) {
    gtk_widget_set_visible(w, !v->hidden);
    n.hidden = v->hidden;
    changed_ = true;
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
    changed_ = true;
  }
  if (auto f = std::dynamic_pointer_cast<TextField>(v)) {
    updateField(n, *f);
    fields_.emplace_back(&n, f.get());
  } else if (auto t = std::dynamic_pointer_cast<TextView>(v)) {
    const bool same = n.text && n.text->string() == t->string() &&
                      SameRuns(n.text->runs(), t->text.runs()) && n.font == t->font &&
                      n.color == t->color && n.lineWidth == t->preferredMaxLayoutWidth;
    if (!same) {
      changed_ = true;
      const std::optional<AttributedString> before = std::move(n.text);
      const bool restyle = n.font != t->font || n.color != t->color;
      n.text = t->text;
      n.font = t->font;
      n.color = t->color;
      n.lineWidth = t->preferredMaxLayoutWidth;
      if (GTK_IS_SCROLLED_WINDOW(w)) {
        if (n.answer.view == nullptr) {
          n.answer.view = AnswerText::newView(platform_);
          gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(w), n.answer.view);
        }
        n.answer.update(*t, before, restyle);
      } else {
        gtk_label_set_markup(GTK_LABEL(w), markupOf(*t, 0, std::string::npos, 0).c_str());
      }
    }
    if (GTK_IS_SCROLLED_WINDOW(w)) info_ = &n;
    const bool thinking = t->mask.has_value();
    if (thinking != n.thinking) {
      GtkWidget* target = n.answer.view != nullptr ? n.answer.view : w;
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
      changed_ = true;
    }
  } else if (auto i = std::dynamic_pointer_cast<ImageView>(v)) {
    const std::string name =
        IconName(i->symbol) + std::string("@") + std::to_string(static_cast<int>(i->pointSize));
    if (n.iconName != name) {
      gtk_image_set_from_icon_name(GTK_IMAGE(w), IconName(i->symbol));
      gtk_image_set_pixel_size(GTK_IMAGE(w), static_cast<int>(i->pointSize));
      n.iconName = name;
      changed_ = true;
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
      RemoveChildren(w);
      for (GtkWidget* cw : widgets) {
        if (GtkWidget* parent = gtk_widget_get_parent(cw)) gtk_box_remove(GTK_BOX(parent), cw);
        gtk_box_append(GTK_BOX(w), cw);
      }
      n.children = std::move(now);
      changed_ = true;
    }
  } else if (auto sc = std::dynamic_pointer_cast<ScrollView>(v)) {
    GtkWidget* child = sc->document ? update(sc->document) : nullptr;
    if (child != n.child) {
      gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(w), child);
      n.child = child;
      changed_ = true;
    }
  } else if (auto tv = std::dynamic_pointer_cast<TableView>(v)) {
    updateTable(n, *tv);
  }
  return w;
}

void WidgetMirror::updateField(Node& n, TextField& f) {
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
void WidgetMirror::applySelection(Node& n, TextField& f, bool focus) {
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
  const int start = CharOffset(f.string(), f.selection.location);
  const int end = CharOffset(f.string(), f.selection.location + f.selection.length);
  // The caret goes to the start of the selection first, so the field scrolls to show it.
  gtk_editable_set_position(GTK_EDITABLE(e), start);
  gtk_editable_select_region(GTK_EDITABLE(e), start, end);
}

void WidgetMirror::updateTable(Node& n, TableView& tv) {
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
    changed_ = true;
  } else {
    for (const auto& r : tv.rowViews()) update(r);
  }
  const int rows = static_cast<int>(tv.rowViews().size());
  // The row the model selects and the one drawn selected, -1 for none.
  const int want =
      tv.selectedRow && *tv.selectedRow >= 0 && *tv.selectedRow < rows ? *tv.selectedRow : -1;
  GtkListBoxRow* drawn = gtk_list_box_get_selected_row(GTK_LIST_BOX(w));
  const int drawnIndex = drawn != nullptr ? gtk_list_box_row_get_index(drawn) : -1;
  if (want != drawnIndex) {
    if (want >= 0) {
      gtk_list_box_select_row(GTK_LIST_BOX(w),
                              gtk_list_box_get_row_at_index(GTK_LIST_BOX(w), want));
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
void WidgetMirror::scrollLists() {
  for (auto& [v, n] : nodes_) {
    if (!n.scrollTo) continue;
    auto* tv = dynamic_cast<const TableView*>(v);
    GtkWidget* scroll = gtk_widget_get_parent(n.widget);
    while (scroll != nullptr && !GTK_IS_SCROLLED_WINDOW(scroll))
      scroll = gtk_widget_get_parent(scroll);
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
void WidgetMirror::sweep() {
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (it->second.seen) {
      it->second.seen = false;
      ++it;
      continue;
    }
    if (info_ == &it->second) info_ = nullptr;
    g_object_unref(it->second.widget);
    it = nodes_.erase(it);
  }
}

}  // namespace ruvo::platform::gtk
