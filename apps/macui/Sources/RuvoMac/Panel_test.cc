#include "RuvoMac/Panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "RuvoMac/testdata/fake_service.h"
#include "base/files.h"
#include "base/sync.h"
#include "serve/addr.h"

namespace ruvo::mac {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::Color;
using platform::TextField;
using platform::Weight;
using Step = testing::FakeService::Step;

// A controller over the headless platform with its test clock, talking to a fake service.
class PanelTest : public ::testing::Test {
 protected:
  explicit PanelTest(std::map<std::string, std::string> extraEnv = {}) {
    auto env = svc_.environment();
    env.insert(extraEnv.begin(), extraEnv.end());
    platform_ = std::make_unique<platform::Platform>(
        platform::Platform::Options{.testClock = true, .environment = env});
    platform_->errorCapture = [this](std::string_view s) { errors_ += s; };
    pc_ = std::make_unique<PanelController>(client::RuvoClient::fromEnvironment(env), *platform_);
  }
  ~PanelTest() override {
    pc_.reset();
    svc_.Stop();
  }

  bool Until(const std::function<bool()>& done) { return platform_->main.pumpUntil(done); }
  // Waits until the current question's stream has ended.
  bool Idle() { return Until([&] { return !pc_->busy(); }); }
  std::vector<std::string> Opened() {
    return static_cast<platform::RecordingOpener&>(*platform_->opener).opened();
  }
  std::vector<std::string> ButtonTitles() {
    std::vector<std::string> out;
    for (const auto& v : pc_->approvals->arranged) {
      if (auto* b = dynamic_cast<platform::Button*>(v.get())) out.push_back(b->title + "=" + b->identifier);
    }
    return out;
  }
  platform::Button* FirstButton() {
    for (const auto& v : pc_->approvals->arranged) {
      if (auto* b = dynamic_cast<platform::Button*>(v.get())) return b;
    }
    return nullptr;
  }
  double PanelTop() { return pc_->panel->frame.maxY(); }

