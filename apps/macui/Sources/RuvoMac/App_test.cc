#include "RuvoMac/App.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "RuvoMac/testdata/fake_service.h"
#include <atomic>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/sync.h"
#include "config/config.h"
#include "settings/hotkey.h"

namespace ruvo::mac {
namespace {

using Step = testing::FakeService::Step;

TEST(App, ChoosesCommandLineOrAppMode) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"/any/folder/ruvo"}, true},
      {{"ruvo", "router", "ids"}, true},
      {{"/Applications/Ruvo"}, false},
      {{"/opt/panel", "ask", "hi"}, true},
      {{"/opt/panel", "--version"}, true},
      {{"/opt/panel", "router"}, false},
      {{"/opt/panel", "--show", "ask"}, false},
      {{"/opt/panel", "Ask"}, false},
      {{}, false},
  };
  for (const auto& [args, cli] : cases) {
    EXPECT_EQ(isCommandLine(args), cli) << (args.empty() ? "(none)" : args[0]);
  }
}

// The shortcut comes from the same files as the service's, in the same order: config.json, then
// the older panels' winui.json and macui.json (keys in any case). A shortcut the panel cannot
// use moves on to the next file; RUVO_HOTKEY comes before them all, unchecked.
TEST(App, ConfiguredHotkey) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string env;     // RUVO_HOTKEY
    std::string want;
    bool serviceAgrees;  // the service's configuration names the same shortcut
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "", "ctrl+shift+space", false},
      {"settings", {{"config.json", R"({"hotkey":"Cmd+Shift+K","agent":{}})"}}, "", "Cmd+Shift+K",
       true},
      {"settings, key in another case", {{"config.json", R"({"HotKey":"Alt+Space"})"}}, "",
       "Alt+Space", true},
      {"winui alone", {{"winui.json", R"({"Hotkey":"Ctrl+Alt+W"})"}}, "", "Ctrl+Alt+W", true},
      {"macui alone, lower-case key", {{"macui.json", R"({"hotkey":"alt+space"})"}}, "",
       "alt+space", true},
      {"winui before macui",
       {{"winui.json", R"({"Hotkey":"Ctrl+Alt+W"})"}, {"macui.json", R"({"Hotkey":"Alt+M"})"}},
       "", "Ctrl+Alt+W", true},
      {"settings before both",
       {{"config.json", R"({"hotkey":"Win+K"})"}, {"winui.json", R"({"Hotkey":"Ctrl+Alt+W"})"}},
       "", "Win+K", true},
      {"empty in settings: the older files",
       {{"config.json", R"({"hotkey":""})"}, {"winui.json", R"({"Hotkey":"Ctrl+Alt+W"})"}}, "",
       "Ctrl+Alt+W", true},
      {"settings' shortcut unusable",
       {{"config.json", R"({"hotkey":"ctrl+tab"})"}, {"winui.json", R"({"Hotkey":"Ctrl+Alt+W"})"}},
       "", "Ctrl+Alt+W", false},
      {"winui's unusable", {{"winui.json", R"({"Hotkey":"Ctrl+Esc"})"}, {"macui.json", R"({"Hotkey":"Alt+M"})"}},
       "", "Alt+M", false},
      {"wrong types and broken files",
       {{"config.json", R"({"hotkey":7})"}, {"winui.json", "{oops"}, {"macui.json", R"(["x"])"}},
       "", "ctrl+shift+space", false},
      {"environment first", {{"config.json", R"({"hotkey":"Win+K"})"}}, "hyper+x", "hyper+x", false},
      {"empty environment", {{"config.json", R"({"hotkey":"Win+K"})"}}, "", "Win+K", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir home;
    for (const auto& [name, body] : c.files) {
      ASSERT_TRUE(base::WriteFile(home.Join(name), body).has_value());
    }
    std::map<std::string, std::string> env{{"RUVO_HOME", home.path()}, {"RUVO_HOTKEY", c.env}};
    EXPECT_EQ(configuredHotkey(env), c.want);
    if (c.serviceAgrees) {
      EXPECT_EQ(config::Load(home.path()).config.Hotkey, c.want);
    }
  }
}

