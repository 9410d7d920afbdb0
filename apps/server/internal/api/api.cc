// The handler of the local API: bearer check, GET /context, POST /query, POST /approvals/{id}.
#include "api/api.h"


#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/http_router.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace ruvo::api {

namespace http = base::http;

namespace {

// Whether `e` is a plain piece of the answer: a "token" with its text and nothing else.
bool PlainToken(const core::Event& e) {
  // Text is left out of the test on purpose, since the short form writes it. A field added to
  // core::Event has to be added here as well, or a token that carries it would be sent without it.
  return e.Type == "token" && e.Quote.empty() && e.Source.empty() && e.Kind.empty() &&
         e.Title.empty() && e.Action.empty() && e.Persona.empty() && e.Name.empty() &&
         e.Status.empty() && e.ID.empty() && e.Options.empty() && e.Citations.empty() &&
         e.Reason.empty() && !e.Context;
}

}  // namespace

void AppendEventFrame(std::string& out, const core::Event& e) {
  // Text "Hi" takes the short way and gives {"type":"token","text":"Hi"}; an empty text leaves the
  // key out and gives {"type":"token"}. A token with, say, a Source goes through core::Marshal.
  if (!PlainToken(e)) {
    base::sse::AppendFrame(out, e.Type, core::Marshal(e));
    return;
  }
  // Tokens are most of a stream: their JSON is written straight, with the same bytes as
  // core::Marshal's, without building a document for each.
  std::string json;
  // The fixed parts and the two quotes take 26 bytes, so 32 leaves 6 for escapes before the string
  // has to grow.
  json.reserve(e.Text.size() + 32);
  json += "{\"type\":\"token\"";
  if (!e.Text.empty()) {
    json += ",\"text\":";
    base::json::AppendQuote(json, e.Text);
  }
  json += '}';
  base::sse::AppendFrame(out, e.Type, json);
}

void EventStream::Emit(const core::Event& e) {
  std::string frame;
  AppendEventFrame(frame, e);
  (void)events_.SendRaw(frame);  // a client that went away is noticed through the context
}

void EventStream::Close() { events_.Close(); }