  testing::FakeService svc_;
  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<PanelController> pc_;
  std::string errors_;
};

TEST_F(PanelTest, CollapsedPanelIsPlacedUnderTheMouseAndProbesTheService) {
  auto& p = *pc_->panel;
  EXPECT_FALSE(p.visible);  // drawn once invisibly at creation, not shown
  EXPECT_GE(p.displays, 1);
  EXPECT_EQ(p.alpha, 1);
  EXPECT_EQ(p.frame.width, 640);
  EXPECT_EQ(p.frame.height, 56);
  EXPECT_EQ(p.cornerRadius, 28);
  EXPECT_TRUE(pc_->divider->hidden);
  EXPECT_FALSE(p.canBecomeMain());

  // Two screens; the mouse is on the second.
  platform_->screens = {platform::Screen{{0, 0, 1440, 900}, {0, 0, 1440, 875}},
                        platform::Screen{{1440, 0, 2560, 1440}, {1440, 0, 2560, 1400}}};
  platform_->mouse = {2000, 700};
  pc_->show(0);
  EXPECT_TRUE(p.visible);
  EXPECT_TRUE(p.key);
  EXPECT_TRUE(pc_->field->firstResponder);
  EXPECT_EQ(p.frame.x, 1440 + 1280 - 320);
  EXPECT_DOUBLE_EQ(PanelTop(), 1400 - 0.21 * 1400);
  ASSERT_TRUE(Until([&] { return svc_.contexts.load() == 1; }));

  // The service going down shows in the info line; coming back clears it.
  platform_->main.drain();
  svc_.contextStatus = 500;
  pc_->refreshContext();
  ASSERT_TRUE(Until([&] { return !pc_->info->string().empty(); }));
  EXPECT_EQ(pc_->info->string(), R"(Ruvo: http(500, "nope\n"))");
  EXPECT_EQ(pc_->info->color, Color::secondaryLabel);
  EXPECT_EQ(p.cornerRadius, 24);
  EXPECT_FALSE(pc_->divider->hidden);
  svc_.contextStatus = 200;
  pc_->refreshContext();
  ASSERT_TRUE(Until([&] { return pc_->info->string().empty(); }));
  EXPECT_EQ(p.frame.height, 56);
  EXPECT_DOUBLE_EQ(PanelTop(), 1400 - 0.21 * 1400);  // grows and shrinks from a fixed top

  // No probe while the field holds text.
  pc_->field->setString("draft");
  pc_->refreshContext();
  platform_->main.drain();
  EXPECT_EQ(svc_.contexts.load(), 3);

  svc_.Stop();
  pc_->field->setString("");
  pc_->refreshContext();
  ASSERT_TRUE(Until([&] { return !pc_->info->string().empty(); }));
  EXPECT_EQ(pc_->info->string(), "Ruvo's background service isn't running.");
}

TEST_F(PanelTest, StreamsTheAnswerAsMarkdownWithToolRows) {
  svc_.Script("what is up",
              {{R"({"type":"context"})"},
               {R"({"type":"tool","name":"machine","title":"Battery","status":"running"})"},
               {R"({"type":"tool","name":"machine","title":"Battery","status":"done"})"},
               {R"({"type":"tool","name":"act","status":"running"})"},
               {R"({"type":"tool","status":"error"})"},
               {R"({"type":"token","text":"Battery is **80%**"})"},
               {R"({"type":"token","text":" and `ok`."})"},
               {R"({"type":"answer","text":"Battery is **80%** and `ok`."})"},
               {R"({"type":"done"})"}});
  pc_->field->setString("what is up");
  pc_->show(0);
  EXPECT_TRUE(pc_->control(TextField::Command::insertNewline));
  // At once: thinking, with the spinner and the shimmer.
  EXPECT_EQ(pc_->info->string(), "Thinking\u2026");
  EXPECT_TRUE(pc_->busy());
  EXPECT_TRUE(pc_->icon->hidden);
  EXPECT_FALSE(pc_->spinner->hidden);
  EXPECT_TRUE(pc_->spinner->animating);
  ASSERT_TRUE(pc_->info->mask.has_value());
  EXPECT_EQ(pc_->info->mask->animationKey, "shimmer");
  EXPECT_EQ(pc_->info->mask->duration, 1.4);
  EXPECT_EQ(pc_->info->mask->frame.width, 3 * 604);

  ASSERT_TRUE(Idle());
  EXPECT_EQ(pc_->lastAsked(), "what is up");
  EXPECT_THAT(svc_.questions(), ElementsAre("what is up"));
  EXPECT_EQ(pc_->answer(), "Battery is **80%** and `ok`.");
  EXPECT_EQ(pc_->info->string(), "Battery is 80% and ok.");
  EXPECT_EQ(pc_->info->color, Color::label);
  EXPECT_EQ(pc_->info->font.size, 16);
  const auto strong = pc_->info->text.attributesAt(std::string("Battery is ").size());
  EXPECT_EQ(strong.font->weight, Weight::semibold);
  const auto code = pc_->info->text.attributesAt(std::string("Battery is 80% and ").size());
  EXPECT_TRUE(code.font->monospaced);
  EXPECT_EQ(code.font->size, 14.5);
  EXPECT_FALSE(pc_->spinner->animating);
  EXPECT_FALSE(pc_->icon->hidden);
  EXPECT_FALSE(pc_->info->mask.has_value());

  // The running row turned into its done row; an untitled tool shows its name; the error row
  // of a tool with neither title nor name is a row of its own.
  EXPECT_THAT(pc_->rows(), ElementsAre(Row{"Battery", "done", "checkmark.circle"},
                                       Row{"act", "running", "hammer"},
                                       Row{"", "error", "xmark.circle"}));
  EXPECT_EQ(pc_->table->selectedRow, 0);
  EXPECT_EQ(pc_->table->rowViews().size(), 3u);
  EXPECT_FALSE(pc_->scroll->hidden);
  EXPECT_EQ(pc_->scroll->frameHeight, 108);
  // 56 top row + 1 divider + 8 + one 16-point line (20) + 8 + 108 list + 6.
  EXPECT_EQ(pc_->panel->frame.height, 56 + 1 + 36 + 108 + 6);
}

TEST_F(PanelTest, ApprovalButtonsAnswerWhileTheStreamWaits) {
  svc_.Script("quit mail",
              {{R"({"type":"approval","id":"ap/1 x","action":"stop Mail"})"},
               {"", Step::forApproval},
               {R"({"type":"tool","title":"Stop","status":"done"})"},
               {R"({"type":"token","text":"Stopped."})"},
               {R"({"type":"done"})"}});
  svc_.Script("send it",
              {{R"({"type":"approval","id":"a2","options":["allow once","deny"]})"},
               {"", Step::forApproval},
               {R"({"type":"done"})"}});
  pc_->ask("quit mail");
  ASSERT_TRUE(Until([&] { return pc_->pendingApproval().has_value(); }));
  auto* label = dynamic_cast<platform::TextView*>(pc_->approvals->arranged.at(0).get());
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->string(), "Approve: stop Mail?");
  EXPECT_THAT(ButtonTitles(), ElementsAre("Approve=approve", "Reject=reject"));
  EXPECT_EQ(FirstButton()->keyEquivalent, "\r");
  EXPECT_EQ(FirstButton()->bezelColor, Color::accent);
  EXPECT_FALSE(pc_->approvalWrap->hidden);
  EXPECT_TRUE(pc_->busy());

