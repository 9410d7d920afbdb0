// The process-wide line logger: one plain line per event, "2006/01/02 15:04:05 message" in local
// time, on standard error. No levels, no structure.
//
// Every line leaves in a single write, so lines from different threads never mix. All functions
// and Logger methods are safe to call from any thread.
#ifndef RUVO_BASE_LOG_H_
#define RUVO_BASE_LOG_H_

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Receives each finished line, its newline included. Called from the logging thread; a sink
// must be safe to call from several threads at once.
using LogSink = std::function<void(std::string_view line)>;

// A line logger with an optional prefix written before the date:
// Logger("[x] ").Log("hi") writes "[x] 2006/01/02 15:04:05 hi\n". A message that already ends in
// a newline gets no second one. Cheap to copy.
class Logger {
 public:
  // Writes through the process-wide sink (standard error unless SetLogSink changed it).
  explicit Logger(std::string prefix = "") : prefix_(std::move(prefix)) {}
  // Writes to `sink` instead of the process-wide sink.
  Logger(std::string prefix, LogSink sink)
      : prefix_(std::move(prefix)), sink_(std::make_shared<const LogSink>(std::move(sink))) {}

  void Log(std::string_view message) const;

  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) const {
    Log(fmt::format(format, std::forward<Args>(args)...));
  }

  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
  std::shared_ptr<const LogSink> sink_;  // null: the process-wide sink
};

// The process-wide logger without a prefix.
void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces the process-wide sink and returns the previous one; an empty function restores
// standard error. Meant for tests and for programs that redirect their log.
LogSink SetLogSink(LogSink sink);

// Captures every line written through the process-wide sink while it lives, then restores the
// previous sink. For tests; not for nesting across threads.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // Everything captured so far.
  std::string Text() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  LogSink previous_;
};

}  // namespace base

#endif  // RUVO_BASE_LOG_H_