// A FIFO would hold a plain read for ever, and a huge file would be read whole: both are passed
// over like unreadable files.
TEST(App, ConfiguredHotkeyReadsOnlyBoundedRegularFiles) {
  base::TempDir home;
  const std::map<std::string, std::string> env{{"RUVO_HOME", home.path()}};
  ASSERT_EQ(::mkfifo(home.Join("config.json").c_str(), 0600), 0);
  ASSERT_TRUE(base::WriteFile(home.Join("macui.json"), R"({"hotkey":"alt+space"})").has_value());
  EXPECT_EQ(configuredHotkey(env), "alt+space");
  ASSERT_EQ(::unlink(home.Join("macui.json").c_str()), 0);
  ASSERT_EQ(::mkfifo(home.Join("macui.json").c_str(), 0600), 0);
  EXPECT_EQ(configuredHotkey(env), "ctrl+shift+space");
  ASSERT_EQ(::unlink(home.Join("config.json").c_str()), 0);
  const std::string pad(size_t{1} << 20, 'x');
  const std::string padded = R"({"hotkey":"cmd+k","pad":")" + pad + R"("})";
  ASSERT_TRUE(base::WriteFile(home.Join("config.json"), padded).has_value());
  EXPECT_EQ(configuredHotkey(env), "ctrl+shift+space");
}