  FirstButton()->performClick();
  EXPECT_FALSE(pc_->pendingApproval().has_value());  // gone at once
  EXPECT_TRUE(pc_->approvalWrap->hidden);
  ASSERT_TRUE(Idle());
  EXPECT_THAT(svc_.approvals(),
              ElementsAre(R"(/approvals/ap%2F1%20x {"option":"approve","actor":"mac-ui"})"));
  EXPECT_EQ(pc_->answer(), "Stopped.");
  EXPECT_THAT(pc_->rows(), ElementsAre(Row{"Stop", "done", "checkmark.circle"}));

  // Return answers with the first option.
  pc_->ask("send it");
  ASSERT_TRUE(Until([&] { return pc_->pendingApproval().has_value(); }));
  EXPECT_THAT(ButtonTitles(), ElementsAre("Allow Once=allow once", "Deny=deny"));
  EXPECT_TRUE(pc_->control(TextField::Command::insertNewline));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(svc_.approvals().at(1), R"(/approvals/a2 {"option":"allow once","actor":"mac-ui"})");
}

TEST_F(PanelTest, ANewQuestionAbandonsTheOldStreamAndClosesIt) {
  svc_.Script("first", {{R"({"type":"approval","id":"held"})"}, {"", Step::forever}});
  svc_.Script("second", {{R"({"type":"token","text":"two"})"}, {R"({"type":"done"})"}});
  pc_->ask("first");
  ASSERT_TRUE(Until([&] { return pc_->pendingApproval().has_value(); }));
  const int gen = pc_->queryGen();
  pc_->ask("second");
  EXPECT_EQ(pc_->queryGen(), gen + 1);
  EXPECT_FALSE(pc_->pendingApproval().has_value());
  // The first stream would wait for ever; closing it lets the second one through.
  ASSERT_TRUE(Idle());
  EXPECT_EQ(pc_->answer(), "two");
  EXPECT_TRUE(Until([&] { return svc_.streamsEnded.load() == 2; }));

  // Escape abandons a question the same way, and probes afterwards.
  pc_->ask("first");
  ASSERT_TRUE(Until([&] { return pc_->pendingApproval().has_value(); }));
  pc_->field->setString("first");
  EXPECT_TRUE(pc_->control(TextField::Command::cancel));
  EXPECT_TRUE(pc_->field->string().empty());
  EXPECT_TRUE(pc_->rows().empty());
  EXPECT_FALSE(pc_->pendingApproval().has_value());
  EXPECT_EQ(pc_->panel->frame.height, 56);
  ASSERT_TRUE(Until([&] { return svc_.contexts.load() >= 1; }));
  EXPECT_TRUE(pc_->busy());  // only the current generation's end clears it
}

