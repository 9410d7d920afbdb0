/*
 * Works out view heights from content alone, with stacks asking their visible children
 * recursively, and rebuilds a table's row views from its callbacks.
 */
#include "Platform/View.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace ruvo::platform {

int TextView::lineCount(double width) const {
  const std::string& s = text.string();
  if (s.empty()) return 0;
  const double w = preferredMaxLayoutWidth > 0 ? preferredMaxLayoutWidth : width;
  // At least one character per line, which avoids dividing by zero. At font size 13 and width 65 a
  // line holds 10 characters, so 25 characters take 3 lines and 49 units of height.
  const double perLine = std::max(1.0, std::floor(w / (font.size * 0.5)));
  int lines = 0;
  for (std::string_view line : base::SplitLines(s)) {
    const size_t chars = base::RuneCount(line);
    lines += wraps && w > 0 ? std::max(1, static_cast<int>(std::ceil(chars / perLine))) : 1;
  }
  if (maximumNumberOfLines > 0) lines = std::min(lines, maximumNumberOfLines);
  return lines;
}

double TextView::fittingHeight(double width) const {
  if (fixedHeight) return *fixedHeight;
  return std::ceil(lineCount(width) * font.size * 1.25);
}

double StackView::fittingHeight(double width) const {
  if (fixedHeight) return *fixedHeight;
  const double inner = width - insets.left - insets.right;
  double h = 0;
  int shown = 0;
  for (const auto& v : arranged) {
    if (v->hidden) continue;
    const double vh = v->fittingHeight(inner);
    if (axis == Axis::vertical) {
      // Spacing goes only between shown views; hidden ones add neither height nor a gap.
      h += vh + (shown > 0 ? spacing : 0);
    } else {
      h = std::max(h, vh);
    }
    shown++;
  }
  return h + insets.top + insets.bottom;
}

void TableView::reloadData() {
  rowViews_.clear();
  const int n = rows();
  // A null view keeps its slot, so indexes still match row numbers.
  for (int i = 0; i < n; i++) rowViews_.push_back(viewForRow ? viewForRow(i) : nullptr);
  if (selectedRow && *selectedRow >= n) selectedRow.reset();
}

}  // namespace ruvo::platform
