// The mirror of the model's view tree in GTK widgets: each view's widget is made on first sight
// and then kept up to date in place (texts, fields, buttons, images, stacks, scroll views, lists
// and their selection); widgets of views that left the model are dropped. Main thread only.
#ifndef RUVO_PLATFORM_GTKMIRROR_H_
#define RUVO_PLATFORM_GTKMIRROR_H_

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/GtkAnswerText.h"
#include "Platform/Platform.h"
#include "Platform/View.h"

namespace ruvo::platform::gtk {

// The widget drawn for one view of the model. It is made once and then kept up to date in
// place: a streamed answer changes the info line's last paragraph, not the tree, and the
// field stays where it is with the user's selection.
struct Node {
  std::shared_ptr<View> view;   // held, so that no other view takes its address meanwhile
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
  // Wrapping texts of several paragraphs (the info line): the text view in the scrolled view,
  // and each paragraph's markup and measure.
  AnswerText answer;
};

class WidgetMirror {
 public:
  explicit WidgetMirror(Platform& platform) : platform_(platform) {}
  ~WidgetMirror();
  WidgetMirror(const WidgetMirror&) = delete;

  // Starts a pass over the tree of one window.
  void begin();
  // The widget of `v`, made on first sight, brought up to date with the model.
  GtkWidget* update(const std::shared_ptr<View>& v);
  // Something drawn changed in the current pass.
  bool changed() const { return changed_; }
  // The info line of the tree of the current pass, or nullptr.
  Node* info() const { return info_; }
  // The fields of the current pass take the model's new selection (and with `focus`, the
  // keyboard).
  void applySelections(bool focus);
  // Scrolls each list to its requested row once it is laid out.
  void scrollLists();
  // Drops the widgets of views that left the model.
  void sweep();

 private:
  GtkWidget* newLabel(const std::string& markup, bool selectable, bool wraps, int width);
  GtkWidget* create(const std::shared_ptr<View>& v);
  void updateField(Node& n, TextField& f);
  void applySelection(Node& n, TextField& f, bool focus);
  void updateTable(Node& n, TableView& tv);

  Platform& platform_;
  std::map<const View*, Node> nodes_;
  bool changed_ = false;
  Node* info_ = nullptr;
  std::vector<std::pair<Node*, TextField*>> fields_;
};

}  // namespace ruvo::platform::gtk

#endif  // RUVO_PLATFORM_GTKMIRROR_H_