TEST_F(PanelTest, FailuresEndInTheInfoLine) {
  struct Case {
    int queryStatus;
    std::vector<Step> steps;
    std::string want;
  };
  const std::vector<Case> cases = {
      {404, {}, "ruvod: ask is not available yet (POST /query lands in a later phase)"},
      {501, {}, R"(ruvod: http(501, "mode not supported yet: x\n"))"},
      {200, {{R"({"type":"error","reason":"agent failed"})"}, {R"({"type":"done"})"}},
       "ruvod error: agent failed"},
      {200, {{R"({"type":"error","text":"shown","reason":"not"})"}}, "ruvod error: shown"},
      {200, {{R"({"type":"abstain","reason":"no sources"})"}}, "No grounded answer: no sources"},
  };
  for (const Case& c : cases) {
    svc_.queryStatus = c.queryStatus;
    svc_.Script("q", c.steps);
    pc_->ask("q");
    ASSERT_TRUE(Idle());
    EXPECT_EQ(pc_->info->string(), c.want);
    EXPECT_EQ(pc_->info->color, Color::secondaryLabel);
    EXPECT_FALSE(pc_->spinner->animating);
  }
  svc_.Stop();
  pc_->ask("q");
  ASSERT_TRUE(Idle());
  EXPECT_EQ(pc_->info->string(), "ruvod not running");

  // An approval that cannot be delivered says so.
  pc_->apply(client::RuvoEvent::make("approval", std::nullopt, "x"));
  FirstButton()->performClick();
  ASSERT_TRUE(Until([&] { return pc_->info->string() == "ruvod: could not send approval"; }));
}

// Without a thread to ask or answer on, the panel says so in its info line and is not left
// busy; the next question, with threads to be had, is asked as usual.
TEST_F(PanelTest, AThreadThatCannotStartEndsInTheInfoLine) {
  svc_.Script("q", {{R"({"type":"token","text":"Hello."})"}, {R"({"type":"done"})"}});
  base::FailThreadStartsForTest(1);
  pc_->ask("q");
  EXPECT_FALSE(pc_->busy());
  EXPECT_THAT(pc_->info->string(), ::testing::StartsWith("ruvod: start thread: "));
  EXPECT_FALSE(pc_->spinner->animating);
  pc_->ask("q");
  ASSERT_TRUE(Idle());
  EXPECT_EQ(pc_->answer(), "Hello.");

  pc_->apply(client::RuvoEvent::make("approval", std::nullopt, "x"));
  base::FailThreadStartsForTest(1);
  FirstButton()->performClick();
  EXPECT_EQ(pc_->info->string(), "ruvod: could not send approval");
  base::FailThreadStartsForTest(0);
}

TEST_F(PanelTest, AppliesEachKindOfEvent) {
  using client::RuvoEvent;
  pc_->apply(RuvoEvent::make("token", "Hello"));
  RuvoEvent answer = RuvoEvent::make("answer");
  answer.citations = {{"A", "qa"}, {"B", "qb"}};
  pc_->apply(answer);
  EXPECT_EQ(pc_->answer(), "Hello");
  EXPECT_EQ(pc_->info->string(), "Hello\n[1] A\n[2] B");

  RuvoEvent hit = RuvoEvent::make("memory_hit");
  hit.quote = "an old answer";
  hit.source = "qa.jsonl";
  RuvoEvent result = RuvoEvent::make("result");
  result.title = "Doc";
  result.kind = "file";
  RuvoEvent huddle = RuvoEvent::make("huddle", "idea");
  huddle.persona = "critic";
  for (const auto& e : {hit, result, huddle, RuvoEvent::make("context"), RuvoEvent::make("mystery")}) {
    pc_->apply(e);
  }
  EXPECT_THAT(pc_->rows(), ElementsAre(Row{"an old answer", "qa.jsonl", "brain"},
                                       Row{"Doc", "file", "doc"},
                                       Row{"idea", "critic", "person.2"}));
  // Twelve rows: eight show, the list is 288 high.
  for (int i = 0; i < 9; i++) pc_->addRow(Row{"r", "s", "doc"});
  EXPECT_EQ(pc_->scroll->frameHeight, 288);
}

