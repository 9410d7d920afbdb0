#include "ctxsnap/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ruvo::ctxsnap {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Polls `pred` until it holds or a generous limit passes.
bool WaitUntil(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A desktop source scripted by the test. Safe to call from several threads.
class FakeSource : public Source, public TextReader {
 public:
  void SetWindows(base::Result<std::vector<Window>> r) {
    std::lock_guard lock(mu_);
    windows_ = std::move(r);
  }
  void SetTabs(base::Result<std::optional<std::vector<Tab>>> r) {
    std::lock_guard lock(mu_);
    tabs_ = std::move(r);
  }
  // The next Watch calls answer these in order; then every start fails.
  void QueueWatch(base::Result<std::shared_ptr<WatchStream::Signals>> w) {
    std::lock_guard lock(mu_);
    watches_.push_back(std::move(w));
  }
  void SetText(std::string key, base::Result<std::string> text) {
    std::lock_guard lock(mu_);
    texts_.insert_or_assign(std::move(key), std::move(text));
  }
  std::vector<std::string> Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

  // Called before a listing or watch start answers; may block.
  std::function<void(const base::Context&)> before_windows, before_tabs, before_watch;
  std::atomic<int> window_calls{0}, tab_calls{0}, watch_calls{0}, watches_stopped{0};

  base::Result<std::vector<Window>> Windows(const base::Context& ctx) override {
    ++window_calls;
    if (before_windows) before_windows(ctx);
    std::lock_guard lock(mu_);
    return windows_;
  }
  base::Result<std::optional<std::vector<Tab>>> Tabs(const base::Context& ctx) override {
    ++tab_calls;
    if (before_tabs) before_tabs(ctx);
    std::lock_guard lock(mu_);
    return tabs_;
  }
  base::Result<std::unique_ptr<WatchStream>> Watch(const base::Context& ctx) override {
    ++watch_calls;
    if (before_watch) before_watch(ctx);
    std::lock_guard lock(mu_);
    if (watches_.empty()) return base::Fail(base::Error("no watch"));
    auto next = std::move(watches_.front());
    watches_.pop_front();
    if (!next) return base::Fail(next.error());
    return std::make_unique<WatchStream>(*next, [this] { ++watches_stopped; });
  }
  base::Result<std::string> ReadTab(const base::Context&, std::string_view id) override {
    return Read("tab:" + std::string(id));
  }
  base::Result<std::string> ReadWindow(const base::Context&, std::string_view id) override {
    return Read("window:" + std::string(id));
  }

 private:
  base::Result<std::string> Read(const std::string& key) {
    std::lock_guard lock(mu_);
    reads_.push_back(key);
    auto it = texts_.find(key);
    if (it == texts_.end()) return base::Fail(base::Error("no such id"));
    return it->second;
  }

  std::mutex mu_;
  base::Result<std::vector<Window>> windows_ = std::vector<Window>{};
  base::Result<std::optional<std::vector<Tab>>> tabs_ = std::optional<std::vector<Tab>>();
  std::deque<base::Result<std::shared_ptr<WatchStream::Signals>>> watches_;
  std::map<std::string, base::Result<std::string>> texts_;
  std::vector<std::string> reads_;
};

// A source that reads no text.
class ListOnlySource : public Source {
 public:
  base::Result<std::optional<std::vector<Tab>>> Tabs(const base::Context&) override {
    return std::optional<std::vector<Tab>>();
  }
  base::Result<std::unique_ptr<WatchStream>> Watch(const base::Context&) override {
    return base::Fail(base::Error("no watch"));
  }
  base::Result<std::vector<Window>> Windows(const base::Context&) override {
    return std::vector<Window>{{.ID = "w1", .Title = "t", .App = "Editor", .Focused = true}};
  }
};

// Timers that never really wait: a sleep is recorded and moves the steady clock on.
class FakeTimers {
 public:
  Timers Get() {
    return Timers{
        .now =
            [this] {
              std::lock_guard lock(mu_);
              return now_;
            },
        .steady = [this] { return base::Clock::time_point(base::Duration(steady_.load())); },
        .sleep =
            [this](const base::Context& ctx, base::Duration d) {
              std::function<void()> hook;
              {
                std::lock_guard lock(mu_);
                sleeps_.push_back(d);
                hook = on_sleep_;
              }
              steady_ += d.count();
              if (hook) hook();
              return !ctx.Done();
            },
    };
  }
  void SetNow(base::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(base::Duration d) { steady_ += d.count(); }
  // Runs after each recorded sleep (for instance to end the test's context).
  void OnSleep(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_sleep_ = std::move(hook);
  }
  std::vector<base::Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  base::Time now_;
  std::atomic<int64_t> steady_{1'000'000'000'000};
  std::vector<base::Duration> sleeps_;
  std::function<void()> on_sleep_;
};

std::vector<Window> TwoWindows() {
  return {
      {.ID = "w1",
       .Title = "Docs - Browser",
       .App = "Web",
       .PID = 812,
       .Monitor = 1,
       .Focused = true,
       .Kind = "browser"},
      {.ID = "w2", .Title = "todo", .App = "Editor", .PID = 90},
  };
}

std::vector<Tab> TwoTabs() {
  return {
      {.ID = "t1",
       .App = "Web",
       .Window = "w3",
       .Title = "Mail",
       .URL = "https://mail.example/",
       .Active = true},
      {.ID = "t2",
       .App = "Web",
       .Window = "w1",
       .Title = "Docs",
       .URL = "https://docs.example/a?b=1&c=2",
       .Active = true},
  };
}

base::Context Bg() { return base::Context::Background(); }

TEST(CtxStoreTest, NewStoreHasThePlaceholderSnapshot) {
  auto src = std::make_shared<FakeSource>();
  auto store = NewStore(src);
  EXPECT_EQ(Marshal(*store->Get()),
            R"({"ts":"0001-01-01T00:00:00Z","tabs_ts":"0001-01-01T00:00:00Z",)"
            R"("foreground":{"app":"","pid":0,"title":""},"windows":null,"tabs":null,)"
            R"("summary":"Context not ready yet."})");
  EXPECT_EQ(src->window_calls + src->tab_calls + src->watch_calls, 0);
  EXPECT_EQ(store->TabInterval, 3s);
  EXPECT_EQ(store->Fallback, 30s);
}

// Window and tab refreshes, failed and successful, as the snapshot's bytes show them.
TEST(CtxStoreTest, RefreshesAndFailuresInTheSnapshot) {
  auto src = std::make_shared<FakeSource>();
  auto store = NewStore(src);
  FakeTimers timers;
  store->SetTimers(timers.Get());
  const base::Time t1 = base::Time::Date(2026, 3, 2, 9, 15, 4, 520000000, 3600);
  const base::Time t2 = base::Time::Date(2026, 3, 2, 8, 15, 7, 0);
  const base::Time t3 = base::Time::Date(2026, 3, 2, 8, 16, 0, 0);
  const base::Error win_err("jux [window list --json]: exit status 1");
  const base::Error tab_err("jux [tab list --kind=browser --json]: exit status 1");

  // The very first window listing fails.
  src->SetWindows(base::Fail(win_err));
  store->RefreshWindows(Bg());
  EXPECT_EQ(Marshal(*store->Get()),
            R"({"ts":"0001-01-01T00:00:00Z","tabs_ts":"0001-01-01T00:00:00Z",)"
            R"("foreground":{"app":"","pid":0,"title":""},"windows":null,"tabs":null,)"
            R"("summary":"Foreground: unknown",)"
            R"("errors":["windows: jux [window list --json]: exit status 1"]})");

  // Windows, then tabs.
  timers.SetNow(t1);
  src->SetWindows(TwoWindows());
  store->RefreshWindows(Bg());
  EXPECT_EQ(store->Get()->Summary, "Foreground: Web → “Docs - Browser” · Open: Editor");
  EXPECT_THAT(store->Get()->Errors, IsEmpty());
  timers.SetNow(t2);
  src->SetTabs(std::optional(TwoTabs()));
  store->RefreshTabs(Bg());
  EXPECT_EQ(
      Marshal(*store->Get()),
      R"({"ts":"2026-03-02T09:15:04.52+01:00","tabs_ts":"2026-03-02T08:15:07Z",)"
      R"("foreground":{"app":"Web","pid":812,"title":"Docs - Browser","kind":"browser",)"
      R"("url":"https://docs.example/a?b=1\u0026c=2"},)"
      R"("windows":[{"id":"w1","title":"Docs - Browser","app":"Web","pid":812,"monitor":1,)"
      R"("focused":true,"kind":"browser"},)"
      R"({"id":"w2","title":"todo","app":"Editor","pid":90,"monitor":0,"focused":false,"kind":""}],)"
      R"("tabs":[{"id":"t1","app":"Web","window":"w3","title":"Mail","url":"https://mail.example/",)"
      R"("active":true},{"id":"t2","app":"Web","window":"w1","title":"Docs",)"
      R"("url":"https://docs.example/a?b=1\u0026c=2","active":true}],)"
      R"("summary":"Foreground: Web → “Docs - Browser” (https://docs.example/a?b=1\u0026c=2) )"
      R"(· Open: Web(2 tabs: Mail, Docs), Editor"})");

  // A failed tab listing keeps the tabs and adds its entry; a later success leaves it there.
  src->SetTabs(base::Fail(tab_err));
  store->RefreshTabs(Bg());
  SnapshotPtr s = store->Get();
  EXPECT_THAT(s->Errors, ElementsAre("tabs: jux [tab list --kind=browser --json]: exit status 1"));
  EXPECT_EQ(s->Tabs->size(), 2u);
  EXPECT_EQ(s->TabsTS, t2);
  timers.SetNow(t3);
  src->SetTabs(std::optional<std::vector<Tab>>());  // the source reported null
  store->RefreshTabs(Bg());
  s = store->Get();
  EXPECT_THAT(s->Errors, ElementsAre("tabs: jux [tab list --kind=browser --json]: exit status 1"));
  EXPECT_FALSE(s->Tabs.has_value());
  EXPECT_EQ(s->TabsTS, t3);
  EXPECT_EQ(s->Foreground.URL, "");

  // A failed window listing keeps windows and TS, and its entry replaces all others.
  src->SetWindows(base::Fail(win_err));
  store->RefreshWindows(Bg());
  s = store->Get();
  EXPECT_THAT(s->Errors, ElementsAre("windows: jux [window list --json]: exit status 1"));
  EXPECT_EQ(s->Windows->size(), 2u);
  EXPECT_EQ(s->TS, t1);
  EXPECT_EQ(s->Foreground.App, "Web");
  EXPECT_EQ(s->Summary, "Foreground: Web → “Docs - Browser” · Open: Editor");
}

TEST(CtxStoreTest, MatchingTab) {
  const Window browser{.ID = "w1", .Title = "Docs - Browser", .App = "Web", .Kind = "browser"};
  struct Case {
    const char* name;
    std::vector<Tab> tabs;
    const char* want;  // id of the matching tab; nullptr for none
  };
  const Case cases[] = {
      {"prefix beats order",
       {{.ID = "mail", .App = "Web", .Window = "w1", .Title = "Mail", .Active = true},
        {.ID = "docs", .App = "Web", .Window = "w1", .Title = "Docs", .Active = true}},
       "docs"},
      {"whole title",
       {{.ID = "a", .App = "Web", .Window = "w1", .Title = "Doc", .Active = true},
        {.ID = "b", .App = "Web", .Window = "w1", .Title = "Docs - Browser", .Active = true}},
       "a"},
      {"no title match: first with an id",
       {{.ID = "", .App = "Web", .Window = "w1", .Title = "News", .Active = true},
        {.ID = "mail", .App = "Web", .Window = "w1", .Title = "Mail", .Active = true},
        {.ID = "wiki", .App = "Web", .Window = "w1", .Title = "Wiki", .Active = true}},
       "mail"},
      {"other apps and inactive tabs never count",
       {{.ID = "other", .App = "Other", .Title = "Docs", .Active = true},
        {.ID = "inactive", .App = "Web", .Window = "w1", .Title = "Docs", .Active = false},
        {.ID = "mail", .App = "Web", .Window = "w1", .Title = "Mail", .Active = true}},
       "mail"},
      {"empty title is no prefix",
       {{.ID = "x", .App = "Web", .Window = "w1", .Title = "", .Active = true},
        {.ID = "docs", .App = "Web", .Window = "w1", .Title = "Docs", .Active = true}},
       "docs"},
      {"prefix is case-sensitive",
       {{.ID = "lower", .App = "Web", .Window = "w1", .Title = "docs", .Active = true},
        {.ID = "y", .App = "Web", .Window = "w1", .Title = "Mail", .Active = true}},
       "lower"},
      {"no candidate", {{.ID = "o", .App = "Other", .Title = "Docs", .Active = true}}, nullptr},
      {"tabs of other windows of the browser never count",
       {{.ID = "elsewhere", .App = "Web", .Window = "w2", .Title = "Docs", .Active = true},
        {.ID = "unplaced", .App = "Web", .Window = "", .Title = "Docs", .Active = true},
        {.ID = "mine", .App = "Web", .Window = "w1", .Title = "Mail", .Active = true}},
       "mine"},
      {"only tabs of other windows",
       {{.ID = "elsewhere", .App = "Web", .Window = "w2", .Title = "Docs", .Active = true},
        {.ID = "unplaced", .App = "Web", .Title = "Docs - Browser", .Active = true}},
       nullptr},
  };
  for (const Case& c : cases) {
    const Tab* got = internal::MatchingTab(browser, c.tabs);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(got->ID, c.want) << c.name;
    }
  }
  // Without ids, the last candidate.
  std::vector<Tab> no_ids = {
      {.App = "Web", .Window = "w1", .Title = "A", .URL = "a", .Active = true},
      {.App = "Web", .Window = "w1", .Title = "B", .URL = "b", .Active = true}};
  ASSERT_NE(internal::MatchingTab(browser, no_ids), nullptr);
  EXPECT_EQ(internal::MatchingTab(browser, no_ids)->URL, "b");
  // A window without an id has no tab, even one whose window is empty too.
  const Window no_id{.Title = "A", .App = "Web", .Kind = "browser"};
  EXPECT_EQ(internal::MatchingTab(no_id, {{.ID = "t", .App = "Web", .Title = "A", .Active = true}}),
            nullptr);
}

TEST(CtxStoreTest, ForegroundIsTheFirstFocusedWindow) {
  std::vector<Window> windows = {
      {.ID = "a", .Title = "one", .App = "Editor", .PID = 1, .Focused = false},
      {.ID = "b", .Title = "two", .App = "Files", .PID = 2, .Focused = true, .Kind = "finder"},
      {.ID = "c", .Title = "three", .App = "Shell", .PID = 3, .Focused = true},
  };
  Foreground fg = internal::ForegroundOf(windows, std::nullopt);
  EXPECT_EQ(fg.App, "Files");
  EXPECT_EQ(fg.PID, 2);
  EXPECT_EQ(fg.Title, "two");
  EXPECT_EQ(fg.Kind, "finder");
  EXPECT_EQ(fg.URL, "");
  // A window that is not a browser gets no address, even with a matching tab.
  std::vector<Tab> tabs = {{.ID = "t", .App = "Files", .Title = "two", .URL = "u", .Active = true}};
  EXPECT_EQ(internal::ForegroundOf(windows, tabs).URL, "");
  windows[1].Focused = false;
  windows[2].Focused = false;
  fg = internal::ForegroundOf(windows, tabs);
  EXPECT_EQ(fg.App, "");
  EXPECT_EQ(fg.PID, 0);
}

TEST(CtxStoreTest, Summarize) {
  auto win = [](std::string app, bool focused = false) {
    return Window{.Title = "w", .App = std::move(app), .Focused = focused};
  };
  auto tab = [](std::string app, std::string title) {
    return Tab{.App = std::move(app), .Title = std::move(title)};
  };
  struct Case {
    const char* name;
    Foreground fg;
    std::optional<std::vector<Window>> windows;
    std::optional<std::vector<Tab>> tabs;
    std::string want;
  };
  const Case cases[] = {
      {"the worked example",
       {.App = "Editor", .Title = "todo"},
       std::vector{win("Editor", true), win("Web"), win("Files"), win("Files"), win("Shell")},
       std::vector{tab("Web", "Docs"), tab("Web", "News"), tab("Web", "Mail"), tab("Web", "Wiki")},
       "Foreground: Editor → “todo” · Open: Web(4 tabs: Docs, News, Mail, …), Files(2 windows), "
       "Shell"},
      {"foreground browser first, not twice",
       {.App = "Web", .Title = "Docs - Web", .Kind = "browser", .URL = "https://d.example/"},
       std::vector{win("Shell"), win("Web", true), win("Web")},
       std::vector{tab("Web", "Docs"), tab("Web", "News")},
       "Foreground: Web → “Docs - Web” (https://d.example/) · Open: Web(2 tabs: Docs, News), "
       "Shell"},
      {"one tab keeps the plural, one window is a bare name",
       {.App = "Editor", .Title = "x"},
       std::vector{win("Editor", true), win("Web"), win("Shell")},
       std::vector{tab("Web", "Docs")},
       "Foreground: Editor → “x” · Open: Web(1 tabs: Docs), Shell"},
      {"only the focused window",
       {.App = "Editor", .Title = "x"},
       std::vector{win("Editor", true)},
       std::vector<Tab>{},
       "Foreground: Editor → “x”"},
      {"untitled tabs count nowhere",
       {.App = "Editor", .Title = "x"},
       std::vector{win("Editor", true), win("Web")},
       std::vector{tab("Web", ""), tab("Web", "Docs"), tab("Ghost", "")},
       "Foreground: Editor → “x” · Open: Web(1 tabs: Docs)"},
      {"apps known only from tabs come after the windows",
       {.App = "Editor", .Title = "x"},
       std::vector{win("Editor", true), win("Shell"), win("Shell"), win("Shell")},
       std::vector{tab("Web", "Docs"), tab("Editor", "Help")},
       "Foreground: Editor → “x” · Open: Editor(1 tabs: Help), Shell(3 windows), Web(1 tabs: "
       "Docs)"},
      {"no foreground",
       {},
       std::vector{win("Shell")},
       std::nullopt,
       "Foreground: unknown · Open: Shell"},
      {"nothing known", {}, std::nullopt, std::nullopt, "Foreground: unknown"},
      {"a twin of the focused window is still listed",
       {.App = "Web", .Title = "w"},
       std::vector{win("Web", true), win("Web")},
       std::nullopt,
       "Foreground: Web → “w” · Open: Web"},
      {"the assistant focused: the window in front is not listed again, its twin is",
       {.App = "Web", .Title = "w"},
       std::vector{win("ruvo", true), win("Web"), win("Web"), win("Shell")},
       std::nullopt,
       "Foreground: Web → “w” · Open: Web, Shell"},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.Foreground = c.fg;
    s.Windows = c.windows;
    s.Tabs = c.tabs;
    EXPECT_EQ(Summarize(s), c.want) << c.name;
  }
}

TEST(CtxStoreTest, IsSelf) {
  struct Case {
    const char* app;
    bool want;
  };
  const Case cases[] = {
      {"ruvo", true},       {"Ruvo", true},     {"RUVO-UI", true},        {"RuvoMac", true},
      {"ruvo.winui", true}, {"Ruvo.exe", true}, {"ruvo.winui.exe", true}, {"ruvo.EXE", false},
      {"ruvo ", false},     {"ruvo2", false},   {"MyRuvo", false},        {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSelf(Window{.App = c.app}), c.want) << c.app;
  }
  // The panel runs the service in its own process: its window is the assistant's whatever the
  // name of its class.
  EXPECT_TRUE(IsSelf(Window{.App = "Ruvo-panel", .PID = ::getpid()}));
  EXPECT_FALSE(IsSelf(Window{.App = "Ruvo-panel", .PID = ::getpid() + 1}));
  EXPECT_FALSE(IsSelf(Window{.App = "Editor", .PID = 0}));
}

// A store whose last window in front is set by one window listing.
struct TextFixture {
  explicit TextFixture(std::vector<Window> windows, std::vector<Tab> tabs = {}) {
    src->SetWindows(std::move(windows));
    src->SetTabs(std::optional(std::move(tabs)));
    store->RefreshWindows(Bg());
    store->RefreshTabs(Bg());
  }
  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
  std::shared_ptr<Store> store = NewStore(src);
};

TEST(CtxStoreTest, ForegroundTextReadsTabThenWindow) {
  const Window browser{
      .ID = "w1", .Title = "Docs - Web", .App = "Web", .Focused = true, .Kind = "browser"};
  const std::vector<Tab> tabs = {
      {.ID = "t9", .App = "Web", .Window = "w1", .Title = "Docs", .Active = true}};
  struct Case {
    const char* name;
    std::optional<base::Result<std::string>> tab, window;
    std::string want;
    std::vector<std::string> reads;
  };
  const Case cases[] = {
      {"tab markdown, trimmed",
       "\n  # Docs\n\nbody \n",
       "window text",
       "# Docs\n\nbody",
       {"tab:t9"}},
      // The browser window's own text is that same page, never its controls: no second read.
      {"failed tab read", base::Fail(base::Error("boom")), "window text", "", {"tab:t9"}},
      {"blank tab", " \n\t", "window text", "", {"tab:t9"}},
      {"failed tab read with the reader's reason",
       base::Fail(base::Error("jux tab read: exit status 1 (jux: tab read: timed out: the page "
                              "does not answer accessibility requests)")),
       "window text",
       "jux: tab read: timed out: the page does not answer accessibility requests",
       {"tab:t9"}},
      {"a page the reader cut, with its note",
       "Start of the page…\njux: tab read: the time limit cut the text after 18 characters\n",
       std::nullopt,
       "Start of the page…\njux: tab read: the time limit cut the text after 18 characters",
       {"tab:t9"}},
  };
  for (const Case& c : cases) {
    TextFixture f({browser}, tabs);
    if (c.tab) f.src->SetText("tab:t9", *c.tab);
    if (c.window) f.src->SetText("window:w1", *c.window);
    EXPECT_EQ(f.store->ForegroundText(Bg()), c.want) << c.name;
    EXPECT_EQ(f.src->Reads(), c.reads) << c.name;
  }

  // A browser window without a matching tab, and a window that is no browser: the window text.
  for (const Window& w : {Window{.ID = "w1", .App = "Web", .Focused = true, .Kind = "browser"},
                          Window{.ID = "w1", .App = "Editor", .Focused = true}}) {
    TextFixture f({w});
    f.src->SetText("window:w1", "plain");
    EXPECT_EQ(f.store->ForegroundText(Bg()), "plain") << w.App;
    EXPECT_THAT(f.src->Reads(), ElementsAre("window:w1"));
  }
}

TEST(CtxStoreTest, ForegroundTextIsClippedToCharacters) {
  std::string exact, longer;
  for (int i = 0; i < 6000; ++i) exact += "é";
  longer = exact;
  for (int i = 0; i < 1000; ++i) longer += "x";
  TextFixture f({Window{.ID = "w", .App = "Editor", .Focused = true}});
  f.src->SetText("window:w", "  " + exact + "\n");
  EXPECT_EQ(f.store->ForegroundText(Bg()), exact);
  f.src->SetText("window:w", longer);
  EXPECT_EQ(f.store->ForegroundText(Bg()), exact + "…");
  // The reader's note of its own cut comes after the clip.
  f.src->SetText("window:w", longer + "…\njux: window text: cut to its first 7000 characters\n");
  EXPECT_EQ(f.store->ForegroundText(Bg()),
            exact + "…\njux: window text: cut to its first 7000 characters");
  // A window that could not be read says why when the reader did.
  f.src->SetText("window:w", base::Fail(base::Error(
                                 "exit status 1 (jux: window text: Editor shows no text in this "
                                 "window)")));
  EXPECT_EQ(f.store->ForegroundText(Bg()), "jux: window text: Editor shows no text in this window");
}

TEST(CtxStoreTest, SplitNotes) {
  struct Case {
    const char* text;
    const char* body;
    const char* notes;
  } cases[] = {
      {"", "", ""},
      {"plain text\n", "plain text\n", ""},
      {"text…\njux: a\n", "text…\n", "jux: a"},
      {"text…\njux: a\njux: b\n\n", "text…\n", "jux: a\njux: b"},
      {"jux: only a note\n", "", "jux: only a note"},
      {"jux: a line of the page\nand more", "jux: a line of the page\nand more", ""},
  };
  for (const Case& c : cases) {
    auto [body, notes] = internal::SplitNotes(c.text);
    EXPECT_EQ(body, c.body) << c.text;
    EXPECT_EQ(notes, c.notes) << c.text;
  }
}

TEST(CtxStoreTest, ForegroundTextFollowsTheLastWindowNotTheAssistant) {
  auto src = std::make_shared<FakeSource>();
  auto store = NewStore(src);
  src->SetText("window:ed", "editor text");
  src->SetText("window:sh", "shell text");
  src->SetText("window:me", "assistant text");
  EXPECT_EQ(store->ForegroundText(Bg()), "");  // nothing seen in front yet
  EXPECT_THAT(src->Reads(), IsEmpty());

  // Two focused windows: the first is in front; the last one that is not the assistant's is read.
  src->SetWindows(std::vector<Window>{{.ID = "ed", .App = "Editor", .Focused = true},
                                      {.ID = "sh", .App = "Shell", .Focused = true},
                                      {.ID = "me", .App = "ruvo", .Focused = true}});
  store->RefreshWindows(Bg());
  EXPECT_EQ(store->Get()->Foreground.App, "Editor");
  EXPECT_EQ(store->ForegroundText(Bg()), "shell text");

  // Only the assistant focused (the panel takes the keyboard): the user is still in the shell,
  // which is in front, with its title of now, and is not listed again among the open windows.
  src->SetWindows(std::vector<Window>{{.ID = "ed", .App = "Editor"},
                                      {.ID = "sh", .Title = "make", .App = "Shell", .PID = 7},
                                      {.ID = "me", .App = "ruvo", .Focused = true}});
  store->RefreshWindows(Bg());
  EXPECT_EQ(store->Get()->Foreground.App, "Shell");
  EXPECT_EQ(store->Get()->Foreground.PID, 7);
  EXPECT_EQ(store->Get()->Summary, "Foreground: Shell → “make” · Open: Editor");
  EXPECT_EQ(store->ForegroundText(Bg()), "shell text");

  // Once that window is gone, the assistant's own window is what is in front.
  src->SetWindows(std::vector<Window>{{.ID = "ed", .App = "Editor"},
                                      {.ID = "me", .App = "ruvo", .Focused = true}});
  store->RefreshWindows(Bg());
  EXPECT_EQ(store->Get()->Foreground.App, "ruvo");
  EXPECT_EQ(store->ForegroundText(Bg()), "shell text");

  // Nothing focused at all: the last window stays.
  src->SetWindows(std::vector<Window>{{.ID = "ed", .App = "Editor"}});
  store->RefreshWindows(Bg());
  EXPECT_EQ(store->ForegroundText(Bg()), "shell text");
}

TEST(CtxStoreTest, ExcludedAppsAreNotRead) {
  TextFixture f({Window{.ID = "wm", .Title = "Inbox", .App = "Work Mail", .Focused = true}});
  f.src->SetText("window:wm", "secret");
  EXPECT_EQ(f.store->ForegroundText(Bg()), "secret");

  f.store->SetExcluded({"  Mail ", "", " \t"});
  EXPECT_EQ(f.store->ForegroundText(Bg()), "");
  EXPECT_EQ(f.src->Reads().size(), 1u);  // nothing was run for the excluded app
  SnapshotPtr s = f.store->Get();
  ASSERT_TRUE(s->Windows.has_value());
  EXPECT_EQ(s->Windows->at(0).App, "Work Mail");  // still listed, in front and summarised
  EXPECT_EQ(s->Foreground.App, "Work Mail");

  f.store->SetExcluded({"ÉDITEUR"});  // lower-cased by Unicode rules
  EXPECT_EQ(f.store->ForegroundText(Bg()), "secret");
  TextFixture g({Window{.ID = "e", .App = "Éditeur Pro", .Focused = true}});
  g.src->SetText("window:e", "text");
  g.store->SetExcluded({"ÉDITEUR"});
  EXPECT_EQ(g.store->ForegroundText(Bg()), "");

  f.store->SetExcluded({});  // an empty list excludes nothing
  EXPECT_EQ(f.store->ForegroundText(Bg()), "secret");
}

TEST(CtxStoreTest, ForegroundTextNeedsATextReader) {
  auto store = NewStore(std::make_shared<ListOnlySource>());
  store->RefreshWindows(Bg());
  EXPECT_EQ(store->Get()->Foreground.App, "Editor");
  EXPECT_EQ(store->ForegroundText(Bg()), "");
}

// Runs the store's loop on a thread of its own; cancels and joins it when destroyed.
class Running {
 public:
  explicit Running(std::shared_ptr<Store> store) : store_(std::move(store)) {
    auto [ctx, cancel] = base::WithCancel(Bg());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::jthread([this] {
      store_->Run(ctx_);
      returned_ = true;
    });
  }
  ~Running() { Stop(); }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  bool Returned() const { return returned_; }

 private:
  std::shared_ptr<Store> store_;
  base::Context ctx_ = Bg();
  base::CancelFunc cancel_;
  std::atomic<bool> returned_{false};
  std::jthread thread_;
};

// Runs the store's loop on this thread until it has asked for `n` waits, then ends it.
void RunUntilSleeps(Store& store, FakeTimers& timers, size_t n) {
  auto [ctx, cancel] = base::WithCancel(Bg());
  timers.OnSleep([&timers, n, cancel] {
    if (timers.Sleeps().size() >= n) cancel();
  });
  store.Run(ctx);
  timers.OnSleep({});
}

TEST(CtxStoreRunTest, WatchStartsBackOffUpToThirtySeconds) {
  auto src = std::make_shared<FakeSource>();  // every watch start fails
  auto store = NewStore(src);
  FakeTimers timers;
  store->SetTimers(timers.Get());
  RunUntilSleeps(*store, timers, 7);
  EXPECT_THAT(timers.Sleeps(), ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s));
  EXPECT_EQ(src->window_calls, 1);  // no window refresh while the watch cannot start
  EXPECT_EQ(src->watch_calls, 7);
  EXPECT_THAT(store->Get()->Errors, IsEmpty());  // a failed start is not recorded
}

