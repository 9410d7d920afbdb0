// The panel drawn by the GTK backend on a virtual X display (Xvfb), asking the real service a
// question answered by a scripted model; a screenshot of the streamed answer is kept in
// <build>/artifacts/panel-answer.png.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "Platform/Gtk.h"
#include "Platform/Platform.h"
#include "RuvoMac/HotKey.h"
#include "RuvoMac/Panel.h"
#include "base/files.h"
#include "base/text.h"
#include "base/process.h"
#include "base/sync.h"
#include "runtime/testdata/rt_fake_llm.h"
#include "tests/desktop/desktop.h"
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
  // One display for the whole program (GTK opens its display once per process), under openbox,
  // a real window manager.
  static void SetUpTestSuite() { StartDisplay(ruvo::testing::XDisplay::Options{}); }
  static void StartDisplay(ruvo::testing::XDisplay::Options options) {
    if (x_ != nullptr || !base::LookPath("Xvfb")) return;
    auto started = ruvo::testing::XDisplay::Start(std::move(options));
    if (!started) {
      why_ = started.error().message();
      return;
    }
    x_ = started->release();
    display_ = x_->name();
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GSK_RENDERER", "cairo", 1);
    ::setenv("GTK_A11Y", "none", 1);
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
    display_.clear();
  }

  void SetUp() override {
    if (!base::LookPath("Xvfb")) GTEST_SKIP() << "no Xvfb: the desktop tests need a virtual display";
    ASSERT_NE(x_, nullptr) << "the display did not come up: " << why_;
    extra_env_ = {"RUVO_LLM_BASE_URL=" + llm_.url(), "OPENROUTER_API_KEY=test-key"};
  }

  void TearDown() override {
    panel_.reset();
    desktop_.reset();
    if (other_ && !other_->Done()) {
      (void)other_->Signal(SIGTERM);
      other_->WaitFor(30s);
    }
    ServiceTest::TearDown();
  }

  // Runs an X client (xdotool, xwininfo, xprop, import) on the display.
  static base::RunResult X(std::vector<std::string> argv) { return x_->Run(std::move(argv)); }

  // Runs xdotool on the display (keys go to the window with the keyboard).
  void Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto r = X(std::move(args));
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

  // The pixels of a screenshot, one byte per channel ("gray": 1 channel, "rgb": 3), row by row;
  // empty when it cannot be read.
  struct Pixels {
    int width = 0, height = 0;
    std::string bytes;
  };
  static Pixels Read(const std::string& png, const std::string& format) {
    base::Command size{.path = "identify", .args = {"-format", "%w %h", png}};
    base::Command raw{.path = "convert", .args = {png, "-depth", "8", format + ":-"}};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto dims = base::Run(ctx, size);
    auto pixels = base::Run(ctx, raw);
    cancel();
    Pixels p;
    const size_t channels = format == "rgb" ? 3 : 1;
    if (std::sscanf(dims.stdout_data.c_str(), "%d %d", &p.width, &p.height) != 2 ||
        pixels.stdout_data.size() != channels * static_cast<size_t>(p.width) * p.height) {
      return {};
    }
    p.bytes = std::move(pixels.stdout_data);
    return p;
  }

  // The colours of the rectangle [x0, x1) x [y0, y1) of a screenshot, as 0xRRGGBB with how
  // often each occurs, and the most common of them (the background; -1 when there is none).
  static std::pair<std::map<int, int>, int> Colours(const std::string& png, int x0, int y0,
                                                    int x1, int y1) {
    const Pixels p = Read(png, "rgb");
    std::map<int, int> counts;
    for (int y = y0; y < std::min(y1, p.height); y++) {
      for (int x = x0; x < std::min(x1, p.width); x++) {
        const size_t i = 3 * (static_cast<size_t>(y) * p.width + x);
        counts[(static_cast<unsigned char>(p.bytes[i]) << 16) |
               (static_cast<unsigned char>(p.bytes[i + 1]) << 8) |
               static_cast<unsigned char>(p.bytes[i + 2])]++;
      }
    }
    int bg = -1;
    for (const auto& [c, n] : counts) {
      if (bg < 0 || n > counts[bg]) bg = c;
    }
    return {std::move(counts), bg};
  }
  // The relative luminance of an sRGB colour 0xRRGGBB (0 black, 1 white).
  static double Luminance(int rgb) {
    auto lin = [](int c) {
      const double v = c / 255.0;
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(rgb >> 16) + 0.7152 * lin((rgb >> 8) & 0xff) + 0.0722 * lin(rgb & 0xff);
  }
  // How readable text is in a rectangle of a screenshot: the contrast ratio between its
  // background and the pixel that stands out most from it (the core of a glyph). 1 when the
  // region holds nothing but the background, 0 when it cannot be read.
  static double TextContrast(const std::string& png, int x0, int y0, int x1, int y1) {
    const auto [counts, bg] = Colours(png, x0, y0, x1, y1);
    if (bg < 0) return 0;
    const double lb = Luminance(bg);
    double best = 1;
    for (const auto& [c, n] : counts) {
      const double l = Luminance(c);
      best = std::max(best, (std::max(l, lb) + 0.05) / (std::min(l, lb) + 0.05));
    }
    return best;
  }
  // The luminance of a rectangle's background (-1 when it cannot be read).
  static double BackgroundLuminance(const std::string& png, int x0, int y0, int x1, int y1) {
    const int bg = Colours(png, x0, y0, x1, y1).second;
    return bg < 0 ? -1 : Luminance(bg);
  }

  // A screenshot of X window `id` (the whole screen cropped to it), kept as
  // <build>/artifacts/<name>.png; returns its path.
  static std::string ShotOf(unsigned long id, const std::string& name, const std::string& scratch) {
    const std::string dir = std::string(RUVO_BINARY_DIR) + "/artifacts";
    EXPECT_TRUE(base::MkdirAll(dir, 0755).has_value());
    const std::string shot = dir + "/" + name + ".png";
    EXPECT_TRUE(X({"import", "-window", "root", scratch}).ok());
    const std::string out = X({"xwininfo", "-id", std::to_string(id)}).stdout_data;
    auto number = [&](const std::string& key) {
      auto at = out.find(key);
      return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + key.size());
    };
    const std::string crop = std::to_string(number("Width:")) + "x" +
                             std::to_string(number("Height:")) + "+" +
                             std::to_string(number("Absolute upper-left X:")) + "+" +
                             std::to_string(number("Absolute upper-left Y:"));
    base::Command cmd{.path = "convert", .args = {scratch, "-crop", crop, "+repage", shot}};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto r = base::Run(ctx, cmd);
    cancel();
    EXPECT_TRUE(r.ok()) << r.stderr_data;
    return shot;
  }

  // The panel in this process, on the suite's display, talking to the test's service.
  void OpenPanel() {
    const std::map<std::string, std::string> env{{"RUVO_HOME", home_.path()}};
    platform_ = std::make_unique<platform::Platform>(
        platform::Platform::Options{.environment = env});
    desktop_ = platform::GtkBackend::open(*platform_);
    ASSERT_NE(desktop_, nullptr) << "GTK could not open " << display_;
    panel_ = std::make_unique<ruvo::mac::PanelController>(
        ruvo::client::RuvoClient::fromEnvironment(env), *platform_);
    desktop_->attach(panel_->panel);
  }

  fake::LLMServer llm_;
  static inline ruvo::testing::XDisplay* x_ = nullptr;
  static inline std::string display_;
  static inline std::string why_;
  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<platform::GtkBackend> desktop_;
  std::unique_ptr<ruvo::mac::PanelController> panel_;
  std::unique_ptr<base::Process> other_;
};