TEST_F(PanelTest, KeysMoveOpenAskAndHide) {
  svc_.Script("find", {{R"({"type":"result","title":"Site","action":"https://ex.example/a"})"},
                       {R"({"type":"result","title":"File","action":"/tmp/notes.txt"})"},
                       {R"({"type":"tool","title":"Look","status":"running"})"},
                       {R"({"type":"done"})"}});
  pc_->show(0);
  pc_->field->setString("find");
  pc_->control(TextField::Command::insertNewline);
  ASSERT_TRUE(Idle());
  ASSERT_EQ(pc_->rows().size(), 3u);
  EXPECT_EQ(pc_->table->selectedRow, 0);
  pc_->control(TextField::Command::moveUp);
  EXPECT_EQ(pc_->table->selectedRow, 0);
  pc_->control(TextField::Command::moveDown);
  pc_->control(TextField::Command::moveDown);
  pc_->control(TextField::Command::moveDown);
  EXPECT_EQ(pc_->table->selectedRow, 2);
  EXPECT_EQ(pc_->table->scrolledToRow, 2);
  EXPECT_FALSE(pc_->control(TextField::Command::other));

  // The field still holds the question: Return opens the selected row; a tool row opens nothing.
  pc_->control(TextField::Command::insertNewline);
  EXPECT_TRUE(Opened().empty());
  EXPECT_TRUE(pc_->panel->visible);
  pc_->control(TextField::Command::moveUp);
  pc_->control(TextField::Command::insertNewline);
  EXPECT_THAT(Opened(), ElementsAre("file:/tmp/notes.txt"));
  EXPECT_FALSE(pc_->panel->visible);
  pc_->show(0);
  pc_->table->selectRow(0);
  pc_->table->doubleClick();
  EXPECT_THAT(Opened(), ElementsAre("file:/tmp/notes.txt", "https://ex.example/a"));

  // After an edit Return asks again (trimmed).
  pc_->show(0);
  pc_->field->setString("  find again\t");
  svc_.Script("find again", {{R"({"type":"done"})"}});
  pc_->control(TextField::Command::insertNewline);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(pc_->lastAsked(), "find again");

  // Escape clears, then hides.
  pc_->control(TextField::Command::cancel);
  EXPECT_TRUE(pc_->panel->visible);
  EXPECT_TRUE(pc_->answer().empty());
  pc_->control(TextField::Command::cancel);
  EXPECT_FALSE(pc_->panel->visible);
}

TEST_F(PanelTest, LosingTheKeyboardHidesThePanelOnlyWhenIdle) {
  svc_.Script("slow", {{R"({"type":"approval","id":"h"})"}, {"", Step::forApproval},
                       {R"({"type":"done"})"}});
  pc_->show(0);
  pc_->ask("slow");
  pc_->panel->resignKey();
  EXPECT_TRUE(pc_->panel->visible);
  ASSERT_TRUE(Until([&] { return pc_->pendingApproval().has_value(); }));
  FirstButton()->performClick();
  ASSERT_TRUE(Idle());
  pc_->show(0);
  pc_->panel->resignKey();
  EXPECT_FALSE(pc_->panel->visible);
}

TEST_F(PanelTest, TheKeyboardComingBackMakesTheNextLossHideAgain) {
  svc_.Script("slow", {{R"({"type":"approval","id":"h","action":"Stop process 1234?"})"},
                       {"", Step::forApproval},
                       {R"({"type":"done"})"}});
  pc_->show(0);
  pc_->ask("slow");
  ASSERT_TRUE(Until([&] { return pc_->pendingApproval().has_value(); }));
  // An action already worded as a question keeps its one question mark.
  auto* label = dynamic_cast<platform::TextView*>(pc_->approvals->arranged.at(0).get());
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->string(), "Approve: Stop process 1234?");
  // Busy: the user clicks elsewhere, the panel stays; then clicks back into it.
  pc_->panel->resignKey();
  EXPECT_TRUE(pc_->panel->visible);
  EXPECT_FALSE(pc_->panel->key);
  pc_->panel->becomeKey();
  EXPECT_TRUE(pc_->panel->key);
  FirstButton()->performClick();
  ASSERT_TRUE(Idle());
  // Idle again, without being shown anew: the next loss of the keyboard hides it.
  pc_->panel->resignKey();
  EXPECT_FALSE(pc_->panel->visible);
  // A hidden window never takes the keyboard.
  pc_->panel->becomeKey();
  EXPECT_FALSE(pc_->panel->key);
}

