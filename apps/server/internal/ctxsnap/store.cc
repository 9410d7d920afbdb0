#include "ctxsnap/store.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/unicode.h"

namespace ruvo::ctxsnap {
namespace {

using namespace std::chrono_literals;

// The first wait after a failed watch start; it doubles up to kMaxBackoff.
constexpr base::Duration kFirstBackoff = 1s;
constexpr base::Duration kMaxBackoff = 30s;
// The pause before a watch that ended is started again.
constexpr base::Duration kRestartPause = 1s;

// How many tab titles an entry of the summary shows.
constexpr size_t kTitlesShown = 3;

}  // namespace

namespace internal {

const Tab* MatchingTab(const Window& w, const std::vector<Tab>& tabs) {
  const Tab* with_id = nullptr;
  const Tab* last = nullptr;
  for (const Tab& t : tabs) {
    // Only a tab of this very window shows its page: a tab of another window of the same
    // browser, or one whose window is not known, never does.
    if (!t.Active || t.App != w.App || w.ID.empty() || t.Window != w.ID) continue;
    if (t.Title == w.Title || (!t.Title.empty() && w.Title.starts_with(t.Title))) return &t;
    if (with_id == nullptr && !t.ID.empty()) with_id = &t;
    last = &t;
  }
  return with_id != nullptr ? with_id : last;
}

ctxsnap::Foreground ForegroundOf(const std::optional<std::vector<Window>>& windows,
                                 const std::optional<std::vector<Tab>>& tabs,
                                 const Window* before) {
  ctxsnap::Foreground fg;
  if (!windows) return fg;
  auto it =
      std::find_if(windows->begin(), windows->end(), [](const Window& w) { return w.Focused; });
  if (it == windows->end()) return fg;
  const Window* focused = &*it;
  // The assistant's own window (the panel, which takes the keyboard to be typed into) is not
  // where the user is: the window they were in before it still is, while it is on screen.
  if (IsSelf(*focused) && before != nullptr) {
    if (before->ID.empty()) {
      focused = before;
    } else if (auto listed = std::find_if(windows->begin(), windows->end(),
                                          [&](const Window& w) { return w.ID == before->ID; });
               listed != windows->end()) {
      focused = &*listed;
    }
  }
  fg.App = focused->App;
  fg.PID = focused->PID;
  fg.Title = focused->Title;
  fg.Kind = focused->Kind;
  if (focused->Kind == "browser" && tabs) {
    if (const Tab* tab = MatchingTab(*focused, *tabs)) fg.URL = tab->URL;
  }
  return fg;
}

std::pair<std::string_view, std::string_view> SplitNotes(std::string_view text) {
  std::string_view body = text;
  size_t notes = std::string_view::npos;
  for (;;) {
    std::string_view t = body;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    size_t nl = t.rfind('\n');
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    if (t.empty() || !t.substr(start).starts_with("jux: ")) break;
    notes = start;
    body = t.substr(0, start);
  }
  if (notes == std::string_view::npos) return {text, {}};
  return {body, base::TrimSpace(text.substr(notes))};
}

std::string ReaderReason(const base::Error& err) {
  std::string_view msg = err.message();
  size_t at = msg.rfind("(jux: ");
  if (at == std::string_view::npos || !msg.ends_with(')')) return "";
  return std::string(msg.substr(at + 1, msg.size() - at - 2));
}

}  // namespace internal

Timers SystemTimers() {
  return Timers{
      .now = [] { return base::Time::Now(); },
      .steady = [] { return base::Clock::now(); },
      .sleep = [](const base::Context& ctx, base::Duration d) { return !ctx.WaitFor(d); },
  };
}

bool IsSelf(const Window& w) {
  // The panel runs the service in its own process, whatever name it was started under.
  if (w.PID != 0 && w.PID == static_cast<int64_t>(::getpid())) return true;
  std::string_view app = w.App;
  if (app.ends_with(".exe")) app.remove_suffix(4);
  std::string name = base::ToLower(app);
  return name == "ruvo" || name == "ruvo-ui" || name == "ruvomac" || name == "ruvo.winui";
}

std::string Summarize(const Snapshot& s) {
  const ctxsnap::Foreground& fg = s.Foreground;
  std::string out;
  if (fg.App.empty()) {
    out = "Foreground: unknown";
  } else {
    out = "Foreground: " + fg.App + " → “" + fg.Title + "”";
    if (!fg.URL.empty()) out += " (" + fg.URL + ")";
  }

  // Apps with windows that do not have the focus, in the order of their first such window.
  struct Group {
    std::string app;
    int n;
  };
  std::vector<Group> groups;
  if (s.Windows) {
    auto is_fg = [&](const Window& w) {
      return w.App == fg.App && w.PID == fg.PID && w.Title == fg.Title;
    };
    // While the assistant's own window has the focus, the window in front is another one: it is
    // not listed again either.
    bool fg_focused = std::any_of(s.Windows->begin(), s.Windows->end(),
                                  [&](const Window& w) { return w.Focused && is_fg(w); });
    bool fg_skipped = fg_focused || fg.App.empty();
    for (const Window& w : *s.Windows) {
      if (w.Focused) continue;
      if (!fg_skipped && is_fg(w)) {
        fg_skipped = true;
        continue;
      }
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const Group& g) { return g.app == w.App; });
      if (it == groups.end()) {
        groups.push_back({w.App, 1});
      } else {
        ++it->n;
      }
    }
  }
  // Tab titles per app; apps in the order of their first titled tab.
  std::map<std::string, std::vector<std::string>, std::less<>> titles;
  std::vector<std::string> tab_apps;
  if (s.Tabs) {
    for (const Tab& t : *s.Tabs) {
      if (t.Title.empty()) continue;
      auto [it, added] = titles.try_emplace(t.App);
      if (added) tab_apps.push_back(t.App);
      it->second.push_back(t.Title);
    }
  }
  for (const std::string& app : tab_apps) {
    bool grouped =
        std::any_of(groups.begin(), groups.end(), [&](const Group& g) { return g.app == app; });
    if (!grouped && app != fg.App) groups.push_back({app, 0});
  }

  bool fg_has_tabs = titles.contains(fg.App);
  if (groups.empty() && !fg_has_tabs) return out;

  auto entry = [&](const std::string& app, int n) {
    auto it = titles.find(app);
    if (it != titles.end()) {
      const std::vector<std::string>& list = it->second;
      size_t shown = std::min(list.size(), kTitlesShown);
      std::string e = app + "(" + std::to_string(list.size()) +
                      " tabs: " + base::Join(std::span(list.data(), shown), ", ");
      if (list.size() > kTitlesShown) e += ", …";
      return e + ")";
    }
    if (n > 1) return app + "(" + std::to_string(n) + " windows)";
    return app;
  };
  std::vector<std::string> entries;
  std::set<std::string, std::less<>> written;
  if (fg_has_tabs) {
    entries.push_back(entry(fg.App, 0));
    written.insert(fg.App);
  }
  for (const Group& g : groups) {
    if (!written.insert(g.app).second) continue;
    entries.push_back(entry(g.app, g.n));
  }
  return out + " · Open: " + base::Join(entries, ", ");
}

