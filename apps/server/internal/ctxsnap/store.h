// The service's live picture of the user's desktop, refreshed in the background from a desktop
// source and handed out as immutable snapshots.
#ifndef RUVO_CTXSNAP_STORE_H_
#define RUVO_CTXSNAP_STORE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/getter.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/timefmt.h"
#include "ctxsnap/ctxsnap.h"
#include "ctxsnap/jux.h"

namespace ruvo::ctxsnap {

// The summary of a store that has not applied a refresh yet.
inline constexpr std::string_view kNotReady = "Context not ready yet.";

// Where a store reads the time from and how it waits. Tests replace them to run fast and
// deterministically; SystemTimers() is the default.
struct Timers {
  // Stamps TS and TabsTS.
  std::function<base::Time()> now;
  // Measures the least time between two tab refreshes.
  std::function<base::Clock::time_point()> steady;
  // Waits `d` or until the context ends: true when the time ran out, false when it ended.
  std::function<bool(const base::Context& ctx, base::Duration d)> sleep;
};

// The system clock, the steady clock and a wait on the context.
Timers SystemTimers();

// Keeps the current desktop snapshot and refreshes it from a Source: the window list once at
// start, on every event of the source's window watch and every `Fallback` while the watch runs;
// every window refresh prompts a tab refresh, at most one per `TabInterval`.
//
// Thread-safe: Get, ForegroundText and SetExcluded may be called from any thread at any time and
// never wait for a refresh. The public settings and SetTimers may be changed only between
// NewStore and Run. Run is called once.
class Store final : public api::Getter {
 public:
  // Use NewStore.
  explicit Store(std::shared_ptr<Source> src);

  // The least time between the starts of two tab refreshes.
  base::Duration TabInterval = std::chrono::seconds(3);
  // The period of the timed window refresh while the watch runs.
  base::Duration Fallback = std::chrono::seconds(30);
  // The time limit of each window or tab listing and of starting the watch, so that a source
  // that hangs cannot stall the refreshes for good. A listing that runs out of time is recorded
  // in the snapshot's errors like any failed listing.
  base::Duration ListTimeout = std::chrono::seconds(10);
  // The time limit of reading the text in front (both reads together).
  base::Duration TextTimeout = std::chrono::milliseconds(2500);

  // Replaces the clocks and waits (tests).
  void SetTimers(Timers timers) { timers_ = std::move(timers); }

  // The current snapshot: one atomic load, never null. Until the first refresh it is the
  // placeholder whose summary is kNotReady.
  SnapshotPtr Get() const override;

  // The refresh loop: a first window refresh, then the tab loop on a thread of its own and the
  // source's watch (restarted after a failed start with a back-off of 1 s doubling up to 30 s,
  // and 1 s after a watch that ended). Returns only when `ctx` ends, after its threads and the
  // watch have stopped.
  void Run(const base::Context& ctx);

  // One window listing applied to the current snapshot (which empties its errors), followed by
  // a prompt to the tab loop. A failure is recorded as "windows: <error>".
  void RefreshWindows(const base::Context& ctx);
  // One tab listing applied to the current snapshot. A failure adds "tabs: <error>".
  void RefreshTabs(const base::Context& ctx);

  // Replaces the list of app-name fragments whose text is never read: each trimmed and
  // lower-cased, empty ones dropped. An empty list excludes nothing.
  void SetExcluded(const std::vector<std::string>& apps);

  // The text the user last had in front (not counting the assistant's own windows): the
  // Markdown of its matching tab when it is a browser window with one, else the plain text of
  // the window (a browser window's is its page), read within TextTimeout, trimmed and clipped
  // to kMaxTextChars characters with "…" appended, followed by the reader's note of why it cut
  // the text when it did. The empty text when the source reads no text, no window has been in
  // front yet, or its app is excluded; the reader's reason (a "jux: " line) when nothing could
  // be read and it gave one, else the empty text. Never fails.
  std::string ForegroundText(const base::Context& ctx) const;

 private:
  // Completes `next` (remembers the last focused window, sets the foreground and the summary)
  // and publishes it. Called with mu_ held.
  void Finish(std::shared_ptr<Snapshot> next);
  void TabLoop(const base::Context& ctx);
  bool IsExcluded(std::string_view app) const;
  // Runs `fn` under ListTimeout; appends "(timed out after …)" to the error of a run that ran
  // out of time.
  template <typename Fn>
  auto Limited(const base::Context& ctx, Fn fn);

  const std::shared_ptr<Source> src_;
  std::atomic<std::shared_ptr<const Snapshot>> cur_;
  std::mutex mu_;  // held while a refresh copies, changes and publishes a snapshot
  Timers timers_;
  // The tab loop's prompt: room for one pending signal; senders never wait.
  base::Queue<WindowEvent> tab_kick_{1};
  // The last window seen focused that is not the assistant's own; null until there is one.
  std::atomic<std::shared_ptr<const Window>> last_;
  // Excluded app-name fragments; null until SetExcluded is first called.
  std::atomic<std::shared_ptr<const std::vector<std::string>>> excluded_;
};

// A new store over `src` with the defaults above and the placeholder snapshot. Reads nothing
// from the source and starts nothing.
std::shared_ptr<Store> NewStore(std::shared_ptr<Source> src);

// Whether window `w` belongs to the assistant itself: its process is this one (the panel, which
// runs the service inside it), or its app name, without a trailing ".exe" and lower-cased, is
// one of "ruvo", "ruvo-ui", "ruvomac", "ruvo.winui".
bool IsSelf(const Window& w);

// The one-paragraph summary of a snapshot, from its foreground, windows and tabs:
// "Foreground: Editor → “todo” · Open: Web(4 tabs: Docs, News, Mail, …), Files(2 windows), Shell".
std::string Summarize(const Snapshot& s);

namespace internal {

// The window in front: the first focused window, with the address of its matching tab when it
// is a browser window; empty when none is focused. When that window is the assistant's own (the
// panel takes the keyboard while it is shown) and `before` (the last window in front that is
// not the assistant's, may be null) is still listed, the user is still in `before`: its current
// record is the window in front.
ctxsnap::Foreground ForegroundOf(const std::optional<std::vector<Window>>& windows,
                                 const std::optional<std::vector<Tab>>& tabs,
                                 const Window* before = nullptr);

// Splits a read text into its body and the reader's notes after it (its last lines that begin
// "jux: "); the notes are empty when there are none.
std::pair<std::string_view, std::string_view> SplitNotes(std::string_view text);

// The reader's own reason in a failed read's error (the "jux: …" in its closing parentheses);
// empty when it gave none.
std::string ReaderReason(const base::Error& err);

// The tab that shows the page of browser window `w`: among the active tabs of the same app that
// the source places in this window (a tab's Window equal to the window's non-empty ID), the
// first whose title equals the window's or is a non-empty prefix of it; else the first with an
// id (the last one when none has an id). nullptr when the window has no such tab.
const Tab* MatchingTab(const Window& w, const std::vector<Tab>& tabs);

}  // namespace internal

}  // namespace ruvo::ctxsnap

#endif  // RUVO_CTXSNAP_STORE_H_
