// The floating panel and its controller: the question field, the streamed answer rendered from
// Markdown, tool and result rows, the approval prompt, the keys, the settings link, and the
// liveness probe of the service.
//
// The controller's state and views belong to the main thread. A question's stream is read on
// the serial queue "ruvo.io" (shared with the probes); its events come back to the main queue
// tagged with the question's generation and are dropped once the generation has moved on. An
// approval answer goes out on a thread of its own, never behind the open stream.
#ifndef RUVO_MAC_PANEL_H_
#define RUVO_MAC_PANEL_H_

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Platform.h"
#include "Platform/Text.h"
#include "Platform/View.h"
#include "RuvoClient/RuvoClient.h"

namespace ruvo::mac {

// What the gear shows when the service runs without its TCP surfaces (RUVO_SERVE_ADDR=off).
inline constexpr char kSettingsOff[] =
    "Settings are off: the service runs without its local web address (RUVO_SERVE_ADDR is off).";

// One line of the list: a tool's status, a memory hit's source, a result's URL or file path.
struct Row {
  std::string title;
  std::string subtitle;
  std::string symbol;  // a system symbol's name
  bool operator==(const Row&) const = default;
};

// The panel window: it takes the keyboard without becoming the main window, and turns
// Command-comma into the settings link.
class RuvoPanel : public platform::Window {
 public:
  bool canBecomeKey() const override { return true; }
  bool canBecomeMain() const override { return false; }
  bool performKeyEquivalent(const platform::KeyEvent& event) override;
  std::function<void()> onSettings;
};

class PanelController {
 public:
  // Builds the panel (not shown). `platform` outlives the controller.
  PanelController(client::RuvoClient client, platform::Platform& platform);
  ~PanelController();
  PanelController(const PanelController&) = delete;

  // Styled text of a Markdown answer at base size `size`: inline emphasis, strong emphasis,
  // code and links, bullets ("- " and "* ") and headings (as strong lines).
  static platform::AttributedString markdown(const std::string& text, double size);

  // Triggers.
  void show(double eventTime);
  void refreshContext();
  void ask(const std::string& text);
  void typeAndAsk(const std::string& text, double charDelay);
  void position();

  // Streamed events and the approval prompt (main thread).
  void apply(const client::RuvoEvent& event);
  void addRow(const Row& row);
  void setApproval(const std::optional<client::RuvoEvent>& event);
  void approvalClicked(platform::Button& sender);
  void setInfo(const std::string& text, bool primary);
  void setThinking(bool on);
  void relayout();

  // Keys and rows.
  bool control(platform::TextField::Command command);
  void move(int delta);
  void activateSelected();
  void openSettings();
  void windowDidResignKey();

  // State, read by the tests and the window's backend.
  const std::vector<Row>& rows() const { return rows_; }
  const std::string& answer() const { return answer_; }
  const std::optional<client::RuvoEvent>& pendingApproval() const { return pendingApproval_; }
  int queryGen() const { return queryGen_.load(); }
  const std::string& lastAsked() const { return lastAsked_; }
  bool busy() const { return busy_; }

  // Views.
  std::shared_ptr<RuvoPanel> panel;
  std::shared_ptr<platform::StackView> root;  // holds the glass and `content`
  std::shared_ptr<platform::Box> glass;
  std::shared_ptr<platform::TextField> field;
  std::shared_ptr<platform::ImageView> icon;
  std::shared_ptr<platform::ProgressIndicator> spinner;
  std::shared_ptr<platform::Button> gear;
  std::shared_ptr<platform::Box> divider;
  std::shared_ptr<platform::TextView> info;
  std::shared_ptr<platform::StackView> infoWrap;
  std::shared_ptr<platform::TableView> table;
  std::shared_ptr<platform::ScrollView> scroll;
  std::shared_ptr<platform::StackView> approvals;
  std::shared_ptr<platform::StackView> approvalWrap;
  std::shared_ptr<platform::StackView> topRow;
  std::shared_ptr<platform::StackView> content;

 private:
  void build();
  std::shared_ptr<platform::View> cellFor(int row) const;
  // `height` cut so that a panel whose top edge is at `top` ends above the bottom of the visible
  // frame of the screen it was last placed on (never below the collapsed height).
  double fitOnScreen(double top, double height) const;
  // Raises the generation and closes the stream of the question it abandons.
  int bumpGeneration();

  const client::RuvoClient client_;
  platform::Platform& platform_;
  const bool trace_;

  std::vector<Row> rows_;
  std::string answer_;
  std::optional<client::RuvoEvent> pendingApproval_;
  // Written on the main thread only; read by the reading loop to learn that its question was
  // abandoned.
  std::atomic<int> queryGen_{0};
  std::string lastAsked_;
  bool busy_ = false;
  std::shared_ptr<client::StreamHandle> stream_;
  std::optional<platform::Screen> placedOn_;  // the screen of the last `position`

  // Work that comes back to the main queue checks this first: it is gone once the controller is.
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);

  // Declared last: destroyed first, waiting for their running tasks.
  platform::BackgroundQueue approvalQueue_;
  platform::SerialQueue io_{"ruvo.io"};
};

}  // namespace ruvo::mac

#endif  // RUVO_MAC_PANEL_H_
