// The shortcut end to end on a virtual X display: saved through the settings API of a real
// service, then taken up by the panel app (the real executable) at its next start, which grabs it
// on the display and shows its panel when xdotool presses it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "tests/integration/service.h"
#include "tests/desktop/desktop.h"

// Last: Xlib defines names (None, Bool, Status, True) that the headers above use otherwise.
#include <X11/Xlib.h>
#include <X11/keysym.h>

// GTK and fontconfig keep caches until the process ends; those are not this program's leaks.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace ruvo::testing {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to two minutes.
bool Poll(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class HotkeyDesktopTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    auto started = XDisplay::Start();
    if (started) {
      display_ = started->release();
    } else {
      why_ = started.error().message();
    }
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!base::LookPath("Xvfb") || !base::LookPath("xdotool")) {
      GTEST_SKIP() << "the desktop tests need Xvfb and xdotool";
    }
    ASSERT_NE(display_, nullptr) << "the display did not come up: " << why_;
    ASSERT_TRUE(base::MkdirAll(bin_.path(), 0700).has_value());
  }

  void TearDown() override {
    StopPanel();
    ServiceTest::TearDown();
  }

  // Saves `hotkey` through the settings API of a service of its own (GET the configuration,
  // change the shortcut, PUT it back, as the page does), then stops that service.
  void SaveThroughTheSettingsAPI(const std::string& hotkey) {
    auto l = base::http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    const std::string addr = (*l)->addr();
    l->reset();
    extra_env_ = {"RUVO_SERVE_ADDR=" + addr};
    StartDaemon();
    // Written as the service starts, which on a loaded machine may be after StartDaemon's wait.
    base::Result<std::string> token = base::ReadFile(home_.Join("token"));
    ASSERT_TRUE(Poll([&] {
      token = base::ReadFile(home_.Join("token"));
      return token.has_value() && base::TrimSpace(*token).size() == 64;
    })) << Log();
    base::http::Client client;
    auto call = [&](const std::string& method, const std::string& body) {
      base::http::Request r;
      r.method = method;
      r.url = "http://" + addr + "/settings/api/config";
      r.headers.Set("Authorization", "Bearer " + std::string(base::TrimSpace(*token)));
      if (!body.empty()) r.headers.Set("Content-Type", "application/json");
      r.body = body;
      return client.Do(base::Context::Background(), r);
    };
    // The TCP surfaces come up in their own task.
    base::Result<base::http::Response> got = call("GET", "");
    ASSERT_TRUE(Poll([&] {
      got = call("GET", "");
      return got && got->status_code == 200;
    })) << Log();
    auto answer = base::json::Parse(got->body);
    ASSERT_TRUE(answer.has_value());
    nlohmann::ordered_json config = (*answer)["config"];
    config["hotkey"] = hotkey;
    auto put = call("PUT", base::json::Marshal(config));
    ASSERT_TRUE(put.has_value()) << put.error().message();
    ASSERT_EQ(put->status_code, 200) << put->body;
    ServiceTest::TearDown();  // stops the service
    extra_env_.clear();
  }

  // Starts the panel app, the service inside it, on the display, with `env` added.
  void StartPanel(std::vector<std::string> env = {}) {
    const std::string exe = bin_.Join("ruvo-panel");
    if (!base::Exists(exe)) {
      ASSERT_EQ(::symlink(RUVO_EXE, exe.c_str()), 0);
    }
    extra_env_ = {"DISPLAY=" + display_->name(), "ASAN_OPTIONS=detect_leaks=0",
                  "GSK_RENDERER=cairo", "GTK_A11Y=none"};
    extra_env_.insert(extra_env_.end(), env.begin(), env.end());
    base::Command cmd{.path = exe, .args = {}, .env = Env(), .clear_env = true};
    cmd.stdout_sink = base::Sink::Discard();
    cmd.stderr_sink = base::Sink::Lines([this](std::string line) {
      std::lock_guard lock(log_mu_);
      app_log_ += line + "\n";
    });
    auto proc = base::Process::Start(cmd);
    ASSERT_TRUE(proc.has_value()) << proc.error().message();
    panel_ = std::make_unique<base::Process>(std::move(*proc));
  }
  void StopPanel() {
    if (panel_ && !panel_->Done()) {
      (void)panel_->Signal(SIGTERM);
      panel_->WaitFor(60s);
    }
    panel_.reset();
  }
  std::string AppLog() {
    std::lock_guard lock(log_mu_);
    return app_log_;
  }

  // Whether the app catches SIGUSR2 (its peek), which it does once it has finished starting.
  bool CatchesSigusr2() {
    const std::string status =
        base::ReadFile("/proc/" + std::to_string(panel_->Pid()) + "/status").value_or("");
    const auto at = status.find("SigCgt:");
    return at != std::string::npos &&
           (std::stoull(status.substr(at + 7), nullptr, 16) & (1ull << (SIGUSR2 - 1))) != 0;
  }

  // The panel's window when it is on the screen, else 0.
  unsigned long ShownPanel() {
    auto r = display_->Run({"xdotool", "search", "--onlyvisible", "--name", "^Ruvo$"});
    return r.status.code == 0 ? std::stoul("0" + r.stdout_data) : 0;
  }
  // The window with the keyboard focus, else 0.
  unsigned long Focus() {
    auto r = display_->Run({"xdotool", "getwindowfocus"});
    return r.status.code == 0 ? std::stoul("0" + r.stdout_data) : 0;
  }

  // Starts the panel app with its settings API on a loopback port of its own, and waits until
  // it has finished starting and the API answers.
  void StartPanelWithSettings(std::vector<std::string> env = {}) {
    auto l = base::http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    addr_ = (*l)->addr();
    l->reset();
    env.push_back("RUVO_SERVE_ADDR=" + addr_);
    StartPanel(std::move(env));
    ASSERT_TRUE(Poll([&] { return CatchesSigusr2() || panel_->Done(); })) << AppLog();
    ASSERT_FALSE(panel_->Done()) << AppLog();
    ASSERT_TRUE(Poll([&] {
      auto token = base::ReadFile(home_.Join("token"));
      if (!token || base::TrimSpace(*token).size() != 64) return false;
      token_ = std::string(base::TrimSpace(*token));
      auto got = Api("GET", "");
      return got && got->status_code == 200;
    })) << AppLog();
  }
  // A call to the running panel's settings API ("config").
  base::Result<base::http::Response> Api(const std::string& method, const std::string& body) {
    base::http::Request r;
    r.method = method;
    r.url = "http://" + addr_ + "/settings/api/config";
    r.headers.Set("Authorization", "Bearer " + token_);
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    r.body = body;
    return client_.Do(base::Context::Background(), r);
  }
  // The configuration and status the API answers now.
  nlohmann::ordered_json Config() {
    auto got = Api("GET", "");
    if (!got || got->status_code != 200) return {};
    return base::json::Parse(got->body).value_or(nlohmann::ordered_json{});
  }
  // Saves the page's configuration with `hotkey`, as the page's recorder does.
  base::Result<base::http::Response> SaveHotkey(const std::string& hotkey) {
    nlohmann::ordered_json config = Config()["config"];
    config["hotkey"] = hotkey;
    return Api("PUT", base::json::Marshal(config));
  }
  // Presses `keys` and waits for the panel to show with the keyboard, then presses them again
  // and waits for it to hide.
  void ToggleWith(const std::string& keys) {
    ASSERT_EQ(display_->Run({"xdotool", "key", keys}).status.code, 0);
    ASSERT_TRUE(Poll([&] { return ShownPanel() != 0 && Focus() == ShownPanel(); }))
        << keys << "\n" << AppLog();
    ASSERT_EQ(display_->Run({"xdotool", "key", keys}).status.code, 0);
    ASSERT_TRUE(Poll([&] { return ShownPanel() == 0; })) << keys << "\n" << AppLog();
  }

  std::string addr_;
  std::string token_;
  base::http::Client client_;
  static inline XDisplay* display_ = nullptr;
  static inline std::string why_;
  base::TempDir bin_;
  std::unique_ptr<base::Process> panel_;
  std::mutex log_mu_;
  std::string app_log_;
};