TEST_F(PanelDesktopTest, DrawsTheStreamedAnswer) {
  llm_.Add(fake::Text({"The **panel** works:\n", "- streamed `tokens`\n", "- *Markdown*"}));
  StartDaemon();
  ASSERT_NO_FATAL_FAILURE(OpenPanel());
  ASSERT_EQ(platform_->screens.size(), 1u);
  EXPECT_EQ(platform_->screens[0].frame, (platform::Rect{0, 0, 1280, 800}));

  panel_->show(platform_->main.now());
  for (int i = 0; i < 20; i++) desktop_->step();
  // Placed on the screen as the panel asks: centred, its top 0.21 of the height down.
  auto geometry = X({"xdotool", "search", "--name", "^Ruvo$", "getwindowgeometry"});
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
  ASSERT_NO_FATAL_FAILURE(OpenPanel());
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


// The panel's selection as a user meets it: the list scrolls to keep the selected row in sight,
// rows are 36 pixels apart above a bottom margin, and the panel shown again selects the last
// question so that typing replaces it.
TEST_F(PanelDesktopTest, TheSelectionStaysInSightAndTypingReplacesTheLastQuestion) {
  llm_.Add(fake::Text({"Hello."}));
  auto hold = std::make_shared<base::Signal>();
  fake::Reply slow = fake::Text({"Ten ", "things ", "streamed ", "one ", "by ", "one."});
  slow.hold = hold;
  llm_.Add(slow);
  StartDaemon();
  ASSERT_NO_FATAL_FAILURE(OpenPanel());
  unsigned long window = 0;
  auto focused = [&] {
    auto found = X({"xdotool", "search", "--onlyvisible", "--name", "^Ruvo$"});
    if (found.status.code != 0 || found.stdout_data.empty()) return false;
    window = std::stoul(found.stdout_data);
    auto focus = X({"xdotool", "getwindowfocus"});
    return focus.status.code == 0 && std::stoul("0" + focus.stdout_data) == window;
  };

  panel_->show(platform_->main.now());
  ASSERT_TRUE(Until(focused));
  Xdotool({"type", "--delay", "5", "hello there"});
  Xdotool({"key", "Return"});
  ASSERT_TRUE(Until([&] { return panel_->lastAsked() == "hello there" && !panel_->busy(); }));
  // Hidden and shown again, as the shortcut does: the old question is selected, and what the
  // user types replaces it.
  panel_->panel->orderOut();
  ASSERT_TRUE(Until([&] { return !focused(); }));
  panel_->show(platform_->main.now());
  ASSERT_TRUE(Until(focused));
  Xdotool({"type", "--delay", "5", "new question"});
  ASSERT_TRUE(Until([&] { return panel_->field->string().size() >= std::string("new question").size(); }));
  EXPECT_EQ(panel_->field->string(), "new question");

  // While an answer streams in, the user selects the question and types over it: the pieces
  // that arrive meanwhile leave the field and its selection alone.
  Xdotool({"key", "Return"});
  ASSERT_TRUE(Until([&] { return panel_->answer() == "Ten "; }));
  Xdotool({"key", "ctrl+a"});
  const platform::TextField::Range all{0, std::string("new question").size()};
  ASSERT_TRUE(Until([&] { return panel_->field->selection == all; }));
  hold->Notify();
  ASSERT_TRUE(Until([&] { return !panel_->busy(); }));
  EXPECT_EQ(panel_->answer(), "Ten things streamed one by one.");
  EXPECT_EQ(panel_->field->selection, all);
  Xdotool({"type", "--delay", "5", "NEW"});
  ASSERT_TRUE(Until([&] { return panel_->field->string().find("NEW") != std::string::npos; }));
  EXPECT_EQ(panel_->field->string(), "NEW");

  // Ten rows, eight in sight; Down walks to the last one and the list follows.
  for (int i = 0; i < 10; i++) {
    panel_->addRow(ruvo::mac::Row{"Step " + std::to_string(i), "/tmp/step-" + std::to_string(i),
                                  "doc"});
  }
  base::TempDir scratch;
  // The rows of the panel's screenshot whose left edge has the selection's colour.
  auto selectedBand = [&](const std::string& shot) {
    const Pixels p = Read(shot, "rgb");
    std::pair<int, int> band{-1, -1};
    for (int y = 60; y < p.height; y++) {
      const size_t i = 3 * (static_cast<size_t>(y) * p.width + 4);
      const int r = static_cast<unsigned char>(p.bytes[i]);
      const int b = static_cast<unsigned char>(p.bytes[i + 2]);
      // A pale blue, bluer than the grey panel around it.
      if (b > r + 12 && b > 200) {
        if (band.first < 0) band.first = y;
        band.second = y;
      }
    }
    return std::make_pair(band, p.height);
  };
  // Where the highlighted row shows: row 1 first, then rows 4 and 9 in the same list.
  int row1 = -1;
  for (int target = 1; target <= 9; target++) {
    Xdotool({"key", "Down"});
    ASSERT_TRUE(Until([&] { return panel_->table->selectedRow == target; })) << target;
    if (target != 1 && target != 4 && target != 9) continue;
    // Row 4 is still in the first eight; row 9 has scrolled up to the eighth place.
    const int want = target == 1 ? -1 : row1 + 36 * (target == 4 ? 3 : 6);
    std::pair<std::pair<int, int>, int> seen;
    std::string shot;
    ASSERT_TRUE(Until([&] {
      shot = ShotOf(window, "panel-rows-" + std::to_string(target), scratch.Join("screen.png"));
      seen = selectedBand(shot);
      const auto [top, bottom] = seen.first;
      return top >= 0 && bottom - top + 1 >= 35 && (want < 0 || std::abs(top - want) <= 1);
    })) << shot << " band " << seen.first.first << ".." << seen.first.second << " want " << want;
    const auto [top, bottom] = seen.first;
    EXPECT_NEAR(bottom - top + 1, 36, 1) << shot;
    if (target == 1) row1 = top;
    if (target == 9) {
      // The selected row's status ("/tmp/step-9", right of its title) reads at 4.5:1 or better
      // on the selection.
      EXPECT_GE(TextContrast(shot, 102, top, 300, bottom + 1), 4.5) << shot;
      // The last row sits at the bottom of the list, above the panel's bottom margin.
      EXPECT_GE(seen.second - 1 - bottom, 5) << shot;
      EXPECT_LE(seen.second - 1 - bottom, 8) << shot;
    }
  }
}

}  // namespace

// The panel app itself (the real executable started as `ruvo-panel`, its service inside), used
// as a user would: keys and clicks through xdotool, what shows read back with xwininfo and from
// screenshots, which are kept in <build>/artifacts.
class PanelAppTest : public PanelDesktopTest {
 protected:
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
  };
  // A horizontal stretch of rows holding dark (text) pixels, and its leftmost and rightmost
  // dark columns.
  struct Band {
    int top = 0, bottom = 0, left = 0, right = 0;
  };

  void SetUp() override {
    PanelDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(base::MkdirAll(fakes_.path(), 0700).has_value());
    path_prefix_ = RUVO_RUNTIME_TESTDATA;
    jux_ = std::string(RUVO_RUNTIME_TESTDATA) + "/jux";
    for (std::string e : {"RUVO_FAKE_DIR=" + fakes_.path(), "DISPLAY=" + display_,
                          std::string("ASAN_OPTIONS=detect_leaks=0"),
                          std::string("GSK_RENDERER=cairo"), std::string("GTK_A11Y=none")}) {
      extra_env_.push_back(e);
    }
  }

  // Starts the app with `args`; with "--show", waits for its window.
  void StartPanel(std::vector<std::string> args) {
    const bool shown = std::find(args.begin(), args.end(), "--show") != args.end();
    const std::string exe = bin_.Join("ruvo-panel");
    ASSERT_EQ(::symlink(RUVO_EXE, exe.c_str()), 0);
    base::Command cmd{.path = exe, .args = std::move(args), .env = Env(), .clear_env = true};
    cmd.stdout_sink = base::Sink::Discard();
    cmd.stderr_sink = base::Sink::Lines([this](std::string line) {
      std::lock_guard lock(log_mu_);
      app_log_ += line + "\n";
    });
    auto proc = base::Process::Start(cmd);
    ASSERT_TRUE(proc.has_value()) << proc.error().message();
    daemon_ = std::make_unique<base::Process>(std::move(*proc));
    if (!shown) return;
    ASSERT_TRUE(Poll([&] {
      auto r = X({"xdotool", "search", "--name", "^Ruvo$"});
      if (r.status.code != 0 || r.stdout_data.empty()) return false;
      window_ = std::stoul(r.stdout_data);
      return true;
    })) << "no panel window\n" << AppLog();
  }

  std::string AppLog() {
    std::lock_guard lock(log_mu_);
    return app_log_;
  }

  // Polls `done` for up to two minutes.
  static bool Poll(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static Geometry Geo(unsigned long id) {
    Geometry g;
    const std::string out = X({"xwininfo", "-id", std::to_string(id)}).stdout_data;
    auto number = [&](const std::string& key) {
      auto at = out.find(key);
      return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + key.size());
    };
    g.x = number("Absolute upper-left X:");
    g.y = number("Absolute upper-left Y:");
    g.width = number("Width:");
    g.height = number("Height:");
    g.viewable = out.find("Map State: IsViewable") != std::string::npos;
    return g;
  }
  Geometry Panel() { return Geo(window_); }

  // The window with the keyboard focus.
  static unsigned long Focus() {
    auto r = X({"xdotool", "getwindowfocus"});
    return r.status.code == 0 ? std::stoul("0" + r.stdout_data) : 0;
  }

  // Another application's window in the top right corner, away from the panel.
  void OpenOtherWindow() {
    base::Command cmd{.path = "xmessage",
                      .args = {"-title", "ruvo-other", "-geometry", "240x90+1000+20", "other"},
                      .env = {"DISPLAY=" + display_}};
    cmd.stdout_sink = base::Sink::Discard();
    cmd.stderr_sink = base::Sink::Discard();
    auto proc = base::Process::Start(cmd);
    ASSERT_TRUE(proc.has_value()) << proc.error().message();
    other_ = std::make_unique<base::Process>(std::move(*proc));
    ASSERT_TRUE(Poll([&] {
      auto r = X({"xdotool", "search", "--onlyvisible", "--name", "^ruvo-other$"});
      if (r.status.code != 0 || r.stdout_data.empty()) return false;
      other_window_ = std::stoul(r.stdout_data);
      return true;
    }));
  }
  // Clicks the other window and waits until it has the keyboard.
  void ClickOtherWindow() {
    const Geometry g = Geo(other_window_);
    Xdotool({"mousemove", std::to_string(g.x + 60), std::to_string(g.y + 20), "click", "1"});
    ASSERT_TRUE(Poll([&] { return Focus() == other_window_; })) << "focus: " << Focus();
  }

  // A screenshot of the panel, kept as <build>/artifacts/<name>.png; returns its path.
  std::string Screenshot(const std::string& name) {
    return ShotOf(window_, name, bin_.Join("screen.png"));
  }

  // True when the panel's bottom rows show the highlighted default button of an approval: a
  // blue patch right of the prompt, on rows whose left edge is not blue (a selected list row
  // is blue all across).
  static bool ApprovalButtonShown(const std::string& png) {
    const Pixels p = Read(png, "rgb");
    auto blue = [&](int x, int y) {
      const size_t i = 3 * (static_cast<size_t>(y) * p.width + x);
      const int r = static_cast<unsigned char>(p.bytes[i]);
      const int g = static_cast<unsigned char>(p.bytes[i + 1]);
      const int b = static_cast<unsigned char>(p.bytes[i + 2]);
      return b > 180 && b > r + 80 && b > g + 40;
    };
    for (int y = std::max(60, p.height - 60); y < p.height; y++) {
      if (blue(4, y)) continue;
      for (int x = 300, n = 0; x < p.width; x++) {
        n = blue(x, y) ? n + 1 : 0;
        if (n >= 30) return true;
      }
    }
    return false;
  }

  // The text lines of a panel screenshot below the top row: stretches of rows with a dark
  // pixel in columns [0, maxX).
  static std::vector<Band> TextLines(const std::string& png, int maxX) {
    const Pixels p = Read(png, "gray");
    const int w = p.width, h = p.height;
    const std::string& px = p.bytes;
    std::vector<Band> bands;
    bool in = false;
    for (int y = 60; y < h - 2; y++) {
      int left = -1, right = -1;
      for (int x = 0; x < std::min(w, maxX); x++) {
        if (static_cast<unsigned char>(px[static_cast<size_t>(y) * w + x]) < 110) {
          if (left < 0) left = x;
          right = x;
        }
      }
      if (left >= 0) {
        if (!in) bands.push_back(Band{y, y, left, right});
        bands.back().bottom = y;
        bands.back().left = std::min(bands.back().left, left);
        bands.back().right = std::max(bands.back().right, right);
      }
      in = left >= 0;
    }
    return bands;
  }

  void Type(const std::string& text) {
    Xdotool({"type", "--delay", "5", text});
    Xdotool({"key", "Return"});
  }

  base::TempDir bin_;
  base::TempDir fakes_;
  unsigned long window_ = 0;
  unsigned long other_window_ = 0;
  std::mutex log_mu_;
  std::string app_log_;
};

