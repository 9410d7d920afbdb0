// Tool calls in the loop: running one call with hooks and metrics, host requests that pause a
// run, the safety verdict and the per-turn scheduling of a reply's calls.
#include <mutex>

#include "base/json.h"
#include "kestrix/client.h"
#include "kestrix/client/client_internal.h"
#include "kestrix/client/emit.h"
#include "kestrix/toolkit/tool_concurrency.h"

namespace kestrix {
namespace {

// The target of a "call_tool" call: its "name" text and its "arguments" object.
std::pair<std::string, Json> Unwrap(const Json& args) {
  std::string name;
  Json inner = Json::object();
  if (args.is_object()) {
    if (auto n = args.find("name"); n != args.end() && n->is_string()) name = n->get<std::string>();
    if (auto a = args.find("arguments"); a != args.end() && a->is_object()) inner = *a;
  }
  return {name, inner};
}

}  // namespace

Json safeJSONArgs(std::string_view text) {
  if (text.empty()) return Json::object();
  auto parsed = base::json::Parse(text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

std::vector<Json> ToOpenAI(const std::vector<Tool>& tools) {
  std::vector<Json> out;
  out.reserve(tools.size());
  for (const Tool& t : tools) {
    out.push_back(Json{
        {"type", "function"},
        {"function",
         Json{{"name", t.Name}, {"description", t.Description}, {"parameters", t.InputSchema}}}});
  }
  return out;
}

std::vector<Tool> ClientImpl::requestTools(const std::shared_ptr<const Toolkit>& toolkit) const {
  if (!opts_.ToolTiers || !toolkit) return toolkitTools(toolkit.get());
  auto plan = tiers_.plan(*opts_.ToolTiers, toolkit);
  std::vector<Tool> out;
  out.reserve(plan->core.size() + 2);
  for (const std::string& name : plan->core) {
    if (auto t = toolkit->Get(name)) out.push_back(std::move(*t));
  }
  out.push_back(plan->search);
  out.push_back(plan->call);
  return out;
}

bool ClientImpl::callSafe(const Toolkit* toolkit, const std::string& name, const Json& args) const {
  std::string target = name;
  Json targetArgs = args;
  if (opts_.ToolTiers) {
    if (name == "tool_search") return true;
    if (name == "call_tool") std::tie(target, targetArgs) = Unwrap(args);
  }
  auto tool = toolkitGet(toolkit, target);
  if (!tool) return false;
  if (tool->ConcurrencySafe) {
    return tool->ConcurrencySafe(targetArgs.is_object() ? targetArgs : Json::object());
  }
  if (tool->Hints) return tool->Hints->ReadOnly;
  return false;
}

StreamEvent ClientImpl::callEvent(const TurnCall& call) const {
  StreamEvent e;
  e.Type = "tool_call";
  e.ID = call.id;
  Json args = call.args();
  if (opts_.ToolTiers && call.name == "call_tool") {
    std::tie(e.Name, e.Args) = Unwrap(args);
    e.Via = "call_tool";
  } else {
    e.Name = call.name;
    e.Args = std::move(args);
  }
  return e;
}

StreamEvent ClientImpl::resultEvent(const std::string& id, const std::string& name,
                                    const Json& args, const ToolResult& result) const {
  StreamEvent e;
  e.Type = "tool_result";
  e.ID = id;
  if (opts_.ToolTiers && name == "call_tool") {
    e.Name = Unwrap(args).first;
    e.Via = "call_tool";
  } else {
    e.Name = name;
  }
  e.Output = result.Output;
  e.IsError = result.IsError;
  e.Metadata = result.Metadata;
  return e;
}

ToolCall ClientImpl::toolCallRecord(const std::string& name, const Json& args,
                                    const ToolResult& result, const std::string& callID) const {
  ToolCall c;
  if (opts_.ToolTiers && name == "call_tool") {
    std::tie(c.Name, c.Args) = Unwrap(args);
  } else {
    c.Name = name;
    c.Args = args;
  }
  c.Output = result.Output;
  c.IsError = result.IsError;
  c.Metadata = result.Metadata;
  c.Parts = result.Parts;
  c.CallID = callID;
  return c;
}

base::Result<ClientImpl::ToolOutcome> ClientImpl::runTool(const base::Context& ctx,
                                                          const Toolkit* toolkit,
                                                          const std::string& name, const Json& args,
                                                          const std::string& id, int turn) {
  if (opts_.ToolTiers && name == "tool_search") {
    auto start = base::Clock::now();
    ToolResult result = toolSearch(toolkit, args);
    emitTool("tool_search", "builtin", start, result);
    return ToolOutcome{args, std::move(result)};
  }
  if (opts_.ToolTiers && name == "call_tool") {
    auto [target, targetArgs] = Unwrap(args);
    auto out = runToolDirect(ctx, toolkit, target, targetArgs, id, turn);
    if (!out) return out;
    return ToolOutcome{Json{{"name", target}, {"arguments", out->args}}, std::move(out->result)};
  }
  return runToolDirect(ctx, toolkit, name, args, id, turn);
}

base::Result<ClientImpl::ToolOutcome> ClientImpl::runToolDirect(const base::Context& ctx,
                                                                const Toolkit* toolkit,
                                                                const std::string& name,
                                                                const Json& args,
                                                                const std::string& id, int turn) {
  auto tool = toolkitGet(toolkit, name);
  std::string source = tool ? tool->Source : "custom";
  std::optional<ToolHints> hints = tool ? tool->Hints : std::nullopt;
  auto start = base::Clock::now();
  Json used = args;
  const Hooks* hooks = opts_.Hooks ? &*opts_.Hooks : nullptr;
  if (hooks != nullptr && hooks->BeforeTool) {
    auto ov = hooks->BeforeTool(ctx, BeforeToolEvent{name, args, id, turn, hints});
    if (!ov) return base::Fail(ov.error());
    if (*ov && (*ov)->Result) {
      emitTool(name, source, start, *(*ov)->Result);
      return ToolOutcome{args, *(*ov)->Result};
    }
    if (*ov && (*ov)->Args) used = *(*ov)->Args;
  }
  auto executed = toolkitExecute(toolkit, ctx, name, used, id, nullptr);
  if (!executed) return base::Fail(executed.error());
  ToolResult result = std::move(*executed);
  if (hooks != nullptr && hooks->AfterTool && !PendingOf(result)) {
    auto ov = hooks->AfterTool(ctx, AfterToolEvent{name, used, result, id, turn});
    if (!ov) return base::Fail(ov.error());
    if (*ov && (*ov)->Result) result = *(*ov)->Result;
  }
  emitTool(name, source, start, result);
  return ToolOutcome{std::move(used), std::move(result)};
}

// ---------------------------------------------------------------------------------------------
// Host requests

bool IsRelayRequest(const std::optional<Request>& request) {
  return request && request->Kind == "tool_call";
}

void stampRelayCallID(Request& request, const std::string& callID) {
  if (request.Kind != "tool_call" || !request.Data.is_object()) return;
  auto calls = request.Data.find("calls");
  if (calls == request.Data.end() || !calls->is_array()) return;
  for (Json& call : *calls) {
    if (!call.is_object()) continue;
    auto id = call.find("id");
    if (id == call.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      call["id"] = callID;
    }
  }
}

void mergeRelayCalls(std::vector<std::optional<Request>>& pendings) {
  Request* target = nullptr;
  for (auto& slot : pendings) {
    if (!IsRelayRequest(slot)) continue;
    if (target == nullptr) {
      target = &*slot;
      continue;
    }
    if (!slot->Data.is_object()) continue;
    auto calls = slot->Data.find("calls");
    if (calls == slot->Data.end() || !calls->is_array()) continue;
    // A first request without a data object gets one, so the merged calls are not lost.
    if (!target->Data.is_object()) target->Data = Json::object();
    Json& into = target->Data["calls"];
    if (!into.is_array()) into = Json::array();
    for (const Json& call : *calls) into.push_back(call);
  }
}

base::Result<ClientImpl::Resolved> ClientImpl::resolvePending(
    const base::Context& ctx, const Toolkit* toolkit, const std::string& name, const Json& args,
    const std::string& callID, const Request& request, int turn) {
  std::string target = name;
  Json targetArgs = args;
  if (opts_.ToolTiers && name == "call_tool") std::tie(target, targetArgs) = Unwrap(args);
  if (!opts_.WaitForCtx && !opts_.WaitFor) {
    ToolResult r;
    r.Output = request.Prompt;
    r.IsError = true;
    return Resolved{std::move(r), request};
  }
  auto answer = opts_.WaitForCtx ? opts_.WaitForCtx(ctx, request) : opts_.WaitFor(request);
  if (!answer) return base::Fail(answer.error());
  if (!answer->Ok) {
    ToolResult r;
    r.Output = "declined/expired: " + request.Prompt;
    r.IsError = true;
    return Resolved{std::move(r), std::nullopt};
  }
  auto start = base::Clock::now();
  auto executed = toolkitExecute(toolkit, ctx, target, targetArgs, callID,
                                 std::make_shared<const Answer>(*answer));
  if (!executed) return base::Fail(executed.error());
  ToolResult result = std::move(*executed);
  const Hooks* hooks = opts_.Hooks ? &*opts_.Hooks : nullptr;
  if (hooks != nullptr && hooks->AfterTool) {
    auto ov = hooks->AfterTool(ctx, AfterToolEvent{target, targetArgs, result, callID, turn});
    if (!ov) return base::Fail(ov.error());
    if (*ov && (*ov)->Result) result = *(*ov)->Result;
  }
  auto tool = toolkitGet(toolkit, target);
  emitTool(target, tool ? tool->Source : "custom", start, result);
  if (PendingOf(result)) {
    result.Output = "unresolved: " + request.Prompt;
    result.IsError = true;
  }
  return Resolved{std::move(result), std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// The calls of one turn

ClientImpl::TurnTools ClientImpl::runTurnTools(const base::Context& ctx, const Toolkit* toolkit,
                                               const std::vector<TurnCall>& calls, int turn,
                                               const Sink* sink) {
  const size_t n = calls.size();
  TurnTools t;
  t.messages.resize(n);
  t.records.resize(n);
  t.events.resize(n);
  t.pendings.resize(n);
  std::mutex mu;
  auto fail = [&](const base::Error& err) {
    std::lock_guard lock(mu);
    if (!t.err) t.err = err;
  };
  toolSched sched(maxToolConcurrency());
  for (size_t i = 0; i < n; ++i) {
    Json args = calls[i].args();
    bool safe = callSafe(toolkit, calls[i].name, args);
    sched.Go(safe, [&, i, args = std::move(args)] {
      const TurnCall& call = calls[i];
      auto out = runTool(ctx, toolkit, call.name, args, call.id, turn);
      if (!out) return fail(out.error());
      ToolResult result = std::move(out->result);
      std::optional<Request> left;
      if (auto request = PendingOf(result)) {
        stampRelayCallID(*request, call.id);
        if (sink != nullptr) {
          StreamEvent e;
          e.Type = "pending";
          e.Request = *request;
          (*sink)(std::move(e));
        }
        auto resolved = resolvePending(ctx, toolkit, call.name, out->args, call.id, *request, turn);
        if (!resolved) return fail(resolved.error());
        result = std::move(resolved->result);
        left = std::move(resolved->pending);
      }
      if (auto ended = ctx.Err()) return fail(*ended);
      t.records[i] = toolCallRecord(call.name, out->args, result, call.id);
      Json message =
          anthropic()
              ? Json{{"type", "tool_result"},
                     {"tool_use_id", call.id},
                     {"content", result.Output},
                     {"is_error", result.IsError}}
              : Json{{"role", "tool"}, {"tool_call_id", call.id}, {"content", result.Output}};
      withToolParts(message, result.Parts, call.name);
      t.messages[i] = std::move(message);
      if (sink != nullptr) t.events[i] = resultEvent(call.id, call.name, args, result);
      t.pendings[i] = std::move(left);
    });
  }
  sched.Wait();
  return t;
}

std::optional<size_t> ClientImpl::Run_::addTurnTools(TurnTools& tt) {
  if (!tt.err) mergeRelayCalls(tt.pendings);
  std::optional<size_t> paused;
  Json blocks = Json::array();
  for (size_t i = 0; i < tt.records.size(); ++i) {
    if (tt.records[i]) records.push_back(std::move(*tt.records[i]));
    if (tt.messages[i]) {
      if (anthropic) {
        blocks.push_back(std::move(*tt.messages[i]));
      } else {
        messages.push_back(std::move(*tt.messages[i]));
      }
    }
    if (!paused && tt.pendings[i]) paused = i;
  }
  if (!blocks.empty()) messages.push_back(Json{{"role", "user"}, {"content", std::move(blocks)}});
  return paused;
}

}  // namespace kestrix