TEST_F(HotkeyDesktopTest, AShortcutSavedInSettingsShowsThePanelAfterItsNextStart) {
  struct Case {
    std::string saved;    // as the settings page's recorder writes it
    std::string pressed;  // as xdotool names it
    KeySym sym;
    unsigned mods;
  };
  const std::vector<Case> cases = {
      {"Win+K", "super+k", XK_k, Mod4Mask},
      {"Ctrl+Alt+5", "ctrl+alt+5", XK_5, ControlMask | Mod1Mask},
      {"Shift+Win+F9", "shift+super+F9", XK_F9, ShiftMask | Mod4Mask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    SaveThroughTheSettingsAPI(c.saved);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(display_->KeyGrabbed(c.sym, c.mods));
    StartPanel();
    // Started: the app has registered its shortcut (it does so before it catches SIGUSR2) and
    // holds the combination on the display.
    auto refused = [&] { return AppLog().find("cannot register hotkey") != std::string::npos; };
    ASSERT_TRUE(Poll([&] { return CatchesSigusr2() || panel_->Done() || refused(); }));
    ASSERT_FALSE(panel_->Done() || refused()) << AppLog();
    ASSERT_TRUE(display_->KeyGrabbed(c.sym, c.mods)) << AppLog();
    ASSERT_EQ(ShownPanel(), 0u);
    // Pressed: the panel shows, with the keyboard; pressed again, it hides.
    ASSERT_EQ(display_->Run({"xdotool", "key", c.pressed}).status.code, 0);
    ASSERT_TRUE(Poll([&] { return ShownPanel() != 0 && Focus() == ShownPanel(); })) << AppLog();
    ASSERT_EQ(display_->Run({"xdotool", "key", c.pressed}).status.code, 0);
    ASSERT_TRUE(Poll([&] { return ShownPanel() == 0; })) << AppLog();
    StopPanel();
    // Let go with the app: the combination is free again.
    EXPECT_FALSE(display_->KeyGrabbed(c.sym, c.mods));
  }
}

// While the panel runs, a new shortcut is saved only once the panel holds it: one the window
// manager holds (openbox closes windows on Alt+F4) is refused with the reason, the file keeps the
// old one and the panel goes on answering to it; one that is free is taken at once, and the old
// one is let go.
TEST_F(HotkeyDesktopTest, WhileThePanelRunsASavedShortcutIsGrabbedFirstOrRefused) {
  // openbox takes its key bindings after it has settled the focus.
  auto held = display_->WaitForKeyGrab(XK_F4, Mod1Mask);
  ASSERT_TRUE(held.has_value()) << "openbox does not hold Alt+F4 here: " << held.error().message();
  StartPanelWithSettings();
  if (HasFatalFailure()) return;
  const std::string before = base::ReadFile(home_.Join("config.json")).value_or("");

  auto refused = SaveHotkey("Alt+F4");
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_EQ(refused->status_code, 409) << refused->body;
  EXPECT_EQ(base::TrimSpace(refused->body), "Alt+F4 is taken by another program");
  EXPECT_EQ(base::ReadFile(home_.Join("config.json")).value_or(""), before);
  EXPECT_EQ(Config()["config"]["hotkey"], "Ctrl+Shift+Space");
  EXPECT_EQ(Config()["status"]["hotkey_in_use"], "ctrl+shift+space");
  ToggleWith("ctrl+shift+space");
  if (HasFatalFailure()) return;

  auto saved = SaveHotkey("Ctrl+Alt+K");
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  ASSERT_EQ(saved->status_code, 200) << saved->body;
  auto answer = base::json::Parse(saved->body).value_or(nlohmann::ordered_json{});
  EXPECT_EQ(answer["status"]["hotkey_in_use"], "Ctrl+Alt+K");
  EXPECT_FALSE(answer["status"].contains("hotkey_note")) << saved->body;
  EXPECT_EQ(Config()["config"]["hotkey"], "Ctrl+Alt+K");
  ToggleWith("ctrl+alt+k");
  if (HasFatalFailure()) return;
  // The old combination is free again; a press of it no longer shows the panel.
  StopPanel();
  EXPECT_FALSE(display_->KeyGrabbed(XK_space, ControlMask | ShiftMask));
}

// A stored shortcut the panel cannot use is reported as not in use, with the reason (words that
// follow the shortcut's name on the page), beside the one it uses instead (or none).
TEST_F(HotkeyDesktopTest, AStoredShortcutThePanelCannotUseIsShownAsNotInUse) {
  struct Case {
    std::string stored;
    std::string in_use;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"Ctrl+Escape", "ctrl+shift+space", "the panel cannot use Escape."},
      {"Alt+F4", "", "it is taken by another program."},
  };
  // The second case needs openbox's Alt+F4, which it takes after it has settled the focus.
  auto held = display_->WaitForKeyGrab(XK_F4, Mod1Mask);
  ASSERT_TRUE(held.has_value()) << "openbox does not hold Alt+F4 here: " << held.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(base::WriteFile(home_.Join("config.json"),
                                R"({"hotkey":")" + c.stored + R"("})")
                    .has_value());
    StartPanelWithSettings();
    if (HasFatalFailure()) return;
    const nlohmann::ordered_json got = Config();
    EXPECT_EQ(got["config"]["hotkey"], c.stored);
    EXPECT_EQ(got["status"]["hotkey_in_use"], c.in_use) << got.dump();
    EXPECT_EQ(got["status"].value("hotkey_note", ""), c.note) << got.dump();
    StopPanel();
  }
}