namespace {

base::Result<std::string> ReadFirstValue(http::ResponseWriter& w, http::ServerRequest& r) {
  return http::ReadFirstJSONValue(w, r, kMaxBody);
}

// Answers a body that could not be read: 413 for one that is too large, else `bad` with 400.
void BadBody(http::ResponseWriter& w, const base::Error& err, std::string_view bad) {
  if (base::Is(err, http::kRequestBodyTooLarge)) {
    http::WriteError(w, "request body too large", 413);
    return;
  }
  http::WriteError(w, bad, 400);
}

void ServeContext(const Deps& d, http::ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json");
  // Without a store, or before it holds a snapshot, the body is the JSON value null, still with
  // status 200.
  ctxsnap::SnapshotPtr snap = d.Store ? d.Store->Get() : nullptr;
  std::string body = snap ? ctxsnap::Marshal(*snap) : "null";
  body += "\n";
  w.WriteHeader(200);
  (void)w.Write(body);
}

// Every refusal comes before the 200 is written, because the status can't change after that. From
// then on a failure can only be reported as an event in the stream.
void ServeQuery(const Deps& d, http::ResponseWriter& w, http::ServerRequest& r) {
  std::optional<core::Query> query;
  auto body = ReadFirstValue(w, r);
  if (!body) return BadBody(w, body.error(), "bad query");
  if (auto value = base::json::ParseFirst(*body)) {
    if (auto decoded = core::DecodeQuery(*value)) query = std::move(*decoded);
  }
  // Catches unparsable JSON, a value that is no query, and a text of nothing but white space, such
  // as "  ".
  if (!query || base::TrimSpace(query->Text).empty()) {
    http::WriteError(w, "bad query", 400);
    return;
  }
  if (query->Mode.empty()) query->Mode = "ask";
  if (query->Mode != "ask") {
    http::WriteError(w, "mode not supported yet: " + query->Mode, 501);
    return;
  }

  // Taken once, so the context event, the asker and the stored record all refer to the same
  // snapshot.
  ctxsnap::SnapshotPtr snap = d.Store ? d.Store->Get() : nullptr;
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Flush();

  auto stream = std::make_shared<EventStream>(&w);
  core::Event context_event;
  context_event.Type = "context";
  context_event.Context = snap;
  stream->Emit(context_event);

  // Shared with the callback, which holds its own references to the stream, the slot and the lock.
  // The lock covers an emit that comes from another thread. When several answer events arrive, the
  // last one wins.
  auto answer = std::make_shared<std::optional<core::Event>>();
  auto answer_mu = std::make_shared<std::mutex>();
  core::Emit emit = [stream, answer, answer_mu](const core::Event& e) {
    if (e.Type == "answer") {
      std::lock_guard lock(*answer_mu);
      *answer = e;
    }
    stream->Emit(e);
  };

  base::Result<void> asked = d.Asker->Ask(r.context(), *query, snap, emit);

  std::optional<core::Event> last_answer;
  {
    std::lock_guard lock(*answer_mu);
    last_answer = *answer;
  }
  // A record needs both a successful run and an answer event; a run that fails after its answer
  // leaves none.
  if (asked && last_answer && d.Memory) {
    core::QARecord rec;
    rec.ID = base::RandomHex(8);
    rec.TS = base::Time::Now().UTC();
    rec.Question = query->Text;
    rec.Answer = last_answer->Text;
    if (!last_answer->Citations.empty()) rec.Citations = last_answer->Citations;
    rec.Context = snap;
    // A client leaving now must not lose the record.
    if (auto recorded = d.Memory->Record(base::WithoutCancel(r.context()), rec); !recorded) {
      base::Logf("memory record: {}", recorded.error().message());
    }
  }

  // The stream ends with exactly one of "done" and "error". A record that could not be stored is
  // only logged and still ends in "done".
  core::Event last;
  if (asked) {
    last.Type = "done";
  } else {
    last.Type = "error";
    last.Reason = asked.error().message();
  }
  stream->Emit(last);
  stream->Close();
}

void ServeResolve(const Deps& d, http::ResponseWriter& w, http::ServerRequest& r) {
  std::string option, actor;
  bool ok = false;
  auto body = ReadFirstValue(w, r);
  if (!body) return BadBody(w, body.error(), "bad body");
  if (auto value = base::json::ParseFirst(*body)) {
    base::json::Fields f(*value, "api.answer");
    f.Get("Option", &option);
    f.Get("Actor", &actor);
    ok = f.ok();
  }
  if (!ok) {
    http::WriteError(w, "bad body", 400);
    return;
  }
  auto resolved = d.Approvals->Resolve(r.PathValue("id"), option, actor);
  if (!resolved) {
    // An error without a status of its own has 0 here and is answered with 400.
    int status = resolved.error().status();
    http::WriteError(w, resolved.error().message(), status != 0 ? status : 400);
    return;
  }
  w.WriteHeader(204);
}

}  // namespace

http::Handler NewHandler(Deps d) {
  // The routes share one constant copy of the dependencies, kept alive by the handlers that
  // capture it. The query and approval routes exist only when their dependency is set.
  auto deps = std::make_shared<const Deps>(std::move(d));
  auto mux = std::make_shared<http::ServeMux>();
  (void)mux->Handle("GET /context", [deps](http::ResponseWriter& w, http::ServerRequest&) {
    ServeContext(*deps, w);
  });
  if (deps->Asker) {
    (void)mux->Handle("POST /query", [deps](http::ResponseWriter& w, http::ServerRequest& r) {
      ServeQuery(*deps, w, r);
    });
  }
  if (deps->Approvals) {
    (void)mux->Handle(
        "POST /approvals/{id}",
        [deps](http::ResponseWriter& w, http::ServerRequest& r) { ServeResolve(*deps, w, r); });
  }
  for (const auto& [pattern, handler] : deps->Extra) {
    // A pattern that the mux refuses is logged and left out; the remaining routes are still added.
    if (auto added = mux->Handle(pattern, handler); !added) {
      base::Logf("api: route {}: {}", pattern, added.error().message());
    }
  }
  return [mux, token = deps->Token](http::ResponseWriter& w, http::ServerRequest& r) {
    // Checked ahead of the routing, so it covers the extra routes too, and a request without the
    // token gets 401 whether or not its path exists.
    if (!HasBearer(r.header().Get("Authorization"), token)) {
      http::WriteError(w, "unauthorized", 401);
      return;
    }
    mux->ServeHTTP(w, r);
  };
}

}  // namespace ruvo::api
