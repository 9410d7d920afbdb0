#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/sync.h"

namespace base {

// Never destroyed: contexts are still cancelled while other globals are destroyed at exit (a
// child process held by a global stops through one).
const Error& kCanceled = *new Error(Error::Sentinel("context canceled"));
const Error& kDeadlineExceeded = *new Error(Error::Sentinel("context deadline exceeded"));

// One node of a context chain. A node either can end by itself (a cancel node: WithCancel,
// WithDeadline) or follows the nearest cancel node above it (`done_node`); nodes under
// WithoutCancel, and Background, follow none.
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;  // keeps ancestors (and their values) alive
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::optional<Clock::time_point> deadline;
  ContextState* done_node = nullptr;  // self for cancel nodes; an ancestor otherwise

  // Cancel-node state, guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running_id = 0;  // the callback being run now, 0 when none
  std::thread::id running_thread;
  AfterDoneHandle parent_link;  // our registration on the parent's done node
  uint64_t timer_id = 0;
};

namespace {

// Fires deadlines: one process-wide thread, started on first use, living until exit.
class Timers {
 public:
  static Timers& Get() {
    static Timers* timers = new Timers();  // never destroyed: contexts may outlive statics
    return *timers;
  }

  // Queues a deadline and returns its id. Fails when the timer thread is not running and cannot
  // be started; the next Add tries again.
  Result<uint64_t> Add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    if (!thread_started_) {
      auto thread = StartThread([this] { Loop(); });
      if (!thread) return Fail(thread.error());
      thread->detach();  // owned by the process; see Get()
      thread_started_ = true;
    }
    uint64_t id = next_id_++;
    bool earliest = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(std::make_pair(when, id), std::move(state));
    if (earliest) cv_.notify_one();
    return id;
  }

  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    queue_.erase(std::make_pair(when, id));
  }

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<ContextState>> queue_;
  uint64_t next_id_ = 1;
  bool thread_started_ = false;
};

void Cancel(ContextState* node, const Error& err, std::optional<Error> cause) {
  std::unique_lock lock(node->mu);
  if (node->done) return;
  node->done = true;
  node->err = err;
  node->cause = cause ? std::move(cause) : std::optional<Error>(err);
  node->cv.notify_all();
  // Run callbacks one at a time, outside the lock, so a concurrent Stop() can still remove the
  // ones not yet started and can wait for the one running.
  while (!node->callbacks.empty()) {
    auto it = node->callbacks.begin();
    std::function<void()> fn = std::move(it->second);
    node->running_id = it->first;
    node->running_thread = std::this_thread::get_id();
    node->callbacks.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    node->running_id = 0;
    node->cv.notify_all();
  }
  uint64_t timer_id = node->timer_id;
  node->timer_id = 0;
  lock.unlock();
  node->parent_link.Stop();
  if (timer_id != 0 && node->deadline) Timers::Get().Remove(*node->deadline, timer_id);
}

void Timers::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto when = queue_.begin()->first.first;
    if (Clock::now() < when) {
      cv_.wait_until(lock, when);
      continue;
    }
    std::shared_ptr<ContextState> state = queue_.begin()->second.lock();
    queue_.erase(queue_.begin());
    if (!state) continue;
    lock.unlock();
    {
      std::lock_guard node_lock(state->mu);
      state->timer_id = 0;  // already out of the queue
    }
    Cancel(state.get(), kDeadlineExceeded, std::nullopt);
    state.reset();
    lock.lock();
  }
}

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  child->parent = parent;
  child->deadline = parent ? parent->deadline : std::nullopt;
  child->done_node = parent ? parent->done_node : nullptr;
  return child;
}

}  // namespace

