#include "ctxsnap/jux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "ctxsnap/store.h"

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

base::Context Bg() { return base::Context::Background(); }

// A folder holding a `jux` that runs the fake program of testdata over the folder's files (see
// testdata/fakejux for what each file does).
class FakeJux {
 public:
  FakeJux() {
    std::string wrapper = "#!/bin/sh\nexport FAKEJUX_DIR='" + dir_.path() + "'\nexec /bin/sh '" +
                          RUVO_SOURCE_DIR + "/testdata/fakejux' \"$@\"\n";
    EXPECT_TRUE(base::WriteFile(bin(), wrapper, 0755));
  }
  std::string bin() const { return dir_.Join("jux"); }
  JUX Jux() const { return JUX(bin()); }

  void Write(std::string_view name, std::string_view data) {
    ASSERT_TRUE(base::WriteFile(dir_.Join(name), data));
  }
  void Append(std::string_view name, std::string_view line) {
    ASSERT_TRUE(base::AppendLine(dir_.Join(name), line));
  }
  void Remove(std::string_view name) { ASSERT_TRUE(base::RemoveAll(dir_.Join(name))); }
  std::string Read(std::string_view name) const {
    auto data = base::ReadFile(dir_.Join(name));
    return data ? *data : "";
  }
  // The argument lists of the runs so far, each argument followed by "|".
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls = base::Split(Read("calls"), "\n");
    calls.pop_back();
    return calls;
  }
  // Waits until the watch has been started `n` times; returns the pid of the latest.
  int WaitForWatch(size_t n) const {
    EXPECT_TRUE(WaitUntil([&] { return base::Split(Read("watch.starts"), "\n").size() > n; }));
    return std::atoi(Read("watch.pid").c_str());
  }

 private:
  base::TempDir dir_{"ctxsnap-jux-"};
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs a function when it goes out of scope.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }

 private:
  std::function<void()> fn_;
};

bool Gone(int pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

std::string WindowsJSON(const std::vector<Window>& windows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Window& w : windows) list.push_back(ToJSON(w));
  return list.dump();
}

TEST(JUXTest, WindowListing) {
  struct Case {
    const char* output;
    std::string want;  // the windows' JSON, or the error text
  };
  const Case cases[] = {
      {R"([{"ID":"w1","TITLE":"Docs","App":"Web","Pid":7,"monitor":2,"focused":true,)"
       R"("Kind":"browser","extra":{"x":[1]}},{"id":"w2"},null])",
       R"([{"id":"w1","title":"Docs","app":"Web","pid":7,"monitor":2,"focused":true,)"
       R"("kind":"browser"},{"id":"w2","title":"","app":"","pid":0,"monitor":0,"focused":false,)"
       R"("kind":""},{"id":"","title":"","app":"","pid":0,"monitor":0,"focused":false,"kind":""}])"},
      {"[]", "[]"},
      {"null\n", "[]"},
      {R"([{"id":"w1","pid":"7"}])",
       "json: cannot unmarshal string into Go struct field juxWindow.PID of type int64"},
      {R"({"id":"w1"})", "json: cannot unmarshal object into Go value of type []ctxsnap.juxWindow"},
      {R"([1])", "json: cannot unmarshal number into Go value of type ctxsnap.juxWindow"},
      {"", "unexpected end of JSON input"},
      {"[{", "unexpected end of JSON input"},
  };
  FakeJux fake;
  JUX jux = fake.Jux();
  for (const Case& c : cases) {
    fake.Write("windows.json", c.output);
    auto got = jux.Windows(Bg());
    EXPECT_EQ(got ? WindowsJSON(*got) : got.error().message(), c.want) << c.output;
  }
  EXPECT_EQ(fake.Calls().at(0), "window|list|--json|");
}

