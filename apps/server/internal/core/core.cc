#include "core/core.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "ctxsnap/json_records.h"

namespace ruvo::core {
namespace {

using nlohmann::ordered_json;

void ReadCitation(base::json::Fields& f, Citation* out) {
  f.Get("source", &out->Source);
  f.Get("quote", &out->Quote);
}

void ReadHit(base::json::Fields& f, Hit* out) {
  f.Get("quote", &out->Quote);
  f.Get("source", &out->Source);
  f.Get("score", &out->Score);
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
  j["hits"] = ctxsnap::ListJSON(r.Hits);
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
  if (!e.Citations.empty()) j["citations"] = ctxsnap::ListJSON(e.Citations);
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
  j["citations"] = ctxsnap::ListJSON(r.Citations);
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
  ctxsnap::ReadOptionalList<Hit>(f, "hits", "core.Hit", &r.Hits, ReadHit);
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
  ctxsnap::ReadList<Citation>(f, "citations", "core.Citation", &e.Citations, ReadCitation);
  f.Get("reason", &e.Reason);
  ReadContext(f, "context", &e.Context, &time_err);
  if (auto done = ctxsnap::FinishRead(f, time_err); !done) return base::Fail(done.error());
  return e;
}

base::Result<QARecord> DecodeQARecord(const ordered_json& value) {
  base::json::Fields f(value, "core.QARecord");
  QARecord r;
  std::optional<base::Error> time_err;
  f.Get("id", &r.ID);
  ctxsnap::ReadTime(f, "ts", &r.TS, &time_err);
  f.Get("question", &r.Question);
  f.Get("answer", &r.Answer);
  ctxsnap::ReadOptionalList<Citation>(f, "citations", "core.Citation", &r.Citations, ReadCitation);
  ReadContext(f, "context", &r.Context, &time_err);
  if (auto done = ctxsnap::FinishRead(f, time_err); !done) return base::Fail(done.error());
  return r;
}

}  // namespace ruvo::core
