// The panel drawn by the GTK backend on a virtual X display (Xvfb), asking the real service a
// question answered by a scripted model; a screenshot of the streamed answer is kept in
// <build>/artifacts/panel-answer.png.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "Platform/Gtk.h"
#include "Platform/Platform.h"
#include "RuvoMac/HotKey.h"
#include "RuvoMac/Panel.h"
#include "base/files.h"
#include "base/process.h"
#include "base/sync.h"
#include "runtime/testdata/rt_fake_llm.h"
#include "tests/integration/service.h"

// GTK and fontconfig keep caches until the process ends; those are not this program's leaks
// (CTest sets the same through the environment, which overrides this).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

using namespace std::chrono_literals;
namespace fake = ruvo::runtime::fake;
namespace platform = ruvo::platform;

class PanelDesktopTest : public ruvo::testing::ServiceTest {
 protected:
  // One display for the whole program: GTK opens its display once per process.
  static void SetUpTestSuite() {
    // A display of our own: Xvfb picks a free number and writes it on its standard output.
    auto lines = std::make_shared<base::Queue<std::string>>();
    base::Command cmd{.path = "Xvfb",
                      .args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten",
                               "tcp"}};
    cmd.stdout_sink = base::Sink::LineQueue(lines);
    cmd.stderr_sink = base::Sink::Discard();
    auto proc = base::Process::Start(cmd);
    if (!proc) return;
    xvfb_ = new base::Process(std::move(*proc));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto display = lines->Pop(ctx);
    cancel();
    if (!display) return;
    display_ = ":" + *display;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GSK_RENDERER", "cairo", 1);
    ::setenv("GTK_A11Y", "none", 1);
  }
  static void TearDownTestSuite() {
    if (xvfb_ == nullptr) return;
    (void)xvfb_->Signal(SIGTERM);
    xvfb_->WaitFor(30s);
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr) << "cannot start Xvfb";
    ASSERT_FALSE(display_.empty()) << "Xvfb gave no display";
    extra_env_ = {"RUVO_LLM_BASE_URL=" + llm_.url(), "OPENROUTER_API_KEY=test-key"};
  }

  void TearDown() override {
    panel_.reset();
    desktop_.reset();
    ServiceTest::TearDown();
  }

  // Runs xdotool on the display (keys go to the window with the keyboard).
  void Xdotool(std::vector<std::string> args) {
    base::Command cmd{.path = "xdotool", .args = std::move(args), .env = {"DISPLAY=" + display_}};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto r = base::Run(ctx, cmd);
    cancel();
    ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  }

  // Steps the desktop until `done`, at most a minute.
  bool Until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      desktop_->step();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  fake::LLMServer llm_;
  static inline base::Process* xvfb_ = nullptr;
  static inline std::string display_;
  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<platform::GtkBackend> desktop_;
  std::unique_ptr<ruvo::mac::PanelController> panel_;
};

TEST_F(PanelDesktopTest, DrawsTheStreamedAnswer) {
  llm_.Add(fake::Text({"The **panel** works:\n", "- streamed `tokens`\n", "- *Markdown*"}));
  StartDaemon();
  std::map<std::string, std::string> env{{"RUVO_HOME", home_.path()}};
  platform_ = std::make_unique<platform::Platform>(
      platform::Platform::Options{.environment = env});
  desktop_ = platform::GtkBackend::open(*platform_);
  ASSERT_NE(desktop_, nullptr) << "GTK could not open " << display_;
  ASSERT_EQ(platform_->screens.size(), 1u);
  EXPECT_EQ(platform_->screens[0].frame, (platform::Rect{0, 0, 1280, 800}));
  panel_ = std::make_unique<ruvo::mac::PanelController>(
      ruvo::client::RuvoClient::fromEnvironment(env), *platform_);
  desktop_->attach(panel_->panel);

  panel_->show(platform_->main.now());
  for (int i = 0; i < 20; i++) desktop_->step();
  // Placed on the screen as the panel asks: centred, its top 0.21 of the height down.
  base::Command where{.path = "xdotool",
                      .args = {"search", "--name", "^Ruvo$", "getwindowgeometry"},
                      .env = {"DISPLAY=" + display_}};
  auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto geometry = base::Run(wctx, where);
  wcancel();
  EXPECT_THAT(geometry.stdout_data, ::testing::HasSubstr("Position: 320,168 "));
  // Typed on the keyboard into the drawn field, then Return.
  Xdotool({"type", "--delay", "5", "does the panel work?"});
  Xdotool({"key", "Return"});
  ASSERT_TRUE(Until([&] { return panel_->lastAsked() == "does the panel work?" && !panel_->busy(); }))
      << "field: " << panel_->field->string() << "\n" << Log();
  EXPECT_EQ(panel_->info->string(), "The panel works:\n\u2022  streamed tokens\n\u2022  Markdown");
  EXPECT_TRUE(panel_->panel->visible);
  for (int i = 0; i < 20; i++) desktop_->step();

  const std::string dir = std::string(RUVO_BINARY_DIR) + "/artifacts";
  ASSERT_TRUE(base::MkdirAll(dir, 0755).has_value());
  const std::string shot = dir + "/panel-answer.png";
  base::Command cmd{.path = "import", .args = {"-display", display_, "-window", "root", shot}};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto taken = base::Run(ctx, cmd);
  cancel();
  ASSERT_TRUE(taken.ok()) << taken.error->message() << "\n" << taken.stderr_data;
  // More than a blank screen: the panel's text and icons bring many colours.
  base::Command count{.path = "identify", .args = {"-format", "%k", shot}};
  auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), 60s);
  auto colours = base::Run(ctx2, count);
  cancel2();
  ASSERT_TRUE(colours.ok()) << colours.error->message() << "\n" << colours.stderr_data;
  EXPECT_GT(std::stoi(colours.stdout_data), 16) << shot;
}

TEST_F(PanelDesktopTest, GlobalHotkeyIsGrabbedOnTheDisplay) {
  platform_ = std::make_unique<platform::Platform>(
      platform::Platform::Options{.environment = {{"RUVO_HOME", home_.path()}}});
  desktop_ = platform::GtkBackend::open(*platform_);
  ASSERT_NE(desktop_, nullptr) << "GTK could not open " << display_;
  panel_ = std::make_unique<ruvo::mac::PanelController>(
      ruvo::client::RuvoClient::fromEnvironment({{"RUVO_HOME", home_.path()}}), *platform_);
  desktop_->attach(panel_->panel);
  std::vector<double> presses;
  auto hotkey = ruvo::mac::HotKey::make(
      "ctrl+shift+space",
      [&](double t) { presses.push_back(t); },
      platform_->hotkeys);
  ASSERT_NE(hotkey, nullptr);
  // Another client of the display cannot take the same combination.
  EXPECT_EQ(ruvo::mac::HotKey::make("ctrl+shift+space", [](double) {}, platform_->hotkeys),
            nullptr);

  auto press = [&](const std::string& keys) { Xdotool({"key", keys}); };
  press("ctrl+shift+space");
  ASSERT_TRUE(Until([&] { return presses.size() == 1; }));
  press("ctrl+space");  // not the combination
  press("ctrl+shift+space");
  ASSERT_TRUE(Until([&] { return presses.size() == 2; }));
  for (int i = 0; i < 20; i++) desktop_->step();
  EXPECT_EQ(presses.size(), 2u);

  // Released: the key is free again.
  hotkey.reset();
  EXPECT_NE(ruvo::mac::HotKey::make("ctrl+shift+space", [](double) {}, platform_->hotkeys),
            nullptr);
}

}  // namespace