TEST_F(PanelAppTest, ShortcutAndFocusShowAndHideThePanelButNotWhileItIsBusy) {
  auto hold = std::make_shared<base::Signal>();
  fake::Reply slow = fake::Text({"Working on it.", "\n- one\n- two\n- three\n- four"});
  slow.hold = hold;
  llm_.Add(slow);
  llm_.SetDefault(fake::Text({"Again."}));
  StartPanel({"--show"});
  ASSERT_TRUE(Poll([&] { return Panel().viewable && Focus() == window_; })) << AppLog();

  // The shortcut hides the shown, focused, idle panel, and shows it again.
  Xdotool({"key", "ctrl+shift+space"});
  ASSERT_TRUE(Poll([&] { return !Panel().viewable; })) << "the shortcut did not hide the panel";
  Xdotool({"key", "ctrl+shift+space"});
  ASSERT_TRUE(Poll([&] { return Panel().viewable && Focus() == window_; }));
  Xdotool({"key", "ctrl+shift+space"});
  ASSERT_TRUE(Poll([&] { return !Panel().viewable; }));
  Xdotool({"key", "ctrl+shift+space"});
  ASSERT_TRUE(Poll([&] { return Panel().viewable && Focus() == window_; }));

  // A click on another window hides the idle panel.
  // (A new window may take the keyboard as it opens, which hides the panel too.)
  OpenOtherWindow();
  ASSERT_TRUE(Poll([&] { return !Panel().viewable || Focus() == window_; }));
  if (!Panel().viewable) {
    Xdotool({"key", "ctrl+shift+space"});
    ASSERT_TRUE(Poll([&] { return Panel().viewable && Focus() == window_; }));
  }
  ClickOtherWindow();
  ASSERT_TRUE(Poll([&] { return !Panel().viewable; })) << "an idle panel stayed after a click away";

  // Busy: a question whose answer is held after its first words. A click away leaves it shown.
  Xdotool({"key", "ctrl+shift+space"});
  ASSERT_TRUE(Poll([&] { return Panel().viewable && Focus() == window_; }));
  Type("what are you doing?");
  ASSERT_TRUE(Poll([&] { return llm_.requests().size() == 1; })) << AppLog();
  const int before = Panel().height;
  ClickOtherWindow();
  hold->Notify();
  // The rest of the answer is drawn after the focus went away (the panel looks at the focus
  // before it draws), and the panel is still there.
  ASSERT_TRUE(Poll([&] { return Panel().height > before + 80; })) << AppLog();
  EXPECT_TRUE(Panel().viewable);

  // After the busy spell: the user clicks back into the panel, then away again: it hides.
  const Geometry g = Panel();
  Xdotool({"mousemove", std::to_string(g.x + 300), std::to_string(g.y + 28), "click", "1"});
  ASSERT_TRUE(Poll([&] { return Focus() == window_; }));
  ClickOtherWindow();
  ASSERT_TRUE(Poll([&] { return !Panel().viewable; })) << "the panel no longer hides on focus loss";

  // SIGUSR1 shows it, and it stays to be used.
  ASSERT_TRUE(daemon_->Signal(SIGUSR1).has_value());
  ASSERT_TRUE(Poll([&] { return Panel().viewable && Focus() == window_; }));
  const int tall = Panel().height;
  Xdotool({"key", "Escape"});
  Type("again");
  ASSERT_TRUE(Poll([&] { return llm_.requests().size() == 2 && Panel().height < tall; }))
      << AppLog();
  EXPECT_TRUE(Panel().viewable);
}

