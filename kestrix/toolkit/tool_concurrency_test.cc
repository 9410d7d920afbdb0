/*
 * Checks how the concurrency limit is read from the environment and how toolSched orders and
 * bounds the calls handed to it. The scheduler tests record what happened through atomics and a
 * mutex-guarded log, because safe calls run on threads of their own. They assert only what holds
 * under any thread timing: which calls precede the unsafe one, and how many run at once.
 */
#include "kestrix/toolkit/tool_concurrency.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace kestrix {
namespace {

TEST(ToolConcurrencyTest, LimitFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    int want;
  };
  // A leading space or a decimal point is a non-digit and gives the default, as does the 25-digit
  // value, which passes the signed 64-bit range.
  const Case cases[] = {{nullptr, 10},
                        {"4", 4},
                        {"+4", 4},
                        {"007", 7},
                        {" 4", 10},
                        {"4.0", 10},
                        {"abc", 10},
                        {"0", 10},
                        {"-2", 10},
                        {"", 10},
                        {"1234567890123456789012345", 10}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("KESTRIX_MAX_TOOL_CONCURRENCY");
    } else {
      setenv("KESTRIX_MAX_TOOL_CONCURRENCY", c.value, 1);
    }
    EXPECT_EQ(toolConcurrencyFromEnv(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("KESTRIX_MAX_TOOL_CONCURRENCY");
}

// S1 S2 U3 S4 S5: the unsafe call starts after both earlier safe calls ended and runs alone; the
// later safe calls start after it returned.
TEST(ToolConcurrencyTest, UnsafeCallRunsAlone) {
  std::mutex mu;
  std::vector<std::string> log;
  std::atomic<int> running{0};
  // A plain int is enough: the unsafe call writes it on the test's own thread.
  int maxSeenDuringUnsafe = 0;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  };
  base::Signal both_started;
  std::atomic<int> started{0};
  {
    toolSched sched(10);
    for (int i : {1, 2}) {
      sched.Go(true, [&, i] {
        ++running;
        if (++started == 2) both_started.Notify();
        // The timeout keeps a scheduler that ran S1 and S2 one after the other from blocking here
        // forever.
        both_started.WaitFor(std::chrono::seconds(10));  // S1 and S2 overlap
        note("end S" + std::to_string(i));
        --running;
      });
    }
    sched.Go(false, [&] {
      maxSeenDuringUnsafe = running.load();
      note("U3");
    });
    for (int i : {4, 5}) sched.Go(true, [&, i] { note("S" + std::to_string(i)); });
    sched.Wait();
  }
  EXPECT_EQ(maxSeenDuringUnsafe, 0);
  ASSERT_EQ(log.size(), 5u);
  // S1 and S2 may end in either order, so only the middle entry has a fixed place.
  EXPECT_EQ(log[2], "U3");
}

TEST(ToolConcurrencyTest, LimitBoundsRunningCalls) {
  std::atomic<int> running{0}, peak{0};
  toolSched sched(3);
  for (int i = 0; i < 12; ++i) {
    sched.Go(true, [&] {
      int now = ++running;
      int p = peak.load();
      // A failed exchange reloads p, so the loop ends once peak is at least now.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
    });
  }
  sched.Wait();
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
}

}  // namespace
}  // namespace kestrix