TEST(JUXTest, TabListing) {
  FakeJux fake;
  JUX jux = fake.Jux();
  fake.Write("tabs.json",
             R"([{"ID":"t1","APP":"Web","Window":"w1","title":"Docs","URL":"u","Active":true,)"
             R"("pinned":false}])");
  auto tabs = jux.Tabs(Bg());
  ASSERT_TRUE(tabs) << tabs.error().message();
  ASSERT_TRUE(tabs->has_value());
  ASSERT_EQ((*tabs)->size(), 1u);
  EXPECT_EQ(ToJSON((*tabs)->at(0)).dump(),
            R"({"id":"t1","app":"Web","window":"w1","title":"Docs","url":"u","active":true})");

  fake.Write("tabs.json", "null");
  tabs = jux.Tabs(Bg());
  ASSERT_TRUE(tabs);
  EXPECT_FALSE(tabs->has_value());  // no list at all

  fake.Write("tabs.json", " [] ");
  tabs = jux.Tabs(Bg());
  ASSERT_TRUE(tabs);
  ASSERT_TRUE(tabs->has_value());
  EXPECT_THAT(**tabs, IsEmpty());

  fake.Write("tabs.json", R"([{"id":"t1","window":3}])");
  tabs = jux.Tabs(Bg());
  ASSERT_FALSE(tabs);
  EXPECT_EQ(tabs.error().message(),
            "json: cannot unmarshal number into Go struct field Tab.window of type string");
  EXPECT_EQ(fake.Calls().at(0), "tab|list|--kind=browser|--json|");
}

TEST(JUXTest, FailedRuns) {
  FakeJux fake;
  JUX jux = fake.Jux();
  fake.Write("windows.fail", "1");
  fake.Write("tabs.fail", "3");
  fake.Write("tab.fail", "4");
  fake.Write("window.fail", "5");
  auto windows = jux.Windows(Bg());
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().message(), "jux [window list --json]: exit status 1");
  auto tabs = jux.Tabs(Bg());
  ASSERT_FALSE(tabs);
  EXPECT_EQ(tabs.error().message(), "jux [tab list --kind=browser --json]: exit status 3");
  auto tab = jux.ReadTab(Bg(), "t1");
  ASSERT_FALSE(tab);
  EXPECT_EQ(tab.error().message(), "jux tab read: exit status 4");
  auto window = jux.ReadWindow(Bg(), "w1");
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().message(), "exit status 5");

  // A program that is not there.
  windows = JUX("/nonexistent/jux").Windows(Bg());
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().message(),
            "jux [window list --json]: fork/exec /nonexistent/jux: no such file or directory");
  windows = JUX("ruvo-test-no-such-jux").Windows(Bg());
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().message(),
            "jux [window list --json]: exec: \"ruvo-test-no-such-jux\": executable file not found "
            "in $PATH");
  EXPECT_TRUE(base::Is(windows.error(), base::kErrNotFound));  // the cause is kept
  auto watch = JUX("ruvo-test-no-such-jux").Watch(Bg());
  ASSERT_FALSE(watch);
  EXPECT_TRUE(base::Is(watch.error(), base::kErrNotFound));
}

// A listing or a read that prints without end is ended once it passes the output limit, and
// fails saying so: no listing has a time limit of its own to end it otherwise.
TEST(JUXTest, AFloodingRunIsEndedAtTheOutputLimit) {
  FakeJux fake;
  JUX jux = fake.Jux();
  for (const char* name : {"windows", "tabs", "tab", "window"}) {
    fake.Write(std::string(name) + ".flood", "");
  }
  const std::string limit = "standard output exceeds 4 MiB";
  auto windows = jux.Windows(Bg());
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().message(), "jux [window list --json]: " + limit);
  EXPECT_TRUE(base::Is(windows.error(), base::kErrOutputLimit));
  auto tabs = jux.Tabs(Bg());
  ASSERT_FALSE(tabs);
  EXPECT_EQ(tabs.error().message(), "jux [tab list --kind=browser --json]: " + limit);
  auto tab = jux.ReadTab(Bg(), "t1");
  ASSERT_FALSE(tab);
  EXPECT_EQ(tab.error().message(), "jux tab read: " + limit);
  auto window = jux.ReadWindow(Bg(), "w1");
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().message(), limit);
}

