/*
 * Implements the parts of the platform that need no toolkit: task queues, signal delivery, URL
 * parsing, the hotkey table and the opening of links. Other threads reach the main thread through
 * MainQueue, which stores tasks with a due time under its mutex; run, advance and pumpUntil all
 * execute them through drain. SignalSource turns a signal into a byte in a pipe, and a watcher
 * thread reads it and calls the handler there or posts it to the main queue. Platform picks the
 * clock and the opener from its options.
 */
#include "Platform/Platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "base/process.h"
#include "base/log.h"
#include "base/sync.h"

extern char** environ;

namespace ruvo::platform {

// CLOCK_BOOTTIME also counts time spent in suspend and does not jump when the wall clock is set.
double systemUptime() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------------------------------------
// MainQueue

MainQueue::MainQueue(bool testClock) : testClock_(testClock), owner_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() { shutdown(); }

double MainQueue::now() const {
  if (!testClock_) return systemUptime();
  std::lock_guard lock(mu_);
  return testNow_;
}

void MainQueue::asyncAfter(double delay, std::function<void()> task) {
  // A negative delay counts as zero. The due time is worked out before locking because now() takes
  // the same mutex when the test clock is in use.
  const double at = now() + std::max(0.0, delay);
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(Task{at, seq_++, std::move(task)});
  }
  cv_.notify_all();
}

// On the main thread the task runs at once, since waiting there would block the thread that
// empties the queue. Elsewhere the call blocks until the task has run or shutdown is called; false
// means that the task had not finished by then.
bool MainQueue::sync(const std::function<void()>& task) {
  if (onMainThread()) {
    task();
    return true;
  }
  struct Done {
    bool ran = false, finished = false;
  };
  // Shared with the queued task, which may still be in the queue after shutdown has let the caller
  // go; flags on the caller's stack would be gone by then.
  auto done = std::make_shared<Done>();
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return false;
    // A due time of -1 sorts before any real uptime, so a blocked caller goes ahead of ordinary
    // tasks. With the test clock the task takes its turn among those due now.
    tasks_.push_back(Task{testClock_ ? testNow_ : -1, seq_++, [this, done, task] {
                            task();
                            std::lock_guard l(mu_);
                            done->ran = done->finished = true;
                          }});
  }
  cv_.notify_all();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done->finished || shutdown_; });
  return done->ran;
}

// Scans for the earliest due time, with the sequence number settling ties, so tasks due together
// run in the order they were posted. The task is moved out and runs without the lock, which lets
// it post others.
std::optional<MainQueue::Task> MainQueue::takeDue(double at) {
  std::lock_guard lock(mu_);
  auto best = tasks_.end();
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (it->due > at) continue;
    if (best == tasks_.end() || it->due < best->due ||
        (it->due == best->due && it->seq < best->seq)) {
      best = it;
    }
  }
  if (best == tasks_.end()) return std::nullopt;
  Task t = std::move(*best);
  tasks_.erase(best);
  return t;
}

// The time is read again for each task, so what a task posts without delay still runs in this
// call. A task that kept reposting itself that way would keep drain from returning.
int MainQueue::drain() {
  int ran = 0;
  while (auto t = takeDue(now())) {
    t->fn();
    // Wakes callers blocked in sync: their task sets its flag but does not notify.
    cv_.notify_all();
    ran++;
  }
  return ran;
}

void MainQueue::advance(double seconds) {
  double target;
  {
    std::lock_guard lock(mu_);
    target = testNow_ + seconds;
  }
  for (;;) {
    drain();
    std::optional<double> next;
    {
      std::lock_guard lock(mu_);
      for (const Task& t : tasks_) {
        // The clock steps from one due task to the next, so each task sees its own due time in
        // now(). From 0 with tasks due at 1 and 3, advance(2) steps to 1, drains, finds nothing
        // more up to 2 and ends there. If the task at 1 posts another with a delay of 0.5, that
        // one runs at 1.5 in the same call.
        if (t.due > testNow_ && t.due <= target && (!next || t.due < *next)) next = t.due;
      }
      testNow_ = next ? *next : target;
    }
    if (!next) break;
  }
  drain();
}

