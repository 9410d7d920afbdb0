/*
 * Drives the platform layer headless: the tests move the main queue's clock by hand, press hotkeys
 * by calling the center, and raise real signals in the test process. The test body acts as the
 * main thread, so work sent to a main queue runs only while the test drains, advances or pumps it,
 * whereas serial and background tasks report back through atomics. Signal dispositions belong to
 * the whole process and outlast the test that changed them. The later tests cover plain values:
 * URL parts, attributed runs, inline markdown, grapheme splitting and the heights that layout
 * computes.
 */
#include "Platform/Platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "Platform/Text.h"
#include "Platform/View.h"
#include "base/sync.h"

namespace ruvo::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(MainQueue, TestClockRunsTasksInDueOrderAndOnlyWhenDue) {
  MainQueue q(true);
  std::vector<std::string> ran;
  q.asyncAfter(0.5, [&] { ran.push_back("b@0.5"); });
  q.asyncAfter(0.2, [&] {
    ran.push_back("a@0.2");
    // Posted while running: due at 0.2 + 0.1, before b.
    q.asyncAfter(0.1, [&] { ran.push_back("c@0.3"); });
  });
  q.async([&] { ran.push_back("now"); });
  // Only the task posted without delay is due at time 0, hence 1. The tasks for 0.2 and 0.5 stay
  // queued, since draining does not move a test clock.
  EXPECT_EQ(q.drain(), 1);
  q.advance(0.25);
  EXPECT_THAT(ran, ElementsAre("now", "a@0.2"));
  EXPECT_DOUBLE_EQ(q.now(), 0.25);
  // Moves the clock from 0.25 to 1.25 and passes both remaining due times on the way. The task at
  // 0.3 runs before the one at 0.5 although it was posted later: due time decides first, and
  // posting order only breaks ties.
  q.advance(1);
  EXPECT_THAT(ran, ElementsAre("now", "a@0.2", "c@0.3", "b@0.5"));
}

TEST(MainQueue, SyncFromAnotherThreadRunsOnTheMainThreadAndWaits) {
  MainQueue q(true);
  std::atomic<bool> onMain{false};
  std::atomic<bool> returned{false};
  std::thread other([&] {
    EXPECT_TRUE(q.sync([&] { onMain = q.onMainThread(); }));
    returned = true;
  });
  // The pump has to come before the join. The other thread is blocked in sync until this thread
  // runs its task, so joining first would leave each waiting for the other.
  EXPECT_TRUE(q.pumpUntil([&] { return returned.load(); }));
  other.join();
  EXPECT_TRUE(onMain.load());

  // Once shut down, a waiting or later sync gives up instead of hanging.
  std::thread late([&] { EXPECT_FALSE(q.sync([] {})); });
  // The yield only makes it likelier that the other thread is already waiting in sync. Either
  // order must give false: shutdown wakes a waiting call and refuses a later one, and nothing
  // drains the queue here to run the task.
  std::this_thread::yield();
  q.shutdown();
  late.join();
}

TEST(SerialQueue, RunsTasksOneAtATimeInOrder) {
  // A plain vector is enough: the queue's one thread does the writing, and the test reads it only
  // after the queue's destructor has ended that thread.
  std::vector<int> seen;
  std::atomic<int> done{0};
  {
    // The queue's destructor drops tasks that have not started, so the block waits for all 50 to
    // be counted before it ends. Without the wait, the vector could come up short.
    SerialQueue q("ruvo.test");
    for (int i = 0; i < 50; i++) {
      // The index is captured by value because the loop has usually moved on by the time the task
      // runs.
      q.async([&, i] {
        seen.push_back(i);
        done++;
      });
    }
    while (done.load() < 50) std::this_thread::yield();
  }
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; i++) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

// A queue that ran these tasks one after the other would hang here rather than fail an
// expectation, as the first task would spin on a flag that only the second sets.
TEST(BackgroundQueue, ATaskNeverWaitsBehindAnother) {
  BackgroundQueue q;
  std::atomic<bool> second{false};
  std::atomic<int> finished{0};
  // The first task waits for the second, which can only run beside it.
  q.async([&] {
    while (!second.load()) std::this_thread::yield();
    finished++;
  });
  q.async([&] {
    second = true;
    finished++;
  });
  while (finished.load() < 2) std::this_thread::yield();
  for (int i = 0; i < 20; i++) q.async([&] { finished++; });  // finished workers are joined
}