Store::Store(std::shared_ptr<Source> src) : src_(std::move(src)), timers_(SystemTimers()) {
  auto first = std::make_shared<Snapshot>();
  first->Summary = std::string(kNotReady);
  cur_.store(std::move(first));
}

std::shared_ptr<Store> NewStore(std::shared_ptr<Source> src) {
  return std::make_shared<Store>(std::move(src));
}

SnapshotPtr Store::Get() const { return cur_.load(); }

template <typename Fn>
auto Store::Limited(const base::Context& ctx, Fn fn) {
  auto [limited, cancel] = base::WithTimeout(ctx, ListTimeout);
  auto result = fn(limited);
  if (!result && !ctx.Done() && limited.Done()) {
    // The limit ran out (not the caller's context): say so, keeping the source's error.
    const base::Error& err = result.error();
    result = base::Fail(base::Wrapf(err, "{} (timed out after {})", err.message(),
                                    base::FormatDuration(ListTimeout)));
  }
  cancel();
  return result;
}

void Store::Finish(std::shared_ptr<Snapshot> next) {
  if (next->Windows) {
    const Window* seen = nullptr;
    for (const Window& w : *next->Windows) {
      if (w.Focused && !IsSelf(w)) seen = &w;
    }
    if (seen != nullptr) last_.store(std::make_shared<const Window>(*seen));
  }
  std::shared_ptr<const Window> before = last_.load();
  next->Foreground = internal::ForegroundOf(next->Windows, next->Tabs, before.get());
  next->Summary = Summarize(*next);
  cur_.store(std::move(next));
}

void Store::RefreshWindows(const base::Context& ctx) {
  auto listed = Limited(ctx, [&](const base::Context& c) { return src_->Windows(c); });
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Snapshot>(*cur_.load());
  next->Errors.clear();
  if (listed) {
    next->Windows = std::move(*listed);
    next->TS = timers_.now();
  } else {
    next->Errors.push_back("windows: " + listed.error().message());
  }
  Finish(std::move(next));
  tab_kick_.TryPush(WindowEvent{});  // dropped when a prompt is pending already
}

void Store::RefreshTabs(const base::Context& ctx) {
  auto listed = Limited(ctx, [&](const base::Context& c) { return src_->Tabs(c); });
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Snapshot>(*cur_.load());
  if (listed) {
    next->Tabs = std::move(*listed);
    next->TabsTS = timers_.now();
  } else {
    next->Errors.push_back("tabs: " + listed.error().message());
  }
  Finish(std::move(next));
}

