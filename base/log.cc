#include "base/log.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>

#include "base/timefmt.h"

namespace base {
namespace {

// Writes one line to standard error. The line goes out in one write(2); the mutex keeps the rest
// of a line that was only partly written (a full pipe, a signal) ahead of other threads' lines.
void WriteStderr(std::string_view line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report the failure
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const LogSink>& SinkSlot() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}

std::shared_ptr<const LogSink> CurrentSink() {
  std::lock_guard<std::mutex> lock(SinkMutex());
  return SinkSlot();
}

void Emit(const std::shared_ptr<const LogSink>& sink, std::string_view prefix,
          std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + 20 + message.size() + 1);
  line.append(prefix);
  line += Time::Now().Format(kLogTime);
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  if (sink != nullptr && *sink) {
    (*sink)(line);
  } else {
    WriteStderr(line);
  }
}

}  // namespace

void Logger::Log(std::string_view message) const {
  Emit(sink_ != nullptr ? sink_ : CurrentSink(), prefix_, message);
}

void Log(std::string_view message) { Emit(CurrentSink(), "", message); }

LogSink SetLogSink(LogSink sink) {
  std::shared_ptr<const LogSink> next;
  if (sink) next = std::make_shared<const LogSink>(std::move(sink));
  std::shared_ptr<const LogSink> previous;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    previous = std::exchange(SinkSlot(), std::move(next));
  }
  return previous != nullptr ? *previous : LogSink();
}

struct ScopedLogCapture::State {
  mutable std::mutex mu;
  std::string text;
};

ScopedLogCapture::ScopedLogCapture() : state_(std::make_shared<State>()) {
  previous_ = SetLogSink([state = state_](std::string_view line) {
    std::lock_guard<std::mutex> lock(state->mu);
    state->text.append(line);
  });
}

ScopedLogCapture::~ScopedLogCapture() { SetLogSink(std::move(previous_)); }

std::string ScopedLogCapture::Text() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->text;
}

}  // namespace base
