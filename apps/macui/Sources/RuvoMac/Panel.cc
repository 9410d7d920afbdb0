/*
 * Runs the floating search panel: it builds the views, sends a typed question to the background
 * service and turns the events that come back into text, result rows and approval buttons. Views
 * and state are touched on the main queue, while blocking client calls run on io_ or
 * approvalQueue_ and hop back. Two guards protect those hops: the weak copy of life_ tells whether
 * the controller still exists, and queryGen_ tells whether the question is still the current one.
 * Changes to what is shown end in relayout, which derives visibility and height from the current
 * state.
 */
#include "RuvoMac/Panel.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "api/settingslink.h"
#include "base/text.h"
#include "serve/addr.h"

namespace ruvo::mac {

using platform::AttributedString;
using platform::Attributes;
using platform::Color;
using platform::Font;
using platform::ParagraphStyle;
using platform::StackView;
using platform::TextField;
using platform::Weight;

namespace {

constexpr double kWidth = 640;
constexpr double kCollapsed = 56;
constexpr double kRowHeight = 36;
// Caps the list's height, not its length: relayout gives at most 8 * 36 = 288 points, and further
// rows are reached by scrolling.
constexpr int kVisibleRows = 8;

// Strips only spaces and tabs, so other white space at the ends stays. A blank text comes back
// empty, which callers use to detect a heading or question with no content.
std::string TrimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The length of a UTF-8 text in UTF-16 units, as text editors count: two for a character beyond
// U+FFFF, one for any other and for each invalid byte (which reads as U+FFFD).
size_t Utf16Length(std::string_view s) {
  // An "a" followed by one emoji is 5 bytes of UTF-8 but counts 1 + 2 = 3 here. Selection ranges
  // in the field are given in these units, so a byte count would overshoot.
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s.substr(i));
    n += d.rune > 0xFFFF ? 2 : 1;
    i += d.size;
  }
  return n;
}

// Each word with its first letter in capitals and the rest in lower case.
std::string Capitalized(const std::string& s) {
  std::string out = s;
  bool start = true;
  for (char& c : out) {
    // The character functions are undefined for negative values other than EOF, which a plain char
    // can hold for bytes outside ASCII. Only white space starts a new word, so "allow-once"
    // becomes "Allow-once".
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isspace(u)) {
      start = true;
      continue;
    }
    c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
    start = false;
  }
  return out;
}

