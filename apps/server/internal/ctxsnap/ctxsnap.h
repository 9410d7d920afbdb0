// The desktop context as one immutable value: the windows on screen, the browser tabs, the window
// in front, a one-paragraph summary and the errors of the latest refreshes, with its JSON form.
//
// The JSON form is the one this value has everywhere: the local API serves it, the
// question-and-answer memory stores it, the command-line tool and the MCP tools show it.
//
// A published Snapshot is never changed; it is handed out as a shared reference to const
// (SnapshotPtr), which any number of threads may read at once.
#ifndef RUVO_CTXSNAP_CTXSNAP_H_
#define RUVO_CTXSNAP_CTXSNAP_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace base::json {
class Fields;
}  // namespace base::json

namespace ruvo::ctxsnap {

// The window in front. JSON: "app", "pid" and "title" always; "kind" and "url" only when not
// empty.
struct Foreground {
  std::string App{};  // empty when no window is in front
  int64_t PID = 0;    // 0 when no window is in front
  std::string Title{};
  std::string Kind{};  // "browser" for a web-browser window
  std::string URL{};   // address of the page in front
};

// One window on screen. JSON: every key always, in the order "id", "title", "app", "pid",
// "monitor", "focused", "kind".
struct Window {
  std::string ID{};  // the source's opaque window id
  std::string Title{};
  std::string App{};
  int64_t PID = 0;
  int64_t Monitor = 0;
  bool Focused = false;
  std::string Kind{};
};

// One browser tab. JSON: every key always, in the order "id", "app", "window", "title", "url",
// "active".
struct Tab {
  std::string ID{};  // the source's opaque tab id
  std::string App{};
  std::string Window{};  // id of the window that holds the tab
  std::string Title{};
  std::string URL{};
  bool Active = false;
};

// The desktop context. JSON keys in field order: "ts" and "tabs_ts" always (RFC 3339 with up to
// nine fractional digits at the time's own offset; the zero time is "0001-01-01T00:00:00Z"),
// "foreground" always as an object, "windows" and "tabs" as lists or null when absent,
// "summary" always, "errors" only when not empty.
struct Snapshot {
  base::Time TS{};      // when the last window listing was applied; zero before the first
  base::Time TabsTS{};  // when the last tab listing was applied; zero before the first
  ctxsnap::Foreground Foreground{};
  std::optional<std::vector<Window>> Windows{};  // nullopt (null) until the first window listing
  std::optional<std::vector<Tab>> Tabs{};        // nullopt (null) until the first tab listing
  std::string Summary{};
  std::vector<std::string> Errors{};
};

// The shared, read-only reference in which snapshots travel. May be null where a snapshot is
// optional ("none").
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// The JSON value of each record, keys in the order above.
nlohmann::ordered_json ToJSON(const Foreground& f);
nlohmann::ordered_json ToJSON(const Window& w);
nlohmann::ordered_json ToJSON(const Tab& t);
nlohmann::ordered_json ToJSON(const Snapshot& s);

// The snapshot's JSON bytes: compact, as one line without a trailing newline.
std::string Marshal(const Snapshot& s);

// Reads a snapshot from a decoded JSON value the way the service's readers do: keys matched
// without regard to case, unknown keys ignored, missing keys left empty, strict types. Fails
// with the first decoding error; a value that is not an object (or null) is an error.
base::Result<Snapshot> DecodeSnapshot(const nlohmann::ordered_json& value);

// Parses `text` as one JSON snapshot (the whole text must be one value).
base::Result<Snapshot> ParseSnapshot(std::string_view text);

// Reads the members that `f` sees into `*out`, for records that embed a snapshot. Type errors
// are recorded in `f`; a time that does not parse is stored into `*time_err` when that is still
// empty.
void ReadSnapshot(base::json::Fields& f, Snapshot* out, std::optional<base::Error>* time_err);

}  // namespace ruvo::ctxsnap

#endif  // RUVO_CTXSNAP_CTXSNAP_H_
