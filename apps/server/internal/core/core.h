// The types every layer of the answering chain shares: the question, the streamed events, the
// recalled passages and the remembered question and answer, with their JSON forms; and the
// narrow interfaces the layers implement (Asker, Approvals, Memory).
//
// The records are plain values. The interfaces say for themselves how they may be called across
// threads.
#ifndef RUVO_CORE_CORE_H_
#define RUVO_CORE_CORE_H_

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "ctxsnap/ctxsnap.h"

namespace ruvo::core {

// One question. JSON: "text" and "mode" always, "agent" only when not empty.
struct Query {
  std::string Text{};
  std::string Mode{};   // "ask"; empty counts as "ask"
  std::string Agent{};  // optional agent name, passed on unchanged
};

// The source and quote of a statement in an answer. JSON: "source" and "quote", always.
struct Citation {
  std::string Source{};
  std::string Quote{};
};

// One recalled passage. JSON: "quote", "source" and "score", always.
struct Hit {
  std::string Quote{};
  std::string Source{};
  double Score = 0;
};

// The result of a recall: passages, or why there are none. JSON: "hits" (null when absent, []
// when empty) and "abstain" only when not empty.
struct Recall {
  std::optional<std::vector<Hit>> Hits{};
  std::string Abstain{};
};

// One item of a streamed answer, sent as a server-sent event named after its type. JSON: "type"
// always, then each other member in field order, left out when empty ("context" when absent).
struct Event {
  std::string Type{};
  std::string Text{};
  std::string Quote{};
  std::string Source{};
  std::string Kind{};
  std::string Title{};
  std::string Action{};
  std::string Persona{};
  std::string Name{};
  std::string Status{};
  std::string ID{};
  std::vector<std::string> Options{};
  std::vector<Citation> Citations{};
  std::string Reason{};
  ctxsnap::SnapshotPtr Context{};  // null: absent
};

// What the memory keeps of one answered question; one line of memory/qa.jsonl. JSON: every key
// always, in field order; "ts" as RFC 3339 with up to nine fractional digits, "citations" null
// when absent, "context" null when absent.
struct QARecord {
  std::string ID{};
  base::Time TS{};
  std::string Question{};
  std::string Answer{};
  std::optional<std::vector<Citation>> Citations{};
  ctxsnap::SnapshotPtr Context{};
};

// The function through which a layer hands each event of an answer to its caller. Layers may
// call it from several threads at once; whoever writes the events serialises them.
using Emit = std::function<void(const Event&)>;

// One layer of the answering chain (usage counter, quick commands, runtime, remote client).
// Implementations are safe to call from several threads at once.
class Asker {
 public:
  virtual ~Asker() = default;

  // Answers `q`, handing every event of the answer to `emit` in order, and returns when the
  // answer is complete. `snap` is the desktop context of the question (may be null). Returns
  // the error that ended the answer; the caller turns it into the stream's last event.
  virtual base::Result<void> Ask(const base::Context& ctx, const Query& q,
                                 const ctxsnap::SnapshotPtr& snap, const Emit& emit) = 0;
};

// The user's answer to an approval request.
struct Choice {
  std::string Option{};  // one of the offered options
  std::string Actor{};   // who answered, e.g. "mac-ui"
};

// The meeting point between an action that waits for the user's consent and the user's answer,
// which arrives later on another connection. Safe to use from several threads at once.
class Approvals {
 public:
  virtual ~Approvals() = default;

  // Asks the user `text` with `options`: announces the request through `emit` as an "approval"
  // event carrying a fresh id, then waits for Resolve of that id or for `ctx` to end. Returns
  // the choice, or the context's error. The request is forgotten either way.
  virtual base::Result<Choice> Request(const base::Context& ctx, const std::string& text,
                                       const std::vector<std::string>& options,
                                       const Emit& emit) = 0;

  // Delivers the user's choice to the pending request `id`. Fails with an error that carries
  // HTTP status 404 for an id that is not pending, 400 for an empty actor or an option that was
  // not offered.
  virtual base::Result<void> Resolve(const std::string& id, const std::string& option,
                                     const std::string& actor) = 0;
};

// The question-and-answer memory. Safe to use from several threads at once.
class Memory {
 public:
  virtual ~Memory() = default;

  // Earlier questions and answers that bear on `question`, or an abstain reason. `snap` (may be
  // null) tells which app is in front.
  virtual base::Result<core::Recall> Recall(const base::Context& ctx, const std::string& question,
                                            const ctxsnap::SnapshotPtr& snap) = 0;

  // Keeps one answered question.
  virtual base::Result<void> Record(const base::Context& ctx, const QARecord& rec) = 0;
};

// ---------------------------------------------------------------------------------------------
// JSON forms

// The JSON value of each record, members in the order and with the omissions given above.
nlohmann::ordered_json ToJSON(const Query& q);
nlohmann::ordered_json ToJSON(const Citation& c);
nlohmann::ordered_json ToJSON(const Hit& h);
nlohmann::ordered_json ToJSON(const Recall& r);
nlohmann::ordered_json ToJSON(const Event& e);
nlohmann::ordered_json ToJSON(const QARecord& r);

// The compact JSON bytes of a record, on one line, without a trailing newline: what goes after
// "data: " in an event frame and what memory/qa.jsonl holds per line.
std::string Marshal(const Query& q);
std::string Marshal(const Recall& r);
std::string Marshal(const Event& e);
std::string Marshal(const QARecord& r);

// Readers of a decoded JSON value, as the service reads bodies, streams and files: keys matched
// without regard to case, unknown keys ignored, missing keys left empty, strict types. Each
// fails with the first decoding error; a value that is neither an object nor null is an error.
base::Result<Query> DecodeQuery(const nlohmann::ordered_json& value);
base::Result<Recall> DecodeRecall(const nlohmann::ordered_json& value);
base::Result<Event> DecodeEvent(const nlohmann::ordered_json& value);
base::Result<QARecord> DecodeQARecord(const nlohmann::ordered_json& value);

}  // namespace ruvo::core

#endif  // RUVO_CORE_CORE_H_