TEST(JUXTest, TextReads) {
  FakeJux fake;
  JUX jux = fake.Jux();
  fake.Write("tab.md", "  # Docs\n\nbody\n\n");
  fake.Write("window.txt", "\tplain text \n");
  auto tab = jux.ReadTab(Bg(), "id with spaces");
  ASSERT_TRUE(tab);
  EXPECT_EQ(*tab, "  # Docs\n\nbody\n\n");
  auto window = jux.ReadWindow(Bg(), "w 1");
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, "\tplain text \n");
  EXPECT_THAT(fake.Calls(),
              ElementsAre("tab|read|--id=id with spaces|--md|--max-chars=6001|--timeout=2000|",
                          "window|text|--id=w 1|--plain|--max-chars=6001|--timeout=2000|"));

  // A caller with less time left hands jux less, so that its answer comes in time.
  {
    auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::seconds(1));
    ASSERT_TRUE(jux.ReadWindow(ctx, "w2"));
    cancel();
    std::string call = fake.Calls().back();
    size_t at = call.find("--timeout=");
    ASSERT_NE(at, std::string::npos) << call;
    int limit = std::stoi(call.substr(at + 10));
    EXPECT_LE(limit, 400) << call;
    EXPECT_GE(limit, 50) << call;
  }

  // jux's note of a cut follows the text; a library's chatter on standard error does not.
  const std::string chatter = "(process:4166): dbind-WARNING **: Error in GetItems\n";
  fake.Write("tab.md", "Start of the page…\n");
  fake.Write("tab.err",
             chatter + "jux: tab read: the time limit cut the text after 17 characters\n");
  tab = jux.ReadTab(Bg(), "t1");
  ASSERT_TRUE(tab);
  EXPECT_EQ(*tab,
            "Start of the page…\njux: tab read: the time limit cut the text after 17 "
            "characters\n");
}

// A read that jux wrote whole, with its note of the cut, counts even when the caller's time runs
// out while jux is still exiting; one without a note does not.
TEST(JUXTest, ATextWithItsNoteCountsWhenTheTimeRunsOutAfterIt) {
  FakeJux fake;
  JUX jux = fake.Jux();
  fake.Write("tab.md", "Start of the page…\n");
  fake.Write("tab.linger", "");
  auto read = [&] {
    auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::milliseconds(500));
    auto text = jux.ReadTab(ctx, "t1");
    cancel();
    return text;
  };
  EXPECT_FALSE(read());
  fake.Write("tab.err", "jux: tab read: the time limit cut the text after 17 characters\n");
  auto text = read();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "Start of the page…\njux: tab read: the time limit cut the text after 17 "
            "characters\n");
}

// A failed run carries jux's own reason, and nothing of what a library wrote beside it.
TEST(JUXTest, FailuresCarryJuxsOwnLine) {
  FakeJux fake;
  JUX jux = fake.Jux();
  const std::string chatter = "(process:4166): dbind-WARNING **: Error in GetItems\n";
  fake.Write("tabs.fail", "1");
  fake.Write("tabs.err", chatter + "jux: tab list: timed out\n");
  fake.Write("windows.fail", "1");
  fake.Write("windows.err", "jux: cannot open the X display :99\n");
  fake.Write("window.fail", "1");
  fake.Write("window.err", chatter + "jux: window text: Editor shows no text in this window\n");
  auto tabs = jux.Tabs(Bg());
  ASSERT_FALSE(tabs);
  EXPECT_EQ(tabs.error().message(),
            "jux [tab list --kind=browser --json]: exit status 1 (jux: tab list: timed out)");
  auto windows = jux.Windows(Bg());
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().message(),
            "jux [window list --json]: exit status 1 (jux: cannot open the X display :99)");
  auto window = jux.ReadWindow(Bg(), "w1");
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().message(),
            "exit status 1 (jux: window text: Editor shows no text in this window)");
}

TEST(JUXTest, EmptyBinFindsTheProgramAtEveryRun) {
  FakeJux a, b;
  a.Write("windows.json", R"([{"id":"from-a"}])");
  b.Write("windows.json", R"([{"id":"from-b"}])");
  JUX jux;
  ScopedEnv env("RUVO_JUX", a.bin());
  auto first = jux.Windows(Bg());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->at(0).ID, "from-a");
  setenv("RUVO_JUX", b.bin().c_str(), 1);
  auto second = jux.Windows(Bg());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->at(0).ID, "from-b");
}

