/*
 * Checks how contexts end (by cancel, by deadline, through a parent) and what they carry: causes,
 * values and callbacks. Each test builds its own chain from Background(), so what tests share is
 * process-wide: the timer thread behind deadlines and the count of thread starts set to fail. The
 * test that makes a thread start fail can therefore run its case only while the timer thread isn't
 * up yet.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  // Nothing ends the root, so this returns by using up its 1ms, and false means the time ran out.
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  // Cancelling the middle of the chain shows both directions at once: the grandchild ends with it
  // and the parent keeps running.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  // The text check would pass for any error with the same words; Is() compares identity, so this
  // one pins the sentinel itself.
  EXPECT_TRUE(Is(*grandchild.Err(), kCanceled));

  cancel_parent();
  cancel_child();  // a second cancel changes nothing
  cancel_grandchild();
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // An hour cannot have passed, so kCanceled below can only have come from the parent.
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), kCanceled));
  cancel_child();
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // 5s is a ceiling for a slow machine, not the expected wait: the call returns once the 20ms
  // deadline ends the context.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));  // first reason sticks

  // For a deadline already past, Done() is checked straight after creation, with no wait in
  // between.
  auto [past, cancel_past] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  cancel_past();
}

// The deadlines of the process are fired by one thread, started by the first deadline. When that
// thread cannot start, the context ends at once, with the reason as its cause, rather than
// outliving its deadline; the next deadline tries to start the thread again.
TEST(ContextTest, ADeadlineWithoutItsTimerThreadEndsAtOnce) {
  FailThreadStartsForTest(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  // One failure was armed above. A count still at 1 means WithTimeout tried no thread start, so
  // the timer thread was already running; 0 means the failure was used up here.
  const bool timer_was_running = ThreadStartsLeftToFailForTest() == 1;
  // Disarmed before the skip or a failed ASSERT can leave the test, so that an unused failure does
  // not hit a later one.
  FailThreadStartsForTest(0);
  if (timer_was_running) {
    cancel();
    GTEST_SKIP() << "the timer thread of this process was started by an earlier test";
  }
  ASSERT_TRUE(ctx.Done());
  // Err() stays the ordinary deadline error, so callers testing for it need no extra case; the
  // failed start shows only in Cause().
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
  EXPECT_EQ(ctx.Cause()->message(),
            "context deadline timer: start thread: Resource temporarily unavailable");
  cancel();

  auto [later, cancel_later] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(later.WaitFor(60s));
  EXPECT_TRUE(Is(*later.Err(), kDeadlineExceeded));
  EXPECT_TRUE(Is(*later.Cause(), kDeadlineExceeded));
  cancel_later();
}

TEST(ContextTest, EarlierParentDeadlineWins) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  // The child asked for an hour but reports the parent's 30ms deadline, the earlier of the two.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(*child.Err(), kDeadlineExceeded));
  cancel_child();
  cancel_parent();
}

TEST(ContextTest, CauseIsKeptAndInherited) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_FALSE(ctx.Cause().has_value());
  cancel(Error("client went away"));
  EXPECT_EQ(ctx.Err()->message(), "context canceled");
  EXPECT_EQ(ctx.Cause()->message(), "client went away");
  EXPECT_EQ(child.Cause()->message(), "client went away");
  cancel_child();

  auto [plain, cancel_plain] = WithCancel(Context::Background());
  cancel_plain();
  EXPECT_EQ(plain.Cause()->message(), "context canceled");
}

// Lookup goes by the address of the key, so these must be single objects that outlive the contexts
// using them; the name plays no part in it.
constexpr ContextKey<std::string> kUser{"user"};
constexpr ContextKey<int> kCount{"count"};

TEST(ContextTest, ValuesAreTypedAndSurviveWithoutCancel) {
  Context ctx = WithValue(Context::Background(), kUser, std::string("ada"));
  ctx = WithValue(ctx, kCount, 3);
  ctx = WithValue(ctx, kUser, std::string("bob"));  // nearest wins
  auto [cancellable, cancel] = WithCancel(ctx);
  cancel();
  // The source has already been cancelled, so the detached context must drop that end and still
  // reach the values further up the chain.
  Context detached = WithoutCancel(cancellable);
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Err().has_value());
  ASSERT_NE(detached.Value(kUser), nullptr);
  EXPECT_EQ(*detached.Value(kUser), "bob");
  // The count sits beneath the second user value, so finding 3 shows that lookup passes over
  // layers with another key.
  EXPECT_EQ(*detached.Value(kCount), 3);
  EXPECT_EQ(Context::Background().Value(kUser), nullptr);
}

TEST(ContextTest, AfterDoneRunsOnceOutsideLocksAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, stopped_ran{0};
  auto handle = ctx.AfterDone([&, c = ctx] {
    // Calling back into the context from the callback must not deadlock.
    EXPECT_TRUE(c.Done());
    ran++;
  });
  auto stopped = ctx.AfterDone([&] { stopped_ran++; });
  EXPECT_TRUE(stopped.Stop());
  std::vector<std::thread> cancellers;
  // Four threads race to cancel the same context; however they interleave, the callback may run
  // once only.
  for (int i = 0; i < 4; i++) cancellers.emplace_back([&cancel] { cancel(); });
  for (auto& t : cancellers) t.join();
  // Read right after the joins, so the callback has to be finished by the time the cancel calls
  // have returned.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped_ran, 0);
  EXPECT_FALSE(handle.Stop());

  // Registered after the end: runs at once.
  int late = 0;
  // A plain int is enough here, as a callback registered after the end runs on this thread before
  // AfterDone returns.
  auto late_handle = ctx.AfterDone([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, WaitWakesOtherThreads) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread waiter([c = ctx] { c.Wait(); });
  // Gives the waiter time to block, so that cancel() has to wake it. If it is slower than that,
  // Wait() finds the context ended and the test still holds.
  std::this_thread::sleep_for(5ms);
  cancel();
  waiter.join();
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextTest, ManyShortLivedChildrenOfALongLivedParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  for (int i = 0; i < 1000; i++) {
    // The one-hour timeout keeps expiry out of play: each child ends by its own cancel before the
    // next one is made, and the parent must still be running normally after a thousand of them.
    auto [child, cancel] = WithTimeout(parent, 1h);
    cancel();
  }
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

}  // namespace
}  // namespace base