TEST_F(PanelAppTest, AnswersAreDrawnStyledAndStayOnTheScreen) {
  ASSERT_TRUE(base::WriteFile(home_.Join("config.json"),
                              R"({"machine":{"enabled":true,"approve":"ask"}})")
                  .has_value());
  llm_.Add(fake::Text({"Here is the plan:\n",
                       "- Keep the top edge of the panel where it was while a long answer "
                       "streams in below it, so that nothing on the screen jumps around\n",
                       "- Stay on the screen"}));
  llm_.Add(fake::ToolCall(
      "c1", "zuk", R"({"args":["mail","send","--to","bob@example.com"],"body":"hi"})"));
  llm_.Add(fake::Text({"Sent to bob."}));
  std::string longAnswer;
  for (int i = 1; i <= 27; i++) longAnswer += "Line " + std::to_string(i) + " of a long answer\n";
  llm_.Add(fake::Text({longAnswer}));
  StartPanel({"--show"});
  ASSERT_TRUE(Poll([&] { return Panel().viewable && Focus() == window_; })) << AppLog();
  Screenshot("panel-empty");
  const Geometry empty = Panel();
  EXPECT_EQ(empty.width, 640);
  EXPECT_EQ(empty.height, 56);
  EXPECT_EQ(empty.x, 320);
  EXPECT_EQ(empty.y, 168);  // 0.21 of the 800-pixel screen

  // A streamed answer with a bullet that wraps: the wrapped line starts right of the bullet,
  // under the item's text.
  Type("what is the plan?");
  std::vector<Band> lines;
  std::string shot;
  // Text only: a frame caught while the window grows has a black strip from its left edge where
  // the new rows are not drawn yet, which would count as a line too.
  auto drawn = [](const std::vector<Band>& ls) {
    return std::all_of(ls.begin(), ls.end(), [](const Band& b) { return b.left > 0; });
  };
  ASSERT_TRUE(Poll([&] {
    shot = Screenshot("panel-answer-bullets");
    lines = TextLines(shot, 600);
    return lines.size() >= 4 && drawn(lines);
  })) << shot << "\n" << AppLog();
  ASSERT_GE(lines.size(), 4u) << shot;
  // The question and the answer read at 4.5:1 or better on the light panel.
  EXPECT_GE(TextContrast(shot, 60, 8, 560, 48), 4.5) << shot;
  EXPECT_GE(TextContrast(shot, 10, 64, 600, lines.back().bottom + 1), 4.5) << shot;
  const int intro = lines[0].left, bullet = lines[1].left, wrapped = lines[2].left;
  EXPECT_NEAR(bullet, intro, 4) << shot;
  EXPECT_GE(wrapped, bullet + 12) << shot;
  EXPECT_NEAR(lines.back().left, bullet, 4) << shot;
  const std::string bullets = shot;
  EXPECT_EQ(Panel().y, 168);

  // An approval: the prompt and its buttons show; Return answers with the first option.
  const int answered = Panel().height;
  Xdotool({"key", "ctrl+a"});
  Type("mail bob");
  ASSERT_TRUE(Poll([&] { return llm_.requests().size() == 2 && Panel().height != answered; }));
  ASSERT_TRUE(Poll([&] {
    shot = Screenshot("panel-approval");
    return ApprovalButtonShown(shot);
  })) << AppLog();
  EXPECT_FALSE(ApprovalButtonShown(bullets)) << bullets;
  Xdotool({"key", "Return"});
  ASSERT_TRUE(Poll([&] { return base::Exists(fakes_.Join("zuk.1")); })) << AppLog();
  ASSERT_TRUE(Poll([&] { return llm_.requests().size() == 3; }));

  // A long answer: the top edge stays, the window stays inside the screen, the info line shows
  // at most twelve lines and scrolls the rest.
  Xdotool({"key", "ctrl+a"});
  Type("tell me everything");
  ASSERT_TRUE(Poll([&] {
    const Geometry g = Panel();
    return llm_.requests().size() == 4 && g.height > 300;
  })) << AppLog();
  ASSERT_TRUE(Poll([&] {
    shot = Screenshot("panel-long");
    lines = TextLines(shot, 600);
    return lines.size() >= 10 && drawn(lines);
  })) << shot;
  const Geometry tall = Panel();
  EXPECT_TRUE(tall.viewable);
  EXPECT_EQ(tall.y, 168);
  EXPECT_LE(tall.y + tall.height, 800);
  EXPECT_LE(lines.size(), 12u) << shot;
  // Twelve whole lines and not a pixel of the thirteenth: each line's ink is as tall as the
  // first's (the top of the next line's glyphs at the bottom edge would be a short band).
  ASSERT_TRUE(Poll([&] {
    shot = Screenshot("panel-long");
    lines = TextLines(shot, 600);
    return lines.size() == 12 && drawn(lines);
  })) << shot << ": " << lines.size() << " lines";
  const int first = lines[0].bottom - lines[0].top;
  for (const Band& line : lines) {
    EXPECT_NEAR(line.bottom - line.top, first, 2) << shot << " line at " << line.top;
  }
}

// An answer is copied with the keyboard: Ctrl+C with nothing selected copies all of it; a
// selection dragged across two paragraphs copies both parts; a selection holds while the answer
// streams on. The clipboard is read back with xclip.
TEST_F(PanelAppTest, AnAnswerIsCopiedWithTheKeyboardAndASelectionHoldsWhileItStreams) {
  llm_.Add(fake::Text({"Alpha one two.\n", "Beta three four."}));
  auto hold = std::make_shared<base::Signal>();
  fake::Reply slow = fake::Text({"Gamma one two three", " four five.\n", "Delta six."});
  slow.hold = hold;
  llm_.Add(slow);
  StartPanel({"--show"});
  ASSERT_TRUE(Poll([&] { return Panel().viewable && Focus() == window_; })) << AppLog();
  auto clipboard = [&] {
    auto r = X({"xclip", "-o", "-selection", "clipboard"});
    return r.status.code == 0 ? r.stdout_data : std::string("(none)");
  };
  auto copied = [&](const std::function<bool(const std::string&)>& want) {
    std::string got;
    const bool ok = Poll([&] {
      Xdotool({"key", "ctrl+c"});
      got = clipboard();
      return want(got);
    });
    EXPECT_TRUE(ok) << "clipboard: " << got << "\n" << AppLog();
    return got;
  };
  // Drags the mouse from the start of text line `from` to `x` on line `to` (of a screenshot).
  auto drag = [&](const std::vector<Band>& lines, size_t from, size_t to, int x) {
    const Geometry g = Panel();
    auto mid = [&](size_t i) { return std::to_string(g.y + (lines[i].top + lines[i].bottom) / 2); };
    Xdotool({"mousemove", std::to_string(g.x + lines[from].left + 1), mid(from), "mousedown", "1"});
    Xdotool({"mousemove", std::to_string(g.x + x / 2), mid(to)});
    Xdotool({"mousemove", std::to_string(g.x + x), mid(to), "mouseup", "1"});
  };

  // A line of text drawn where a line of the first answer was, starting where it started: not
  // the black strip of a frame caught while the window grows (the new rows not drawn yet), which
  // counts as a line too, nor the smaller, lighter text shown while the service thinks.
  auto at = [](const Band& line, const Band& like) {
    return std::abs(line.top - like.top) <= 2 && std::abs(line.left - like.left) <= 3;
  };

  Type("two paragraphs please");
  std::vector<Band> lines;
  std::string shot;
  ASSERT_TRUE(Poll([&] {
    shot = Screenshot("panel-copy");
    lines = TextLines(shot, 600);
    return lines.size() == 2 && std::abs(lines[1].left - lines[0].left) <= 3;
  })) << shot << "\n" << AppLog();
  const std::vector<Band> first = lines;
  // Nothing selected: all of it.
  copied([](const std::string& c) { return c == "Alpha one two.\nBeta three four."; });
  // From the start of the first paragraph into the second.
  drag(lines, 0, 1, 60);
  const std::string part = copied([](const std::string& c) {
    return c.starts_with("Alpha one two.\nB") && c != "Alpha one two.\nBeta three four.";
  });
  EXPECT_THAT(part, ::testing::StartsWith("Alpha one two.\nBe")) << part;

  // A selection in the paragraph that streams survives the pieces that follow.
  Xdotool({"key", "ctrl+a"});
  Type("and now slowly");
  // The drag waits for the first piece to be drawn: wider than the first answer's first line.
  ASSERT_TRUE(Poll([&] {
    shot = Screenshot("panel-copy-streaming");
    lines = TextLines(shot, 600);
    return lines.size() == 1 && at(lines[0], first[0]) && lines[0].right > first[0].right;
  })) << shot << "\n" << AppLog();
  drag(lines, 0, 0, 120);
  hold->Notify();
  ASSERT_TRUE(Poll([&] {
    shot = Screenshot("panel-copy-streamed");
    lines = TextLines(shot, 600);
    return lines.size() == 2 && at(lines[0], first[0]) && at(lines[1], first[1]);
  })) << shot << "\n" << AppLog();
  const std::string held = copied([](const std::string& c) { return c.starts_with("Gamma"); });
  EXPECT_THAT(held, ::testing::StartsWith("Gamma o")) << held;
  EXPECT_THAT(held, ::testing::Not(::testing::HasSubstr("Delta"))) << held;
}

// The approval's options are reached with Tab, each showing the focus, and Return chooses the
// focused one: here Deny, so the tool does not run.
TEST_F(PanelAppTest, TabReachesEachApprovalOptionAndReturnChoosesIt) {
  ASSERT_TRUE(base::WriteFile(home_.Join("config.json"),
                              R"({"machine":{"enabled":true,"approve":"ask"}})")
                  .has_value());
  llm_.Add(fake::ToolCall(
      "c1", "zuk", R"({"args":["mail","send","--to","bob@example.com"],"body":"hi"})"));
  llm_.Add(fake::Text({"Not sent."}));
  StartPanel({"--show"});
  ASSERT_TRUE(Poll([&] { return Panel().viewable && Focus() == window_; })) << AppLog();
  Type("mail bob");
  // The buttons' row: the panel's bottom 50 rows, in grey, in the order of the pixels. The
  // panel may still grow after the buttons show (the tool's row comes in too): the row is
  // taken from the bottom, where the buttons stay, and only once two screenshots in a row
  // agree on it, so that what is compared below is the drawn prompt.
  auto buttons = [](const std::string& png) {
    const Pixels p = Read(png, "gray");
    if (p.height < 50) return std::string();
    return p.bytes.substr(static_cast<size_t>(p.height - 50) * p.width);
  };
  std::string prompt, before;
  ASSERT_TRUE(Poll([&] {
    prompt = Screenshot("panel-approval-keys");
    const std::string row = ApprovalButtonShown(prompt) ? buttons(prompt) : "";
    const bool settled = !row.empty() && row == before;
    before = row;
    return settled;
  })) << prompt << "\n" << AppLog();
  Xdotool({"key", "Tab"});
  Xdotool({"key", "Tab"});
  // The focus shows on the second option: the buttons' row is drawn differently now.
  std::string focused;
  int differ = 0;
  ASSERT_TRUE(Poll([&] {
    focused = Screenshot("panel-approval-deny-focused");
    const std::string row = buttons(focused);
    if (row.size() != before.size()) return false;
    differ = 0;
    for (size_t i = 0; i < row.size(); i++) {
      if (std::abs(static_cast<unsigned char>(row[i]) - static_cast<unsigned char>(before[i])) >
          40) {
        differ++;
      }
    }
    return differ > 30;
  })) << prompt << " " << focused << ": " << differ << " pixels differ\n" << AppLog();
  Xdotool({"key", "Return"});
  ASSERT_TRUE(Poll([&] { return llm_.requests().size() == 2; })) << AppLog();
  EXPECT_FALSE(base::Exists(fakes_.Join("zuk.1"))) << "the tool ran although Deny was chosen";
}