void Store::TabLoop(const base::Context& ctx) {
  std::optional<base::Clock::time_point> last_start;  // none: never
  for (;;) {
    if (!tab_kick_.Pop(ctx) || ctx.Done()) return;
    if (last_start) {
      base::Duration left = TabInterval - (timers_.steady() - *last_start);
      if (left > base::Duration::zero() && !timers_.sleep(ctx, left)) return;
    }
    last_start = timers_.steady();
    RefreshTabs(ctx);
  }
}

void Store::Run(const base::Context& ctx) {
  RefreshWindows(ctx);
  // Joined when Run returns. Without it the tabs are not refreshed; the windows still are.
  auto tab_loop = base::StartThread<std::jthread>([this, ctx] { TabLoop(ctx); });
  if (!tab_loop) base::Logf("context: tabs: {}", tab_loop.error().message());

  base::Duration backoff = kFirstBackoff;
  while (!ctx.Done()) {
    // The watch lives under a context of its own, so that a start that hangs can be given up.
    auto [watch_ctx, stop_watch] = base::WithCancel(ctx);
    std::unique_ptr<WatchStream> watch;
    {
      auto [limit, cancel_limit] = base::WithTimeout(ctx, ListTimeout);
      auto give_up = limit.AfterDone(stop_watch);
      auto started = src_->Watch(watch_ctx);
      bool in_time = give_up.Stop();
      cancel_limit();
      if (started && in_time) watch = std::move(*started);
    }
    if (!watch) {
      stop_watch();
      if (!timers_.sleep(ctx, backoff)) return;
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }

    // Watching: refresh on every event and on every tick, until the watch ends.
    WatchStream::Signals& signals = watch->signals();
    base::Clock::time_point next_tick = base::Clock::now() + Fallback;
    for (;;) {
      auto [tick, cancel_tick] = base::WithDeadline(ctx, next_tick);
      std::optional<WindowEvent> event = signals.Pop(tick);
      bool ticked = !event && tick.Done();
      cancel_tick();
      if (ctx.Done()) break;
      if (event) {
        RefreshWindows(ctx);
      } else if (ticked) {
        // Like a ticker: the next tick is the first period boundary still ahead.
        auto now = base::Clock::now();
        while (next_tick <= now) next_tick += Fallback;
        RefreshWindows(ctx);
      } else {
        break;  // the watch is over
      }
    }
    watch.reset();  // kills the program if it still runs and waits for its reader
    stop_watch();
    if (ctx.Done() || !timers_.sleep(ctx, kRestartPause)) return;
    backoff = kFirstBackoff;
  }
}

void Store::SetExcluded(const std::vector<std::string>& apps) {
  auto list = std::make_shared<std::vector<std::string>>();
  for (const std::string& app : apps) {
    std::string entry = base::ToLower(base::TrimSpace(app));
    if (!entry.empty()) list->push_back(std::move(entry));
  }
  excluded_.store(std::move(list));
}

bool Store::IsExcluded(std::string_view app) const {
  auto list = excluded_.load();
  if (!list) return false;
  std::string name = base::ToLower(app);
  return std::any_of(list->begin(), list->end(), [&](const std::string& entry) {
    return name.find(entry) != std::string::npos;
  });
}

std::string Store::ForegroundText(const base::Context& ctx) const {
  auto* reader = dynamic_cast<TextReader*>(src_.get());
  std::shared_ptr<const Window> last = last_.load();
  if (reader == nullptr || !last) return "";
  if (IsExcluded(last->App)) return "";

  auto [limited, cancel] = base::WithTimeout(ctx, TextTimeout);
  std::string text;
  // Why the last read failed, in the reader's own words; said when nothing could be read.
  std::string failure;
  auto take = [&](base::Result<std::string> read) {
    if (read) {
      text = std::move(*read);
    } else if (std::string reason = internal::ReaderReason(read.error()); !reason.empty()) {
      failure = std::move(reason);
    }
  };
  bool tab_read = false;
  if (last->Kind == "browser") {
    SnapshotPtr snap = Get();
    const Tab* tab = snap->Tabs ? internal::MatchingTab(*last, *snap->Tabs) : nullptr;
    if (tab != nullptr) {
      take(reader->ReadTab(limited, tab->ID));
      tab_read = true;
    }
  }
  // A browser window's own text is the page its tab shows, read already: its controls (the tab
  // strip, the address bar) are never the page.
  if (base::TrimSpace(text).empty() && !last->ID.empty() && !tab_read) {
    take(reader->ReadWindow(limited, last->ID));
  }
  cancel();

  auto [body, notes] = internal::SplitNotes(text);
  std::string_view trimmed = base::TrimSpace(body);
  if (trimmed.empty()) return failure;
  std::string out;
  if (base::RuneCount(trimmed) > kMaxTextChars) {
    out = std::string(base::TruncateRunes(trimmed, kMaxTextChars)) + "…";
  } else {
    out = std::string(trimmed);
  }
  if (!notes.empty()) out += "\n" + std::string(notes);
  return out;
}

}  // namespace ruvo::ctxsnap