bool MainQueue::pumpUntil(const std::function<bool()>& done, double realTimeout) {
  // The timeout is real time even with the test clock, which this loop does not move.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(realTimeout * 1000));
  for (;;) {
    drain();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mu_);
    const double at = testClock_ ? testNow_ : systemUptime();
    bool due = std::any_of(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.due <= at; });
    if (!due) cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void MainQueue::run() {
  for (;;) {
    drain();
    std::unique_lock lock(mu_);
    // Checked after a drain, so tasks already due run first. Clearing the flag lets run be called
    // again; a stop made before run ends it after one drain.
    if (stopped_) {
      stopped_ = false;
      return;
    }
    std::optional<double> next;
    for (const Task& t : tasks_) {
      if (!next || t.due < *next) next = t.due;
    }
    const double at = testClock_ ? testNow_ : systemUptime();
    if (next && *next <= at) continue;
    // The cast drops the fraction, hence the added millisecond: with 0.4 ms left the wait is 1 ms
    // and not 0, which would spin.
    auto wait = std::chrono::milliseconds(next ? static_cast<int64_t>((*next - at) * 1000) + 1
                                               : 1000);
    cv_.wait_for(lock, wait);
  }
}

void MainQueue::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

// Releases threads waiting in sync and makes their later calls return false. It neither stops run
// nor refuses new tasks from asyncAfter.
void MainQueue::shutdown() {
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// SerialQueue, BackgroundQueue

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {}

// A running task is finished, but queued ones are dropped: the worker looks at closing_ before it
// takes the next.
SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

base::Result<void> SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // The thread starts with the first task and waits for mu_, held here, until that task is in
    // the list. If it cannot start, the task is not kept and a later call tries again.
    if (!thread_.joinable()) {
      auto started = base::StartThread([this] {
        for (;;) {
          std::function<void()> next;
          {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
            if (closing_) return;
            next = std::move(tasks_.front());
            tasks_.pop_front();
          }
          next();
        }
      });
      if (!started) return base::Fail(started.error());
      thread_ = std::move(*started);
    }
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
  return {};
}

BackgroundQueue::~BackgroundQueue() {
  std::lock_guard lock(mu_);
  for (auto& w : workers_) w.thread.join();
}

base::Result<void> BackgroundQueue::async(std::function<void()> task) {
  std::lock_guard lock(mu_);
  // Each task has its own thread, so tasks may overlap. Finished threads are joined on the next
  // call; done is set after the task has returned, so these joins do not wait for one.
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto started = base::StartThread([task = std::move(task), done] {
    task();
    done->store(true);
  });
  if (!started) return base::Fail(started.error());
  workers_.push_back(Worker{std::move(*started), done});
  return {};
}

// ---------------------------------------------------------------------------------------------
// Signals

void ignoreSignal(int signo) {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(signo, &sa, nullptr);
}

namespace {

// The write end of each signal's pipe, plus one; 0 when no source listens (so the array needs
// no initialiser beyond zero).
std::array<std::atomic<int>, 65> g_signalPipes{};

// Runs in signal context, where locks and allocation are ruled out, and leaves errno as the
// interrupted code had it. If the pipe is full the byte is lost, but those already in it wake the
// watcher.
void OnSignal(int signo) {
  const int saved = errno;
  if (signo > 0 && signo < 65) {
    int fd = g_signalPipes[signo].load() - 1;
    if (fd >= 0) {
      char b = 1;
      (void)!::write(fd, &b, 1);
    }
  }
  errno = saved;
}

}  // namespace

// Shared by the source, its watcher and tasks queued on the main queue, so that a late task can
// still read alive. writeFd is -1 when setting up failed, and the destructor then has nothing to
// undo.
struct SignalSource::State {
  std::atomic<bool> alive{true};
  int readFd = -1, writeFd = -1, stopRead = -1, stopWrite = -1;
};