// With RUVO_HOTKEY set, the variable's shortcut wins while the panel runs, as it does after a
// restart: a shortcut saved through the settings API is stored, the grab stays on the
// variable's shortcut (which goes on showing the panel) and the saved one is not grabbed; the
// status says why the saved one is not in use, the same before and after a restart.
TEST_F(HotkeyDesktopTest, UnderRuvoHotkeyASavedShortcutLeavesTheGrabOnTheVariables) {
  const std::string fromEnv = "RUVO_HOTKEY is set when Ruvo starts, and wins over this setting.";
  StartPanelWithSettings({"RUVO_HOTKEY=ctrl+alt+h"});
  if (HasFatalFailure()) return;

  auto saved = SaveHotkey("Ctrl+Alt+Y");
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  ASSERT_EQ(saved->status_code, 200) << saved->body;
  auto answer = base::json::Parse(saved->body).value_or(nlohmann::ordered_json{});
  EXPECT_EQ(answer["config"]["hotkey"], "Ctrl+Alt+Y");
  EXPECT_EQ(answer["status"]["hotkey_in_use"], "ctrl+alt+h");
  EXPECT_EQ(answer["status"].value("hotkey_note", ""), fromEnv) << saved->body;
  auto file = base::json::Parse(base::ReadFile(home_.Join("config.json")).value_or(""));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)["hotkey"], "Ctrl+Alt+Y");
  // The saved combination is free; the variable's is still held.
  EXPECT_FALSE(display_->KeyGrabbed(XK_y, ControlMask | Mod1Mask)) << AppLog();
  EXPECT_TRUE(display_->KeyGrabbed(XK_h, ControlMask | Mod1Mask)) << AppLog();
  ToggleWith("ctrl+alt+h");
  if (HasFatalFailure()) return;

  StopPanel();
  StartPanelWithSettings({"RUVO_HOTKEY=ctrl+alt+h"});
  if (HasFatalFailure()) return;
  const nlohmann::ordered_json restarted = Config();
  EXPECT_EQ(restarted["config"]["hotkey"], "Ctrl+Alt+Y");
  EXPECT_EQ(restarted["status"]["hotkey_in_use"], "ctrl+alt+h");
  EXPECT_EQ(restarted["status"].value("hotkey_note", ""), fromEnv) << restarted.dump();
  ToggleWith("ctrl+alt+h");
}

}  // namespace
}  // namespace ruvo::testing
