// The turn loop over chat completions, whole responses.
#include "base/json.h"
#include "kestrix/client.h"
#include "kestrix/client_internal.h"
#include "kestrix/emit.h"

namespace kestrix {
namespace {

// What the loop reads of a chat-completions response.
struct ChatReply {
  bool hasChoice = false;
  std::string content;
  std::vector<Json> toolCalls;  // {"id", "name", "arguments"} as received
  Json usage;
  Json raw;  // the whole response when it is an object, else null
};

// Decodes a response with the strictness of a typed decoder: a member of another JSON type than
// the one read fails the decoding.
base::Result<ChatReply> DecodeChat(std::string_view bytes) {
  auto parsed = base::json::Parse(bytes);
  if (!parsed) return base::Fail(parsed.error());
  ChatReply reply;
  if (parsed->is_object()) reply.raw = *parsed;
  base::json::Fields f(*parsed, "kestrix.chatResponse");
  bool first = true;
  f.Records("choices", "kestrix.chatChoice", [&](base::json::Fields& choice) {
    base::json::Fields m = choice.Object("message", "kestrix.chatMessage");
    std::string role, content;
    m.Get("role", &role);
    m.Get("content", &content);
    std::vector<Json> calls;
    m.Records("tool_calls", "kestrix.chatToolCall", [&](base::json::Fields& call) {
      std::string id, type, name, arguments;
      call.Get("id", &id);
      call.Get("type", &type);
      base::json::Fields fn = call.Object("function", "kestrix.chatFunction");
      fn.Get("name", &name);
      fn.Get("arguments", &arguments);
      calls.push_back(Json{{"id", id}, {"name", name}, {"arguments", arguments}});
    });
    if (first) {
      reply.hasChoice = true;
      reply.content = std::move(content);
      reply.toolCalls = std::move(calls);
      first = false;
    }
  });
  if (const Json* u = f.Find("usage"); u != nullptr && !u->is_null()) {
    if (!u->is_object()) {
      std::string kind = u->is_string()    ? "string"
                         : u->is_array()   ? "array"
                         : u->is_boolean() ? "bool"
                                           : "number";
      return base::Failf(
          "json: cannot unmarshal {} into Go struct field chatResponse.usage of type "
          "map[string]interface {{}}",
          kind);
    }
    reply.usage = *u;
  }
  if (auto err = f.error()) return base::Fail(*err);
  return reply;
}

}  // namespace

RunOutcome Client::runOpenAI(const base::Context& ctx, const Json& input, const Toolkit* toolkit,
                             const Messages& history) {
  auto key = resolveKey();
  if (!key) return RunOutcome{{}, key.error()};
  Run_ r;
  r.key = std::move(*key);
  std::string base = opts_.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  r.url = base + "/chat/completions";
  if (!history.empty()) {
    r.messages = history;
  } else if (std::string sys = system(toolkit); !sys.empty()) {
    r.messages.push_back(Json{{"role", "system"}, {"content", sys}});
  }
  if (!(input.is_string() && input.get_ref<const std::string&>() == resumeMarker)) {
    r.messages.push_back(userMessage(input));
  }
  r.tools = ToOpenAI(requestTools(toolkit));
  r.start = base::Clock::now();
  r.model = opts_.Model;
  base::http::Headers headers;
  headers.Set("Authorization", "Bearer " + r.key);

  // The failure epilogue: every error after the set-up passes through here.
  auto fail = [&](const base::Error& err) -> RunOutcome {
    emitRunError(r.model, r.start, r.records, r.turns, r.usage, err);
    r.messages = keepPartial(ctx, std::move(r.messages));
    if (isRunTimeout(ctx, err)) {
      return RunOutcome{
          timedOutRun(r.model, std::move(r.messages), std::move(r.records), r.turns, r.usage),
          RunTimeoutError{opts_.TimeoutMs}.ToError()};
    }
    return RunOutcome{{}, err};
  };
  const Hooks* hooks = opts_.Hooks ? &*opts_.Hooks : nullptr;

  for (int turn = 0; turn < maxTurns(); ++turn) {
    ++r.turns;
    std::string model = opts_.Model;
    if (hooks != nullptr && hooks->BeforeLLM) {
      auto ov = hooks->BeforeLLM(ctx, BeforeLLMEvent{r.messages, r.tools, opts_.Model, turn});
      if (!ov) return fail(ov.error());
      if (*ov) {
        if ((*ov)->Messages) r.messages = *(*ov)->Messages;
        if ((*ov)->Tools) r.tools = *(*ov)->Tools;
        if (!(*ov)->Model.empty()) model = (*ov)->Model;
      }
    }
    auto wire = emitMessages(r.messages);
    if (!wire) return fail(wire.error());
    Json body = Json::object();
    body["model"] = model;
    body["messages"] = Json(*wire ? **wire : r.messages);
    if (!r.tools.empty()) {
      body["tools"] = Json(r.tools);
      body["tool_choice"] = "auto";
    }
    finalizeBody(body);
    auto requestStart = base::Clock::now();
    r.model = model;
    auto bytes = postJSON(ctx, r.url, headers, base::json::Marshal(body));
    if (!bytes) {
      emitLLM(model, "error", requestStart, 0, 0);
      return fail(bytes.error());
    }
    auto reply = DecodeChat(*bytes);
    if (!reply) {
      emitLLM(model, "error", requestStart, 0, 0);
      return fail(reply.error());
    }
    auto [promptTokens, completionTokens] = perCall(reply->usage, "openai");
    emitLLM(model, "ok", requestStart, promptTokens, completionTokens);
    addUsage(r.usage, reply->usage, "openai");
    if (hooks != nullptr && hooks->AfterLLM) {
      if (auto ok = hooks->AfterLLM(ctx, AfterLLMEvent{reply->raw, model, turn}); !ok) {
        return fail(ok.error());
      }
    }
    if (!reply->hasChoice) {
      return RunOutcome{endRun(r.model, r.start, "", r.turns, std::move(r.messages),
                               std::move(r.records), r.usage),
                        std::nullopt};
    }
    Json assistant{{"role", "assistant"}, {"content", reply->content}};
    std::vector<TurnCall> calls;
    if (!reply->toolCalls.empty()) {
      Json list = Json::array();
      for (const Json& c : reply->toolCalls) {
        list.push_back(
            Json{{"id", c["id"]},
                 {"type", "function"},
                 {"function", Json{{"name", c["name"]}, {"arguments", c["arguments"]}}}});
        calls.push_back(TurnCall{c["id"].get<std::string>(), c["name"].get<std::string>(),
                                 c["arguments"].get<std::string>()});
      }
      assistant["tool_calls"] = std::move(list);
    }
    r.messages.push_back(std::move(assistant));
    if (calls.empty()) {
      return RunOutcome{endRun(r.model, r.start, reply->content, r.turns, std::move(r.messages),
                               std::move(r.records), r.usage),
                        std::nullopt};
    }
    TurnTools tt = runTurnTools(ctx, toolkit, calls, turn, nullptr);
    if (!tt.err) mergeRelayCalls(tt.pendings);
    // Every call that completed enters the transcript in the reply's order, also when the turn
    // failed or pauses, so that a continued conversation has an answer for each call that ran.
    std::optional<size_t> paused;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (tt.records[i]) r.records.push_back(std::move(*tt.records[i]));
      if (tt.messages[i]) r.messages.push_back(std::move(*tt.messages[i]));
      if (!paused && tt.pendings[i]) paused = i;
    }
    if (tt.err) return fail(*tt.err);
    if (paused) {
      return RunOutcome{pendingRun(r.model, r.start, std::move(r.messages), *tt.pendings[*paused],
                                   std::move(r.records), r.turns, r.usage),
                        std::nullopt};
    }
  }
  std::string text = lastText(r.messages);
  return RunOutcome{endRunExhausted(r.model, r.start, std::move(text), r.turns,
                                    std::move(r.messages), std::move(r.records), r.usage),
                    std::nullopt};
}

}  // namespace kestrix