// The panel drawn in this process, so that what GTK draws can be compared with what the panel
// measured, and the screenshots with both.
class PanelTextTest : public PanelAppTest {
 protected:
  // Shows the panel with `question` in its field (which spares it the probe of the service),
  // and waits until its window is on the screen.
  void ShowPanel(const std::string& question) {
    ASSERT_NO_FATAL_FAILURE(OpenPanel());
    panel_->field->setString(question);
    panel_->show(platform_->main.now());
    ASSERT_TRUE(Until([&] {
      auto r = X({"xdotool", "search", "--onlyvisible", "--name", "^Ruvo$"});
      if (r.status.code != 0 || r.stdout_data.empty()) return false;
      window_ = std::stoul(r.stdout_data);
      return Panel().viewable;
    }));
  }

  // The answer's text view: the widget with the "ruvo-info" style in the panel's window.
  static GtkWidget* AnswerView() {
    GListModel* tops = gtk_window_get_toplevels();
    std::vector<GtkWidget*> todo;
    for (guint i = 0; i < g_list_model_get_n_items(tops); i++) {
      auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
      todo.push_back(w);
      g_object_unref(w);  // the list of toplevels holds it
    }
    while (!todo.empty()) {
      GtkWidget* w = todo.back();
      todo.pop_back();
      if (GTK_IS_TEXT_VIEW(w) && gtk_widget_has_css_class(w, "ruvo-info")) return w;
      for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) {
        todo.push_back(c);
      }
    }
    return nullptr;
  }

  // What the answer's text view draws and shows: the bottom of its last line, the top of each
  // of its lines, the top and the height of the view that shows it (in the window), how far
  // that view scrolls, and the window's height.
  struct Drawn {
    int textBottom = 0;
    std::vector<int> lineTops;
    int top = 0;
    int shown = 0;
    double scrolls = 0;
    int window = 0;
    bool operator==(const Drawn&) const = default;
  };
  static Drawn Measure() {
    Drawn d;
    GtkWidget* view = AnswerView();
    if (view == nullptr) return d;
    GtkTextView* tv = GTK_TEXT_VIEW(view);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(tv);
    for (int i = 0; i < gtk_text_buffer_get_line_count(buffer); i++) {
      GtkTextIter line;
      gtk_text_buffer_get_iter_at_line(buffer, &line, i);
      int y = 0, height = 0;
      gtk_text_view_get_line_yrange(tv, &line, &y, &height);
      d.lineTops.push_back(y);
      d.textBottom = y + height;
    }
    GtkWidget* scroll = gtk_widget_get_parent(view);
    GtkWidget* window = GTK_WIDGET(gtk_widget_get_root(view));
    double x = 0, y = 0;
    gtk_widget_translate_coordinates(scroll, window, 0, 0, &x, &y);
    d.top = static_cast<int>(y);
    d.shown = gtk_widget_get_height(scroll);
    GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
    d.scrolls = gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj);
    d.window = gtk_widget_get_height(window);
    return d;
  }

  // Steps the desktop until the panel's drawing has settled: the same measures over a run of
  // steps, the window at the size GTK gave it.
  Drawn Settled() {
    Drawn last;
    int same = 0;
    EXPECT_TRUE(Until([&] {
      const Drawn now = Measure();
      same = now == last && now.shown > 0 && Panel().height == now.window ? same + 1 : 0;
      last = now;
      return same >= 20;
    }));
    return last;
  }

  // The height of the ink of a capital's left stem: the rows of a screenshot's rectangle
  // [x0, x1) x [y0, y1) that are dark in the first few columns from the left that hold any ink
  // (darker than halfway from the background to the darkest pixel).
  // The height of the first stem of ink in the box (from the right with `from_right`).
  static int StemHeight(const std::string& png, int x0, int y0, int x1, int y1,
                        bool from_right = false) {
    const Pixels p = Read(png, "gray");
    x1 = std::min(x1, p.width);
    y1 = std::min(y1, p.height);
    auto at = [&](int x, int y) {
      const size_t i = static_cast<size_t>(y) * p.width + x;
      return static_cast<int>(static_cast<unsigned char>(p.bytes[i]));
    };
    std::map<int, int> counts;
    int darkest = 255;
    for (int y = y0; y < y1; y++) {
      for (int x = x0; x < x1; x++) {
        counts[at(x, y)]++;
        darkest = std::min(darkest, at(x, y));
      }
    }
    if (counts.empty()) return 0;
    const int background =
        std::max_element(counts.begin(), counts.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
    const int ink = (background + darkest) / 2;
    if (background - darkest < 40) return 0;
    int left = -1;
    for (int i = 0; i < x1 - x0 && left < 0; i++) {
      const int x = from_right ? x1 - 1 - i : x0 + i;
      for (int y = y0; y < y1; y++) {
        if (at(x, y) < ink) left = from_right ? std::max(x0, x - 2) : x;
      }
    }
    if (left < 0) return 0;
    int top = -1, bottom = -1;
    for (int y = y0; y < y1; y++) {
      for (int x = left; x < std::min(left + 3, x1); x++) {
        if (at(x, y) < ink) {
          if (top < 0) top = y;
          bottom = y;
        }
      }
    }
    return top < 0 ? 0 : bottom - top + 1;
  }

  void ShowsEveryLineUpToTheCap();
};

// Every line of an answer up to the twelve-line cap shows, the last one whole: the panel is as
// high as what the text view draws, whatever the answer holds (blank lines, bullets, a code
// block, a table).
void PanelTextTest::ShowsEveryLineUpToTheCap() {
  std::string code = "Run this:\n```\n";
  for (int i = 1; i <= 15; i++) code += "step " + std::to_string(i) + "\n";
  code += "```";
  const struct {
    std::string name;
    std::string markdown;
  } cases[] = {
      {"blank-lines", "Para one\n\nPara two\n\nPara three\n\nPara four"},
      {"bullets", "Here:\n\n- one\n- two\n- three"},
      {"code", code},
      {"table", "| name | size |\n|------|------|\n| a | 1 |\n| b | 2 |\n\nThat is all."},
      {"many-blank-lines", "A\n\nB\n\nC\n\nD\n\nE\n\nF\n\nG\n\nH"},
  };
  ShowPanel("lines");
  base::TempDir scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel_->setInfo(c.markdown, true);
    const Drawn d = Settled();
    ASSERT_FALSE(d.lineTops.empty());
    const std::string shown = panel_->info->string();
    const int lines = static_cast<int>(std::count(shown.begin(), shown.end(), '\n')) + 1;
    if (lines <= 12) {
      // All of it, and no more: the view shows what the text view draws, and a drag that
      // selects has nothing to scroll.
      EXPECT_EQ(d.shown, d.textBottom) << shown;
      EXPECT_EQ(d.scrolls, 0) << shown;
    } else {
      // Twelve lines, down to the top of the thirteenth.
      EXPECT_EQ(d.shown, d.lineTops[12]) << shown;
    }
    // The screenshot shows each line with text among the first twelve, and the last of them
    // whole: its ink ends above the bottom edge of the view (a cut line's reaches it).
    int withText = 0;
    size_t at = 0;
    for (int i = 0; i < std::min(lines, 12); i++) {
      const size_t end = std::min(shown.find('\n', at), shown.size());
      if (shown.find_first_not_of(" \t", at) < end) withText++;
      at = end + 1;
    }
    std::vector<Band> bands;
    std::string shot;
    EXPECT_TRUE(Until([&] {
      shot = ShotOf(window_, "panel-lines-" + c.name, scratch.Join("screen.png"));
      bands = TextLines(shot, 600);
      return static_cast<int>(bands.size()) == withText;
    })) << shot << ": " << bands.size() << " lines of text, " << withText << " written";
    ASSERT_FALSE(bands.empty()) << shot;
    EXPECT_LT(bands.back().bottom, d.top + d.shown - 2) << shot;
  }
}

TEST_F(PanelTextTest, AnswersShowEveryLineUpToTheCapTheLastWhole) {
  ShowsEveryLineUpToTheCap();
}

// The same under a compositor, where the window is see-through until GTK draws it.
class PanelCompositedTextTest : public PanelTextTest {
 protected:
  static void SetUpTestSuite() { StartDisplay({.compositor = true}); }
};

