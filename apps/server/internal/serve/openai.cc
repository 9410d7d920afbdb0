// The OpenAI-compatible chat endpoint.
#include <memory>
#include <string>
#include <utility>

#include "base/http_router.h"
#include "base/json.h"
#include "base/sse.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "serve/serve.h"

namespace ruvo::serve {

namespace {

using Json = nlohmann::ordered_json;

constexpr int64_t kMaxBody = int64_t{4} << 20;

Json Model(const std::string& id) {
  Json m = Json::object();
  m["id"] = id;
  m["object"] = "model";
  m["created"] = 0;
  m["owned_by"] = "ruvo";
  return m;
}

// Reads a chat request the way Go's decoder fills the record: keys without regard to case,
// other keys ignored, strict types.
base::Result<oaiRequest> DecodeRequest(const Json& value) {
  base::json::Fields f(value, "serve.oaiRequest");
  oaiRequest req;
  f.Get("model", &req.Model);
  f.Get("stream", &req.Stream);
  f.Records("messages", "serve.oaiMessage", [&](base::json::Fields& m) {
    oaiMessage msg;
    m.Get("role", &msg.Role);
    m.Get("content", &msg.Content);
    req.Messages.push_back(std::move(msg));
  });
  if (auto err = f.error()) return base::Fail(*err);
  return req;
}

// The values one response shares: id, created, model.
struct Stamp {
  std::string id;
  int64_t created;
  std::string model;
};

Json Choice(Json body, bool chunk, bool stop) {
  Json c = Json::object();
  c["index"] = 0;
  c[chunk ? "delta" : "message"] = std::move(body);
  c["finish_reason"] = stop ? Json("stop") : Json(nullptr);
  return c;
}

Json Envelope(const Stamp& s, bool chunk, Json choice) {
  Json j = Json::object();
  j["id"] = s.id;
  j["object"] = chunk ? "chat.completion.chunk" : "chat.completion";
  j["created"] = s.created;
  j["model"] = s.model;
  j["choices"] = Json::array({std::move(choice)});
  return j;
}

// The chunks of one streamed answer, each written and flushed as its own event; a client that
// left is not reported. Every chunk carries the same id, created and model, so the JSON around a
// streamed piece is made once and each piece is only quoted into it.
class ChunkStream {
 public:
  ChunkStream(base::http::ResponseWriter& w, Stamp stamp)
      : events_(w), stamp_(std::move(stamp)) {
    before_ = "{\"id\":";
    base::json::AppendQuote(before_, stamp_.id);
    before_ += ",\"object\":\"chat.completion.chunk\",\"created\":";
    before_ += std::to_string(stamp_.created);
    before_ += ",\"model\":";
    base::json::AppendQuote(before_, stamp_.model);
    before_ += ",\"choices\":[{\"index\":0,\"delta\":{\"content\":";
  }

  // A chunk whose delta holds `piece` as its content.
  void Content(std::string_view piece) {
    std::string json;
    json.reserve(before_.size() + piece.size() + 32);
    json += before_;
    base::json::AppendQuote(json, piece);
    json += "},\"finish_reason\":null}]}";
    (void)events_.Send("", json);
  }
  // A chunk with any delta; `stop` marks the last one.
  void Send(Json delta, bool stop) {
    (void)events_.Send("", base::json::Marshal(
                               Envelope(stamp_, true, Choice(std::move(delta), true, stop))));
  }
  void Done() { (void)events_.Send("", "[DONE]"); }

