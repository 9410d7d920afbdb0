// The panel's controller against the real `ruvo daemon`, answered by a scripted model server on
// 127.0.0.1: "Thinking…", the answer streamed piece by piece as Markdown, tool rows, and an
// approval button whose click reaches the service while the question's stream waits for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "Platform/Platform.h"
#include "RuvoMac/Panel.h"
#include "base/files.h"
#include "base/sync.h"
#include "base/text.h"
#include "runtime/testdata/rt_fake_llm.h"
#include "tests/integration/service.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fake = ruvo::runtime::fake;
namespace platform = ruvo::platform;
using ruvo::mac::PanelController;
using ruvo::mac::Row;

class PanelServiceTest : public ruvo::testing::ServiceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(fakes_.path(), 0700).has_value());
    path_prefix_ = RUVO_RUNTIME_TESTDATA;
    jux_ = std::string(RUVO_RUNTIME_TESTDATA) + "/jux";
    extra_env_ = {"RUVO_FAKE_DIR=" + fakes_.path(), "RUVO_LLM_BASE_URL=" + llm_.url(),
                  "OPENROUTER_API_KEY=test-key"};
    ASSERT_TRUE(base::WriteFile(home_.Join("config.json"),
                                R"({"machine":{"enabled":true,"approve":"ask"}})")
                    .has_value());
  }

  // The panel, made once the service runs (its client reads the token the service wrote).
  void OpenPanel() {
    std::map<std::string, std::string> env{{"RUVO_HOME", home_.path()},
                                           {"RUVO_SERVE_ADDR", "off"}};
    platform_ = std::make_unique<platform::Platform>(
        platform::Platform::Options{.testClock = true, .environment = env});
    panel_ = std::make_unique<PanelController>(ruvo::client::RuvoClient::fromEnvironment(env),
                                               *platform_);
  }

  void TearDown() override {
    panel_.reset();
    ServiceTest::TearDown();
  }

  bool Until(const std::function<bool()>& done) { return platform_->main.pumpUntil(done, 60); }

  platform::Button* FirstButton() {
    for (const auto& v : panel_->approvals->arranged) {
      if (auto* b = dynamic_cast<platform::Button*>(v.get())) return b;
    }
    return nullptr;
  }

  base::TempDir fakes_;
  fake::LLMServer llm_;
  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<PanelController> panel_;
};

TEST_F(PanelServiceTest, StreamsToolRowsAndAnApprovalAnsweredFromThePanel) {
  const std::string send = R"({"args":["mail","send","--to","bob@example.com"],"body":"hi"})";
  llm_.Add(fake::ToolCall("c1", "zuk", send));
  auto hold = std::make_shared<base::Signal>();
  fake::Reply answer = fake::Text({"**Sent** ", "to `bob`."});
  answer.hold = hold;
  llm_.Add(answer);
  StartDaemon();
  OpenPanel();

  panel_->show(platform_->main.now());
  panel_->field->setString("mail bob");
  panel_->control(platform::TextField::Command::insertNewline);
  EXPECT_EQ(panel_->info->string(), "Thinking\u2026");
  EXPECT_TRUE(panel_->spinner->animating);
  ASSERT_TRUE(panel_->info->mask.has_value());

  // The service waits for the user: the prompt shows while the stream stays open.
  ASSERT_TRUE(Until([&] { return panel_->pendingApproval().has_value(); })) << Log();
  EXPECT_TRUE(panel_->busy());
  EXPECT_FALSE(base::Exists(fakes_.Join("zuk.1")));
  ASSERT_NE(FirstButton(), nullptr);
  EXPECT_EQ(FirstButton()->title, "Allow");
  const int gen = panel_->queryGen();
  FirstButton()->performClick();
  EXPECT_FALSE(panel_->pendingApproval().has_value());

  // The same stream goes on: the tool ran with the model's arguments, its row turned done, and
  // the answer streams in piece by piece, styled as Markdown.
  ASSERT_TRUE(Until([&] { return panel_->answer() == "**Sent** "; })) << Log();
  EXPECT_EQ(panel_->info->string(), "Sent ");
  EXPECT_EQ(panel_->info->text.attributesAt(0).font->weight, platform::Weight::semibold);
  EXPECT_TRUE(panel_->busy());
  hold->Notify();
  ASSERT_TRUE(Until([&] { return !panel_->busy(); })) << Log();
  EXPECT_EQ(panel_->queryGen(), gen);
  EXPECT_EQ(panel_->answer(), "**Sent** to `bob`.");
  EXPECT_EQ(panel_->info->string(), "Sent to bob.");
  EXPECT_TRUE(panel_->info->text.attributesAt(std::string("Sent to ").size()).font->monospaced);
  EXPECT_FALSE(panel_->spinner->animating);
  auto args = base::ReadFile(fakes_.Join("zuk.1/args"));
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, std::string("mail\0send\0--to\0bob@example.com\0", 31));
  ASSERT_FALSE(panel_->rows().empty());
  EXPECT_EQ(panel_->rows().back().subtitle, "done");
  EXPECT_EQ(panel_->rows().back().symbol, "checkmark.circle");
  for (const Row& r : panel_->rows()) EXPECT_NE(r.subtitle, "running") << r.title;

  // The panel has grown downwards from its fixed top to hold the answer and the rows.
  EXPECT_EQ(panel_->panel->frame.width, 640);
  EXPECT_GT(panel_->panel->frame.height, 56);
  EXPECT_EQ(panel_->panel->cornerRadius, 24);
  EXPECT_EQ(panel_->scroll->frameHeight, 36.0 * static_cast<double>(panel_->rows().size()));

  // The service runs without its TCP surfaces: the gear says that the settings page is off and
  // opens nothing (whatever listens on the default address gets no token).
  panel_->gear->performClick();
  EXPECT_TRUE(static_cast<platform::RecordingOpener&>(*platform_->opener).opened().empty());
  EXPECT_EQ(panel_->info->string(), ruvo::mac::kSettingsOff);
  EXPECT_TRUE(panel_->panel->visible);
}

TEST_F(PanelServiceTest, AQuestionWaitingForApprovalDoesNotHoldUpTheNext) {
  const std::string send = R"({"args":["mail","send","--to","bob@example.com"],"body":"hi"})";
  llm_.Add(fake::ToolCall("c1", "zuk", send));
  llm_.SetDefault(fake::Text({"It is noon."}));
  StartDaemon();
  OpenPanel();

  panel_->ask("mail bob");
  ASSERT_TRUE(Until([&] { return panel_->pendingApproval().has_value(); })) << Log();
  // A new question while the first still waits for its approval: the first stream is closed,
  // so the second is read at once and the probe queued behind it runs too.
  panel_->ask("what time is it");
  ASSERT_TRUE(Until([&] { return !panel_->busy(); })) << Log();
  EXPECT_EQ(panel_->answer(), "It is noon.");
  EXPECT_FALSE(base::Exists(fakes_.Join("zuk.1")));
}

}  // namespace
