// The window and view model of the panel: plain objects holding what a window system would
// draw (texts, visibility, frames, selection), with layout metrics that depend only on their
// content, so the same state always gives the same geometry. A desktop backend draws from this
// model; the tests read it. Main thread only.
#ifndef RUVO_PLATFORM_VIEW_H_
#define RUVO_PLATFORM_VIEW_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Platform.h"
#include "Platform/Text.h"

namespace ruvo::platform {

struct Insets {
  double top = 0, left = 0, bottom = 0, right = 0;
};

class View {
 public:
  virtual ~View() = default;
  // The height the view asks for when laid out `width` wide.
  virtual double fittingHeight(double width) const = 0;
  bool hidden = false;
  std::string accessibilityDescription;
  std::string toolTip;
  std::optional<double> fixedHeight;  // a height constraint
  std::optional<double> fixedWidth;   // a width constraint
};

// An image: the name of a system symbol (empty: an empty image).
class ImageView : public View {
 public:
  double fittingHeight(double) const override { return fixedHeight.value_or(pointSize); }
  std::string symbol;
  double pointSize = 16;
  Color tint = Color::secondaryLabel;
};

class ProgressIndicator : public View {
 public:
  double fittingHeight(double) const override { return fixedHeight.value_or(16); }
  bool animating = false;
  void startAnimation() { animating = true; }
  void stopAnimation() { animating = false; }
};

// A thin horizontal line.
class Box : public View {
 public:
  double fittingHeight(double) const override { return fixedHeight.value_or(1); }
};

// The gradient mask that dims a label's text with a bright band sweeping across it.
struct GradientMask {
  Rect frame;
  std::vector<double> alphas;
  std::vector<double> locations;
  std::vector<double> animatedTo;
  double duration = 0;
  bool repeatsForever = false;
  std::string animationKey;
};

// Read-only or editable text. Its height is its line count times its line height: a character
// takes 0.5 of the font size in width, a line 1.25 of it in height, and text wraps at `width`
// (`preferredMaxLayoutWidth` when set) up to `maximumNumberOfLines`.
class TextView : public View {
 public:
  double fittingHeight(double width) const override;
  int lineCount(double width) const;

  AttributedString text;
  Font font = Font::system(13);
  Color color = Color::label;
  int maximumNumberOfLines = 0;  // 0: no limit
  double preferredMaxLayoutWidth = 0;
  bool selectable = false;
  bool wraps = true;
  std::optional<GradientMask> mask;  // drawn as a pulse of the text while it is set

  void setString(const std::string& s) { text = AttributedString(s); }
  const std::string& string() const { return text.string(); }
};

// A one-line editable field. Selection offsets are in UTF-16 units, as editors count.
class TextField : public TextView {
 public:
  // The commands a field hands its delegate before acting on them itself.
  enum class Command { cancel, moveDown, moveUp, insertNewline, other };

  std::string placeholder;
  bool firstResponder = false;
  struct Range {
    size_t location = 0, length = 0;
    bool operator==(const Range&) const = default;
  };
  Range selection;
  Range scrolledTo;
  // Selects `range` (and scrolls it into view): the drawn field takes it over even when it is
  // the same range as before, since the user may have moved the selection since.
  void select(Range range) {
    selection = range;
    scrolledTo = range;
    selectionChanges++;
  }
  uint64_t selectionChanges = 0;
  bool hasEditor() const { return firstResponder; }
  // Delivers a command as the keyboard would: to the delegate first; true when it took it.
  bool perform(Command command) { return onCommand ? onCommand(command) : false; }
  std::function<bool(Command)> onCommand;
};

class Button : public View {
 public:
  double fittingHeight(double) const override { return fixedHeight.value_or(24); }
  std::string title;
  std::string identifier;
  std::string symbol;
  std::string keyEquivalent;
  std::optional<Color> bezelColor;
  bool bordered = true;
  double symbolPointSize = 0;
  std::function<void(Button&)> action;
  // Clicks the button as the user would.
  void performClick() {
    if (action) action(*this);
  }
};

// Lays its visible arranged views out in a row or a column.
class StackView : public View {
 public:
  enum class Axis { horizontal, vertical };
  explicit StackView(Axis axis = Axis::horizontal) : axis(axis) {}
  double fittingHeight(double width) const override;
  Axis axis;
  double spacing = 0;
  Insets insets;
  std::vector<std::shared_ptr<View>> arranged;
  void addArranged(std::shared_ptr<View> v) { arranged.push_back(std::move(v)); }
  void removeAllArranged() { arranged.clear(); }
};

// A one-column list whose rows come from its data source.
class TableView : public View {
 public:
  double fittingHeight(double) const override { return fixedHeight.value_or(rowHeight * rows()); }
  double rowHeight = 36;
  std::function<int()> numberOfRows;
  std::function<std::shared_ptr<View>(int)> viewForRow;
  std::function<void()> doubleAction;

  int rows() const { return numberOfRows ? numberOfRows() : 0; }
  // Rebuilds the row views from the data source.
  void reloadData();
  const std::vector<std::shared_ptr<View>>& rowViews() const { return rowViews_; }

  std::optional<int> selectedRow;
  std::optional<int> scrolledToRow;
  void selectRow(int row) { selectedRow = row; }
  void scrollRowToVisible(int row) {
    scrolledToRow = row;
    scrollRequests++;
  }
  uint64_t scrollRequests = 0;
  void doubleClick() {
    if (doubleAction) doubleAction();
  }

 private:
  std::vector<std::shared_ptr<View>> rowViews_;
};

// Clips its document view to its own frame height.
class ScrollView : public View {
 public:
  double fittingHeight(double) const override { return fixedHeight.value_or(frameHeight); }
  std::shared_ptr<View> document;
  double frameHeight = 0;
  bool drawsBackground = false;
  bool hasVerticalScroller = false;
};

// A key press that may be a key equivalent: modifier flags and the characters ignoring them.
struct KeyEvent {
  uint32_t modifiers = 0;  // kCommandKey and friends
  std::string characters;
};

// A borderless floating window. The frame is in the unflipped global space of the screens.
class Window {
 public:
  virtual ~Window() = default;
  virtual bool canBecomeKey() const { return true; }
  virtual bool canBecomeMain() const { return true; }
  // True when the window handled the key equivalent.
  virtual bool performKeyEquivalent(const KeyEvent&) { return false; }

  Rect frame;
  bool visible = false;
  bool key = false;
  double alpha = 1;
  bool floating = false;  // stays above other windows and out of the task list
  double cornerRadius = 0;
  int displays = 0;  // how often it was drawn
  std::shared_ptr<View> contentView;

  // Window-delegate callback, when set.
  std::function<void()> onResignKey;

  void makeKeyAndOrderFront() {
    visible = true;
    if (canBecomeKey()) key = true;
  }
  void orderFrontRegardless() { visible = true; }
  void orderOut() {
    visible = false;
    resignKey();
  }
  // The window system gave a shown window the keyboard again (the user clicked back into it).
  void becomeKey() {
    if (visible && canBecomeKey()) key = true;
  }
  // The window loses the keyboard (another application or window took it).
  void resignKey() {
    if (!key) return;
    key = false;
    if (onResignKey) onResignKey();
  }
  void display() { displays++; }
  void setFrameTopLeftPoint(Point p) {
    frame.x = p.x;
    frame.y = p.y - frame.height;
  }
};

}  // namespace ruvo::platform

#endif  // RUVO_PLATFORM_VIEW_H_
