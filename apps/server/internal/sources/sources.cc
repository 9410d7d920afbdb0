/*
 * Runs the `zuk` program once per mail search or calendar request and turns the JSON it prints
 * into Items. Search and Events each build an argument list and pass it to ZUK::run, which fills
 * in defaults and the time limit and calls the runner; they then decode the returned text member
 * by member. Run errors go back as they come, while decoding errors get a prefix that names the
 * operation. The object's fields are read without a lock, so they must not change while a call is
 * running.
 */
#include "sources/sources.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/url.h"

namespace ruvo::sources {

namespace {

// The host of the calendar API that `zuk call` reaches with the user's stored login.
constexpr std::string_view kCalendarAPI = "https://www.googleapis.com";

// Reads an RFC 3339 time member; a missing or null member leaves `out` as it is.
std::optional<base::Error> readTime(base::json::Fields& f, std::string_view key, base::Time* out) {
  std::string text;
  // Absence is no error: `out` keeps the zero time it started with, which Events tests for before
  // it falls back to an all-day date.
  if (f.Get(key, &text) != base::json::Fields::kSet) return std::nullopt;
  auto t = base::ParseRFC3339(text);
  if (!t) return t.error();
  *out = *t;
  return std::nullopt;
}

}  // namespace

base::Result<std::string> ExecRunner(const base::Context& ctx, const std::string& bin,
                                     const std::vector<std::string>& args) {
  // A group of its own, so that the end of `ctx` also stops whatever the program started; each
  // stream kept up to kMaxOutputBytes, past which the program is ended.
  base::RunResult r =
      base::Run(ctx, base::Command{.path = bin,
                                   .args = args,
                                   .new_process_group = true,
                                   .stdout_sink = base::Sink::Capture(kMaxOutputBytes),
                                   .stderr_sink = base::Sink::Capture(kMaxOutputBytes)});
  if (!r.started) return base::Fail(*r.error);
  // This test must come before the general one below, which would append the captured standard
  // error, up to 4 MiB of it, to the message.
  if (r.error && base::Is(*r.error, base::kErrOutputLimit)) {
    // What was kept of a flood says nothing of use.
    return base::Fail(base::Wrapf(*r.error, "{} {}: {}", bin, args.empty() ? "" : args[0],
                                  r.error->message()));
  }
  // The prefix takes only the first argument, such as "find", so the query or the long request URL
  // is not repeated in it.
  if (r.error) {
    return base::Fail(base::Wrapf(*r.error, "{} {}: {}: {}", bin, args.empty() ? "" : args[0],
                                  r.error->message(), base::TrimSpace(r.stderr_data)));
  }
  // A member of a local is not moved implicitly on return; without the move, up to 4 MiB would be
  // copied.
  return std::move(r.stdout_data);
}

base::Result<std::string> ZUK::run(const base::Context& ctx, const std::vector<std::string>& args) {
  const base::Duration limit = Timeout > base::Duration::zero() ? Timeout : kZukLimit;
  // The limit is nested in the caller's context, so whichever ends first stops the run.
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  const std::string bin = Bin.empty() ? "zuk" : Bin;
  base::Result<std::string> out = Run ? Run(limited, bin, args) : ExecRunner(limited, bin, args);
  // Worked out before cancel(), which ends `limited` as well and would make every failed run look
  // like a timeout. When the caller's own context has ended, the runner's error is passed on
  // instead, and an answer that arrived just as the limit passed is still returned.
  const bool timed_out = !out && !ctx.Done() && limited.Done();
  cancel();
  if (timed_out) {
    return base::Failf("{} {}: no answer within {}", bin, args.empty() ? "" : args[0],
                       base::FormatDuration(limit));
  }
  return out;
}

base::Result<std::vector<Item>> ZUK::Search(const base::Context& ctx, const std::string& query,
                                            const SearchOpts& opts) {
  std::vector<std::string> args = {"find"};
  // An empty query is left out altogether, since an empty string would still reach the program as
  // an argument.
  if (!query.empty()) args.push_back(query);
  args.push_back("--json");
  if (!opts.From.empty()) args.insert(args.end(), {"--from", opts.From});
  if (!opts.Only.empty()) args.insert(args.end(), {"--only", opts.Only});
  if (opts.Limit > 0) args.insert(args.end(), {"--limit", std::to_string(opts.Limit)});
  auto out = run(ctx, args);
  if (!out) return base::Fail(out.error());

  auto decodeError = [](const base::Error& e) {
    return base::Wrap(e, "zuk find: decode: " + e.message());
  };
  auto doc = base::json::Parse(*out);
  if (!doc) return base::Fail(decodeError(doc.error()));
  std::vector<Item> items;
  // The callback returns nothing and so cannot stop the walk; the first unreadable time is kept
  // here and checked afterwards.
  std::optional<base::Error> bad;
  base::json::Fields f(*doc, "sources.findOutput");
  f.Records("hits", "sources.Item", [&](base::json::Fields& h) {
    Item it;
    h.Get("source", &it.Source);
    h.Get("who", &it.Who);
    h.Get("where", &it.Where);
    h.Get("text", &it.Text);
    h.Get("ref", &it.Ref);
    if (auto e = readTime(h, "when", &it.When); e && !bad) bad = *e;
    items.push_back(std::move(it));
  });
  // Either error discards the items gathered so far, so a caller gets the whole list or none of
  // it.
  if (f.error()) return base::Fail(decodeError(*f.error()));
  if (bad) return base::Fail(decodeError(*bad));
  return items;
}

std::string EventsURL(const base::Time& from, const base::Time& to) {
  base::url::QueryValues q;
  // The calendar API accepts ordering by start time only together with singleEvents=true, which
  // also expands a recurring event into its occurrences.
  q["orderBy"] = {"startTime"};
  q["singleEvents"] = {"true"};
  q["timeMax"] = {to.UTC().Format(base::kRFC3339)};
  q["timeMin"] = {from.UTC().Format(base::kRFC3339)};
  return std::string(kCalendarAPI) + "/calendar/v3/calendars/primary/events?" +
         base::url::EncodeQuery(q);
}

base::Result<std::vector<Item>> ZUK::Events(const base::Context& ctx, const base::Time& from,
                                            const base::Time& to) {
  if (CalendarHandle.empty()) return base::Failf("zuk calendar: no handle configured");
  // ExecRunner names the first argument, so a failing program reads "zuk call: ..." here, while
  // decoding errors start with "zuk calendar:".
  auto out = run(ctx, {"call", CalendarHandle, "GET", EventsURL(from, to)});
  if (!out) return base::Fail(out.error());

  auto decodeError = [](const base::Error& e) {
    return base::Wrap(e, "zuk calendar: decode: " + e.message());
  };
  auto doc = base::json::Parse(*out);
  if (!doc) return base::Fail(decodeError(doc.error()));
  std::vector<Item> items;
  std::optional<base::Error> bad;
  base::json::Fields f(*doc, "sources.eventList");
  f.Records("items", "sources.event", [&](base::json::Fields& ev) {
    std::string id, summary, link, organizer, date;
    base::Time start;
    ev.Get("id", &id);
    ev.Get("summary", &summary);
    ev.Get("htmlLink", &link);
    ev.Object("organizer", "sources.person").Get("email", &organizer);
    base::json::Fields s = ev.Object("start", "sources.eventTime");
    if (auto e = readTime(s, "dateTime", &start); e && !bad) bad = *e;
    s.Get("date", &date);
    Item it;
    it.Source = "calendar";
    // "dateTime" wins when both members are present. A lone "2026-03-02" becomes midnight UTC of
    // that day. An unreadable date does not fail the call, unlike an unreadable "dateTime".
    if (start.IsZero() && !date.empty()) {
      if (auto d = base::ParseDate(date)) start = *d;  // unreadable: the zero time
    }
    it.When = start;
    it.Who = std::move(organizer);
    // Copied here and moved on the next line; in the reverse order the title would be read from a
    // moved-from string.
    it.Where = summary;
    it.Text = std::move(summary);
    it.Ref = link.empty() ? "gcal:" + id : std::move(link);
    items.push_back(std::move(it));
  });
  if (f.error()) return base::Fail(decodeError(*f.error()));
  if (bad) return base::Fail(decodeError(*bad));
  return items;
}

// Timeout stays zero, so run() applies kZukLimit, 60 seconds.
std::shared_ptr<ZUK> NewZUK(std::string calendar_handle) {
  auto z = std::make_shared<ZUK>();
  z->Bin = "zuk";
  z->Run = ExecRunner;
  z->CalendarHandle = std::move(calendar_handle);
  return z;
}

}  // namespace ruvo::sources
