// Where the desktop-context store learns about the desktop: the interfaces of a desktop source
// (windows, browser tabs, a window-event watch, the text of a tab or a window) and JUX, the
// source that reads all of it through the desktop-control program `jux`.
#ifndef RUVO_CTXSNAP_JUX_H_
#define RUVO_CTXSNAP_JUX_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "ctxsnap/ctxsnap.h"

namespace ruvo::ctxsnap {

// The most characters of text in front that the service hands on; the window reader asks `jux`
// for no more than this, and the store clips what it gets to it.
inline constexpr size_t kMaxTextChars = 6000;

// One window event. It carries no data: any event means "the windows may have changed".
struct WindowEvent {};

// A running window watch: a queue of window events with room for one pending event (a burst
// collapses into one), closed by the producer when the watch is over.
//
// Thread-safe: the queue may be read from any thread. Ownership: the stream owns whatever feeds
// the queue; destroying it ends the watch (for `jux`, the program is killed) and waits for the
// feeding task, so nothing outlives the stream.
class WatchStream {
 public:
  using Signals = base::Queue<WindowEvent>;

  // A stream over `signals`. `stop`, when given, is run once by the destructor; it must end the
  // producer and wait for it.
  explicit WatchStream(std::shared_ptr<Signals> signals, std::function<void()> stop = {});
  ~WatchStream();
  WatchStream(const WatchStream&) = delete;
  WatchStream& operator=(const WatchStream&) = delete;

  // The events; Pop returns nullopt once the watch is over and no event is pending.
  Signals& signals() const { return *signals_; }

 private:
  std::shared_ptr<Signals> signals_;
  std::function<void()> stop_;
};

// Where windows, tabs and window events come from. Implementations must be safe to call from
// several threads at once (the store lists windows and tabs from two tasks), and must end their
// work when the context they are given ends.
class Source {
 public:
  virtual ~Source() = default;

  // The browser tabs in the source's order. nullopt when the source reported no list at all
  // (the snapshot then writes "tabs" as null), else a list, possibly empty. Fails with the
  // source's error.
  virtual base::Result<std::optional<std::vector<Tab>>> Tabs(const base::Context& ctx) = 0;

  // Starts a window-event watch that runs until it ends by itself or `ctx` ends. Returns the
  // stream (owned by the caller) at once, or the error that kept the watch from starting.
  virtual base::Result<std::unique_ptr<WatchStream>> Watch(const base::Context& ctx) = 0;

  // The windows on screen in the source's order (a list, possibly empty). Fails with the
  // source's error.
  virtual base::Result<std::vector<Window>> Windows(const base::Context& ctx) = 0;
};

// A source that can also read the text of a tab or a window. Same threading rules as Source.
// A text that the source cut ends in "…", and may be followed by the source's note of why, on
// lines of their own that begin "jux: ". A failure's error may carry the source's own reason as
// "(jux: …)".
class TextReader {
 public:
  virtual ~TextReader() = default;

  // The page of tab `id` as Markdown, white space untouched. Fails with the source's error.
  virtual base::Result<std::string> ReadTab(const base::Context& ctx, std::string_view id) = 0;

  // The plain text of window `id`, white space untouched. Fails with the source's error.
  virtual base::Result<std::string> ReadWindow(const base::Context& ctx, std::string_view id) = 0;
};

// The source that runs the desktop-control program `jux` once per listing or read, and as one
// long-lived child for the watch. The program is started directly from an argument list, with
// an empty standard input; of its standard error only jux's own lines (those that begin "jux:")
// are kept: a failure's reason, appended to the error in parentheses, and a read's note of a
// cut, appended to the text; it is killed (with everything it started) when the caller's
// context ends. JUX sets no time limit of its own.
//
// A plain value: it holds only the program's name, keeps no state between calls and is safe to
// use from any number of threads at once.
class JUX final : public Source, public TextReader {
 public:
  JUX() = default;
  explicit JUX(std::string bin) : Bin(std::move(bin)) {}

  // The path or name of the program. Empty: juxbin::Path() is asked afresh at every run, so a
  // change of RUVO_JUX takes effect at the next run.
  std::string Bin;

  // Runs "window list --json" and decodes its output, a JSON array of window records (keys
  // matched without regard to case, unknown keys ignored). "[]" and "null" give an empty list.
  // Errors: "jux [window list --json]: <run error>" (wrapping it) when the run fails; the JSON
  // decoder's error, unchanged, when the output is not an array of such records.
  base::Result<std::vector<Window>> Windows(const base::Context& ctx) override;

  // Runs "tab list --kind=browser --json" and decodes its output, a JSON array of tabs. "null"
  // gives nullopt, "[]" an empty list. Errors as for Windows, with the tab command's words.
  base::Result<std::optional<std::vector<Tab>>> Tabs(const base::Context& ctx) override;

  // Runs "watch window --interval=300ms" and returns at once. Every output line (whatever it
  // holds, an empty one too; at most 64 KiB with its line end) offers one event without waiting;
  // an event is dropped when one is pending already. When the output ends (or a longer line
  // stops the reading), the queue is closed once the program has exited. Fails, with nothing
  // left running, when the program cannot be started.
  base::Result<std::unique_ptr<WatchStream>> Watch(const base::Context& ctx) override;

  // Runs "tab read --id=<id> --md --max-chars=6001 --timeout=2000" and returns all of its output
  // and jux's notes. When ctx ends within 2.6 s, the time limit is what it leaves less 600 ms
  // (at least 50), so that jux answers before it is ended. Error: "jux tab read: <run error>",
  // wrapping it.
  base::Result<std::string> ReadTab(const base::Context& ctx, std::string_view id) override;

  // Runs "window text --id=<id> --plain --max-chars=6001 --timeout=2000" (one character past
  // what the store keeps, so a text that goes on is told from one that ends there) and returns
  // all of its output and jux's notes; its time limit as for ReadTab. Error: the run's error.
  base::Result<std::string> ReadWindow(const base::Context& ctx, std::string_view id) override;

 private:
  // The program to start: Bin, else juxbin::Path().
  std::string Program() const;
};

}  // namespace ruvo::ctxsnap

#endif  // RUVO_CTXSNAP_JUX_H_