// Pops every signal of a finished watch: how many arrived before the queue closed.
int DrainClosed(WatchStream& watch) {
  EXPECT_TRUE(WaitUntil([&] { return watch.signals().Closed(); }));
  int n = 0;
  while (watch.signals().Pop()) ++n;
  return n;
}

TEST(JUXTest, WatchOutputThatEnds) {
  struct Case {
    const char* name;
    std::string lines;
    int signals;
  };
  const Case cases[] = {
      {"three lines collapse into one pending signal", "a\r\nb\nc", 1},
      {"an empty line is an event", "\n", 1},
      {"no output", "", 0},
      {"the longest line", std::string(65535, 'x') + "\n", 1},
      {"a longer line ends the reading", std::string(65536, 'x') + "\nshort\n", 0},
  };
  for (const Case& c : cases) {
    FakeJux fake;
    fake.Write("watch.lines", c.lines);
    auto watch = fake.Jux().Watch(Bg());
    ASSERT_TRUE(watch) << watch.error().message();
    EXPECT_EQ(DrainClosed(**watch), c.signals) << c.name;
  }

  FakeJux fake;  // a watch that exits at once with a failure
  fake.Write("watch.fail", "1");
  auto watch = fake.Jux().Watch(Bg());
  ASSERT_TRUE(watch);
  EXPECT_EQ(DrainClosed(**watch), 0);
  EXPECT_THAT(fake.Calls(), ElementsAre("watch|window|--interval=300ms|"));
}

TEST(JUXTest, WatchStreamsUntilItsContextEnds) {
  FakeJux fake;
  auto [ctx, cancel] = base::WithCancel(Bg());
  auto watch = fake.Jux().Watch(ctx);
  ASSERT_TRUE(watch) << watch.error().message();
  int pid = fake.WaitForWatch(1);
  WatchStream::Signals& signals = (*watch)->signals();
  for (int i = 0; i < 3; ++i) {
    fake.Append("watch", "event");
    EXPECT_TRUE(signals.Pop().has_value());
  }
  cancel();
  EXPECT_FALSE(signals.Pop().has_value());  // closed once the killed program is gone
  EXPECT_TRUE(signals.Closed());
  watch->reset();
  EXPECT_TRUE(Gone(pid));

  // A watch that stops reading (a line that is too long) stays until the context ends.
  FakeJux stay;
  stay.Write("watch.lines", std::string(70000, 'x') + "\nshort\n");
  stay.Write("watch.stay", "");
  auto [ctx2, cancel2] = base::WithCancel(Bg());
  watch = stay.Jux().Watch(ctx2);
  ASSERT_TRUE(watch);
  cancel2();
  EXPECT_EQ(DrainClosed(**watch), 0);
}

TEST(JUXTest, DroppingTheStreamEndsTheWatch) {
  FakeJux fake;
  auto watch = fake.Jux().Watch(Bg());
  ASSERT_TRUE(watch);
  int pid = fake.WaitForWatch(1);
  EXPECT_FALSE(Gone(pid));
  watch->reset();
  EXPECT_TRUE(Gone(pid));
}

// The store over the fake program, end to end.

// Timers of the system, with a fixed wall clock.
Timers FixedNow(base::Time t) {
  Timers timers = SystemTimers();
  timers.now = [t] { return t; };
  return timers;
}

