#include "core/core.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"

namespace ruvo::core {
namespace {

using nlohmann::ordered_json;

ordered_json CitationList(const std::vector<Citation>& citations) {
  ordered_json list = ordered_json::array();
  for (const Citation& c : citations) list.push_back(ToJSON(c));
  return list;
}

void ReadCitation(base::json::Fields& f, Citation* out) {
  f.Get("source", &out->Source);
  f.Get("quote", &out->Quote);
}

void ReadHit(base::json::Fields& f, Hit* out) {
  f.Get("quote", &out->Quote);
  f.Get("source", &out->Source);
  f.Get("score", &out->Score);
}

// Reads a list of records under `key` into `*out`; null empties it, missing leaves it.
template <typename T, typename ReadFn>
void ReadList(base::json::Fields& f, std::string_view key, std::string_view type,
              std::vector<T>* out, ReadFn read) {
  const ordered_json* member = f.Find(key);
  if (member == nullptr) return;
  out->clear();
  if (member->is_null()) return;
  f.Records(key, type, [&](base::json::Fields& item) {
    T value;
    read(item, &value);
    out->push_back(std::move(value));
  });
}

// Like ReadList, but keeps null (absent) apart from an empty list.
template <typename T, typename ReadFn>
void ReadOptionalList(base::json::Fields& f, std::string_view key, std::string_view type,
                      std::optional<std::vector<T>>* out, ReadFn read) {
  const ordered_json* member = f.Find(key);
  if (member == nullptr) return;
  if (member->is_null()) {
    out->reset();
    return;
  }
  std::vector<T> items;
  ReadList(f, key, type, &items, read);
  *out = std::move(items);
}

// Reads the snapshot under `key`: null makes it absent, an object a new snapshot.
void ReadContext(base::json::Fields& f, std::string_view key, ctxsnap::SnapshotPtr* out,
                 std::optional<base::Error>* time_err) {
  const ordered_json* member = f.Find(key);
  if (member == nullptr) return;
  if (member->is_null()) {
    out->reset();
    return;
  }
  base::json::Fields sf = f.Object(key, "ctxsnap.Snapshot");
  auto snap = std::make_shared<ctxsnap::Snapshot>();
  ctxsnap::ReadSnapshot(sf, snap.get(), time_err);
  *out = std::move(snap);
}

// The first error of a finished read: the decoder's, else a time that did not parse.
base::Result<void> Finish(const base::json::Fields& f, const std::optional<base::Error>& time_err) {
  if (!f.ok()) return base::Fail(*f.error());
  if (time_err) return base::Fail(*time_err);
  return {};
}

}  // namespace

ordered_json ToJSON(const Query& q) {
  ordered_json j = ordered_json::object();
  j["text"] = q.Text;
  j["mode"] = q.Mode;
  if (!q.Agent.empty()) j["agent"] = q.Agent;
  return j;
}

ordered_json ToJSON(const Citation& c) {
  ordered_json j = ordered_json::object();
  j["source"] = c.Source;
  j["quote"] = c.Quote;
  return j;
}

ordered_json ToJSON(const Hit& h) {
  ordered_json j = ordered_json::object();
  j["quote"] = h.Quote;
  j["source"] = h.Source;
  j["score"] = h.Score;
  return j;
}

ordered_json ToJSON(const Recall& r) {
  ordered_json j = ordered_json::object();
  if (r.Hits) {
    ordered_json list = ordered_json::array();
    for (const Hit& h : *r.Hits) list.push_back(ToJSON(h));
    j["hits"] = std::move(list);
  } else {
    j["hits"] = nullptr;
  }
  if (!r.Abstain.empty()) j["abstain"] = r.Abstain;
  return j;
}

ordered_json ToJSON(const Event& e) {
  ordered_json j = ordered_json::object();
  j["type"] = e.Type;
  auto text = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  text("text", e.Text);
  text("quote", e.Quote);
  text("source", e.Source);
  text("kind", e.Kind);
  text("title", e.Title);
  text("action", e.Action);
  text("persona", e.Persona);
  text("name", e.Name);
  text("status", e.Status);
  text("id", e.ID);
  if (!e.Options.empty()) j["options"] = e.Options;
  if (!e.Citations.empty()) j["citations"] = CitationList(e.Citations);
  text("reason", e.Reason);
  if (e.Context) j["context"] = ctxsnap::ToJSON(*e.Context);
  return j;
}

ordered_json ToJSON(const QARecord& r) {
  ordered_json j = ordered_json::object();
  j["id"] = r.ID;
  j["ts"] = r.TS.RFC3339Nano();
  j["question"] = r.Question;
  j["answer"] = r.Answer;
  j["citations"] = r.Citations ? CitationList(*r.Citations) : ordered_json(nullptr);
  j["context"] = r.Context ? ctxsnap::ToJSON(*r.Context) : ordered_json(nullptr);
  return j;
}

std::string Marshal(const Query& q) { return base::json::Marshal(ToJSON(q)); }
std::string Marshal(const Recall& r) { return base::json::Marshal(ToJSON(r)); }
std::string Marshal(const Event& e) { return base::json::Marshal(ToJSON(e)); }
std::string Marshal(const QARecord& r) { return base::json::Marshal(ToJSON(r)); }

base::Result<Query> DecodeQuery(const ordered_json& value) {
  base::json::Fields f(value, "core.Query");
  Query q;
  f.Get("text", &q.Text);
  f.Get("mode", &q.Mode);
  f.Get("agent", &q.Agent);
  if (!f.ok()) return base::Fail(*f.error());
  return q;
}

base::Result<Recall> DecodeRecall(const ordered_json& value) {
  base::json::Fields f(value, "core.Recall");
  Recall r;
  ReadOptionalList<Hit>(f, "hits", "core.Hit", &r.Hits, ReadHit);
  f.Get("abstain", &r.Abstain);
  if (!f.ok()) return base::Fail(*f.error());
  return r;
}

base::Result<Event> DecodeEvent(const ordered_json& value) {
  base::json::Fields f(value, "core.Event");
  Event e;
  std::optional<base::Error> time_err;
  f.Get("type", &e.Type);
  f.Get("text", &e.Text);
  f.Get("quote", &e.Quote);
  f.Get("source", &e.Source);
  f.Get("kind", &e.Kind);
  f.Get("title", &e.Title);
  f.Get("action", &e.Action);
  f.Get("persona", &e.Persona);
  f.Get("name", &e.Name);
  f.Get("status", &e.Status);
  f.Get("id", &e.ID);
  f.Get("options", &e.Options);
  ReadList<Citation>(f, "citations", "core.Citation", &e.Citations, ReadCitation);
  f.Get("reason", &e.Reason);
  ReadContext(f, "context", &e.Context, &time_err);
  if (auto done = Finish(f, time_err); !done) return base::Fail(done.error());
  return e;
}

base::Result<QARecord> DecodeQARecord(const ordered_json& value) {
  base::json::Fields f(value, "core.QARecord");
  QARecord r;
  std::optional<base::Error> time_err;
  f.Get("id", &r.ID);
  std::string ts;
  if (f.Get("ts", &ts) == base::json::Fields::kSet) {
    auto parsed = base::ParseRFC3339(ts);
    if (parsed) {
      r.TS = *parsed;
    } else {
      time_err = parsed.error();
    }
  }
  f.Get("question", &r.Question);
  f.Get("answer", &r.Answer);
  ReadOptionalList<Citation>(f, "citations", "core.Citation", &r.Citations, ReadCitation);
  ReadContext(f, "context", &r.Context, &time_err);
  if (auto done = Finish(f, time_err); !done) return base::Fail(done.error());
  return r;
}

}  // namespace ruvo::core
