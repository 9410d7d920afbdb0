// The user's mail and calendar as the accounts program `zuk` reads them: `zuk` runs as a child
// program (never through a shell) and its JSON output becomes source items.
//
//   auto z = sources::NewZUK(handle);                  // "zuk" on the search path
//   auto mail = z->Search(ctx, "invoice", {.Only = "gmail", .Limit = 20});
//   auto events = z->Events(ctx, from, to);            // the primary calendar of `handle`
//
// Each call runs `zuk` once, with a time limit of its own (Timeout), so a `zuk` that hangs cannot
// hold its caller; nothing is retried or cached.
#ifndef RUVO_SOURCES_SOURCES_H_
#define RUVO_SOURCES_SOURCES_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace ruvo::sources {

// Runs `bin` with `args` and returns its standard output, or an error.
using Runner = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& bin, const std::vector<std::string>& args)>;

// The most of each output stream of one run that ExecRunner keeps.
inline constexpr size_t kMaxOutputBytes = 4 * 1024 * 1024;

// Starts `bin` directly with `args` (looked up on the search path when bare), killed when `ctx`
// ends, and returns its standard output. A program that ran and failed (non-zero exit, killed)
// gives "<bin> <first arg>: <exit error>: <trimmed standard error>", for example
// "zuk find: exit status 2: not logged in"; a program that cannot start gives the start error.
// A program that prints more than kMaxOutputBytes on either stream is ended there and fails
// with "<bin> <first arg>: standard output exceeds 4 MiB" (or standard error).
base::Result<std::string> ExecRunner(const base::Context& ctx, const std::string& bin,
                                     const std::vector<std::string>& args);

// Restrictions of a mail search.
struct SearchOpts {
  std::string From{};  // sender filter; empty: none
  std::string Only{};  // one account or provider as `zuk` names it; empty: all
  int Limit = 0;       // 0 or less: the program's own default
};

// One mail hit or calendar event. JSON (zuk find's "hits"): "source", "when" (RFC 3339), "who",
// "where", "text", "ref"; other keys are ignored.
struct Item {
  std::string Source{};  // where it comes from, as zuk names it ("calendar" for events)
  base::Time When{};
  std::string Who{};    // the sender, or the event's organizer
  std::string Where{};  // a title; the summary of an event
  std::string Text{};
  std::string Ref{};  // a stable reference to the item
};

// A mail search. Safe to call from several threads at once.
class Searcher {
 public:
  virtual ~Searcher() = default;
  virtual base::Result<std::vector<Item>> Search(const base::Context& ctx, const std::string& query,
                                                 const SearchOpts& opts) = 0;
};

// A calendar. Safe to call from several threads at once.
class Calendar {
 public:
  virtual ~Calendar() = default;
  // The events between `from` and `to`, in the calendar's order (by start time).
  virtual base::Result<std::vector<Item>> Events(const base::Context& ctx, const base::Time& from,
                                                 const base::Time& to) = 0;
};

// The time limit of one `zuk` run.
inline constexpr base::Duration kZukLimit = std::chrono::seconds(60);

// Mail and calendar through `zuk`. The fields are set before the first call and not changed.
class ZUK final : public Searcher, public Calendar {
 public:
  std::string Bin{};             // empty: "zuk"
  Runner Run{};                  // empty: ExecRunner
  std::string CalendarHandle{};  // zuk's handle of the calendar login; empty: no calendar
  base::Duration Timeout{0};     // zero or less: kZukLimit

  // Runs "zuk find [query] --json [--from F] [--only O] [--limit N]" and returns the "hits" of
  // its output in the program's order. Errors: the run's error; "zuk find: decode: ..." for
  // output that is not a JSON object with a list of hits.
  base::Result<std::vector<Item>> Search(const base::Context& ctx, const std::string& query,
                                         const SearchOpts& opts) override;

  // Runs "zuk call <handle> GET <EventsURL(from, to)>" and turns the events of the response into
  // items: source "calendar", the start time (an all-day event's date at midnight UTC), the
  // organizer's address, the summary as title and text, and the event's link ("gcal:<id>" when it
  // has none) as reference. Errors: "zuk calendar: no handle configured" (nothing is run), the
  // run's error, "zuk calendar: decode: ...".
  base::Result<std::vector<Item>> Events(const base::Context& ctx, const base::Time& from,
                                         const base::Time& to) override;

 private:
  base::Result<std::string> run(const base::Context& ctx, const std::vector<std::string>& args);
};

// A ZUK running "zuk" with ExecRunner and the given calendar handle.
std::shared_ptr<ZUK> NewZUK(std::string calendar_handle);

// The events-list request of the primary calendar between `from` and `to`: the calendar API's
// address with the query orderBy=startTime, singleEvents=true, timeMax and timeMin (in this
// order), both times in UTC as RFC 3339 to the second, their colons escaped as %3A.
std::string EventsURL(const base::Time& from, const base::Time& to);

}  // namespace ruvo::sources

#endif  // RUVO_SOURCES_SOURCES_H_