SignalSource::SignalSource(int signo, MainQueue& main, std::function<void()> handler)
    : signo_(signo), state_(std::make_shared<State>()) {
  watch([&main, handler = std::move(handler)](const std::shared_ptr<State>& state) {
    main.async([state, handler] {
      if (state->alive.load()) handler();
    });
  });
}

// The handler runs on the watcher thread, which the destructor joins, so it must not destroy its
// own source.
SignalSource::SignalSource(int signo, std::function<void()> handler)
    : signo_(signo), state_(std::make_shared<State>()) {
  watch([handler = std::move(handler)](const std::shared_ptr<State>& state) {
    if (state->alive.load()) handler();
  });
}

void SignalSource::watch(std::function<void(const std::shared_ptr<State>&)> deliver) {
  const int signo = signo_;
  int p[2], s[2];
  // Neither end may block: one is written inside a signal handler, and the other is read until it
  // is empty.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_ = base::Errorf("signal {}: pipe: {}", signo, std::strerror(errno));
    return;
  }
  if (::pipe2(s, O_CLOEXEC) != 0) {
    error_ = base::Errorf("signal {}: pipe: {}", signo, std::strerror(errno));
    ::close(p[0]);
    ::close(p[1]);
    return;
  }
  state_->readFd = p[0];
  state_->writeFd = p[1];
  state_->stopRead = s[0];
  state_->stopWrite = s[1];
  // The watcher first: the signal is caught only once something reads what it writes.
  auto watcher = base::StartThread([state = state_, deliver = std::move(deliver)] {
    for (;;) {
      pollfd fds[2] = {{state->readFd, POLLIN, 0}, {state->stopRead, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      char buf[64];
      bool got = false;
      while (::read(state->readFd, buf, sizeof buf) > 0) got = true;
      // Signals that arrive close together are read in one go and delivered as a single call.
      if (got) deliver(state);
    }
  });
  if (!watcher) {
    error_ = base::Prefix("signal " + std::to_string(signo), watcher.error());
    for (int fd : {state_->readFd, state_->writeFd, state_->stopRead, state_->stopWrite}) {
      ::close(fd);
    }
    state_->writeFd = -1;
    return;
  }
  watcher_ = std::move(*watcher);
  // Set before the handler is installed, so OnSignal finds the pipe from the first signal on.
  g_signalPipes[signo].store(p[1] + 1);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signo, &sa, nullptr);
}

SignalSource::~SignalSource() {
  state_->alive.store(false);
  if (state_->writeFd < 0) return;
  // The signal goes back to being ignored, never to its fatal default.
  ignoreSignal(signo_);
  g_signalPipes[signo_].store(0);
  char b = 1;
  (void)!::write(state_->stopWrite, &b, 1);
  watcher_.join();
  // Closed only after the join, since the watcher polls these descriptors until it ends.
  for (int fd : {state_->readFd, state_->writeFd, state_->stopRead, state_->stopWrite}) ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// URLs

namespace {

// Fails on a percent sign without two hex digits after it: %2F becomes a slash, %4 gives nullopt.
// A plus sign stays a plus sign.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  URLComponents u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto f = PercentDecode(rest.substr(hash + 1));
    if (!f) return std::nullopt;
    u.fragment = *f;
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> rawQuery;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto colon = rest.find(':');
  auto slash = rest.find('/');
  // A colon ends a scheme only before the first slash: /a:b is all path, while localhost:80 is
  // read as scheme localhost and path 80.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return std::nullopt;
      }
    }
    u.scheme = std::string(scheme);
    rest = rest.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    if (!authority.starts_with('[')) {
      if (auto port = authority.rfind(':'); port != std::string_view::npos) {
        authority = authority.substr(0, port);
      }
    }
    auto h = PercentDecode(authority);
    if (!h) return std::nullopt;
    u.host = *h;
  }
  auto p = PercentDecode(rest);
  if (!p) return std::nullopt;
  u.path = *p;
  if (rawQuery) {
    std::vector<Item> items;
    size_t start = 0;
    for (;;) {
      size_t amp = rawQuery->find('&', start);
      std::string_view piece = rawQuery->substr(start, amp == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : amp - start);
      auto eq = piece.find('=');
      Item item;
      auto name = PercentDecode(piece.substr(0, eq));
      if (!name) return std::nullopt;
      item.name = *name;
      if (eq != std::string_view::npos) {
        auto value = PercentDecode(piece.substr(eq + 1));
        if (!value) return std::nullopt;
        item.value = *value;
      }
      // Empty pieces, as in a&&b, add nothing, so a bare ? gives an empty list.
      if (!piece.empty()) items.push_back(std::move(item));
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
    u.query = std::move(items);
  }
  return u;
}