TEST(CtxStoreOverJUXTest, SnapshotsFollowTheProgram) {
  FakeJux fake;
  fake.Write("windows.json",
             R"([{"id":"w1","title":"Docs - Browser","app":"Web","pid":812,"monitor":1,)"
             R"("focused":true,"kind":"browser"},{"id":"w2","title":"todo","app":"Editor",)"
             R"("pid":90,"monitor":0,"focused":false}])");
  fake.Write(
      "tabs.json",
      R"([{"id":"t1","app":"Web","window":"w3","title":"Mail","url":"https://mail.example/",)"
      R"("active":true},{"id":"t2","app":"Web","window":"w1","title":"Docs",)"
      R"("url":"https://docs.example/a?b=1&c=2","active":true}])");
  auto store = NewStore(std::make_shared<JUX>(fake.bin()));
  store->SetTimers(FixedNow(base::Time::Date(2026, 3, 2, 9, 15, 4, 520000000, 3600)));
  store->Fallback = 24h;
  store->TabInterval = 0s;
  int pid = 0;
  {
    auto [ctx, cancel] = base::WithCancel(Bg());
    std::jthread run([&store, ctx] { store->Run(ctx); });
    Defer stop(cancel);  // before the thread is joined, even when an assertion fails
    ASSERT_TRUE(WaitUntil([&] { return store->Get()->Tabs.has_value(); }));
    EXPECT_EQ(
        Marshal(*store->Get()),
        R"({"ts":"2026-03-02T09:15:04.52+01:00","tabs_ts":"2026-03-02T09:15:04.52+01:00",)"
        R"("foreground":{"app":"Web","pid":812,"title":"Docs - Browser","kind":"browser",)"
        R"("url":"https://docs.example/a?b=1\u0026c=2"},)"
        R"("windows":[{"id":"w1","title":"Docs - Browser","app":"Web","pid":812,"monitor":1,)"
        R"("focused":true,"kind":"browser"},)"
        R"({"id":"w2","title":"todo","app":"Editor","pid":90,"monitor":0,"focused":false,)"
        R"("kind":""}],)"
        R"("tabs":[{"id":"t1","app":"Web","window":"w3","title":"Mail",)"
        R"("url":"https://mail.example/","active":true},{"id":"t2","app":"Web","window":"w1",)"
        R"("title":"Docs","url":"https://docs.example/a?b=1\u0026c=2","active":true}],)"
        R"("summary":"Foreground: Web → “Docs - Browser” (https://docs.example/a?b=1\u0026c=2) )"
        R"(· Open: Web(2 tabs: Mail, Docs), Editor"})");

    // A watch line refreshes the windows (and, after them, the tabs).
    pid = fake.WaitForWatch(1);
    fake.Write("windows.json", R"([{"id":"w2","title":"todo","app":"Editor","focused":true}])");
    fake.Write("tabs.fail", "1");
    fake.Append("watch", "focus changed");
    ASSERT_TRUE(WaitUntil([&] { return store->Get()->Errors.size() == 1; }));
    SnapshotPtr s = store->Get();
    EXPECT_EQ(s->Summary, "Foreground: Editor → “todo” · Open: Web(2 tabs: Mail, Docs)");
    EXPECT_THAT(s->Errors,
                ElementsAre("tabs: jux [tab list --kind=browser --json]: exit status 1"));

    // A failed window listing.
    fake.Remove("tabs.fail");
    fake.Write("windows.fail", "1");
    fake.Append("watch", "focus changed");
    ASSERT_TRUE(WaitUntil([&] {
      return store->Get()->Errors ==
             std::vector<std::string>{"windows: jux [window list --json]: exit status 1"};
    }));
    EXPECT_EQ(store->Get()->Foreground.App, "Editor");  // the windows are kept
  }
  EXPECT_TRUE(Gone(pid));  // the watch ended with the loop
}

TEST(CtxStoreOverJUXTest, HangingListingRunsOutOfTime) {
  FakeJux fake;
  fake.Write("windows.hang", "");
  fake.Write("tabs.hang", "");
  auto store = NewStore(std::make_shared<JUX>(fake.bin()));
  store->ListTimeout = 200ms;
  store->RefreshWindows(Bg());
  store->RefreshTabs(Bg());
  EXPECT_THAT(store->Get()->Errors,
              ElementsAre("windows: jux [window list --json]: signal: killed (timed out after "
                          "200ms)",
                          "tabs: jux [tab list --kind=browser --json]: signal: killed (timed out "
                          "after 200ms)"));
  EXPECT_FALSE(store->Get()->Windows.has_value());
}

}  // namespace
}  // namespace ruvo::ctxsnap
