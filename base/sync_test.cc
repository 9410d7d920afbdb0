/*
 * Runs the signal, the queue, the wait group and StartThread against real threads. Waits that are
 * expected to give up are bounded by timeouts of 1 or 10 milliseconds, while the other blocking
 * calls rely on a partner thread or on state set up beforehand. A broken primitive can therefore
 * show up as a hang as well as a failed expectation.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, WakesAllWaitersOnceAndRespectsContext) {
  Signal signal;
  EXPECT_FALSE(signal.WaitFor(1ms));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++) waiters.emplace_back([&] { signal.Wait(); });
  signal.Notify();
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(signal.Notified());
  EXPECT_TRUE(signal.Wait(Context::Background()));

  Signal never;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(never.Wait(ctx));
  cancel();
}

TEST(QueueTest, BoundedFifoWithClose) {
  Queue<int> q(2);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_FALSE(q.TryPush(3));                             // full
  std::thread producer([&] { EXPECT_TRUE(q.Push(3)); });  // blocks until a Pop
  EXPECT_EQ(q.Pop(), 1);
  producer.join();
  q.Close();
  // The queue holds 2 and 3 here, so it is full; Push returns at once only because it is closed.
  EXPECT_FALSE(q.Push(4));
  EXPECT_EQ(q.Pop(), 2);  // drains what is left
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(QueueTest, PopAndPushEndWithTheContext) {
  Queue<int> q(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  ASSERT_TRUE(q.Push(1));
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(q.Push(2, ctx2));
  EXPECT_EQ(q.Size(), 1u);
  cancel();
  cancel2();
}

TEST(QueueTest, ManyProducersNoLoss) {
  Queue<int> q(8);
  constexpr int kPerProducer = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; p++) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; i++) q.Push(1);
    });
  }
  int sum = 0;
  // The pops must run before the joins: with room for 8 items, the producers block until something
  // is taken out. A lost item would leave the last Pop waiting.
  for (int i = 0; i < 4 * kPerProducer; i++) sum += *q.Pop();
  for (auto& t : producers) t.join();
  EXPECT_EQ(sum, 4 * kPerProducer);
}

TEST(WaitGroupTest, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 5; i++) {
    wg.Add();
    workers.emplace_back([&] {
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 5);
  for (auto& t : workers) t.join();
  EXPECT_TRUE(wg.WaitFor(1ms));
}

TEST(StartThreadTest, ARefusedStartIsAnErrorAndTheNextStartWorks) {
  FailThreadStartsForTest(1);
  bool ran = false;
  Result<std::thread> refused = StartThread([&] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "start thread: Resource temporarily unavailable");

  Result<std::jthread> started = StartThread<std::jthread>([&](int n) { ran = n == 7; }, 7);
  ASSERT_TRUE(started);
  // The join orders the thread's write to the plain bool `ran` before the read below.
  started->join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace base
