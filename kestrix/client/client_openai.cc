// The run set-up, the turn body and the turn loop over whole responses, shared by both wire
// styles; the decoding of a whole chat-completions response.
#include "base/json.h"
#include "kestrix/client.h"
#include "kestrix/client/client_internal.h"
#include "kestrix/client/emit.h"

namespace kestrix {

std::string jsonKind(const Json& value) {
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  if (value.is_boolean()) return "bool";
  if (value.is_object()) return "object";
  return "number";
}

// Decodes a response with the strictness of a typed decoder: a member of another JSON type than
// the one read fails the decoding.
base::Result<TurnReply> decodeChat(std::string_view bytes) {
  auto parsed = base::json::Parse(bytes);
  if (!parsed) return base::Fail(parsed.error());
  TurnReply reply;
  if (parsed->is_object()) reply.raw = *parsed;
  base::json::Fields f(*parsed, "kestrix.chatResponse");
  bool first = true;
  reply.empty = true;
  f.Records("choices", "kestrix.chatChoice", [&](base::json::Fields& choice) {
    base::json::Fields m = choice.Object("message", "kestrix.chatMessage");
    std::string role, content;
    m.Get("role", &role);
    m.Get("content", &content);
    std::vector<TurnCall> calls;
    m.Records("tool_calls", "kestrix.chatToolCall", [&](base::json::Fields& call) {
      TurnCall c;
      std::string type;
      call.Get("id", &c.id);
      call.Get("type", &type);
      base::json::Fields fn = call.Object("function", "kestrix.chatFunction");
      fn.Get("name", &c.name);
      fn.Get("arguments", &c.argsText);
      calls.push_back(std::move(c));
    });
    if (first) {
      reply.empty = false;
      reply.text = std::move(content);
      reply.calls = std::move(calls);
      first = false;
    }
  });
  if (const Json* u = f.Find("usage"); u != nullptr && !u->is_null()) {
    if (!u->is_object()) {
      return base::Failf(
          "json: cannot unmarshal {} into Go struct field chatResponse.usage of type "
          "map[string]interface {{}}",
          jsonKind(*u));
    }
    reply.usage = *u;
  }
  if (auto err = f.error()) return base::Fail(*err);
  Json assistant{{"role", "assistant"}, {"content", reply.text}};
  if (!reply.calls.empty()) {
    Json list = Json::array();
    for (const TurnCall& c : reply.calls) list.push_back(c.wire());
    assistant["tool_calls"] = std::move(list);
  }
  reply.assistant = std::move(assistant);
  return reply;
}

base::Result<ClientImpl::Run_> ClientImpl::startRun(const Json& input,
                                                    const std::shared_ptr<const Toolkit>& toolkit,
                                                    const Messages& history) const {
  auto key = resolveKey();
  if (!key) return base::Fail(key.error());
  Run_ r;
  std::string root = opts_.BaseURL;
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (anthropic()) {
    // A base URL given with or without its version segment reaches the same endpoint.
    r.anthropic = true;
    r.url = root.ends_with("/v1") ? root + "/messages" : root + "/v1/messages";
    r.headers.Set("x-api-key", *key);
    r.headers.Set("anthropic-version", "2023-06-01");
    // The system prompt travels beside the messages, never in them.
    r.system = system(toolkit.get());
    r.messages = history;
    r.tools = ToAnthropic(requestTools(toolkit));
  } else {
    r.url = root + "/chat/completions";
    r.headers.Set("Authorization", "Bearer " + *key);
    if (!history.empty()) {
      r.messages = history;
    } else if (std::string sys = system(toolkit.get()); !sys.empty()) {
      r.messages.push_back(Json{{"role", "system"}, {"content", sys}});
    }
    r.tools = ToOpenAI(requestTools(toolkit));
  }
  if (!(input.is_string() && input.get_ref<const std::string&>() == resumeMarker)) {
    r.messages.push_back(userMessage(input));
  }
  r.start = base::Clock::now();
  r.model = opts_.Model;
  return r;
}

base::Result<Json> ClientImpl::turnBody(const base::Context& ctx, Run_& r, int turn,
                                        bool stream) const {
  std::string model = opts_.Model;
  if (opts_.Hooks && opts_.Hooks->BeforeLLM) {
    auto ov = opts_.Hooks->BeforeLLM(ctx, BeforeLLMEvent{r.messages, r.tools, opts_.Model, turn});
    if (!ov) return base::Fail(ov.error());
    if (*ov) {
      if ((*ov)->Messages) r.messages = *(*ov)->Messages;
      if ((*ov)->Tools) r.tools = *(*ov)->Tools;
      if (!(*ov)->Model.empty()) model = (*ov)->Model;
    }
  }
  auto wire = emitMessages(r.messages);
  if (!wire) return base::Fail(wire.error());
  Json body = Json::object();
  body["model"] = model;
  if (r.anthropic) {
    body["max_tokens"] = 4096;
    body["messages"] = Json(*wire ? **wire : r.messages);
    if (!r.system.empty()) body["system"] = r.system;
    if (!r.tools.empty()) body["tools"] = Json(r.tools);
    if (stream) body["stream"] = true;
  } else {
    body["messages"] = Json(*wire ? **wire : r.messages);
    if (stream) {
      body["stream"] = true;
      body["stream_options"] = Json{{"include_usage", true}};
    }
    if (!r.tools.empty()) {
      body["tools"] = Json(r.tools);
      body["tool_choice"] = "auto";
    }
  }
  finalizeBody(body);
  r.model = std::move(model);
  return body;
}

RunOutcome ClientImpl::runTurns(const base::Context& ctx, const Json& input,
                                const std::shared_ptr<const Toolkit>& kit,
                                const Messages& history) {
  const Toolkit* toolkit = kit.get();
  auto started = startRun(input, kit, history);
  if (!started) return RunOutcome{{}, started.error()};
  Run_& r = *started;
  const std::string_view style = r.anthropic ? "anthropic" : "openai";

  // The failure epilogue: every error after the set-up passes through here.
  auto fail = [&](const base::Error& err) -> RunOutcome {
    if (!failRun(ctx, r, err)) return RunOutcome{{}, err};
    return RunOutcome{timedOutRun(r), RunTimeoutError{opts_.TimeoutMs}.ToError()};
  };
  const Hooks* hooks = opts_.Hooks ? &*opts_.Hooks : nullptr;

  while (r.turns < maxTurns()) {
    const int turn = r.turns++;
    auto body = turnBody(ctx, r, turn, /*stream=*/false);
    if (!body) return fail(body.error());
    auto requestStart = base::Clock::now();
    auto bytes = postJSON(ctx, r.url, r.headers, base::json::Marshal(*body));
    if (!bytes) {
      emitLLM(r.model, "error", requestStart, 0, 0);
      return fail(bytes.error());
    }
    auto reply = r.anthropic ? decodeMessages(*bytes) : decodeChat(*bytes);
    if (!reply) {
      emitLLM(r.model, "error", requestStart, 0, 0);
      return fail(reply.error());
    }
    auto [promptTokens, completionTokens] = perCall(reply->usage, style);
    emitLLM(r.model, "ok", requestStart, promptTokens, completionTokens);
    addUsage(r.usage, reply->usage, style);
    if (hooks != nullptr && hooks->AfterLLM) {
      if (auto ok = hooks->AfterLLM(ctx, AfterLLMEvent{reply->raw, r.model, turn}); !ok) {
        return fail(ok.error());
      }
    }
    if (reply->empty) return RunOutcome{endRun(r, ""), std::nullopt};
    r.messages.push_back(std::move(reply->assistant));
    if (reply->calls.empty()) return RunOutcome{endRun(r, std::move(reply->text)), std::nullopt};
    TurnTools tt = runTurnTools(ctx, toolkit, reply->calls, turn, nullptr);
    std::optional<size_t> paused = r.addTurnTools(tt);
    if (tt.err) return fail(*tt.err);
    if (paused) return RunOutcome{pendingRun(r, *tt.pendings[*paused]), std::nullopt};
  }
  return RunOutcome{endRunExhausted(r), std::nullopt};
}

}  // namespace kestrix