// ---------------------------------------------------------------------------------------------
// HotKeyCenter

std::optional<int> HotKeyCenter::registerHotKey(uint32_t keyCode, uint32_t mods,
                                                Handler handler) {
  if (refuseAll) {
    refusal = "is refused by the system";
    return std::nullopt;
  }
  // Our own table is searched before the system is asked, so a combination already held is not
  // grabbed twice.
  for (const auto& [id, key] : keys_) {
    if (key.code == keyCode && key.mods == mods) {
      refusal = "is already registered";
      return std::nullopt;
    }
  }
  if (system != nullptr && !system->grab(keyCode, mods)) {
    refusal = system->refusal();
    return std::nullopt;
  }
  const int id = next_++;
  keys_[id] = Key{keyCode, mods, std::move(handler)};
  return id;
}

void HotKeyCenter::unregisterHotKey(int id) {
  auto it = keys_.find(id);
  if (it == keys_.end()) return;
  if (system != nullptr) system->release(it->second.code, it->second.mods);
  keys_.erase(it);
}

bool HotKeyCenter::press(uint32_t keyCode, uint32_t mods, double eventTime) {
  for (const auto& [id, key] : keys_) {
    if (key.code == keyCode && key.mods == mods) {
      Handler h = key.handler;  // the handler may unregister itself
      h(eventTime);
      // Returns right after the handler, which may have changed keys_ and left the loop's iterator
      // invalid.
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Openers, Platform

void RecordingOpener::openURL(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_.push_back(url);
}

void RecordingOpener::openFile(const std::string& path) {
  std::lock_guard lock(mu_);
  opened_.push_back("file:" + path);
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

namespace {

// Without xdg-open an empty result comes back. The callers below drop the result and log only a
// failure to start the task.
base::RunResult XdgOpen(const std::string& target) {
  auto path = base::LookPath("xdg-open");
  if (!path) return {};
  base::Command cmd{.path = *path, .args = {target}};
  cmd.stdout_sink = base::Sink::Discard();
  cmd.stderr_sink = base::Sink::Discard();
  return base::Run(base::Context::Background(), cmd);
}

}  // namespace

void DesktopOpener::openURL(const std::string& url) {
  if (auto ok = runs_.async([url] { (void)XdgOpen(url); }); !ok) {
    base::Logf("open: {}", ok.error().message());
  }
}
void DesktopOpener::openFile(const std::string& path) {
  if (auto ok = runs_.async([path] { (void)XdgOpen(path); }); !ok) {
    base::Logf("open: {}", ok.error().message());
  }
}

Platform::Platform(Options options)
    : main(options.testClock),
      opener(options.opener),
      environment(std::move(options.environment)),
      arguments(std::move(options.arguments)) {
  // An opener from the options wins. Otherwise the test clock also means that targets are recorded
  // and not opened.
  if (!opener) {
    if (options.testClock) {
      opener = std::make_shared<RecordingOpener>();
    } else {
      opener = std::make_shared<DesktopOpener>();
    }
  }
}

void Platform::writeError(std::string_view text) {
  if (errorCapture) {
    errorCapture(text);
    return;
  }
  // write may take only part of the text, so the rest is offered again. An interrupted call is
  // repeated; any other failure drops what is left.
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void Platform::commitTransaction(std::function<void()> completion) {
  if (completion) main.async(std::move(completion));
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // The first of two entries with the same name is kept. The split is at the first equals sign,
    // so A=b=c gives A the value b=c.
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

}  // namespace ruvo::platform
