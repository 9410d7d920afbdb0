// The chat-completions wire: the run set-up and turn body that both loops share, and the turn
// loop over whole responses.
#include "base/json.h"
#include "kestrix/client.h"
#include "kestrix/client_internal.h"
#include "kestrix/emit.h"

namespace kestrix {
namespace {

// One tool call of a chat-completions response, as received.
struct ChatCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// What the loop reads of a chat-completions response.
struct ChatReply {
  bool hasChoice = false;
  std::string content;
  std::vector<ChatCall> toolCalls;
  Json usage;
  Json raw;  // the whole response when it is an object, else null
};

// Decodes a response with the strictness of a typed decoder: a member of another JSON type than
// the one read fails the decoding.
base::Result<ChatReply> DecodeChat(std::string_view bytes) {
  auto parsed = base::json::Parse(bytes);
  if (!parsed) return base::Fail(parsed.error());
  ChatReply reply;
  // Kept for the AfterLLM hook, which sees the response as received, including members that are
  // not decoded here.
  if (parsed->is_object()) reply.raw = *parsed;
  base::json::Fields f(*parsed, "kestrix.chatResponse");
  bool first = true;
  f.Records("choices", "kestrix.chatChoice", [&](base::json::Fields& choice) {
    base::json::Fields m = choice.Object("message", "kestrix.chatMessage");
    // The role, like the type of a call below, is read only so that a wrong JSON type is noticed;
    // its value is not used.
    std::string role, content;
    m.Get("role", &role);
    m.Get("content", &content);
    std::vector<ChatCall> calls;
    m.Records("tool_calls", "kestrix.chatToolCall", [&](base::json::Fields& call) {
      ChatCall c;
      std::string type;
      call.Get("id", &c.id);
      call.Get("type", &type);
      base::json::Fields fn = call.Object("function", "kestrix.chatFunction");
      fn.Get("name", &c.name);
      fn.Get("arguments", &c.arguments);
      calls.push_back(std::move(c));
    });
    // Later choices are decoded as well, but only the first is kept: from "A" and "B" the content
    // is "A".
    if (first) {
      reply.hasChoice = true;
      reply.content = std::move(content);
      reply.toolCalls = std::move(calls);
      first = false;
    }
  });
  // A missing or null usage leaves reply.usage null and is no error.
  if (const Json* u = f.Find("usage"); u != nullptr && !u->is_null()) {
    if (!u->is_object()) {
      // Null and object are already ruled out, so what remains after string, array and boolean is
      // a number: "usage": 5 gives "cannot unmarshal number".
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
  // Checked after the loop and the usage, so a bad usage is reported ahead of a mismatch held in
  // f.
  if (auto err = f.error()) return base::Fail(*err);
  return reply;
}

}  // namespace

base::Result<Client::Run_> Client::startRun(const Json& input, const Toolkit* toolkit,
                                            const Messages& history) const {
  auto key = resolveKey();
  if (!key) return base::Fail(key.error());
  Run_ r;
  std::string root = opts_.BaseURL;
  while (!root.empty() && root.back() == '/') root.pop_back();
  r.url = root + "/chat/completions";
  r.headers.Set("Authorization", "Bearer " + *key);
  // A continued conversation is taken over as it is; the system prompt is added only when there is
  // no history, so it is not inserted a second time.
  if (!history.empty()) {
    r.messages = history;
  } else if (std::string sys = system(toolkit); !sys.empty()) {
    r.messages.push_back(Json{{"role", "system"}, {"content", sys}});
  }
  // The marker continues a run from its history alone, so no user message is added for it.
  if (!(input.is_string() && input.get_ref<const std::string&>() == resumeMarker)) {
    r.messages.push_back(userMessage(input));
  }
  r.tools = ToOpenAI(requestTools(toolkit));
  r.start = base::Clock::now();
  r.model = opts_.Model;
  return r;
}

base::Result<Json> Client::turnBody(const base::Context& ctx, Run_& r, int turn,
                                    bool stream) const {
  // Begins from the configured model each turn, so a hook's model holds for that turn only. The
  // messages and tools it returns are written into the run and stay for later turns.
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
  // When emitMessages gives a rewritten list, only the body uses it; the run's transcript keeps
  // its own form.
  body["messages"] = Json(*wire ? **wire : r.messages);
  if (stream) {
    body["stream"] = true;
    body["stream_options"] = Json{{"include_usage", true}};
  }
  // Without tools both members are left out, as tool_choice has no meaning alone.
  if (!r.tools.empty()) {
    body["tools"] = Json(r.tools);
    body["tool_choice"] = "auto";
  }
  // Comes after the members above are set, so it works on the complete body.
  finalizeBody(body);
  r.model = std::move(model);
  return body;
}

// Each turn posts the transcript, appends the answer, runs the calls it asks for and appends their
// results, until an answer has no calls, a call pauses the run, something fails or the turns run
// out.
RunOutcome Client::runOpenAI(const base::Context& ctx, const Json& input, const Toolkit* toolkit,
                             const Messages& history) {
  auto started = startRun(input, toolkit, history);
  // No run exists yet, so this error skips the fail epilogue.
  if (!started) return RunOutcome{{}, started.error()};
  Run_& r = *started;

  // The failure epilogue: every error after the set-up passes through here.
  auto fail = [&](const base::Error& err) -> RunOutcome {
    // failRun decides the outcome: if false, the error is returned with an empty result; if true,
    // the run's state so far is returned with a timeout error.
    if (!failRun(ctx, r, err)) return RunOutcome{{}, err};
    return RunOutcome{timedOutRun(r), RunTimeoutError{opts_.TimeoutMs}.ToError()};
  };
  const Hooks* hooks = opts_.Hooks ? &*opts_.Hooks : nullptr;

  while (r.turns < maxTurns()) {
    // The index handed to hooks and tools counts from 0, while r.turns counts turns started. With
    // a limit of 2, turns 0 and 1 run and then endRunExhausted closes the run.
    const int turn = r.turns++;
    auto body = turnBody(ctx, r, turn, /*stream=*/false);
    if (!body) return fail(body.error());
    // Taken after the body is built, so time spent in the BeforeLLM hook is not counted as model
    // time.
    auto requestStart = base::Clock::now();
    auto bytes = postJSON(ctx, r.url, r.headers, base::json::Marshal(*body));
    if (!bytes) {
      emitLLM(r.model, "error", requestStart, 0, 0);
      return fail(bytes.error());
    }
    auto reply = DecodeChat(*bytes);
    if (!reply) {
      emitLLM(r.model, "error", requestStart, 0, 0);
      return fail(reply.error());
    }
    auto [promptTokens, completionTokens] = perCall(reply->usage, "openai");
    // The metric and the usage are settled before the AfterLLM hook runs, so tokens spent are
    // still counted when the hook fails.
    emitLLM(r.model, "ok", requestStart, promptTokens, completionTokens);
    addUsage(r.usage, reply->usage, "openai");
    if (hooks != nullptr && hooks->AfterLLM) {
      if (auto ok = hooks->AfterLLM(ctx, AfterLLMEvent{reply->raw, r.model, turn}); !ok) {
        return fail(ok.error());
      }
    }
    if (!reply->hasChoice) return RunOutcome{endRun(r, ""), std::nullopt};
    Json assistant{{"role", "assistant"}, {"content", reply->content}};
    std::vector<TurnCall> calls;
    if (!reply->toolCalls.empty()) {
      Json list = Json::array();
      for (ChatCall& c : reply->toolCalls) {
        calls.push_back(TurnCall{std::move(c.id), std::move(c.name), std::move(c.arguments)});
        // Built from the stored call, because c has just been moved from.
        list.push_back(calls.back().wire());
      }
      assistant["tool_calls"] = std::move(list);
    }
    // Must precede the tool results, which answer the calls listed in this message.
    r.messages.push_back(std::move(assistant));
    if (calls.empty()) return RunOutcome{endRun(r, std::move(reply->content)), std::nullopt};
    TurnTools tt = runTurnTools(ctx, toolkit, calls, turn, nullptr);
    // Called before the error check so that calls which did finish reach the transcript. An error
    // then takes priority over a pause.
    std::optional<size_t> paused = r.addTurnTools(tt);
    if (tt.err) return fail(*tt.err);
    if (paused) return RunOutcome{pendingRun(r, *tt.pendings[*paused]), std::nullopt};
  }
  return RunOutcome{endRunExhausted(r), std::nullopt};
}

}  // namespace kestrix