TEST_F(PanelCompositedTextTest, AnswersShowEveryLineUpToTheCapTheLastWhole) {
  ShowsEveryLineUpToTheCap();
}

// The texts of the panel are drawn at the sizes the panel gives them, in the field's unit (the
// screen's pixels): a capital of the answer (16) is 16/26 as tall as one of the field (26), one
// of the secondary info line (13) half as tall, and a row's title (14) and subtitle (12) in
// proportion too.
TEST_F(PanelTextTest, GlyphHeightsFollowTheSizesOfTheTexts) {
  ShowPanel("HHHH");
  base::TempDir scratch;
  const struct {
    bool primary;
    double size;
  } cases[] = {{true, 16}, {false, 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    panel_->setInfo("HHHH HHHH", c.primary);
    Settled();
    std::string shot;
    int field = 0, info = 0;
    EXPECT_TRUE(Until([&] {
      shot = ShotOf(window_, "panel-glyphs-" + std::to_string(static_cast<int>(c.size)),
                    scratch.Join("screen.png"));
      // The field's last capital, from the right: the caret stands before its first.
      field = StemHeight(shot, 52, 4, 560, 52, /*from_right=*/true);
      info = StemHeight(shot, 4, 58, 600, Panel().height - 4);
      return field > 0 && info > 0;
    })) << shot;
    EXPECT_NEAR(static_cast<double>(info) / field, c.size / 26, 0.06)
        << shot << ": capitals " << info << " and " << field << " pixels tall";
  }

  // A row: its title (14) and, right of it, its subtitle (12).
  panel_->addRow(ruvo::mac::Row{"HHHH", "HHHH", "doc"});
  Settled();
  std::string shot;
  int field = 0, title = 0, subtitle = 0;
  EXPECT_TRUE(Until([&] {
    shot = ShotOf(window_, "panel-glyphs-row", scratch.Join("screen.png"));
    const std::vector<Band> lines = TextLines(shot, 600);
    if (lines.size() != 2) return false;
    const Band& row = lines[1];
    // The title starts right of the row's symbol; the subtitle after the first gap in the ink.
    const Pixels p = Read(shot, "gray");
    auto inked = [&](int x) {
      for (int y = row.top; y <= row.bottom; y++) {
        if (static_cast<unsigned char>(p.bytes[static_cast<size_t>(y) * p.width + x]) < 170) {
          return true;
        }
      }
      return false;
    };
    int x = 30;
    while (x < p.width && !inked(x)) x++;
    int gap = 0;
    while (x < p.width && gap < 6) gap = inked(x++) ? 0 : gap + 1;
    while (x < p.width && !inked(x)) x++;
    field = StemHeight(shot, 52, 4, 560, 52, /*from_right=*/true);
    title = StemHeight(shot, 30, row.top - 2, x - 6, row.bottom + 3);
    subtitle = StemHeight(shot, x - 1, row.top - 2, 600, row.bottom + 3);
    return field > 0 && title > 0 && subtitle > 0;
  })) << shot;
  EXPECT_NEAR(static_cast<double>(title) / field, 14.0 / 26, 0.06)
      << shot << ": capitals " << title << " and " << field << " pixels tall";
  EXPECT_NEAR(static_cast<double>(subtitle) / field, 12.0 / 26, 0.06)
      << shot << ": capitals " << subtitle << " and " << field << " pixels tall";
}

// Every process's arguments and environment, each as one text (empty for those we cannot read).
static std::vector<std::pair<int, std::string>> ProcessTexts() {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text;
    for (const char* part : {"/cmdline", "/environ"}) {
      text += base::ReadFile("/proc/" + name + part).value_or("");
      text += '\n';
    }
    out.emplace_back(std::stoi(name), std::move(text));
  }
  return out;
}

TEST_F(PanelAppTest, TheGearOpensTheSettingsWithoutTheTokenInAnyProcess) {
  // An opener of our own ahead on the search path records its arguments and environment.
  const std::string rec = fakes_.Join("opener");
  ASSERT_TRUE(base::WriteFile(bin_.Join("xdg-open"),
                              "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + rec + ".args.tmp\nenv > " +
                                  rec + ".env\nmv " + rec + ".args.tmp " + rec + ".args\n",
                              0755)
                  .has_value());
  path_prefix_ = bin_.path() + ":" + path_prefix_;
  extra_env_.push_back("RUVO_SERVE_ADDR=127.0.0.1:0");
  StartPanel({"--show"});
  ASSERT_TRUE(Poll([&] { return Panel().viewable && Focus() == window_; })) << AppLog();
  std::string token;
  ASSERT_TRUE(Poll([&] {
    token = std::string(base::TrimSpace(base::ReadFile(home_.Join("token")).value_or("")));
    return token.size() == 64;
  }));

  struct Way {
    std::string name;
    std::function<void()> open;
  };
  const Way ways[] = {
      {"gear", [&] {
         const Geometry g = Panel();
         Xdotool({"mousemove", std::to_string(g.x + g.width - 31), std::to_string(g.y + 28),
                  "click", "1"});
       }},
      {"ctrl+comma", [&] { Xdotool({"key", "ctrl+comma"}); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    if (!Panel().viewable) {
      ASSERT_TRUE(daemon_->Signal(SIGUSR1).has_value());
      ASSERT_TRUE(Poll([&] { return Panel().viewable && Focus() == window_; }));
    }
    ::unlink((rec + ".args").c_str());
    way.open();
    ASSERT_TRUE(Poll([&] { return base::Exists(rec + ".args"); })) << AppLog();
    // The opener gets the page in the data home that only the user can read.
    EXPECT_EQ(base::ReadFile(rec + ".args").value_or(""), home_.Join("settings.html") + "\n");
    EXPECT_THAT(base::ReadFile(rec + ".env").value_or(""), ::testing::Not(::testing::HasSubstr(token)));
    EXPECT_THAT(base::ReadFile(home_.Join("settings.html")).value_or(""),
                ::testing::HasSubstr("/settings#token=" + token));
    EXPECT_TRUE(Poll([&] { return !Panel().viewable; }));
    for (const auto& [pid, text] : ProcessTexts()) {
      EXPECT_EQ(text.find(token), std::string::npos) << "process " << pid << " holds the token";
    }
  }
}

TEST_F(PanelAppTest, PeekLeavesTheKeyboardWhereItWas) {
  StartPanel({});
  const unsigned long before = Focus();
  // The app catches SIGUSR2 once it is up (before, the signal would end it).
  ASSERT_TRUE(Poll([&] {
    const std::string status =
        base::ReadFile("/proc/" + std::to_string(daemon_->Pid()) + "/status").value_or("");
    const auto at = status.find("SigCgt:");
    return at != std::string::npos &&
           (std::stoull(status.substr(at + 7), nullptr, 16) & (1ull << (SIGUSR2 - 1))) != 0;
  })) << AppLog();

  // The first showing of the panel is a peek: it comes up over the focused window.
  ASSERT_TRUE(daemon_->Signal(SIGUSR2).has_value());
  ASSERT_TRUE(Poll([&] {
    auto r = X({"xdotool", "search", "--onlyvisible", "--name", "^Ruvo$"});
    if (r.status.code != 0 || r.stdout_data.empty()) return false;
    window_ = std::stoul(r.stdout_data);
    return Panel().viewable;
  })) << AppLog();
  // Keys typed now go to the window that had the keyboard, not into the panel's field.
  Xdotool({"type", "--delay", "5", "mmmmmmmm"});
  EXPECT_EQ(Focus(), before);
  const std::string shot = Screenshot("panel-peek");
  // The field shows its grey hint only: no dark text in it.
  const Pixels p = Read(shot, "gray");
  ASSERT_FALSE(p.bytes.empty()) << shot;
  int dark = 0;
  for (int y = 10; y < 46 && y < p.height; y++) {
    for (int x = 60; x < 500 && x < p.width; x++) {
      if (static_cast<unsigned char>(p.bytes[static_cast<size_t>(y) * p.width + x]) < 90) dark++;
    }
  }
  EXPECT_LT(dark, 60) << "typed keys reached the peeked panel: " << shot;

  // A second peek hides it; the keyboard never moved.
  ASSERT_TRUE(daemon_->Signal(SIGUSR2).has_value());
  ASSERT_TRUE(Poll([&] { return !Panel().viewable; }));
  EXPECT_EQ(Focus(), before);
}

TEST_F(PanelAppTest, ADarkThemeKeepsEveryTextReadable) {
  llm_.Add(fake::Text({"It reads **well**:\n", "- on a dark desktop"}));
  extra_env_.push_back("GTK_THEME=Adwaita:dark");
  StartPanel({"--show"});
  ASSERT_TRUE(Poll([&] { return Panel().viewable && Focus() == window_; })) << AppLog();
  Type("can you read this?");
  // The answer's two paragraphs are in, and drawn readably (a fault never gets there).
  ASSERT_TRUE(Poll([&] { return Panel().height > 120; })) << AppLog();
  std::string shot;
  ASSERT_TRUE(Poll([&] {
    shot = Screenshot("panel-dark");
    return TextContrast(shot, 10, 64, 600, Panel().height - 8) >= 4.5;
  })) << shot;
  // A dark panel, with the question and the answer at 4.5:1 or better against it.
  EXPECT_LT(BackgroundLuminance(shot, 0, 0, 640, 56), 0.1) << shot;
  EXPECT_GE(TextContrast(shot, 60, 8, 560, 48), 4.5) << shot;
  EXPECT_GE(TextContrast(shot, 10, 64, 600, Panel().height - 8), 4.5) << shot;
  // The search glyph and the gear stand out too (the secondary colour).
  EXPECT_GE(TextContrast(shot, 14, 14, 50, 42), 4.5) << shot;
  EXPECT_GE(TextContrast(shot, 590, 14, 630, 42), 4.5) << shot;
}

TEST_F(PanelAppTest, TermAndInterruptStopTheAppWithEveryChildProcess) {
  // The desktop program's window watch never ends by itself: it waits in a child of its own.
  ASSERT_TRUE(base::WriteFile(fakes_.Join("jux.watch.sleep"), "600").has_value());
  StartPanel({});
  // The processes below the app once the watch runs.
  auto descendants = [](int root) {
    std::map<int, int> parent;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto stat = base::ReadFile("/proc/" + name + "/stat");
      if (!stat) continue;
      const auto close = stat->rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state != 'Z') {
        parent[std::stoi(name)] = ppid;
      }
    }
    std::vector<int> out;
    std::vector<int> todo{root};
    while (!todo.empty()) {
      const int p = todo.back();
      todo.pop_back();
      for (const auto& [pid, pp] : parent) {
        if (pp == p) {
          out.push_back(pid);
          todo.push_back(pid);
        }
      }
    }
    return out;
  };
  auto alive = [](int pid) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    const auto close = stat->rfind(')');
    return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] != 'Z';
  };
  std::vector<int> children;
  ASSERT_TRUE(Poll([&] {
    bool watching = false;
    for (int n = 1; n < 50 && !watching; n++) {
      auto args = base::ReadFile(fakes_.Join("jux." + std::to_string(n) + "/args"));
      watching = args && args->starts_with(std::string("watch\0", 6));
    }
    children = descendants(daemon_->Pid());
    return watching && children.size() >= 2;  // the watch and the child it waits in
  })) << AppLog();

  ASSERT_TRUE(daemon_->Signal(SIGTERM).has_value());
  auto status = daemon_->WaitFor(120s);
  ASSERT_TRUE(status.has_value()) << "the app did not end on SIGTERM\n" << AppLog();
  EXPECT_TRUE(status->Success()) << status->String() << "\n" << AppLog();
  EXPECT_TRUE(Poll([&] {
    return std::none_of(children.begin(), children.end(), alive);
  })) << "a child of the app outlived it";
}


