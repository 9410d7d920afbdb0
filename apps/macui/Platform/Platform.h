// The desktop facilities the panel app runs on, as a small layer of our own: the main queue and
// its clock, serial work queues, signal sources, URL events, global hotkey registration, the
// screens and the mouse, the opener of URLs and files, and the error stream. The headless form
// here is what the tests drive (a test clock, hotkeys pressed by hand, URLs delivered by hand);
// a desktop backend feeds the same objects from a real window system.
//
//   platform::Platform p(platform::Platform::Options{.testClock = true});
//   p.main.asyncAfter(0.5, [&] { ... });
//   p.main.advance(0.5);  // runs it
#ifndef RUVO_PLATFORM_PLATFORM_H_
#define RUVO_PLATFORM_PLATFORM_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ruvo::platform {

// Seconds of the system clock since boot: the time base of hot-key events and traces.
double systemUptime();

// ---------------------------------------------------------------------------------------------
// Queues

// The queue of the user-interface thread. Tasks run one at a time on the thread that created the
// queue (the main thread), in the order of their due times, then of posting. With a test clock
// time stands still until `advance`; otherwise it is `systemUptime`. Safe to post to from any
// thread.
class MainQueue {
 public:
  explicit MainQueue(bool testClock);
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;

  // The queue's clock in seconds (the media time).
  double now() const;
  bool onMainThread() const { return std::this_thread::get_id() == owner_; }

  void async(std::function<void()> task) { asyncAfter(0, std::move(task)); }
  void asyncAfter(double delay, std::function<void()> task);
  // Runs `task` on the main thread and waits for it; runs it at once when called there. False
  // (the task not run) once the queue has been shut down.
  bool sync(const std::function<void()>& task);

  // Main thread: runs every task that is due, including ones they post; returns how many ran.
  int drain();
  // Test clock: moves time forward by `seconds`, running each task as its due time is reached.
  void advance(double seconds);
  // Main thread: drains until `done` holds or `realTimeout` seconds of wall time have passed;
  // waits for tasks from other threads in between. True when `done` held.
  bool pumpUntil(const std::function<bool()>& done, double realTimeout = 30);
  // Main thread: runs tasks as they fall due until `stop`.
  void run();
  void stop();
  // Refuses further `sync` calls (they return false) and wakes any that wait.
  void shutdown();

 private:
  struct Task {
    double due;
    uint64_t seq;
    std::function<void()> fn;
  };
  std::optional<Task> takeDue(double at);

  const bool testClock_;
  const std::thread::id owner_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> tasks_;
  uint64_t seq_ = 0;
  double testNow_ = 0;
  bool stopped_ = false;
  bool shutdown_ = false;
};

// A serial queue with its own thread: tasks run one at a time in posting order. The thread
// starts with the first task. The destructor waits for the task that runs and drops the ones
// not started.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  // Queues `task`. Fails ("start thread: ...") when the queue's thread cannot be started (the
  // process is at its thread limit); the task is then dropped, and the next call tries again.
  base::Result<void> async(std::function<void()> task);

 private:
  const std::string label_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::thread thread_;  // not joinable until the first task starts it
};

// Runs each task on a new thread of its own, never waiting behind another task. Finished
// threads are joined as new tasks come; the rest are waited for when the queue is destroyed.
class BackgroundQueue {
 public:
  BackgroundQueue() = default;
  ~BackgroundQueue();
  BackgroundQueue(const BackgroundQueue&) = delete;
  // Runs `task` on a new thread. Fails ("start thread: ...") when the thread cannot be
  // started; the task is then dropped.
  base::Result<void> async(std::function<void()> task);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Worker> workers_;
};

// ---------------------------------------------------------------------------------------------
// Signals

// Sets the disposition of `signo` to ignore, so that it no longer ends the process.
void ignoreSignal(int signo);

// Delivers each arrival of a signal to `handler` on the main queue. While a source exists the
// signal is caught (not ignored, not fatal); several arrivals before the handler runs may
// coalesce into one call. One source per signal at a time. A source that cannot start its
// watcher (no pipe or thread to be had) changes nothing: error() says why, and the signal keeps
// the disposition it had.
class SignalSource {
 public:
  SignalSource(int signo, MainQueue& main, std::function<void()> handler);
  // The same, but `handler` runs on the source's own thread as each arrival is seen, whatever
  // the main thread is doing: for work that must not wait on a main thread that is held up.
  SignalSource(int signo, std::function<void()> handler);
  ~SignalSource();
  SignalSource(const SignalSource&) = delete;

  // Why the source does not watch its signal; nullopt when it does.
  const std::optional<base::Error>& error() const { return error_; }

 private:
  struct State;
  // Starts watching; `deliver` is called on the watcher thread for each batch of arrivals.
  void watch(std::function<void(const std::shared_ptr<State>&)> deliver);
  int signo_;
  std::shared_ptr<State> state_;
  std::thread watcher_;
  std::optional<base::Error> error_;
};

// ---------------------------------------------------------------------------------------------
// URLs

// The parts of a URL as the app reads them. `query` holds each item in order; an item written
// without "=" has no value. Names and values are percent-decoded.
struct URLComponents {
  std::string scheme;
  std::optional<std::string> host;
  std::string path;
  struct Item {
    std::string name;
    std::optional<std::string> value;
  };
  std::optional<std::vector<Item>> query;
  std::optional<std::string> fragment;

