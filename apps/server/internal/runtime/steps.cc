// Tool steps and approvals of one question: context values, the step wrapper, the consent
// question and the output clip.
#include "runtime/steps.h"

#include <utility>

#include "base/text.h"
#include "runtime/tools.h"

namespace ruvo::runtime {

namespace {

// The context keys of the step emitter and the approver. Typed keys: a value is only ever found
// under its own key with its own exact type.
const base::ContextKey<core::Emit> stepKey{"runtime.step"};
const base::ContextKey<Approver> approveKey{"runtime.approve"};
// Carries one context inside another: the request's context can end while the service's context,
// found under this key, goes on.
const base::ContextKey<base::Context> serviceKey{"runtime.service"};
const base::ContextKey<StepGate> gateKey{"runtime.gate"};

core::Event StepEvent(const std::string& name, const std::string& title, const char* status) {
  core::Event ev;
  ev.Type = "tool";
  ev.Name = name;
  ev.Title = title;
  ev.Status = status;
  return ev;
}

}  // namespace

base::Context WithSteps(const base::Context& ctx, core::Emit emit) {
  return base::WithValue(ctx, stepKey, std::move(emit));
}

base::Context WithStepGate(const base::Context& ctx, StepGate gate) {
  return base::WithValue(ctx, gateKey, std::move(gate));
}

base::Context WithApprover(const base::Context& ctx, Approver approve) {
  return base::WithValue(ctx, approveKey, std::move(approve));
}

base::Context WithService(const base::Context& ctx, base::Context service) {
  return base::WithValue(ctx, serviceKey, std::move(service));
}

// Returns a copy, because Value only lends a pointer to what the context holds.
base::Context serviceContext(const base::Context* ctx) {
  if (ctx == nullptr) return base::Context::Background();
  const base::Context* service = ctx->Value(serviceKey);
  if (service == nullptr) return base::Context::Background();
  return *service;
}

// The result may be an empty function, so callers test it before calling it.
core::Emit stepEmit(const base::Context* ctx) {
  if (ctx == nullptr) return nullptr;
  const core::Emit* emit = ctx->Value(stepKey);
  if (emit == nullptr) return nullptr;
  return *emit;
}

bool Approve(const base::Context* ctx, const std::string& text) {
  if (ctx == nullptr) return false;
  const Approver* approve = ctx->Value(approveKey);
  // Calling an empty std::function would throw, so a stored but empty approver is treated like a
  // missing one.
  if (approve == nullptr || !*approve) return false;
  base::Result<std::string> choice =
      (*approve)(*ctx, text, std::vector<std::string>{std::string(kAllow), std::string(kDeny)});
  return choice.has_value() && *choice == kAllow;
}

Approver StoreApprover(base::Context question_ctx, std::shared_ptr<core::Approvals> approvals,
                       std::function<bool()> ask_first, core::Emit emit) {
  // The closure owns everything it needs, since it is called long after StoreApprover has
  // returned, possibly by several tasks at once.
  return [question_ctx = std::move(question_ctx), approvals = std::move(approvals),
          ask_first = std::move(ask_first), emit = std::move(emit)](
             const base::Context& ctx, const std::string& text,
             const std::vector<std::string>& options) -> base::Result<std::string> {
    // Tested before the store, so with asking switched off an action is allowed even when there is
    // no approvals store.
    if (ask_first && !ask_first()) return std::string(kAllow);
    if (!approvals) return base::Fail(base::kCanceled);
    // The store always announces the request; a question without an emit function drops the
    // event, and its wait still ends with the question at the latest.
    core::Emit to = emit ? emit : core::Emit([](const core::Event&) {});
    // The wait ends with the asking work or with the question, whichever ends first.
    auto [wait, cancel] = base::WithCancel(ctx);
    // The wait is a child of the asking work's context only, so the end of the question has to be
    // passed on to it by this callback.
    auto question_ended = question_ctx.AfterDone(cancel);
    base::Result<core::Choice> choice = approvals->Request(wait, text, options, to);
    // The callback is withdrawn and the wait released before the result is looked at, so that the
    // error return below cannot skip either step.
    question_ended.Stop();
    cancel();
    if (!choice) return base::Fail(choice.error());
    return choice->Option;
  };
}

std::string StepTitle(const std::string& name, const kestrix::Json& args) {
  std::string title = name == "zuk" ? ZukTitle(args) : name;
  // Only string values count: {"action":"set_volume","value":30} for "act" gives "act set_volume",
  // without the number.
  for (const char* key : {"action", "command", "value"}) {
    std::string v = stringArg(args, key);
    if (v.empty()) continue;
    title += ' ';
    title += v;
  }
  return title;
}

kestrix::Tool Stepped(kestrix::Tool tool) {
  if (!tool.Execute) return tool;
  // The name is copied because the returned tool keeps its own, while the old Execute is moved
  // into the closure that then takes its place. The closure refers to nothing in this function's
  // frame, so it can outlive it.
  tool.Execute = [name = tool.Name, inner = std::move(tool.Execute)](
                     const kestrix::Json& args,
                     const kestrix::ToolContext* tc) -> base::Result<kestrix::ToolResult> {
    const base::Context* ctx = callContext(tc);
    core::Emit emit = stepEmit(ctx);
    // Built once, so the "running" event and the closing event of a call carry the same title.
    std::string title = StepTitle(name, args);
    if (emit) emit(StepEvent(name, title, "running"));
    // The gate is consulted only when there is a context, a gate in it and a function in that
    // gate; otherwise the step runs. A refusal is returned as a result marked IsError, not as an
    // error value, so the caller receives its text like any other tool output.
    if (const StepGate* gate = ctx != nullptr ? ctx->Value(gateKey) : nullptr;
        gate != nullptr && *gate && !(*gate)(name)) {
      kestrix::ToolResult refused;
      refused.Output = name + " was not approved, so it did not run";
      refused.IsError = true;
      return refused;
    }
    base::Result<kestrix::ToolResult> res = inner(args, tc);
    if (emit) {
      // has_value is tested first because a failed call has no result whose IsError could be read.
      bool failed = !res.has_value() || res->IsError;
      emit(StepEvent(name, title, failed ? "error" : "done"));
    }
    return res;
  };
  return tool;
}

std::string stringArg(const kestrix::Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  // The type is checked before get, so a member holding a number or a list reads as "" and the
  // call goes on.
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The pointer is borrowed from `tc` and must not be kept after the tool call.
const base::Context* callContext(const kestrix::ToolContext* tc) {
  return tc != nullptr && tc->Ctx ? &*tc->Ctx : nullptr;
}

std::string clip(std::string_view text) {
  std::string_view head = base::TruncateRunes(text, kClipLimit);
  // The head is a prefix of the text, so equal byte sizes mean nothing was cut. The limit does not
  // count the marker: 8001 characters become 8000 plus the 13 of the marker.
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += kClipMarker;
  return out;
}

}  // namespace ruvo::runtime