TEST_F(PanelTest, ALongAnswerGrowsDownToTheBottomOfTheScreenAndNoFurther) {
  platform_->screens = {platform::Screen{{0, 0, 1280, 720}, {0, 0, 1280, 695}}};
  platform_->mouse = {600, 400};
  pc_->show(0);
  const double top = PanelTop();
  EXPECT_DOUBLE_EQ(top, 695 - 0.21 * 695);
  std::string longAnswer;
  for (int i = 1; i <= 27; i++) longAnswer += "line " + std::to_string(i) + "\n";
  pc_->setInfo(longAnswer, true);
  for (int i = 0; i < 12; i++) pc_->addRow(Row{"step " + std::to_string(i), "done", "hammer"});
  // Twelve lines of info and eight rows need more than the 549 points below the top.
  EXPECT_GT(pc_->content->fittingHeight(640) + 6, top);
  EXPECT_DOUBLE_EQ(PanelTop(), top);
  EXPECT_DOUBLE_EQ(pc_->panel->frame.y, 0);
  EXPECT_EQ(pc_->info->lineCount(604), 12);
  // Shown again (positioned anew) it still fits; cleared it shrinks back from the same top.
  pc_->panel->orderOut();
  pc_->show(0);
  EXPECT_DOUBLE_EQ(PanelTop(), top);
  EXPECT_GE(pc_->panel->frame.y, 0);
  pc_->field->setString("draft");
  pc_->control(TextField::Command::cancel);
  EXPECT_EQ(pc_->panel->frame.height, 56);
  EXPECT_DOUBLE_EQ(PanelTop(), top);
}

TEST_F(PanelTest, TypeAndAskTypesOneCharacterAtATimeThenAsks) {
  svc_.Script("h\u00e9\U0001F600", {{R"({"type":"done"})"}});
  pc_->typeAndAsk("h\u00e9\U0001F600", 0.045);
  EXPECT_TRUE(pc_->panel->visible);
  EXPECT_EQ(pc_->field->string(), "");
  auto at = [&](double t) { platform_->main.advance(t - platform_->main.now()); };
  at(0.3 + 1e-9);
  EXPECT_EQ(pc_->field->string(), "h");
  at(0.345 + 1e-9);
  EXPECT_EQ(pc_->field->string(), "h\u00e9");
  at(0.39 + 1e-9);
  EXPECT_EQ(pc_->field->string(), "h\u00e9\U0001F600");
  EXPECT_EQ(pc_->field->selection, (TextField::Range{4, 0}));  // UTF-16: the emoji counts 2
  at(0.6 + 3 * 0.045 - 1e-6);
  EXPECT_FALSE(pc_->busy());
  at(0.6 + 3 * 0.045 + 1e-6);
  EXPECT_TRUE(pc_->busy());
  ASSERT_TRUE(Idle());
  EXPECT_EQ(pc_->lastAsked(), "h\u00e9\U0001F600");
  // Asked, the field shows the start of the question; shown again, the question is selected
  // anew (also when it was selected before), so typing replaces it.
  EXPECT_EQ(pc_->field->selection, (TextField::Range{0, 0}));
  EXPECT_EQ(pc_->field->scrolledTo, (TextField::Range{0, 0}));
  for (int i = 0; i < 2; i++) {
    const uint64_t before = pc_->field->selectionChanges;
    pc_->panel->orderOut();
    pc_->show(0);
    EXPECT_EQ(pc_->field->selection, (TextField::Range{0, 4}));
    EXPECT_EQ(pc_->field->selectionChanges, before + 1);
  }
}