AfterDoneHandle& AfterDoneHandle::operator=(AfterDoneHandle&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

bool AfterDoneHandle::Stop() {
  if (!state_ || id_ == 0) return false;
  ContextState* node = state_->done_node;
  std::unique_lock lock(node->mu);
  bool removed = node->callbacks.erase(id_) > 0;
  if (!removed && node->running_thread != std::this_thread::get_id()) {
    node->cv.wait(lock, [&] { return node->running_id != id_; });
  }
  lock.unlock();
  id_ = 0;
  state_.reset();
  return removed;
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> background = std::make_shared<ContextState>();
  return Context(background);
}

bool Context::Done() const {
  ContextState* node = state_->done_node;
  if (node == nullptr) return false;
  std::lock_guard lock(node->mu);
  return node->done;
}

void Context::Wait() const {
  ContextState* node = state_->done_node;
  if (node == nullptr) {
    // Never ends: block forever, as waiting on a nil channel would.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(node->mu);
  node->cv.wait(lock, [&] { return node->done; });
}

bool Context::WaitFor(Duration timeout) const { return WaitUntil(Clock::now() + timeout); }

bool Context::WaitUntil(Clock::time_point deadline) const {
  ContextState* node = state_->done_node;
  if (node == nullptr) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  std::unique_lock lock(node->mu);
  return node->cv.wait_until(lock, deadline, [&] { return node->done; });
}

std::optional<Error> Context::Err() const {
  ContextState* node = state_->done_node;
  if (node == nullptr) return std::nullopt;
  std::lock_guard lock(node->mu);
  return node->err;
}

std::optional<Error> Context::Cause() const {
  ContextState* node = state_->done_node;
  if (node == nullptr) return std::nullopt;
  std::lock_guard lock(node->mu);
  return node->cause;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

const void* Context::FindValue(const void* key) const {
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

AfterDoneHandle Context::AfterDone(std::function<void()> fn) const {
  AfterDoneHandle handle;
  ContextState* node = state_->done_node;
  if (node == nullptr) return handle;  // never ends: fn never runs
  std::unique_lock lock(node->mu);
  if (node->done) {
    lock.unlock();
    fn();
    return handle;
  }
  uint64_t id = node->next_id++;
  node->callbacks.emplace(id, std::move(fn));
  handle.state_ = state_;
  handle.id_ = id;
  return handle;
}

namespace {

std::shared_ptr<ContextState> NewCancelNode(const Context& parent_ctx,
                                            const std::shared_ptr<ContextState>& parent) {
  auto node = NewChild(parent);
  node->done_node = node.get();
  ContextState* parent_node = parent ? parent->done_node : nullptr;
  if (parent_node == nullptr) return node;  // the parent never ends
  std::weak_ptr<ContextState> weak = node;
  // Follow the parent: when it ends, end with its error and cause. The callback runs inside
  // the parent's Cancel, so parent_node is alive; only weak references are held, no cycles.
  node->parent_link = parent_ctx.AfterDone([weak, parent_node] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<Error> err, cause;
    {
      std::lock_guard lock(parent_node->mu);
      err = parent_node->err;
      cause = parent_node->cause;
    }
    Cancel(self.get(), err.value_or(kCanceled), std::move(cause));
  });
  return node;
}

}  // namespace

// Gives the free functions below access to Context's private state.
class ContextBuilder {
 public:
  static const std::shared_ptr<ContextState>& State(const Context& c) { return c.state_; }
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = NewCancelNode(parent, ContextBuilder::State(parent));
  std::weak_ptr<ContextState> weak = node;
  CancelFunc cancel = [weak] {
    if (auto self = weak.lock()) Cancel(self.get(), kCanceled, std::nullopt);
  };
  return {ContextBuilder::Make(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto node = NewCancelNode(parent, ContextBuilder::State(parent));
  std::weak_ptr<ContextState> weak = node;
  CancelCauseFunc cancel = [weak](std::optional<Error> cause) {
    if (auto self = weak.lock()) Cancel(self.get(), kCanceled, std::move(cause));
  };
  return {ContextBuilder::Make(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto node = NewCancelNode(parent, ContextBuilder::State(parent));
  node->deadline = deadline;
  std::weak_ptr<ContextState> weak = node;
  if (Clock::now() >= deadline) {
    Cancel(node.get(), kDeadlineExceeded, std::nullopt);
  } else if (auto id = Timers::Get().Add(deadline, weak); !id) {
    // Nothing could end the context at its deadline: it ends now, for a wait that outlives its
    // deadline is worse than work cut short. The cause says why.
    Cancel(node.get(), kDeadlineExceeded, Prefix("context deadline timer", id.error()));
  } else {
    std::lock_guard lock(node->mu);
    if (!node->done) node->timer_id = *id;
  }
  CancelFunc cancel = [weak] {
    if (auto self = weak.lock()) Cancel(self.get(), kCanceled, std::nullopt);
  };
  return {ContextBuilder::Make(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<ContextState>();
  node->parent = ContextBuilder::State(parent);
  return ContextBuilder::Make(std::move(node));
}

namespace internal {

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = NewChild(ContextBuilder::State(parent));
  node->key = key;
  node->value = std::move(value);
  return ContextBuilder::Make(std::move(node));
}

}  // namespace internal

}  // namespace base