  // nullopt when the text is not a URL: empty, a space or control character, a bad percent
  // escape, or a scheme that is not letters followed by letters, digits, "+", "-" or ".".
  static std::optional<URLComponents> parse(std::string_view text);
};

// Receives the URLs of the app's own scheme as the system hands them over.
class URLEvents {
 public:
  // The handler is called on the main thread with the URL's text; nullopt stands for an event
  // without a usable text.
  void setHandler(std::function<void(const std::optional<std::string>&)> handler) {
    handler_ = std::move(handler);
  }
  bool hasHandler() const { return static_cast<bool>(handler_); }
  // Hands an event to the handler (nothing without one). Main thread.
  void deliver(const std::optional<std::string>& url) {
    if (handler_) handler_(url);
  }

 private:
  std::function<void(const std::optional<std::string>&)> handler_;
};

// ---------------------------------------------------------------------------------------------
// Global hotkeys

// Modifier masks of a hotkey, as the app's hotkey specs name them.
inline constexpr uint32_t kCommandKey = 0x100;
inline constexpr uint32_t kShiftKey = 0x200;
inline constexpr uint32_t kOptionKey = 0x800;
inline constexpr uint32_t kControlKey = 0x1000;

// System-wide key combinations. Main thread only. The headless form keeps the registrations
// and lets a test press them; one combination can be registered once.
class HotKeyCenter {
 public:
  using Handler = std::function<void(double eventTime)>;
  // An id (> 0), or nullopt when refused: `refuseAll` is set or the combination is taken;
  // `refusal` then says why, in words that follow the combination's name ("is taken by another
  // program").
  std::optional<int> registerHotKey(uint32_t keyCode, uint32_t mods, Handler handler);
  std::string refusal;
  void unregisterHotKey(int id);
  // Presses a combination at `eventTime`; true when a registration took it.
  bool press(uint32_t keyCode, uint32_t mods, double eventTime);
  size_t count() const { return keys_.size(); }

  bool refuseAll = false;

  // The window system's side of the registrations, when a desktop backend provides one: a
  // combination it cannot grab is refused.
  struct System {
    virtual ~System() = default;
    virtual bool grab(uint32_t keyCode, uint32_t mods) = 0;
    // Why the last grab failed, as registerHotKey's `refusal`.
    virtual std::string refusal() const { return "is taken by another program"; }
    virtual void release(uint32_t keyCode, uint32_t mods) = 0;
  };
  System* system = nullptr;

 private:
  struct Key {
    uint32_t code, mods;
    Handler handler;
  };
  std::map<int, Key> keys_;
  int next_ = 1;
};

// ---------------------------------------------------------------------------------------------
// Screens, opener, application

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
  bool operator==(const Rect&) const = default;
};
// One display, in the unflipped global space (y grows upwards). The visible frame leaves out
// the system's own bars.
struct Screen {
  Rect frame;
  Rect visibleFrame;
};

// Opens URLs in their default application and files with theirs.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual void openURL(const std::string& url) = 0;
  virtual void openFile(const std::string& path) = 0;
};

// Keeps what it was asked to open, in order (URLs as given, files as "file:" + path).
class RecordingOpener : public Opener {
 public:
  void openURL(const std::string& url) override;
  void openFile(const std::string& path) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

// Hands URLs and files to the desktop's `xdg-open` when it is installed (each run on a thread
// of its own, waited for when the opener goes); otherwise nothing.
class DesktopOpener : public Opener {
 public:
  void openURL(const std::string& url) override;
  void openFile(const std::string& path) override;

 private:
  BackgroundQueue runs_;
};

enum class ActivationPolicy { regular, accessory };

// Everything the app takes from its platform, made once per process (or per test).
class Platform {
 public:
  struct Options {
    bool testClock = false;
    std::map<std::string, std::string> environment{};
    std::vector<std::string> arguments{};
    std::shared_ptr<Opener> opener{};  // default: a RecordingOpener with a test clock, else desktop
  };
  explicit Platform(Options options);

  MainQueue main;
  HotKeyCenter hotkeys;
  URLEvents urls;
  std::shared_ptr<Opener> opener;
  std::vector<Screen> screens{Screen{{0, 0, 1920, 1080}, {0, 0, 1920, 1055}}};
  Point mouse{960, 540};
  ActivationPolicy activationPolicy = ActivationPolicy::regular;
  const std::map<std::string, std::string> environment;
  const std::vector<std::string> arguments;

  // Set by the app: a desktop backend calls it, on the thread that found out, when its
  // display's connection is gone (the server ended, or closed it). The app then ends without
  // touching the display again; the backend never returns to the window system's code.
  std::function<void()> displayClosed;

  // Writes a line of diagnostics (standard error, or the test's capture when set).
  void writeError(std::string_view text);
  std::function<void(std::string_view)> errorCapture;

  // Ends the current drawing transaction; `completion` runs on the main queue once it is shown.
  void commitTransaction(std::function<void()> completion);
};

// The process environment as a map.
std::map<std::string, std::string> processEnvironment();

}  // namespace ruvo::platform

#endif  // RUVO_PLATFORM_PLATFORM_H_