 private:
  base::sse::Writer events_;
  Stamp stamp_;
  std::string before_;  // a content chunk's JSON up to the piece
};

void ChatCompletions(const Deps& deps, base::http::ResponseWriter& w,
                     base::http::ServerRequest& r) {
  base::http::MaxBytesReader(w, r, kMaxBody);
  auto body = r.ReadBody();
  std::optional<oaiRequest> req;
  if (body) {
    auto value = base::json::ParseFirst(*body);
    if (value) {
      auto decoded = DecodeRequest(*value);
      if (decoded) req = std::move(*decoded);
    }
  }
  if (!req) {
    writeOAIError(w, 400, "invalid JSON body", "invalid_request_error");
    return;
  }
  auto query = toQuery(deps, *req);
  if (!query) {
    writeOAIError(w, 400, "unknown model or no user message", "invalid_request_error");
    return;
  }
  Stamp stamp;
  stamp.id = "chatcmpl-" + std::to_string(base::Time::Now().UnixNano());
  stamp.created = base::Time::Now().UnixSeconds();
  stamp.model = req->Model.empty() ? "ruvo" : req->Model;

  if (!req->Stream) {
    auto res = runAsk(r.context(), deps, *query, nullptr);
    if (!res) {
      writeOAIError(w, 500, res.error().message(), "server_error");
      return;
    }
    Json message = Json::object();
    message["role"] = "assistant";
    message["content"] = renderText(*res);
    writeJSON(w, 200, Envelope(stamp, false, Choice(std::move(message), false, true)));
    return;
  }

  ChunkStream chunks(w, stamp);
  (void)w.Flush();  // the status goes out at once
  chunks.Send(Json{{"role", "assistant"}}, false);
  // The chunk function runs under runAsk's lock, so chunks go out one at a time, in order; the
  // writes below come after runAsk has returned.
  auto res = runAsk(r.context(), deps, *query,
                    [&](std::string_view piece) { chunks.Content(piece); });
  if (!res) {
    chunks.Content("\n[ruvo error: " + res.error().message() + "]");
  } else if (res->Streamed && !res->Answer.empty() && !res->Citations.empty()) {
    std::string rendered = renderText(*res);
    std::string rest = rendered.starts_with(res->Answer) ? rendered.substr(res->Answer.size())
                                                         : rendered;
    if (!rest.empty()) chunks.Content(rest);
  }
  chunks.Send(Json::object(), true);
  chunks.Done();
}

}  // namespace

std::string oaiMessage::text() const {
  if (Content.is_string()) return Content.get<std::string>();
  if (!Content.is_array()) return "";
  // A list of parts, read as Go reads it: one part of the wrong shape makes the whole list
  // unreadable, and a null part is an empty one.
  std::vector<std::string> texts;
  for (const auto& part : Content) {
    if (part.is_null()) continue;
    if (!part.is_object()) return "";
    std::string type, text;
    base::json::Fields f(part, "serve.oaiPart");
    f.Get("type", &type);
    f.Get("text", &text);
    if (!f.ok()) return "";
    if (type == "text") texts.push_back(std::move(text));
  }
  return base::Join(texts, "\n");
}

std::optional<core::Query> toQuery(const Deps& deps, const oaiRequest& request) {
  std::string text;
  for (auto it = request.Messages.rbegin(); it != request.Messages.rend(); ++it) {
    if (it->Role == "user") {
      text = it->text();
      break;
    }
  }
  if (base::TrimSpace(text).empty()) return std::nullopt;
  if (request.Model.empty() || request.Model == "ruvo") return core::Query{text, "ask", ""};
  for (const auto& agent : deps.Agents) {
    if (agent == request.Model) return core::Query{text, "agent", request.Model};
  }
  return std::nullopt;
}

void writeJSON(base::http::ResponseWriter& w, int status, const Json& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::json::Marshal(value) + "\n");
}

void writeOAIError(base::http::ResponseWriter& w, int status, std::string_view message,
                   std::string_view type) {
  Json err = Json::object();
  err["message"] = std::string(message);
  err["type"] = std::string(type);
  writeJSON(w, status, Json{{"error", std::move(err)}});
}

base::http::Handler NewOpenAIHandler(const Deps& deps) {
  auto mux = std::make_shared<base::http::ServeMux>();
  (void)mux->Handle("GET /v1/models", [deps](base::http::ResponseWriter& w,
                                             base::http::ServerRequest&) {
    Json data = Json::array({Model("ruvo")});
    for (const auto& name : deps.Agents) data.push_back(Model(name));
    Json list = Json::object();
    list["object"] = "list";
    list["data"] = std::move(data);
    writeJSON(w, 200, list);
  });
  (void)mux->Handle("POST /v1/chat/completions",
                    [deps](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
                      ChatCompletions(deps, w, r);
                    });
  return [mux](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    mux->ServeHTTP(w, r);
  };
}

}  // namespace ruvo::serve