// The panel's outline over a white desktop, drawn by the app in the light and the dark theme:
// without a compositor a square window whose edge sets it off from the white behind it; with a
// compositor that draws shadows (xcompmgr) see-through rounded corners that show the desktop,
// not the dark square of a shadow, and the same edge.
class PanelLookTest : public PanelAppTest, public ::testing::WithParamInterface<const char*> {
 public:
  static constexpr int kDesktop = 0xffffff;

  void SetUp() override {
    PanelAppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(x_->ShowBackdrop(kDesktop).has_value());
    if (std::string(GetParam()) == "dark") extra_env_.push_back("GTK_THEME=Adwaita:dark");
  }

  // The colour 0xRRGGBB at (x, y) of a screenshot's pixels (x and y from the far edge when
  // negative); -1 outside.
  static int At(const Pixels& p, int x, int y) {
    if (x < 0) x += p.width;
    if (y < 0) y += p.height;
    if (x < 0 || y < 0 || x >= p.width || y >= p.height) return -1;
    const size_t i = 3 * (static_cast<size_t>(y) * p.width + x);
    return (static_cast<unsigned char>(p.bytes[i]) << 16) |
           (static_cast<unsigned char>(p.bytes[i + 1]) << 8) |
           static_cast<unsigned char>(p.bytes[i + 2]);
  }
  static double Contrast(int a, int b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
  }
  // The outermost pixels of the panel: its corners and the middle of each side.
  static inline const std::vector<std::pair<int, int>> kCorners = {
      {0, 0}, {-1, 0}, {0, -1}, {-1, -1}};
  static inline const std::vector<std::pair<int, int>> kSides = {
      {320, 0}, {320, -1}, {0, 28}, {-1, 28}};
  // Whether the middle of each side stands out from the desktop (the drawn edge).
  static bool EdgeShows(const Pixels& p) {
    for (const auto& [x, y] : kSides) {
      if (Contrast(At(p, x, y), kDesktop) < 1.5) return false;
    }
    return true;
  }
  static std::string Hex(int rgb) {
    char s[8];
    std::snprintf(s, sizeof s, "#%06x", rgb & 0xffffff);
    return s;
  }

  // The shown panel's screenshot once `done` holds for its pixels (at most two minutes).
  std::pair<std::string, Pixels> ShownPanel(const std::string& name,
                                            const std::function<bool(const Pixels&)>& done) {
    StartPanel({"--show"});
    std::string shot;
    Pixels p;
    EXPECT_TRUE(Poll([&] { return Panel().viewable && Focus() == window_; })) << AppLog();
    EXPECT_TRUE(Poll([&] {
      shot = Screenshot(name);
      p = Read(shot, "rgb");
      return p.width == 640 && p.height == 56 && done(p);
    })) << shot << "\n" << AppLog();
    return {shot, p};
  }
};

class PanelCompositedLookTest : public PanelLookTest {
 protected:
  static void SetUpTestSuite() { StartDisplay({.compositor = true}); }
};

TEST_P(PanelLookTest, IsSquareWithAVisibleEdge) {
  auto square = [](const Pixels& p) {
    for (const auto& [x, y] : kCorners) {
      if (At(p, x, y) != At(p, 320, 0)) return false;
    }
    return true;
  };
  // Waited for until drawn: a window shows its background colour before GTK draws it.
  auto [shot, p] = ShownPanel(std::string("panel-square-") + GetParam(),
                              [&](const Pixels& p) { return EdgeShows(p) && square(p); });
  ASSERT_FALSE(p.bytes.empty()) << shot;
  EXPECT_TRUE(square(p)) << shot << ": corners " << Hex(At(p, 0, 0)) << " " << Hex(At(p, -1, -1))
                         << ", edge " << Hex(At(p, 320, 0));
  for (const auto& [x, y] : kSides) {
    EXPECT_GE(Contrast(At(p, x, y), kDesktop), 1.5)
        << "edge " << x << "," << y << " " << Hex(At(p, x, y)) << " of " << shot;
  }
}

// The field's hint "Ruvo Search" reads at 4.5:1 or better on the panel.
TEST_P(PanelLookTest, ThePlaceholderIsReadable) {
  const std::string name = std::string("panel-placeholder-") + GetParam();
  auto [shot, p] = ShownPanel(name, [&](const Pixels& p) { return EdgeShows(p); });
  ASSERT_FALSE(p.bytes.empty()) << shot;
  // Right of where the caret blinks, over the hint's letters, once they are drawn (any text at
  // all stands out at 1.5:1).
  ASSERT_TRUE(Poll([&] {
    shot = Screenshot(name);
    return TextContrast(shot, 70, 8, 300, 48) >= 1.5;
  })) << shot;
  EXPECT_GE(TextContrast(shot, 70, 8, 300, 48), 4.5) << shot;
}