TEST(SignalSource, DeliversTheSignalOnTheMainQueueAndLeavesItIgnoredAfterwards) {
  MainQueue q(true);
  // A plain int will do, since the handler runs on the main queue and so on this thread, inside
  // the pump.
  int calls = 0;
  {
    SignalSource source(SIGUSR1, q, [&] { calls++; });
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_TRUE(q.pumpUntil([&] { return calls >= 1; }));
  }
  // Gone: the signal no longer ends the process, and nothing is called.
  ASSERT_EQ(::raise(SIGUSR1), 0);
  q.drain();
  EXPECT_EQ(calls, 1);
}

// The form that delivers on its own thread reaches its handler while the main queue is never
// drained (a main thread held up elsewhere).
TEST(SignalSource, DeliversOnItsOwnThreadWithoutTheMainQueue) {
  std::atomic<int> calls{0};
  std::atomic<bool> onMain{false};
  const auto main = std::this_thread::get_id();
  {
    SignalSource source(SIGUSR1, [&] {
      if (std::this_thread::get_id() == main) onMain = true;
      calls++;
    });
    // Stops the test before the raise if nothing watches the signal. With its default disposition
    // SIGUSR1 would end the whole test process.
    ASSERT_FALSE(source.error().has_value());
    ASSERT_EQ(::raise(SIGUSR1), 0);
    // Bounds the wait in real time, so a handler that is never called shows up as a failed count
    // instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (calls.load() < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(onMain.load());
  // Gone: the signal is ignored again.
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ(calls.load(), 1);
}

// A thread that cannot be started (the process at its thread limit) is an error the caller
// sees, never a crash: the task is dropped, and the queue works once threads can be had again.
TEST(Queues, AThreadThatCannotStartIsAnError) {
  // Declared outside both blocks so that it outlives the queues whose tasks add to it. Four tasks
  // are posted and two refused, so the total is 2; a refused task that was kept and run later
  // would push it higher.
  std::atomic<int> ran{0};
  {
    SerialQueue serial("ruvo.test");
    base::FailThreadStartsForTest(1);
    auto refused = serial.async([&] { ran++; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message(), StartsWith("start thread: "));
    ASSERT_TRUE(serial.async([&] { ran++; }).has_value());
    while (ran.load() < 1) std::this_thread::yield();
  }
  {
    BackgroundQueue background;
    base::FailThreadStartsForTest(1);
    auto refused = background.async([&] { ran++; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message(), StartsWith("start thread: "));
    ASSERT_TRUE(background.async([&] { ran++; }).has_value());
    while (ran.load() < 2) std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), 2);
}

// A signal source without its watcher thread leaves the signal as it was (here: ignored, so it
// still does not end the process) and says why.
TEST(SignalSource, OneThatCannotStartChangesNothing) {
  MainQueue q(true);
  ignoreSignal(SIGUSR2);
  int calls = 0;
  // Armed before the source is built, because the constructor is what starts the watcher thread.
  base::FailThreadStartsForTest(1);
  {
    SignalSource source(SIGUSR2, q, [&] { calls++; });
    ASSERT_TRUE(source.error().has_value());
    // The message leads with the signal's number; 12 is SIGUSR2 on Linux for x86 and ARM, while
    // other systems number it differently.
    EXPECT_THAT(source.error()->message(), StartsWith("signal 12: start thread: "));
    struct sigaction now {};
    // With a null new action, sigaction only reads the current disposition and changes nothing.
    ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ASSERT_EQ(::raise(SIGUSR2), 0);
    // Would run a delivery that had been posted by mistake, so the zero count below means none was
    // queued.
    q.drain();
  }
  EXPECT_EQ(calls, 0);
  // The next one watches it.
  SignalSource source(SIGUSR2, q, [&] { calls++; });
  ASSERT_FALSE(source.error().has_value());
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_TRUE(q.pumpUntil([&] { return calls >= 1; }));
}

TEST(URLComponents, Parses) {
  struct Case {
    std::string text;
    bool ok;
    std::string scheme;
    std::optional<std::string> host;
    std::string query;  // name=value pairs joined by ";", "name" alone without a value
  };
  // The scheme keeps its case (RUVO stays RUVO), a port is left out of the host, and text without
  // a scheme still parses, as a path. The "=" in "#token=ab" belongs to the fragment, so that case
  // expects no query.
  const std::vector<Case> cases = {
      {"ruvo://ask?q=hello%20there", true, "ruvo", "ask", "q=hello there"},
      {"ruvo://ask?x=1&q=hello&q=bye", true, "ruvo", "ask", "x=1;q=hello;q=bye"},
      {"ruvo://ask?q", true, "ruvo", "ask", "q"},
      {"ruvo://ask", true, "ruvo", "ask", "-"},
      {"ruvo:ask?q=a", true, "ruvo", std::nullopt, "q=a"},
      {"RUVO://ask", true, "RUVO", "ask", "-"},
      {"http://127.0.0.1:7878/settings#token=ab", true, "http", "127.0.0.1", "-"},
      {"/Users/ada/file.txt", true, "", std::nullopt, "-"},
      {"running", true, "", std::nullopt, "-"},
      {"has space", false, "", std::nullopt, ""},
      {"ruvo://ask?q=%zz", false, "", std::nullopt, ""},
      {"", false, "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto u = URLComponents::parse(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    // "-" marks a URL with no query at all, which keeps it apart from a query that is present but
    // has no items and would come out as "".
    std::string q = "-";
    if (u->query) {
      q.clear();
      for (const auto& item : *u->query) {
        if (!q.empty()) q += ";";
        q += item.name + (item.value ? "=" + *item.value : "");
      }
    }
    EXPECT_EQ(q, c.query) << c.text;
  }
}

TEST(HotKeyCenter, RegistersPressesAndRefuses) {
  HotKeyCenter center;
  std::vector<double> presses;
  auto id = center.registerHotKey(49, kControlKey | kShiftKey, [&](double t) { presses.push_back(t); });
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(center.registerHotKey(49, kControlKey | kShiftKey, [](double) {}).has_value());
  EXPECT_TRUE(center.press(49, kControlKey | kShiftKey, 12.5));
  // The modifiers must match exactly: control alone is 0x1000, while the registration holds 0x1000
  // | 0x200 = 0x1200.
  EXPECT_FALSE(center.press(49, kControlKey, 13));
  center.unregisterHotKey(*id);
  EXPECT_FALSE(center.press(49, kControlKey | kShiftKey, 14));
  EXPECT_THAT(presses, ElementsAre(12.5));
  center.refuseAll = true;
  EXPECT_FALSE(center.registerHotKey(0, kCommandKey, [](double) {}).has_value());
}

TEST(AttributedString, UpdatesSplitAndMergeRuns) {
  AttributedString s("hello world", Attributes{.font = Font::system(16)});
  // The arguments are start and length. Linking 6 to 11 and then changing the font of 0 to 3
  // leaves three runs: "hel", "lo " and "world".
  s.update(6, 5, [](Attributes& a) { a.link = "https://x.example"; });
  s.update(0, 3, [](Attributes& a) { a.font = Font::system(16, Weight::semibold); });
  ASSERT_EQ(s.runs().size(), 3u);
  EXPECT_EQ(s.attributesAt(1).font->weight, Weight::semibold);
  EXPECT_FALSE(s.attributesAt(4).link.has_value());
  EXPECT_THAT(s.links(), ElementsAre(std::make_pair(std::string("world"),
                                                    std::string("https://x.example"))));
  // Gives "hel" the same attributes as "lo " again, so the two join and only "hello " and "world"
  // remain.
  s.update(0, 3, [](Attributes& a) { a.font = Font::system(16); });
  EXPECT_EQ(s.runs().size(), 2u);  // merged back
}

// Renders runs as text with markers: [text|bits|link].
std::string Show(const ParsedMarkdown& p) {
  std::string out;
  for (const auto& r : p.runs) {
    std::string piece = p.text.substr(r.start, r.length);
    // A link with no other markup has intent 0, so the link is tested as well; otherwise it would
    // print as plain text.
    if (r.intent == 0 && !r.link) {
      out += piece;
    } else {
      out += "[" + piece + "|" + std::to_string(r.intent) + (r.link ? "|" + *r.link : "") + "]";
    }
  }
  return out;
}

TEST(InlineMarkdown, ParsesInlineMarkupAndKeepsTheRestLiteral) {
  // The intent bits add up: emphasis 1, strong 2, code 4, so code inside emphasis gives 5 and
  // "***both***" gives 3. Unclosed markers, spaced asterisks, underscores inside words and block
  // markup such as "1." or ">" stay in the text as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain  text\n\nnext", "plain  text\n\nnext"},
      {"an *em* and **strong** and _u_ and __uu__", "an [em|1] and [strong|2] and [u|1] and [uu|2]"},
      {"***both***", "[both|3]"},
      {"use `ls -l` now", "use [ls -l|4] now"},
      {"``a ` b``", "[a ` b|4]"},
      {"unclosed `code", "unclosed `code"},
      {"**open strong", "**open strong"},
      {"see [the docs](https://ex.example/a \"T\") ok", "see [the docs|0|https://ex.example/a] ok"},
      {"[**bold link**](http://a.example)", "[bold link|2|http://a.example]"},
      {"<https://ex.example>", "[https://ex.example|0|https://ex.example]"},
      {"a * b * c", "a * b * c"},
      {"snake_case_name", "snake_case_name"},
      {"\\*not em\\*", "*not em*"},
      {"[not a link] (x)", "[not a link] (x)"},
      {"*`code in em`*", "[code in em|5]"},
      {"**a *b* c**", "[a |2][b|3][ c|2]"},
      {"1. one\n> quote", "1. one\n> quote"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Show(parseInlineMarkdown(in)), want) << in;
  // Every prefix of a text parses, and the text grows with it.
  const std::string text = "Run **`make`** then see [docs](https://d.example) *now*";
  // Cuts the text at every length, from empty to whole, and so also inside open markers and a
  // half-written link.
  for (size_t n = 0; n <= text.size(); n++) {
    ParsedMarkdown p = parseInlineMarkdown(text.substr(0, n));
    size_t covered = 0;
    for (const auto& r : p.runs) {
      // Runs must tile the text: each starts where the one before ended, with no gap or overlap,
      // and the last ends at the text's end.
      EXPECT_EQ(r.start, covered);
      covered += r.length;
    }
    EXPECT_EQ(covered, p.text.size());
  }
}

// Clusters are counted, not bytes or code points: the five code points of the second text make
// three graphemes.
TEST(Text, Graphemes) {
  EXPECT_THAT(graphemes("ab"), ElementsAre("a", "b"));
  // "e" with a combining acute accent, and a flag made of two regional indicators.
  EXPECT_THAT(graphemes("e\u0301x\U0001F1EB\U0001F1F7"),
              ElementsAre("e\u0301", "x", "\U0001F1EB\U0001F1F7"));
  EXPECT_TRUE(graphemes("").empty());
}

TEST(View, LayoutMetricsDependOnlyOnContent) {
  TextView t;
  t.font = Font::system(16);
  t.preferredMaxLayoutWidth = 604;
  // Without text the view takes no height at all, not the height of one empty line.
  EXPECT_EQ(t.fittingHeight(604), 0);
  t.setString("short");
  EXPECT_EQ(t.lineCount(604), 1);
  EXPECT_EQ(t.fittingHeight(604), 20);
  // The 80 characters wrap into 75 and 5, and the line break adds "second", which makes three
  // lines.
  t.setString(std::string(80, 'x') + "\nsecond");  // 75 characters fit on a line
  EXPECT_EQ(t.lineCount(604), 3);
  t.maximumNumberOfLines = 2;
  EXPECT_EQ(t.lineCount(604), 2);

  StackView column(StackView::Axis::vertical);
  column.insets = {8, 18, 8, 18};
  auto a = std::make_shared<Box>();
  auto b = std::make_shared<Button>();
  column.arranged = {a, b};
  // The first and third insets are the vertical ones; the box adds 1 and the button 24, for 41 in
  // all. Hiding the button takes its 24 away and leaves 17.
  EXPECT_EQ(column.fittingHeight(640), 8 + 1 + 24 + 8);
  b->hidden = true;
  EXPECT_EQ(column.fittingHeight(640), 8 + 1 + 8);
}

}  // namespace
}  // namespace ruvo::platform
