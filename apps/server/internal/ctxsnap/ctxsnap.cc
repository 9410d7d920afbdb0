#include "ctxsnap/ctxsnap.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "ctxsnap/json_records.h"

namespace ruvo::ctxsnap {
namespace {

using nlohmann::ordered_json;

void ReadForeground(base::json::Fields& f, Foreground* out) {
  f.Get("app", &out->App);
  f.Get("pid", &out->PID);
  f.Get("title", &out->Title);
  f.Get("kind", &out->Kind);
  f.Get("url", &out->URL);
}

void ReadWindow(base::json::Fields& f, Window* out) {
  f.Get("id", &out->ID);
  f.Get("title", &out->Title);
  f.Get("app", &out->App);
  f.Get("pid", &out->PID);
  f.Get("monitor", &out->Monitor);
  f.Get("focused", &out->Focused);
  f.Get("kind", &out->Kind);
}

void ReadTab(base::json::Fields& f, Tab* out) {
  f.Get("id", &out->ID);
  f.Get("app", &out->App);
  f.Get("window", &out->Window);
  f.Get("title", &out->Title);
  f.Get("url", &out->URL);
  f.Get("active", &out->Active);
}

}  // namespace

void ReadTime(base::json::Fields& f, std::string_view key, base::Time* out,
              std::optional<base::Error>* time_err) {
  std::string text;
  if (f.Get(key, &text) != base::json::Fields::kSet) return;
  auto parsed = base::ParseRFC3339(text);
  if (parsed) {
    *out = *parsed;
  } else if (!time_err->has_value()) {
    *time_err = parsed.error();
  }
}

base::Result<void> FinishRead(const base::json::Fields& f,
                              const std::optional<base::Error>& time_err) {
  if (!f.ok()) return base::Fail(*f.error());
  if (time_err) return base::Fail(*time_err);
  return {};
}

ordered_json ToJSON(const Foreground& f) {
  ordered_json j = ordered_json::object();
  j["app"] = f.App;
  j["pid"] = f.PID;
  j["title"] = f.Title;
  if (!f.Kind.empty()) j["kind"] = f.Kind;
  if (!f.URL.empty()) j["url"] = f.URL;
  return j;
}

ordered_json ToJSON(const Window& w) {
  ordered_json j = ordered_json::object();
  j["id"] = w.ID;
  j["title"] = w.Title;
  j["app"] = w.App;
  j["pid"] = w.PID;
  j["monitor"] = w.Monitor;
  j["focused"] = w.Focused;
  j["kind"] = w.Kind;
  return j;
}

ordered_json ToJSON(const Tab& t) {
  ordered_json j = ordered_json::object();
  j["id"] = t.ID;
  j["app"] = t.App;
  j["window"] = t.Window;
  j["title"] = t.Title;
  j["url"] = t.URL;
  j["active"] = t.Active;
  return j;
}

ordered_json ToJSON(const Snapshot& s) {
  ordered_json j = ordered_json::object();
  j["ts"] = s.TS.RFC3339Nano();
  j["tabs_ts"] = s.TabsTS.RFC3339Nano();
  j["foreground"] = ToJSON(s.Foreground);
  j["windows"] = ListJSON(s.Windows);
  j["tabs"] = ListJSON(s.Tabs);
  j["summary"] = s.Summary;
  if (!s.Errors.empty()) j["errors"] = s.Errors;
  return j;
}

std::string Marshal(const Snapshot& s) { return base::json::Marshal(ToJSON(s)); }

void ReadSnapshot(base::json::Fields& f, Snapshot* out, std::optional<base::Error>* time_err) {
  ReadTime(f, "ts", &out->TS, time_err);
  ReadTime(f, "tabs_ts", &out->TabsTS, time_err);
  base::json::Fields fg = f.Object("foreground", "ctxsnap.Foreground");
  ReadForeground(fg, &out->Foreground);
  ReadOptionalList<Window>(f, "windows", "ctxsnap.Window", &out->Windows, ReadWindow);
  ReadOptionalList<Tab>(f, "tabs", "ctxsnap.Tab", &out->Tabs, ReadTab);
  f.Get("summary", &out->Summary);
  f.Get("errors", &out->Errors);
}

base::Result<Snapshot> DecodeSnapshot(const ordered_json& value) {
  base::json::Fields f(value, "ctxsnap.Snapshot");
  Snapshot snap;
  std::optional<base::Error> time_err;
  ReadSnapshot(f, &snap, &time_err);
  if (auto done = FinishRead(f, time_err); !done) return base::Fail(done.error());
  return snap;
}

base::Result<Snapshot> ParseSnapshot(std::string_view text) {
  auto value = base::json::Parse(text);
  if (!value) return base::Fail(value.error());
  return DecodeSnapshot(*value);
}

}  // namespace ruvo::ctxsnap