TEST(CtxStoreRunTest, EndedWatchRestartsAfterAPauseAndResetsTheBackOff) {
  auto src = std::make_shared<FakeSource>();
  auto ended = std::make_shared<WatchStream::Signals>(1);
  ended->Close();
  src->QueueWatch(base::Fail(base::Error("a")));
  src->QueueWatch(base::Fail(base::Error("b")));
  src->QueueWatch(ended);
  auto store = NewStore(src);
  FakeTimers timers;
  store->SetTimers(timers.Get());
  RunUntilSleeps(*store, timers, 4);
  EXPECT_THAT(timers.Sleeps(), ElementsAre(1s, 2s, 1s, 1s));
  EXPECT_EQ(src->watches_stopped, 1);
}

TEST(CtxStoreRunTest, WatchEventsRefreshAndCancelStopsEverything) {
  auto src = std::make_shared<FakeSource>();
  auto events = std::make_shared<WatchStream::Signals>(1);
  src->QueueWatch(events);
  src->SetWindows(TwoWindows());
  auto store = NewStore(src);
  store->Fallback = 24h;  // no timed refresh in this test
  {
    Running run(store);
    ASSERT_TRUE(WaitUntil([&] { return src->watch_calls == 1 && src->tab_calls == 1; }));
    EXPECT_EQ(src->window_calls, 1);
    EXPECT_EQ(store->Get()->Foreground.App, "Web");

    src->SetWindows(std::vector<Window>{{.ID = "x", .App = "Shell", .Focused = true}});
    events->Push(WindowEvent{});
    ASSERT_TRUE(WaitUntil([&] { return store->Get()->Foreground.App == "Shell"; }));
    EXPECT_EQ(src->window_calls, 2);

    run.Stop();
    EXPECT_TRUE(run.Returned());
    EXPECT_EQ(src->watches_stopped, 1);  // the watch was ended with the loop
  }
  EXPECT_EQ(src->watch_calls, 1);
}