TEST_P(PanelCompositedLookTest, RoundedCornersShowTheDesktop) {
  // Outside the curve of the corners: the pixel in the corner and one a little inside.
  auto desktop = [](int rgb) {
    for (int shift : {0, 8, 16}) {
      if (std::abs(((rgb >> shift) & 0xff) - ((kDesktop >> shift) & 0xff)) > 6) return false;
    }
    return true;
  };
  auto cornersShowTheDesktop = [&](const Pixels& p) {
    for (const auto& [x, y] : kCorners) {
      for (int d : {0, 4}) {
        if (!desktop(At(p, x < 0 ? x - d : x + d, y < 0 ? y - d : y + d))) return false;
      }
    }
    return true;
  };
  // Waited for until the compositor shows the panel as it settles, drawn at its size.
  auto [shot, p] = ShownPanel(std::string("panel-rounded-") + GetParam(), [&](const Pixels& p) {
    return EdgeShows(p) && cornersShowTheDesktop(p);
  });
  ASSERT_FALSE(p.bytes.empty()) << shot;
  EXPECT_TRUE(cornersShowTheDesktop(p))
      << shot << ": corners " << Hex(At(p, 0, 0)) << " " << Hex(At(p, 4, 4)) << " "
      << Hex(At(p, -1, -1));
  for (const auto& [x, y] : kSides) {
    EXPECT_GE(Contrast(At(p, x, y), kDesktop), 1.5)
        << "edge " << x << "," << y << " " << Hex(At(p, x, y)) << " of " << shot;
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, PanelLookTest, ::testing::Values("light", "dark"));
INSTANTIATE_TEST_SUITE_P(Themes, PanelCompositedLookTest, ::testing::Values("light", "dark"));

// Xlib's macros (Success, None, Status) would rename names used above.
#include <X11/Xlib.h>

// The gear's tooltip under a compositor that draws shadows (xcompmgr): it is put on the screen
// once, where it stays while shown, and when it goes it leaves the desktop as it was. A tooltip
// that passes through another place on its way can be drawn there by the compositor and left
// there after it is gone.
class PanelCompositedAppTest : public PanelAppTest {
 protected:
  static constexpr int kDesktop = 0xffffff;
  static void SetUpTestSuite() { StartDisplay({.compositor = true}); }
  void SetUp() override {
    PanelAppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(x_->ShowBackdrop(kDesktop).has_value());
  }
};

TEST_F(PanelCompositedAppTest, TheGearsTooltipStaysWhereItShowsAndLeavesNoTrace) {
  StartPanel({"--show"});
  ASSERT_TRUE(Poll([&] { return Panel().viewable && Focus() == window_; })) << AppLog();
  const Geometry panel = Panel();
  // Every place and size of the windows on the screen, from the X server's own reports.
  std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(display_.c_str()), XCloseDisplay);
  ASSERT_NE(x, nullptr);
  XSelectInput(x.get(), DefaultRootWindow(x.get()), SubstructureNotifyMask);
  XSync(x.get(), False);
  ::Window tooltip = 0;  // the first window of the app's own that shows over the others
  bool gone = false;
  std::map<::Window, std::set<std::string>> places;
  auto drain = [&] {
    while (XPending(x.get()) > 0) {
      XEvent e;
      XNextEvent(x.get(), &e);
      if (e.type == MapNotify && e.xmap.override_redirect && tooltip == 0) {
        tooltip = e.xmap.window;
      } else if (e.type == ConfigureNotify) {
        places[e.xconfigure.window].insert(
            std::to_string(e.xconfigure.x) + "," + std::to_string(e.xconfigure.y) + " " +
            std::to_string(e.xconfigure.width) + "x" + std::to_string(e.xconfigure.height));
      } else if ((e.type == UnmapNotify && e.xunmap.window == tooltip) ||
                 (e.type == DestroyNotify && e.xdestroywindow.window == tooltip)) {
        gone = true;
      }
    }
  };
  const std::string scratch = bin_.Join("screen.png");
  auto shot = [&](const std::string& name) {
    const std::string dir = std::string(RUVO_BINARY_DIR) + "/artifacts";
    EXPECT_TRUE(X({"import", "-window", "root", scratch}).ok());
    const std::string kept = dir + "/" + name + ".png";
    std::filesystem::copy_file(scratch, kept, std::filesystem::copy_options::overwrite_existing);
    return kept;
  };
  // Right of the panel and below it, where the tooltip shows and any trace of it would stay: the
  // luminance of each pixel there.
  const int x0 = panel.x + panel.width - 160, x1 = panel.x + panel.width + 80;
  const int y0 = panel.y + panel.height + 1, y1 = panel.y + panel.height + 60;
  auto region = [&](const std::string& png) {
    const Pixels p = Read(png, "rgb");
    std::vector<double> lum;
    for (int y = y0; y < std::min(y1, p.height); y++) {
      for (int xx = x0; xx < std::min(x1, p.width); xx++) {
        const size_t i = 3 * (static_cast<size_t>(y) * p.width + xx);
        lum.push_back(Luminance((static_cast<unsigned char>(p.bytes[i]) << 16) |
                                (static_cast<unsigned char>(p.bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(p.bytes[i + 2])));
      }
    }
    return lum;
  };
  // The desktop there as the shown panel leaves it (with the compositor's shadow of the panel),
  // once two looks a moment apart agree.
  std::vector<double> before;
  std::string png;
  ASSERT_TRUE(Poll([&] {
    png = shot("panel-tooltip-before");
    std::vector<double> now = region(png);
    const bool settled = !now.empty() && now == before;
    before = std::move(now);
    if (!settled) std::this_thread::sleep_for(200ms);
    return settled;
  })) << png;
  // The pixels of the region that differ from that.
  auto changed = [&](const std::string& png) {
    const std::vector<double> now = region(png);
    if (now.size() != before.size()) return -1;
    int n = 0;
    for (size_t i = 0; i < now.size(); i++) {
      if (std::abs(now[i] - before[i]) > 0.02) n++;
    }
    return n;
  };

  // The pointer rests on the gear until its tooltip is drawn.
  const std::string gx = std::to_string(panel.x + panel.width - 31);
  const std::string gy = std::to_string(panel.y + 28);
  Xdotool({"mousemove", gx, gy});
  Xdotool({"mousemove_relative", "1", "1"});
  ASSERT_TRUE(Poll([&] {
    drain();
    png = shot("panel-tooltip-shown");
    return tooltip != 0 && changed(png) > 500;
  })) << png << "\n" << AppLog();

  // The pointer leaves: the tooltip goes and the desktop under it is as it was.
  Xdotool({"mousemove", std::to_string(panel.x + panel.width / 2), std::to_string(700)});
  ASSERT_TRUE(Poll([&] {
    drain();
    return gone;
  })) << "window " << tooltip << " at " << ::testing::PrintToString(places);
  EXPECT_TRUE(Poll([&] {
    png = shot("panel-tooltip-after");
    return changed(png) == 0;
  })) << png << ": " << changed(png) << " pixels differ from before";
  drain();
  EXPECT_EQ(places[tooltip].size(), 1u)
      << "the tooltip was at " << ::testing::PrintToString(places[tooltip]);
}

// Shown by its shortcut, grown by an answer and hidden again, a few times: once it is hidden the
// screen is the desktop alone, with no shadow left where the window manager first put the window
// before the panel moved it to its place, nor where the panel stood.
TEST_F(PanelCompositedAppTest, AHiddenPanelLeavesNoTraceOnTheScreen) {
  llm_.SetDefault(fake::Text({"An answer of one line."}));
  const std::string scratch = bin_.Join("screen.png");
  const std::string kept = std::string(RUVO_BINARY_DIR) + "/artifacts/panel-hidden-trace.png";
  // The pixels of the screen that are not the desktop's colour, outside `panel` grown by the
  // room its own shadow may take.
  auto traces = [&](const Geometry& panel) {
    if (!X({"import", "-window", "root", scratch}).ok()) return -1;
    std::filesystem::copy_file(scratch, kept, std::filesystem::copy_options::overwrite_existing);
    const Pixels p = Read(scratch, "rgb");
    const int m = 48;
    int n = 0;
    for (int y = 0; y < p.height; y++) {
      for (int x = 0; x < p.width; x++) {
        if (panel.width > 0 && x >= panel.x - m && x < panel.x + panel.width + m &&
            y >= panel.y - m && y < panel.y + panel.height + m) {
          continue;
        }
        const size_t i = 3 * (static_cast<size_t>(y) * p.width + x);
        const int rgb = (static_cast<unsigned char>(p.bytes[i]) << 16) |
                        (static_cast<unsigned char>(p.bytes[i + 1]) << 8) |
                        static_cast<unsigned char>(p.bytes[i + 2]);
        if (rgb != kDesktop) n++;
      }
    }
    return p.bytes.empty() ? -1 : n;
  };
  // A trace left by the compositor stays for good: the screen is looked at for a while, until
  // it shows the desktop alone.
  auto clean = [&](const Geometry& panel) {
    int left = -1;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((left = traces(panel)) != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(left, 0) << kept << ": pixels that are not the desktop";
  };
  ASSERT_TRUE(Poll([&] { return traces({}) == 0; })) << kept;
  StartPanel({"--show"});
  for (int round = 1; round <= 4; round++) {
    SCOPED_TRACE("showing " + std::to_string(round));
    if (round > 1) Xdotool({"key", "ctrl+shift+space"});
    ASSERT_TRUE(Poll([&] { return Panel().viewable && Focus() == window_; })) << AppLog();
    // Nothing of the panel where the window manager first put it.
    clean(Panel());
    Type("question " + std::to_string(round));
    ASSERT_TRUE(Poll([&] { return Panel().height > 56; })) << AppLog();
    // The answer is taken back out of the panel, which shrinks, and the shortcut hides it.
    Xdotool({"key", "Escape"});
    ASSERT_TRUE(Poll([&] { return Panel().height == 56; })) << AppLog();
    Xdotool({"key", "ctrl+shift+space"});
    ASSERT_TRUE(Poll([&] { return !Panel().viewable; })) << AppLog();
    clean({});
  }
}
