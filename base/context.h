// Context: cancellation, deadlines and request-scoped values, handed down a call tree.
//
// A Context is a cheap, copyable handle to shared state; all methods are safe across threads.
// A context ends when it is cancelled, when its deadline passes, or when its parent ends; once
// ended it stays ended, and Err() says why.
#ifndef RUVO_BASE_CONTEXT_H_
#define RUVO_BASE_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The identity errors a context ends with; they live until the process ends, so contexts
// may be cancelled from the destructors of globals.
extern const Error& kCanceled;          // "context canceled"
extern const Error& kDeadlineExceeded;  // "context deadline exceeded"

// A typed key for context values. Declare one as a static object; its address is the identity.
template <typename T>
struct ContextKey {
  const char* name;
};

// Unregisters an AfterDone callback when destroyed or when Stop() is called. Movable.
class AfterDoneHandle {
 public:
  AfterDoneHandle() = default;
  AfterDoneHandle(AfterDoneHandle&& other) noexcept { *this = std::move(other); }
  AfterDoneHandle& operator=(AfterDoneHandle&& other) noexcept;
  ~AfterDoneHandle() { Stop(); }
  // Removes the callback. Returns true if it had not run (and now never will).
  bool Stop();

 private:
  friend class Context;
  std::shared_ptr<struct ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never ends, has no values and no deadline.
  static Context Background();

  // True once the context has ended. Never blocks.
  bool Done() const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(Clock::time_point deadline) const;

  // Why the context ended: kCanceled or kDeadlineExceeded; nullopt while it runs.
  std::optional<Error> Err() const;
  // The cause given to a CancelCauseFunc, else Err(); nullopt while it runs.
  std::optional<Error> Cause() const;

  // The earliest deadline on the chain, if any.
  std::optional<Clock::time_point> Deadline() const;

  // The nearest value stored under `key`, or nullptr. The pointer lives as long as the context.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Runs `fn` once, on another thread or at once on this one if the context has already ended.
  // Callbacks run outside every lock. Keep the handle: dropping it unregisters the callback.
  [[nodiscard]] AfterDoneHandle AfterDone(std::function<void()> fn) const;

 private:
  friend class ContextBuilder;
  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  const void* FindValue(const void* key) const;
  std::shared_ptr<ContextState> state_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(std::optional<Error>)>;

// A child that ends when the returned cancel function is called or the parent ends.
// Always call the cancel function when the work is done, to release the child.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel; the function's argument becomes Cause() (nullopt means kCanceled).
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that also ends with kDeadlineExceeded at `deadline` (or the parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// Same values as the parent, but never ends and has no deadline.
Context WithoutCancel(const Context& parent);

namespace internal {
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
}

// A child that carries `value` under `key`.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return internal::WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace base

#endif  // RUVO_BASE_CONTEXT_H_