TEST_F(PanelTest, ALongApprovalActionIsShownWhole) {
  const std::string action =
      "Stop process com.example.VeryLongProcessNameThatGoesOnAndOn.helper (pid 4242) and every "
      "window it has open";
  svc_.Script("stop it", {{R"({"type":"approval","id":"a1","action":")" + action + R"("})"},
                          {"", Step::forApproval},
                          {R"({"type":"done"})"}});
  pc_->ask("stop it");
  ASSERT_TRUE(Until([&] { return pc_->pendingApproval().has_value(); }));
  auto* label = dynamic_cast<platform::TextView*>(pc_->approvals->arranged.at(0).get());
  ASSERT_NE(label, nullptr);
  // Wrapped onto more lines rather than cut off, and whole in its tool tip.
  EXPECT_EQ(label->string(), "Approve: " + action + "?");
  EXPECT_TRUE(label->wraps);
  EXPECT_EQ(label->toolTip, label->string());
  EXPECT_GT(label->lineCount(604), 1);
  FirstButton()->performClick();
  ASSERT_TRUE(Idle());
}

TEST_F(PanelTest, ShowWritesTheTimingTraceOnlyWhenAsked) {
  pc_->show(0);
  platform_->main.drain();
  EXPECT_EQ(errors_, "");
}

class TracedPanelTest : public PanelTest {
 protected:
  TracedPanelTest() : PanelTest({{"RUVO_MACUI_TRACE", "1"}}) {}
};

TEST_F(TracedPanelTest, ShowWritesTheTimingTrace) {
  platform_->main.advance(0.5);
  pc_->show(0.25);
  platform_->main.drain();
  EXPECT_EQ(errors_, "ruvo-trace hotkey->orderFront 250.00ms hotkey->committed 250.00ms\n");
}

class SettingsLinkTest : public PanelTest {
 protected:
  SettingsLinkTest() : PanelTest({{"RUVO_SERVE_ADDR", "127.0.0.1:9911"}}) {}
  // The page the opener was given, which must be the redirect page in the data home.
  std::string Page() {
    EXPECT_THAT(Opened(), ::testing::Not(::testing::IsEmpty()));
    if (Opened().empty()) return "";
    EXPECT_EQ(Opened().back(), "file:" + svc_.home() + "/settings.html");
    return base::ReadFile(svc_.home() + "/settings.html").value_or("");
  }
};

TEST_F(SettingsLinkTest, CommandCommaAndTheGearOpenThePageWithoutHandingOutTheToken) {
  pc_->show(0);
  EXPECT_EQ(pc_->gear->toolTip, "Settings (Ctrl+,)");
  EXPECT_FALSE(pc_->panel->performKeyEquivalent({platform::kCommandKey | platform::kShiftKey, ","}));
  EXPECT_TRUE(Opened().empty());
  EXPECT_TRUE(pc_->panel->performKeyEquivalent({platform::kCommandKey, ","}));
  EXPECT_FALSE(pc_->panel->visible);
  // The token reaches the browser only through the page only the user can read.
  for (const std::string& opened : Opened()) EXPECT_THAT(opened, ::testing::Not(HasSubstr("tok")));
  EXPECT_THAT(Page(), HasSubstr("location.replace(\"http://127.0.0.1:9911/settings#token=tok\")"));
  ASSERT_TRUE(base::WriteFile(svc_.home() + "/token", "").has_value());
  pc_->show(0);
  pc_->gear->performClick();
  EXPECT_THAT(Page(), HasSubstr("location.replace(\"http://127.0.0.1:9911/settings\")"));
}

