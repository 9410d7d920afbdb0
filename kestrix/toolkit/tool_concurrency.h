// Tool-call scheduling within one model turn: calls judged safe run side by side on tasks of
// their own, at most a fixed number at a time; every other call runs alone on the caller's task
// after all earlier safe calls have finished.
#ifndef RUVO_KESTRIX_TOOLKIT_TOOL_CONCURRENCY_H_
#define RUVO_KESTRIX_TOOLKIT_TOOL_CONCURRENCY_H_

#include <functional>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace kestrix {

// The concurrency limit from the environment variable KESTRIX_MAX_TOOL_CONCURRENCY: its decimal
// value when it parses (optional sign, digits only, in 64-bit range) and is above 0, else 10.
int toolConcurrencyFromEnv();

// The scheduler of one turn. Go and Wait are called from one task (the loop's); the destructor
// waits for every task it started.
class toolSched {
 public:
  explicit toolSched(int limit);
  ~toolSched();
  toolSched(const toolSched&) = delete;
  toolSched& operator=(const toolSched&) = delete;

  // Safe: waits for a free slot, then runs fn on a new task and returns; when no task can be
  // started, runs fn on the calling task instead. Not safe: waits until every task started so
  // far has finished, then runs fn on the calling task.
  void Go(bool safe, std::function<void()> fn);
  // Returns when every task started through Go has finished.
  void Wait();

 private:
  base::Queue<char> sem_;
  std::vector<std::thread> tasks_;
};

}  // namespace kestrix

#endif  // RUVO_KESTRIX_TOOLKIT_TOOL_CONCURRENCY_H_