std::string DescribeError(const client::RuvoError& e) { return e.describe(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// RuvoPanel

bool RuvoPanel::performKeyEquivalent(const platform::KeyEvent& event) {
  // The comparison is for equality, so Command with a further modifier goes on to the window's own
  // handling. Returning true marks the key as consumed.
  if (event.modifiers == platform::kCommandKey && event.characters == ",") {
    if (onSettings) onSettings();
    return true;
  }
  return platform::Window::performKeyEquivalent(event);
}

// ---------------------------------------------------------------------------------------------
// Markdown

AttributedString PanelController::markdown(const std::string& text, double size) {
  // Block syntax is rewritten by hand first, because the parser used below handles inline markup
  // only. "- item" becomes a bullet, two spaces and "item"; "## Setup" becomes "**Setup**". Other
  // lines are copied untrimmed, so their indentation survives.
  std::string prepared;
  bool firstLine = true;
  for (std::string_view line : base::SplitLines(text)) {
    if (!firstLine) prepared += "\n";
    firstLine = false;
    std::string trimmed = TrimSpacesAndTabs(line);
    if (trimmed.starts_with("- ") || trimmed.starts_with("* ")) {
      prepared += "\u2022  " + trimmed.substr(2);
    } else if (trimmed.starts_with("#")) {
      std::string heading = TrimSpacesAndTabs(trimmed.substr(trimmed.find_first_not_of('#') ==
                                                                     std::string::npos
                                                                 ? trimmed.size()
                                                                 : trimmed.find_first_not_of('#')));
      // A heading without text is an empty strong span: nothing to show.
      if (!heading.empty()) prepared += "**" + heading + "**";
    } else {
      prepared += line;
    }
  }

  platform::ParsedMarkdown parsed = platform::parseInlineMarkdown(prepared);
  Attributes base;
  base.font = Font::system(size);
  base.color = Color::label;
  base.paragraph = ParagraphStyle{9, 1.22, 0, true};
  AttributedString out(parsed.text, base);

  // Bullet paragraphs hang their continuation lines under the item's text.
  const std::string& s = out.string();
  // The lines are views into s, so the pointer difference is the line's byte offset in the text.
  // This holds only while the string itself is left unchanged, and the updates here alter nothing
  // but attributes.
  for (std::string_view line : ::base::SplitLines(s)) {  // `base` here names the attributes
    if (line.starts_with("\u2022")) {
      out.update(static_cast<size_t>(line.data() - s.data()), line.size(),
                 [](Attributes& a) { a.paragraph = ParagraphStyle{5, 1.22, 18, true}; });
    }
  }

  // Applied after the base and bullet styles, so runs refine them. Each branch replaces the whole
  // font and the last match wins: at size 16 a code run gets 14.5 monospaced, but one that is also
  // strong ends with the semibold system font at 16.
  for (const platform::MarkdownRun& run : parsed.runs) {
    out.update(run.start, run.length, [&](Attributes& a) {
      if (run.intent & platform::kCode) {
        a.font = Font::monospacedSystem(size - 1.5);
        a.color = Color::label;
      }
      if (run.intent & platform::kStronglyEmphasized) {
        a.font = Font::system(size, Weight::semibold);
        a.color = Color::label;
      }
      if (run.intent & platform::kEmphasized) a.font = Font::system(size).italicVariant();
      if (run.link) a.link = *run.link;
    });
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Creation and layout

PanelController::PanelController(client::RuvoClient client, platform::Platform& platform)
    : client_(std::move(client)),
      platform_(platform),
      trace_([&] {
        // Tracing is on only for the exact value "1"; an unset variable or any other text leaves
        // it off.
        auto it = platform.environment.find("RUVO_MACUI_TRACE");
        return it != platform.environment.end() && it->second == "1";
      }()) {
  panel = std::make_shared<RuvoPanel>();
  panel->frame = {0, 0, kWidth, kCollapsed};
  panel->floating = true;
  // The panel is shared and can outlive this controller, so its callbacks carry a weak copy of
  // life_ and do nothing once that has expired.
  panel->onResignKey = [this, life = std::weak_ptr<bool>(life_)] {
    if (life.lock()) windowDidResignKey();
  };
  panel->onSettings = [this, life = std::weak_ptr<bool>(life_)] {
    if (life.lock()) openSettings();
  };
  build();
}

PanelController::~PanelController() {
  // Dropping life_ first turns callbacks still waiting on the main queue into no-ops. Raising the
  // generation then makes a running query's cancel check return true, and closing the stream ends
  // a read that is blocked waiting for the service.
  life_.reset();
  queryGen_++;
  if (stream_) stream_->close();
  panel->onResignKey = nullptr;
  panel->onSettings = nullptr;
}

// Creates the whole view tree once; later code only hides, fills and resizes these objects. The
// views must all exist before relayout runs at the end, since it reads or sets the info text,
// divider, scroll view, approval area and content.
void PanelController::build() {
  root = std::make_shared<StackView>(StackView::Axis::vertical);
  panel->contentView = root;
  glass = std::make_shared<platform::Box>();
  panel->cornerRadius = 28;

  icon = std::make_shared<platform::ImageView>();
  icon->symbol = "magnifyingglass";
  icon->accessibilityDescription = "Search";
  icon->pointSize = 22;
  icon->tint = Color::secondaryLabel;
  // As wide as the spinner that takes its place, so the field does not move between the two.
  icon->fixedWidth = 26;

  field = std::make_shared<TextField>();
  field->font = Font::system(26);
  field->placeholder = "Ruvo Search";
  field->wraps = false;
  field->maximumNumberOfLines = 1;
  field->onCommand = [this](TextField::Command c) { return control(c); };

  gear = std::make_shared<platform::Button>();
  gear->symbol = "gearshape";
  gear->accessibilityDescription = "Settings";
  gear->symbolPointSize = 17.6;
  gear->bordered = false;
  gear->toolTip = "Settings (Ctrl+,)";
  gear->action = [this](platform::Button&) { openSettings(); };

  spinner = std::make_shared<platform::ProgressIndicator>();
  spinner->fixedWidth = 26;
  spinner->hidden = true;

  topRow = std::make_shared<StackView>(StackView::Axis::horizontal);
  topRow->spacing = 10;
  topRow->insets = {0, 18, 0, 18};
  topRow->fixedHeight = kCollapsed;
  topRow->arranged = {icon, spinner, field, gear};

  divider = std::make_shared<platform::Box>();
  info = std::make_shared<platform::TextView>();
  info->font = Font::system(13);
  info->color = Color::secondaryLabel;
  info->selectable = true;
  info->maximumNumberOfLines = 12;
  info->preferredMaxLayoutWidth = 604;
  infoWrap = std::make_shared<StackView>(StackView::Axis::vertical);
  infoWrap->insets = {8, 18, 8, 18};
  infoWrap->arranged = {info};

  table = std::make_shared<platform::TableView>();
  table->rowHeight = kRowHeight;
  // The table reads rows_ through these callbacks and keeps no rows of its own here, so a change
  // to rows_ has to be followed by reloadData.
  table->numberOfRows = [this] { return static_cast<int>(rows_.size()); };
  table->viewForRow = [this](int row) { return cellFor(row); };
  table->doubleAction = [this] { activateSelected(); };
  scroll = std::make_shared<platform::ScrollView>();
  scroll->document = table;

  approvals = std::make_shared<StackView>(StackView::Axis::horizontal);
  approvals->spacing = 8;
  approvalWrap = std::make_shared<StackView>(StackView::Axis::vertical);
  approvalWrap->insets = {8, 18, 8, 18};
  approvalWrap->arranged = {approvals};

  content = std::make_shared<StackView>(StackView::Axis::vertical);
  content->arranged = {topRow, divider, infoWrap, scroll, approvalWrap};
  root->arranged = {glass, content};

  relayout();

  // Drawn once, invisibly, so the first real show is quick.
  panel->alpha = 0;
  panel->orderFrontRegardless();
  panel->display();
  platform_.commitTransaction(nullptr);
  panel->orderOut();
  panel->alpha = 1;
}

std::shared_ptr<platform::View> PanelController::cellFor(int index) const {
  // Uses at(), which throws for an index outside rows_, so the row count the table works from must
  // match the current rows.
  const Row& row = rows_.at(static_cast<size_t>(index));
  auto cell = std::make_shared<StackView>(StackView::Axis::horizontal);
  cell->spacing = 8;
  cell->insets = {0, 12, 0, 18};
  auto image = std::make_shared<platform::ImageView>();
  image->symbol = row.symbol;
  image->tint = Color::secondaryLabel;
  auto title = std::make_shared<platform::TextView>();
  title->setString(row.title);
  title->font = Font::system(14);
  title->wraps = false;
  auto subtitle = std::make_shared<platform::TextView>();
  subtitle->setString(row.subtitle);
  subtitle->font = Font::system(12);
  subtitle->color = Color::secondaryLabel;
  subtitle->wraps = false;
  cell->arranged = {image, title, subtitle};
  return cell;
}

void PanelController::relayout() {
  // Visibility is worked out afresh from the info text, the rows and the pending approval, so
  // callers change that state first and then call this. With none of the three the panel falls
  // back to its 56 point search row.
  const bool hasInfo = !info->string().empty();
  const bool hasRows = !rows_.empty();
  const bool hasApproval = pendingApproval_.has_value();
  const bool expanded = hasInfo || hasRows || hasApproval;
  divider->hidden = !expanded;
  infoWrap->hidden = !hasInfo;
  scroll->hidden = !hasRows;
  approvalWrap->hidden = !hasApproval;
  const double listHeight =
      kRowHeight * static_cast<double>(std::min<size_t>(rows_.size(), kVisibleRows));
  // Three rows give 3 * 36 = 108 points; twelve give 288, because the count is capped at
  // kVisibleRows.
  scroll->frameHeight = listHeight;
  scroll->fixedHeight = listHeight;
  // The expanded panel keeps a margin of 6 below its content, so the last row or button does
  // not touch the edge.
  content->insets.bottom = expanded ? 6 : 0;
  double height = kCollapsed;
  if (expanded) {
    height = std::max(content->fittingHeight(kWidth), kCollapsed);
    panel->cornerRadius = 24;
  } else {
    panel->cornerRadius = 28;
  }
  // The top edge stays put and the panel grows downward. With the top at 800, a height of 56 puts
  // the origin at 744 and a height of 300 puts it at 500. The old frame must therefore be read
  // before it is replaced.
  const double top = panel->frame.maxY();
  height = fitOnScreen(top, height);
  panel->frame = {panel->frame.x, top - height, kWidth, height};
  panel->display();
}

double PanelController::fitOnScreen(double top, double height) const {
  // Before the panel has been placed there is no screen to fit.
  if (!placedOn_) return height;
  // With the top at 800 and the visible area starting at 70, at most 730 points fit. The result
  // never goes below the collapsed height, even if the space under the top edge is smaller.
  return std::max(kCollapsed, std::min(height, top - placedOn_->visibleFrame.y));
}

void PanelController::position() {
  // Prefers the screen under the mouse and falls back to the first one in the list. With no
  // screens at all the panel keeps its frame and its earlier placement.
  const platform::Screen* screen = nullptr;
  for (const auto& s : platform_.screens) {
    if (s.frame.contains(platform_.mouse)) {
      screen = &s;
      break;
    }
  }
  if (screen == nullptr && !platform_.screens.empty()) screen = &platform_.screens.front();
  if (screen == nullptr) return;
  const platform::Rect& v = screen->visibleFrame;
  // Stored before the call to fitOnScreen below, which measures against this screen; otherwise the
  // height would be fitted to the previous one.
  placedOn_ = *screen;
  const double top = v.maxY() - 0.21 * v.height;
  // The height relayout gave it, unless that would pass the bottom of this screen.
  panel->frame.height = fitOnScreen(top, panel->frame.height);
  // 320 is half of kWidth and centres the panel, so the two must change together. The top lies 21%
  // down the visible area: for one from 0 to 1000 it is at 790.
  panel->setFrameTopLeftPoint({v.midX() - 320, top});
}

void PanelController::setThinking(bool on) {
  icon->hidden = on;
  spinner->hidden = !on;
  if (on) {
    spinner->startAnimation();
  } else {
    spinner->stopAnimation();
  }
  // The old mask goes in both directions: switching off must leave plain text, and switching on
  // needs a mask measured from the text now in info. That text has to be set before this call.
  info->mask.reset();
  if (!on) return;
  const double w = info->preferredMaxLayoutWidth;
  const double h = info->fittingHeight(w);
  // The mask is three text widths wide and starts one width to the left. At the layout width of
  // 604 it spans -604 to 1208, so it reaches well past the text on both sides.
  info->mask = platform::GradientMask{{-w, 0, 3 * w, h},
                                      {0.35, 1, 0.35},
                                      {0, 0.1, 0.2},
                                      {0.8, 0.9, 1.0},
                                      1.4,
                                      true,
                                      "shimmer"};
}

void PanelController::setInfo(const std::string& text, bool primary) {
  // Any new message ends the thinking state, whether it is an answer, an error or a notice. This
  // is why ask sets its "Thinking" text first and only then calls setThinking(true); the other way
  // round the spinner would vanish at once.
  if (!spinner->hidden) {
    icon->hidden = false;
    spinner->hidden = true;
    spinner->stopAnimation();
    info->mask.reset();
  }
  info->font = Font::system(primary ? 16 : 13);
  info->color = primary ? Color::label : Color::secondaryLabel;
  // Only primary text is read as markdown. Notices and errors are shown literally, so an asterisk
  // or a number sign in an error message stays visible.
  if (primary) {
    info->text = markdown(text, 16);
  } else {
    info->setString(text);
  }
  relayout();
}

// ---------------------------------------------------------------------------------------------
// Asking

int PanelController::bumpGeneration() {
  // The number is raised before the stream is closed, so a query that ends because of the close
  // already counts as outdated and its error is not shown.
  const int gen = ++queryGen_;
  // The abandoned question's stream may be waiting for an approval that will never come; close
  // it so the questions and probes queued behind it on `io` are not held up.
  if (stream_) {
    stream_->close();
    stream_.reset();
  }
  return gen;
}

void PanelController::show(double eventTime) {
  position();
  panel->makeKeyAndOrderFront();
  field->firstResponder = true;
  // Selects the whole earlier question, so typing replaces it while Return can still act on it
  // unchanged.
  if (field->hasEditor()) field->select({0, Utf16Length(field->string())});
  panel->display();
  const double t1 = platform_.main.now();
  platform_.commitTransaction([this, life = std::weak_ptr<bool>(life_), t1, eventTime] {
    if (!life.lock() || !trace_) return;
    const double t2 = platform_.main.now();
    char line[160];
    // Both figures count from the key press, which has to be on the same clock as now(). A press
    // at 10.000 with the panel in front at 10.012 prints 12.00ms.
    std::snprintf(line, sizeof line,
                  "ruvo-trace hotkey->orderFront %.2fms hotkey->committed %.2fms\n",
                  (t1 - eventTime) * 1000, (t2 - eventTime) * 1000);
    platform_.writeError(line);
  });
  refreshContext();
}

void PanelController::refreshContext() {
  // The probe's notice shares the info area with answers, so it runs only when the field is empty
  // and no answer is held.
  if (!field->string().empty() || !answer_.empty()) return;
  std::weak_ptr<bool> life = life_;
  auto queued = io_.async([this, life] {
    auto snap = client_.context();
    // Stays empty when the probe succeeds, and setting it then clears an earlier notice, such as
    // one saying that the service is down.
    std::string message;
    if (!snap) {
      if (snap.error().kind == client::RuvoError::Kind::daemonDown) {
        message = "Ruvo's background service isn't running.";
      } else {
        message = "Ruvo: " + DescribeError(snap.error());
      }
    }
    platform_.main.async([this, life, message] {
      if (!life.lock()) return;
      if (answer_.empty()) setInfo(message, false);
    });
  });
  // No thread to probe on: said like any other failed probe.
  if (!queued) setInfo("Ruvo: " + queued.error().message(), false);
}

void PanelController::ask(const std::string& text) {
  if (field->hasEditor()) {
    field->select({0, 0});
  }
  // Everything that belongs to the previous question is invalidated here before its state is
  // cleared, so its late events cannot refill the panel.
  const int gen = bumpGeneration();
  busy_ = true;
  lastAsked_ = text;
  answer_.clear();
  rows_.clear();
  setApproval(std::nullopt);
  table->reloadData();
  setInfo("Thinking\u2026", false);
  setThinking(true);

  // Created and stored before the work is queued, so bumpGeneration can close this question's
  // stream whether the query is running or still waiting its turn on io_.
  auto handle = std::make_shared<client::StreamHandle>();
  stream_ = handle;
  std::weak_ptr<bool> life = life_;
  auto queued = io_.async([this, life, gen, text, handle] {
    // Events and the end hop back to the main queue, where the generation decides.
    auto onMain = [this, life, gen](std::function<void()> fn) {
      platform_.main.async([this, life, gen, fn = std::move(fn)] {
        // Checked on the main queue at the moment of delivery, not when the event arrives. If
        // question 4 posts a token and a new question raises the number to 5 before it runs, the
        // token is dropped.
        if (!life.lock() || gen != queryGen_.load()) return;
        fn();
      });
    };
    // Occupies io_ until the stream ends. The generation check passed in lets the client give up
    // by itself, and the handle lets the main thread end the wait from outside.
    auto result = client_.query(
        client::Query{text, "ask", std::nullopt}, [this, gen] { return gen != queryGen_.load(); },
        [this, onMain](const client::RuvoEvent& e) { onMain([this, e] { apply(e); }); }, handle);
    if (!result) {
      std::string message;
      switch (result.error().kind) {
        case client::RuvoError::Kind::daemonDown:
          message = "ruvod not running";
          break;
        case client::RuvoError::Kind::notServed:
          message = "ruvod: ask is not available yet (POST /query lands in a later phase)";
          break;
        default:
          message = "ruvod: " + DescribeError(result.error());
      }
      onMain([this, message] { setInfo(message, false); });
    }
    // Posted once the query has returned, with or without an error. It passes the same generation
    // check, so the end of an old question cannot mark a newer one as finished.
    onMain([this] { busy_ = false; });
  });
  // No thread to ask on: the question ends at once with the reason.
  if (!queued) {
    setInfo("ruvod: " + queued.error().message(), false);
    busy_ = false;
  }
}

// Runs on the main queue for the current question only, as ask filters its events. Missing
// optional fields become empty strings, and an event of an unknown type changes nothing.
void PanelController::apply(const client::RuvoEvent& event) {
  const std::string& type = event.type;
  auto text = event.text.value_or("");
  if (type == "token") {
    answer_ += text;
    setInfo(answer_, true);
  } else if (type == "answer") {
    // A full text replaces the tokens gathered so far; without one the gathered text stands.
    // Citations go into a copy, numbered from 1 as in "[1] notes.md", so answer_ itself stays free
    // of them.
    if (event.text) answer_ = *event.text;
    std::string shown = answer_;
    if (event.citations) {
      int n = 1;
      for (const auto& c : *event.citations) {
        shown += "\n[" + std::to_string(n++) + "] " + c.source;
      }
    }
    setInfo(shown, true);
  } else if (type == "memory_hit") {
    addRow(Row{event.quote.value_or(""), event.source.value_or(""), "brain"});
  } else if (type == "result") {
    addRow(Row{event.title.value_or(""), event.action ? *event.action : event.kind.value_or(""),
               "doc"});
  } else if (type == "huddle") {
    addRow(Row{text, event.persona.value_or(""), "person.2"});
  } else if (type == "tool") {
    Row row{event.title ? *event.title : event.name.value_or(""), event.status.value_or(""),
            "hammer"};
    if (event.status == "done") row.symbol = "checkmark.circle";
    if (event.status == "error") row.symbol = "xmark.circle";
    // Searches from the newest row back for a running entry with the same title and overwrites it,
    // so a tool's start and finish share one row. If the tool was started twice, the later entry
    // is settled first. With no match the event gets a row of its own.
    for (size_t i = rows_.size(); i-- > 0;) {
      if (rows_[i].title == row.title && rows_[i].subtitle == "running") {
        rows_[i] = row;
        table->reloadData();
        return;
      }
    }
    addRow(row);
  } else if (type == "approval") {
    setApproval(event);
  } else if (type == "abstain") {
    setInfo("No grounded answer: " + event.reason.value_or(""), false);
  } else if (type == "error") {
    setInfo("ruvod error: " + (event.text ? *event.text : event.reason.value_or("")), false);
  } else if (type == "done") {
    // The spinner can still be turning here, since a question answered only with rows never calls
    // setInfo after it started.
    if (!spinner->hidden) {
      icon->hidden = false;
      spinner->hidden = true;
      spinner->stopAnimation();
      info->mask.reset();
    }
  }
}

void PanelController::addRow(const Row& row) {
  rows_.push_back(row);
  table->reloadData();
  // Selects the first row only when nothing is selected, so rows that arrive later do not move the
  // user's choice.
  if (!table->selectedRow) table->selectRow(0);
  relayout();
}

void PanelController::setApproval(const std::optional<client::RuvoEvent>& event) {
  pendingApproval_ = event;
  approvals->removeAllArranged();
  // An empty event means the approval is gone: the buttons are already removed, and the layout
  // closes the space they took.
  if (!event) {
    relayout();
    return;
  }
  auto label = std::make_shared<platform::TextView>();
  // The service often words the action as a question already; one question mark is enough.
  const std::string action = event->action.value_or("action");
  label->setString("Approve: " + action + (action.ends_with("?") ? "" : "?"));
  label->font = Font::system(13, Weight::medium);
  // The whole action is read before it is approved: a long one wraps onto more lines (never
  // cut off), and its tool tip holds it too.
  label->wraps = true;
  label->toolTip = label->string();
  approvals->addArranged(label);
  std::vector<std::string> options =
      event->options.value_or(std::vector<std::string>{"approve", "reject"});
  bool first = true;
  for (const std::string& option : options) {
    auto button = std::make_shared<platform::Button>();
    button->title = Capitalized(option);
    // The identifier keeps the option as the service wrote it, and that is what gets sent back.
    // The title is only its capitalized form for display.
    button->identifier = option;
    button->action = [this](platform::Button& b) { approvalClicked(b); };
    if (first) {
      // The first option answers to Return. The field's own Return handling in control also picks
      // the first button, so the two must agree.
      button->keyEquivalent = "\r";
      button->bezelColor = Color::accent;
    }
    first = false;
    approvals->addArranged(button);
  }
  relayout();
}

void PanelController::approvalClicked(platform::Button& sender) {
  // An approval without an id cannot be answered, so the click is ignored and the buttons stay.
  if (!pendingApproval_ || !pendingApproval_->id || sender.identifier.empty()) return;
  // Both values are copied before setApproval, which clears pendingApproval_ and removes the
  // buttons, sender among them.
  const std::string id = *pendingApproval_->id;
  const std::string option = sender.identifier;
  setApproval(std::nullopt);
  std::weak_ptr<bool> life = life_;
  // Uses its own queue because io_ is held by the very query that waits for this approval. Queued
  // there, the reply would wait behind the query and neither could go on.
  auto queued = approvalQueue_.async([this, life, id, option] {
    auto sent = client_.resolveApproval(id, option, "mac-ui");
    if (!sent) {
      platform_.main.async([this, life] {
        if (life.lock()) setInfo("ruvod: could not send approval", false);
      });
    }
  });
  if (!queued) setInfo("ruvod: could not send approval", false);
}

void PanelController::typeAndAsk(const std::string& text, double charDelay) {
  show(platform_.main.now());
  field->setString("");
  // Splits by grapheme, so an accented letter or a joined emoji appears in one step and never half
  // formed.
  const std::vector<std::string> chars = platform::graphemes(text);
  std::weak_ptr<bool> life = life_;
  std::string typed;
  for (size_t i = 0; i < chars.size(); i++) {
    typed += chars[i];
    // Each timer carries the full text up to its character and so does not depend on the field's
    // content. For 5 characters at 0.05 seconds the first appears at 0.3, the last at 0.5, and the
    // question is asked at 0.6 + 0.25 = 0.85.
    platform_.main.asyncAfter(0.3 + static_cast<double>(i) * charDelay, [this, life, typed] {
      if (!life.lock()) return;
      field->setString(typed);
      if (field->hasEditor()) field->select({Utf16Length(typed), 0});
    });
  }
  platform_.main.asyncAfter(0.6 + static_cast<double>(chars.size()) * charDelay,
                            [this, life, text] {
                              if (life.lock()) ask(text);
                            });
}

void PanelController::windowDidResignKey() {
  // Losing focus hides the panel, except while a question is running, so its progress stays in
  // view.
  if (!busy_) panel->orderOut();
}

// ---------------------------------------------------------------------------------------------
// Keys, rows and the settings link

bool PanelController::control(TextField::Command command) {
  switch (command) {
    case TextField::Command::cancel:
      // Cancel works in two steps: with text or an answer present it clears the panel, and with
      // both empty it hides it. The field and answer_ must be emptied before refreshContext, which
      // otherwise returns without probing.
      if (!field->string().empty() || !answer_.empty()) {
        bumpGeneration();
        field->setString("");
        answer_.clear();
        rows_.clear();
        table->reloadData();
        setApproval(std::nullopt);
        setInfo("", false);
        refreshContext();
      } else {
        panel->orderOut();
      }
      return true;
    case TextField::Command::moveDown:
      move(+1);
      return true;
    case TextField::Command::moveUp:
      move(-1);
      return true;
    case TextField::Command::insertNewline: {
      // Return is tried in a fixed order: a pending approval first, then the selected row, then a
      // new question.
      if (pendingApproval_) {
        for (const auto& v : approvals->arranged) {
          if (auto* b = dynamic_cast<platform::Button*>(v.get())) {
            approvalClicked(*b);
            // Must leave the loop at once, because the click has emptied the list being walked.
            return true;
          }
        }
      }
      // Opens the row only while the field still holds the question that was asked; edited text is
      // treated as a new question.
      if (table->selectedRow && !rows_.empty() && field->string() == lastAsked_) {
        activateSelected();
        return true;
      }
      std::string q = TrimSpacesAndTabs(field->string());
      if (!q.empty()) ask(q);
      return true;
    }
    case TextField::Command::other:
      return false;
  }
  return false;
}

void PanelController::move(int delta) {
  if (rows_.empty()) return;
  // No selection counts as -1, so moving down lands on row 0. Moving up from there gives -2, which
  // the clamp also turns into 0.
  int target = table->selectedRow.value_or(-1) + delta;
  target = std::clamp(target, 0, static_cast<int>(rows_.size()) - 1);
  table->selectRow(target);
  table->scrollRowToVisible(target);
}

void PanelController::activateSelected() {
  if (!table->selectedRow) return;
  const int row = *table->selectedRow;
  // Guards against a selection that no longer fits rows_, since the table and the rows are
  // separate state.
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
  const std::string& subtitle = rows_[static_cast<size_t>(row)].subtitle;
  // The subtitle doubles as the target: text with a URL scheme is opened as a link, an absolute
  // path as a file. Anything else, such as a tool's status, does nothing and leaves the panel
  // open.
  auto url = platform::URLComponents::parse(subtitle);
  if (url && !url->scheme.empty()) {
    platform_.opener->openURL(subtitle);
    panel->orderOut();
  } else if (subtitle.starts_with("/")) {
    platform_.opener->openFile(subtitle);
    panel->orderOut();
  }
}

void PanelController::openSettings() {
  // An unset variable is passed on as no value, not as an empty string, and ServeAddr settles the
  // address. A service running in this process overrides that below, since it knows where it
  // really listens.
  std::optional<std::string_view> configured;
  if (auto it = platform_.environment.find("RUVO_SERVE_ADDR"); it != platform_.environment.end()) {
    configured = it->second;
  }
  std::string address = serve::ServeAddr(configured);
  // With the TCP surfaces off the service serves no settings page: say so instead of opening an
  // address where something else may listen (and would be handed the token).
  if (address == "off") {
    setInfo(kSettingsOff, false);
    return;
  }
  // The service inside this process says where it serves the page, or why it serves none (the
  // address taken by another service, say).
  if (std::optional<serve::Surfaces> served = serve::CurrentSurfaces()) {
    if (!served->On) {
      setInfo("Ruvo: " + served->Why, false);
      return;
    }
    address = served->Addr;
  }
  const std::string home = client::RuvoClient::ruvoHome(platform_.environment);
  const std::string token = client::RuvoClient::readToken(home);
  // The opener gets the path of a page only the user can read, never the token itself.
  auto page = api::WriteSettingsRedirect(home, api::SettingsPageURL(address), token);
  if (!page) {
    setInfo("Ruvo: could not open the settings page: " + page.error().message(), false);
    return;
  }
  // Hides the panel only once the page has been written, so the failure messages above appear in a
  // panel that is still open.
  panel->orderOut();
  platform_.opener->openFile(*page);
}

}  // namespace ruvo::mac