// With a service in this process, the gear goes where that service serves its page, and says
// why there is none when its surfaces are off (their address taken, say) instead of opening the
// address of the environment, where another service may listen.
TEST_F(SettingsLinkTest, TheGearFollowsTheServiceInThisProcess) {
  serve::PublishSurfaces(serve::Surfaces{.On = true, .Addr = "127.0.0.1:9922"});
  pc_->show(0);
  pc_->gear->performClick();
  EXPECT_THAT(Page(), HasSubstr("location.replace(\"http://127.0.0.1:9922/settings"));
  const size_t opened = Opened().size();
  serve::PublishSurfaces(serve::Surfaces{.On = false, .Addr = "127.0.0.1:9911", .Why = "taken"});
  pc_->show(0);
  pc_->gear->performClick();
  EXPECT_EQ(Opened().size(), opened);
  EXPECT_TRUE(pc_->panel->visible);
  EXPECT_EQ(pc_->info->string(), "Ruvo: taken");
  serve::PublishSurfaces(std::nullopt);
}

class SurfacesOffTest : public PanelTest {
 protected:
  SurfacesOffTest() : PanelTest({{"RUVO_SERVE_ADDR", "off"}}) {}
};

TEST_F(SurfacesOffTest, TheGearSaysThatTheSettingsPageIsOff) {
  pc_->show(0);
  pc_->gear->performClick();
  EXPECT_TRUE(pc_->panel->performKeyEquivalent({platform::kCommandKey, ","}));
  // Nothing is opened (whatever listens on the default address gets no token), and the panel
  // stays to say why.
  EXPECT_TRUE(Opened().empty());
  EXPECT_FALSE(base::Exists(svc_.home() + "/settings.html"));
  EXPECT_TRUE(pc_->panel->visible);
  EXPECT_EQ(pc_->info->string(), kSettingsOff);
}

TEST(Markdown, BulletsHeadingsAndInlineStyles) {
  using platform::Attributes;
  auto md = PanelController::markdown("  - item\n*x* and *y\n### Title\n####\nplain `co", 16);
  EXPECT_EQ(md.string(), "\u2022  item\nx and *y\nTitle\n\nplain `co");
  const Attributes bullet = md.attributesAt(0);
  EXPECT_EQ(bullet.paragraph->headIndent, 18);
  EXPECT_EQ(bullet.paragraph->paragraphSpacing, 5);
  const Attributes body = md.attributesAt(md.string().find("and"));
  EXPECT_EQ(body.paragraph->paragraphSpacing, 9);
  EXPECT_EQ(body.paragraph->lineHeightMultiple, 1.22);
  EXPECT_EQ(body.font, platform::Font::system(16));
  EXPECT_EQ(body.color, Color::label);
  EXPECT_TRUE(md.attributesAt(md.string().find("x ")).font->italic);
  EXPECT_EQ(md.attributesAt(md.string().find("Title")).font->weight, Weight::semibold);
  EXPECT_EQ(md.attributesAt(md.string().find("Title")).font->size, 16);

  // Strong and emphasized ends italic; strong code ends semibold proportional; links keep their
  // text and carry the address.
  auto mixed = PanelController::markdown("***both*** **`sc`** [site](https://s.example)", 16);
  EXPECT_EQ(mixed.string(), "both sc site");
  auto both = *mixed.attributesAt(0).font;
  EXPECT_TRUE(both.italic);
  EXPECT_EQ(both.weight, Weight::regular);
  auto sc = *mixed.attributesAt(5).font;
  EXPECT_FALSE(sc.monospaced);
  EXPECT_EQ(sc.weight, Weight::semibold);
  EXPECT_THAT(mixed.links(), ElementsAre(std::make_pair(std::string("site"),
                                                        std::string("https://s.example"))));

  // An unclosed code span is restyled once the closing backtick arrives.
  EXPECT_FALSE(PanelController::markdown("run `make", 16).attributesAt(5).font->monospaced);
  EXPECT_TRUE(PanelController::markdown("run `make`", 16).attributesAt(5).font->monospaced);
}

}  // namespace
}  // namespace ruvo::mac