TEST(CtxStoreRunTest, FallbackTickerRefreshesWhileTheWatchIsQuiet) {
  auto src = std::make_shared<FakeSource>();
  src->QueueWatch(std::make_shared<WatchStream::Signals>(1));
  auto store = NewStore(src);
  store->Fallback = 2ms;
  store->TabInterval = 0s;
  Running run(store);
  EXPECT_TRUE(WaitUntil([&] { return src->window_calls >= 4; }));
  EXPECT_TRUE(WaitUntil([&] { return src->tab_calls >= 2; }));  // each refresh prompts the tabs
}

TEST(CtxStoreRunTest, TabRefreshesAreThrottled) {
  auto src = std::make_shared<FakeSource>();
  src->QueueWatch(std::make_shared<WatchStream::Signals>(1));  // a watch that stays quiet
  auto store = NewStore(src);
  store->Fallback = 24h;
  FakeTimers timers;
  store->SetTimers(timers.Get());
  base::Signal open;
  src->before_tabs = [&](const base::Context& ctx) { open.Wait(ctx); };
  Running run(store);

  // The first window refresh prompts a tab refresh at once; it is held open while a burst of
  // window refreshes comes in, whose prompts collapse into one.
  ASSERT_TRUE(WaitUntil([&] { return src->tab_calls == 1 && src->watch_calls == 1; }));
  for (int i = 0; i < 5; ++i) store->RefreshWindows(Bg());
  open.Notify();
  ASSERT_TRUE(WaitUntil([&] { return src->tab_calls == 2; }));
  EXPECT_THAT(timers.Sleeps(), ElementsAre(3s));  // the second waited out the interval

  // After a quiet period, the next prompt refreshes the tabs at once.
  timers.Advance(10s);
  store->RefreshWindows(Bg());
  ASSERT_TRUE(WaitUntil([&] { return src->tab_calls == 3; }));
  run.Stop();
  EXPECT_EQ(src->tab_calls, 3);
  EXPECT_THAT(timers.Sleeps(), ElementsAre(3s));
}

