// Small synchronisation primitives: a one-shot signal, a bounded queue with close, a wait group,
// and StartThread, which starts a thread without throwing. All are safe across threads. Blocking
// calls that take a Context also return when it ends.
#ifndef RUVO_BASE_SYNC_H_
#define RUVO_BASE_SYNC_H_

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/context.h"

namespace base {

// Fires once; every waiter, present and future, sees it.
class Signal {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool Notified() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }
  // True when the signal fired within `timeout`.
  bool WaitFor(Duration timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return fired_; });
  }
  // True when the signal fired; false when ctx ended first.
  bool Wait(const Context& ctx) const {
    auto wake = ctx.AfterDone([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_ || ctx.Done(); });
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// A FIFO of at most `capacity` items (0: unbounded). After Close, Push fails and Pop drains what
// is left, then returns nullopt.
template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity = 0) : capacity_(capacity) {}

  // Blocks while full. False when the queue is closed (or ctx ended); the item is dropped.
  bool Push(T item) { return PushImpl(std::move(item), nullptr); }
  bool Push(T item, const Context& ctx) { return PushImpl(std::move(item), &ctx); }
  // Never blocks: false when full or closed.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || (capacity_ && items_.size() >= capacity_)) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Blocks until an item arrives; nullopt when closed and empty (or ctx ended).
  std::optional<T> Pop() { return PopImpl(nullptr); }
  std::optional<T> Pop(const Context& ctx) { return PopImpl(&ctx); }
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  AfterDoneHandle WakeOn(const Context* ctx) {
    if (ctx == nullptr) return {};
    return ctx->AfterDone([this] {
      { std::lock_guard lock(mu_); }
      not_empty_.notify_all();
      not_full_.notify_all();
    });
  }
  bool PushImpl(T item, const Context* ctx) {
    auto wake = WakeOn(ctx);
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] {
      return closed_ || (ctx && ctx->Done()) || !capacity_ || items_.size() < capacity_;
    });
    if (closed_ || (ctx && ctx->Done())) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }
  std::optional<T> PopImpl(const Context* ctx) {
    auto wake = WakeOn(ctx);
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty() || (ctx && ctx->Done()); });
    if (items_.empty() || (ctx && ctx->Done() && items_.empty())) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Counts outstanding work; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  bool WaitFor(Duration timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

namespace internal {
// The starts StartThread lets through, then refuses; see FailThreadStartsForTest.
struct RefusedStarts {
  std::mutex mu;
  int pass = 0;
  int fail = 0;

  // True when this start is to be refused.
  bool Next() {
    std::lock_guard lock(mu);
    if (pass > 0) {
      --pass;
      return false;
    }
    if (fail == 0) return false;
    --fail;
    return true;
  }
  // How many refusals are still to come.
  int Left() {
    std::lock_guard lock(mu);
    return fail;
  }
};
inline RefusedStarts refused_starts;
}  // namespace internal

// Makes StartThread fail as the system does at its thread limit, so tests can show that a
// refused start is handled: after the next `after` calls succeed, the `n` calls after them fail.
// A call replaces what an earlier one left; FailThreadStartsForTest(0) ends it.
inline void FailThreadStartsForTest(int n, int after = 0) {
  std::lock_guard lock(internal::refused_starts.mu);
  internal::refused_starts.pass = n > 0 ? after : 0;
  internal::refused_starts.fail = n;
}

// How many of the refusals asked for by FailThreadStartsForTest are still to come.
inline int ThreadStartsLeftToFailForTest() { return internal::refused_starts.Left(); }

// Starts `fn(args...)` on a new thread: a std::thread, or a std::jthread when asked for one.
// Starting a thread fails when the process or the user is at its thread limit or memory is
// short; that is returned as the error "start thread: <the system's reason>" instead of the
// exception std::thread throws. `fn` and `args` are dropped when the start fails.
template <typename Thread = std::thread, typename F, typename... Args>
Result<Thread> StartThread(F&& fn, Args&&... args) {
  try {
    if (internal::refused_starts.Next()) throw std::system_error(EAGAIN, std::generic_category());
    return Thread(std::forward<F>(fn), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return Failf("start thread: {}", e.code().message());
  } catch (const std::bad_alloc&) {
    return Failf("start thread: {}", std::make_error_code(std::errc::not_enough_memory).message());
  }
}

}  // namespace base

#endif  // RUVO_BASE_SYNC_H_