// The app's end: the service's stop runs once, off the main thread, whoever asks and however
// often; the process is ended from there only when the main thread cannot close its windows
// (the display is gone) or does not come back within the grace (held up by the display).
TEST(Ending, StopsTheServiceOnceWithoutWaitingOnAMainThreadThatIsHeldUp) {
  struct Case {
    const char* name;
    bool displayGone;
    bool mainComesBack;  // the main thread runs its loop, returns and calls finish()
    bool exits;          // the process is ended from the ending's thread
  };
  for (const Case& c : std::vector<Case>{{"a signal, main thread answers", false, true, false},
                                          {"a signal, main thread held up", false, false, true},
                                          {"display gone", true, false, true}}) {
    SCOPED_TRACE(c.name);
    platform::MainQueue main(false);
    std::atomic<int> stops{0}, quits{0}, exits{0}, status{-1};
    std::atomic<bool> stoppedOnMain{false};
    const auto mainThread = std::this_thread::get_id();
    Ending ending(Ending::Options{
        .main = main,
        .quitLoop = [&] { quits++; },
        .stopService =
            [&] {
              if (std::this_thread::get_id() == mainThread) stoppedOnMain = true;
              stops++;
            },
        .exitNow =
            [&](int s) {
              status = s;
              exits++;
            },
        // Long enough that only a main thread that never comes back meets it.
        .uiGrace = c.mainComesBack ? 3600 : 0.05});
    std::thread asker([&] {
      ending.request(c.displayGone ? "the display closed" : "", c.displayGone);
      ending.request("again", c.displayGone);
    });
    asker.join();
    if (c.mainComesBack) {
      EXPECT_TRUE(main.pumpUntil([&] { return quits.load() == 1; }, 60));
      ending.finish();
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (exits.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ending.finish();
    EXPECT_EQ(stops.load(), 1);
    EXPECT_FALSE(stoppedOnMain.load());
    EXPECT_EQ(exits.load(), c.exits ? 1 : 0);
    if (c.exits) {
      EXPECT_EQ(status.load(), 0);
    }
  }
}

// Without a thread of its own (the process at its thread limit) the end runs on the thread that
// asks for it.
TEST(Ending, WithoutAThreadTheAskerEnds) {
  platform::MainQueue main(false);
  int stops = 0, exits = 0;
  base::FailThreadStartsForTest(1);
  Ending ending(Ending::Options{.main = main,
                                .quitLoop = [] {},
                                .stopService = [&] { stops++; },
                                .exitNow = [&](int) { exits++; }});
  ending.request("the display closed", /*displayGone=*/true);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(exits, 1);
  ending.finish();
  EXPECT_EQ(stops, 1);
}

class AppDelegateTest : public ::testing::Test {
 protected:
  void Launch(std::vector<std::string> args = {"/opt/panel"},
              std::map<std::string, std::string> extra = {}) {
    auto env = svc_.environment();
    env.insert(extra.begin(), extra.end());
    platform_ = std::make_unique<platform::Platform>(platform::Platform::Options{
        .testClock = true, .environment = env, .arguments = std::move(args)});
    platform_->errorCapture = [this](std::string_view s) { errors_ += s; };
    platform_->hotkeys.refuseAll = refuseHotkeys_;
    delegate_ = std::make_unique<AppDelegate>(*platform_);
    delegate_->applicationDidFinishLaunching();
  }
  void TearDown() override {
    delegate_.reset();
    svc_.Stop();
  }
  platform::Window& panel() { return *delegate_->controller->panel; }
  // Runs `fn` on a thread of its own, as the settings API calls the panel, while the main queue
  // is pumped; its result.
  template <typename F>
  auto onAnotherThread(F fn) {
    auto result = std::async(std::launch::async, fn);
    EXPECT_TRUE(platform_->main.pumpUntil(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return result.get();
  }

  bool refuseHotkeys_ = false;  // the system refuses every registration
  testing::FakeService svc_;
  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<AppDelegate> delegate_;
  std::string errors_;
};

TEST_F(AppDelegateTest, HotkeyAndSignalsToggleThePanel) {
  Launch();
  EXPECT_EQ(errors_, "");
  EXPECT_FALSE(panel().visible);
  ASSERT_TRUE(platform_->hotkeys.press(49, 0x1200, 1.0));
  EXPECT_TRUE(panel().visible);
  EXPECT_TRUE(panel().key);
  ASSERT_TRUE(platform_->hotkeys.press(49, 0x1200, 2.0));
  EXPECT_FALSE(panel().visible);

  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_TRUE(platform_->main.pumpUntil([&] { return panel().visible; }));
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_TRUE(platform_->main.pumpUntil([&] { return !panel().visible; }));

  // Peek: shown over the current application without taking the keyboard; again hides it.
  ASSERT_EQ(::raise(SIGUSR2), 0);
  ASSERT_TRUE(platform_->main.pumpUntil([&] { return panel().visible; }));
  EXPECT_FALSE(panel().key);
  ASSERT_EQ(::raise(SIGUSR2), 0);
  ASSERT_TRUE(platform_->main.pumpUntil([&] { return !panel().visible; }));

  // Released: the hotkey is unregistered and the signals are ignored, not fatal.
  delegate_.reset();
  EXPECT_EQ(platform_->hotkeys.count(), 0u);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  platform_->main.drain();
}

TEST_F(AppDelegateTest, AHotkeyThatCannotBeRegisteredIsReportedAndTheAppRunsOn) {
  Launch({"/opt/panel", "-x", "--show"}, {{"RUVO_HOTKEY", "ctrl+tab"}});
  EXPECT_EQ(errors_, "ruvo: cannot register hotkey ctrl+tab\n");
  EXPECT_EQ(platform_->hotkeys.count(), 0u);
  EXPECT_TRUE(panel().visible);  // "--show" anywhere in the arguments
}

// The settings API reaches the running panel through the registrar the app installs: a
// combination the window system refuses leaves the panel with the one it had and says why; a free
// one is taken before the old one is let go; the shortcut in use is told against the stored one.
// The calls come from other threads and run on the main queue; once the app is gone, they return
// at once.
TEST_F(AppDelegateTest, TheSettingsAPISwitchesTheShortcutThroughThePanel) {
  Launch();
  const uint32_t f4 = settings::HotkeyKeyCodes().at("f4");
  const uint32_t k = settings::HotkeyKeyCodes().at("k");
  struct Desktop : platform::HotKeyCenter::System {
    uint32_t taken = 0;
    bool grab(uint32_t code, uint32_t mods) override {
      return !(code == taken && mods == platform::kOptionKey);
    }
    void release(uint32_t, uint32_t) override {}
  } desktop;
  desktop.taken = f4;
  platform_->hotkeys.system = &desktop;
  auto registrar = settings::CurrentHotkeyRegistrar();
  ASSERT_NE(registrar, nullptr);

  auto refused = onAnotherThread([&] { return registrar->Switch("Alt+F4"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Alt+F4 is taken by another program");
  EXPECT_TRUE(platform_->hotkeys.press(49, 0x1200, 1.0));  // the old shortcut still answers
  EXPECT_TRUE(panel().visible);
  EXPECT_EQ(onAnotherThread([&] { return registrar->Current("Ctrl+Shift+Space"); }).note, "");

  EXPECT_TRUE(onAnotherThread([&] { return registrar->Switch("Ctrl+K"); }).has_value());
  EXPECT_FALSE(platform_->hotkeys.press(49, 0x1200, 2.0));
  EXPECT_TRUE(platform_->hotkeys.press(k, platform::kControlKey, 3.0));
  EXPECT_FALSE(panel().visible);
  EXPECT_EQ(platform_->hotkeys.count(), 1u);

  auto inUse = onAnotherThread([&] { return registrar->Current("Ctrl+Escape"); });
  EXPECT_EQ(inUse.spec, "Ctrl+K");
  EXPECT_EQ(inUse.note, "the panel cannot use Escape.");
  EXPECT_EQ(onAnotherThread([&] { return registrar->Current("ctrl+k"); }).note, "");

  delegate_.reset();
  EXPECT_EQ(settings::CurrentHotkeyRegistrar(), nullptr);
  EXPECT_FALSE(registrar->Switch("Ctrl+J").has_value());
  platform_->hotkeys.system = nullptr;
}

// Why a stored shortcut is not the one in use, in words that follow its own name on the settings
// page ("“Ctrl+Escape” in your settings is not in use: "): a clause that ends with a full stop
// and names no shortcut, the panel's own included (the page names that one after it).
TEST_F(AppDelegateTest, TheNoteSaysOnlyWhyTheStoredShortcutIsNotInUse) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool refuse;
    std::string stored;
    std::string inUse;
    std::string note;
  };
  const std::string changed =
      "it was changed after Ruvo started, and takes effect when Ruvo starts again.";
  const std::string fromEnv = "RUVO_HOTKEY is set when Ruvo starts, and wins over this setting.";
  const std::vector<Case> cases = {
      {"the default, refused at start",
       {},
       true,
       "Ctrl+Shift+Space",
       "",
       "it is refused by the system."},
      {"a key the panel cannot use",
       {},
       false,
       "Ctrl+Escape",
       "ctrl+shift+space",
       "the panel cannot use Escape."},
      {"no modifier", {}, false, "K", "ctrl+shift+space", "it has no modifier."},
      {"no key", {}, false, "Ctrl+Alt", "ctrl+shift+space", "it names no key."},
      {"written in the file after the start", {}, false, "Ctrl+K", "ctrl+shift+space", changed},
      {"the variable's", {{"RUVO_HOTKEY", "ctrl+alt+h"}}, false, "Ctrl+K", "ctrl+alt+h", fromEnv},
      {"the variable's, refused", {{"RUVO_HOTKEY", "ctrl+tab"}}, false, "Ctrl+K", "", fromEnv},
      {"the one in use, written another way",
       {},
       false,
       "Shift+Ctrl+Space",
       "ctrl+shift+space",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.reset();
    refuseHotkeys_ = c.refuse;
    Launch({"/opt/panel"}, c.env);
    const auto got = delegate_->hotkeyInUse(c.stored);
    EXPECT_EQ(got.spec, c.inUse);
    EXPECT_EQ(got.note, c.note);
    if (got.note.empty()) continue;
    EXPECT_EQ(got.note.back(), '.');
    EXPECT_EQ(got.note.find(c.stored), std::string::npos);
    if (!got.spec.empty()) {
      EXPECT_EQ(got.note.find(got.spec), std::string::npos);
    }
  }
}

// While RUVO_HOTKEY names the shortcut, it wins for as long as the app runs, as it does at start:
// a shortcut saved through the settings API is accepted (and stored by the API), the panel goes
// on answering to the variable's alone, and the note is the one a restart would give.
TEST_F(AppDelegateTest, WithRuvoHotkeySetASavedShortcutLeavesTheVariables) {
  const std::map<std::string, std::string> env{{"RUVO_HOTKEY", "ctrl+alt+h"}};
  Launch({"/opt/panel"}, env);
  const uint32_t h = settings::HotkeyKeyCodes().at("h");
  const uint32_t y = settings::HotkeyKeyCodes().at("y");
  const uint32_t ctrlAlt = platform::kControlKey | platform::kOptionKey;
  auto registrar = settings::CurrentHotkeyRegistrar();
  ASSERT_NE(registrar, nullptr);

  EXPECT_TRUE(onAnotherThread([&] { return registrar->Switch("Ctrl+Alt+Y"); }).has_value());
  EXPECT_FALSE(platform_->hotkeys.press(y, ctrlAlt, 1.0));
  EXPECT_TRUE(platform_->hotkeys.press(h, ctrlAlt, 2.0));
  EXPECT_TRUE(panel().visible);
  EXPECT_EQ(platform_->hotkeys.count(), 1u);
  const auto live = onAnotherThread([&] { return registrar->Current("Ctrl+Alt+Y"); });
  EXPECT_EQ(live.spec, "ctrl+alt+h");
  EXPECT_EQ(live.note, "RUVO_HOTKEY is set when Ruvo starts, and wins over this setting.");
  // Letting go (the settings API's way back after a failed save) keeps it too.
  EXPECT_TRUE(onAnotherThread([&] { return registrar->Switch(""); }).has_value());
  EXPECT_EQ(platform_->hotkeys.count(), 1u);

  delegate_.reset();
  Launch({"/opt/panel"}, env);
  const auto restarted = delegate_->hotkeyInUse("Ctrl+Alt+Y");
  EXPECT_EQ(restarted.spec, live.spec);
  EXPECT_EQ(restarted.note, live.note);
}

TEST_F(AppDelegateTest, RuvoURLs) {
  svc_.Script("hello", {{R"({"type":"token","text":"hi"})"}, {R"({"type":"done"})"}});
  Launch();
  auto& pc = *delegate_->controller;
  for (const std::optional<std::string>& nothing :
       {std::optional<std::string>(), std::optional<std::string>("ruvo://ask"),
        std::optional<std::string>("ruvo://ask?q="), std::optional<std::string>("ruvo://ask?q=%20%20"),
        std::optional<std::string>("ruvo://ask?x=1"), std::optional<std::string>("ruvo://ask?q"),
        std::optional<std::string>("RUVO://show"), std::optional<std::string>("http://ask?q=x"),
        std::optional<std::string>("not a url")}) {
    platform_->urls.deliver(nothing);
    platform_->main.advance(5);
    EXPECT_FALSE(panel().visible) << nothing.value_or("(none)");
  }
  platform_->urls.deliver("ruvo://");
  EXPECT_TRUE(panel().visible);
  panel().orderOut();
  platform_->urls.deliver("ruvo://elsewhere/path");
  EXPECT_TRUE(panel().visible);
  panel().orderOut();

  platform_->urls.deliver("ruvo://ask?x=1&q=%20hello%09&q=bye");
  EXPECT_TRUE(panel().visible);
  platform_->main.advance(0.6 + 5 * 0.045 + 0.01);
  EXPECT_EQ(pc.field->string(), "hello");
  ASSERT_TRUE(platform_->main.pumpUntil([&] { return !pc.busy() && pc.answer() == "hi"; }));
  EXPECT_THAT(svc_.questions(), ::testing::ElementsAre("hello"));
}

}  // namespace
}  // namespace ruvo::mac