TEST(CtxStoreRunTest, HangingSourceRunsOutOfTime) {
  auto src = std::make_shared<FakeSource>();
  auto hang = [](const base::Context& ctx) { ctx.Wait(); };
  src->before_windows = hang;
  src->before_tabs = hang;
  src->before_watch = hang;
  src->SetWindows(base::Fail(base::Error("signal: killed")));
  src->SetTabs(base::Fail(base::Error("signal: killed")));
  auto store = NewStore(src);
  store->ListTimeout = 20ms;
  FakeTimers timers;
  store->SetTimers(timers.Get());

  store->RefreshWindows(Bg());
  EXPECT_THAT(store->Get()->Errors, ElementsAre("windows: signal: killed (timed out after 20ms)"));
  store->RefreshTabs(Bg());
  EXPECT_THAT(store->Get()->Errors, ElementsAre("windows: signal: killed (timed out after 20ms)",
                                                "tabs: signal: killed (timed out after 20ms)"));

  // A watch start that hangs is given up and retried after the back-off.
  RunUntilSleeps(*store, timers, 2);
  EXPECT_THAT(timers.Sleeps(), ElementsAre(1s, 2s));
  EXPECT_EQ(src->watch_calls, 2);
}

TEST(CtxStoreRunTest, CallerCancelIsNoTimeOut) {
  auto src = std::make_shared<FakeSource>();
  auto [ctx, cancel] = base::WithCancel(Bg());
  src->before_windows = [&](const base::Context&) { cancel(); };
  src->SetWindows(base::Fail(base::Error("signal: killed")));
  auto store = NewStore(src);
  store->ListTimeout = 20ms;
  store->RefreshWindows(ctx);
  EXPECT_THAT(store->Get()->Errors, ElementsAre("windows: signal: killed"));
}

}  // namespace
}  // namespace ruvo::ctxsnap
