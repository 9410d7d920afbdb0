// Tool steps and approvals of one question.
//
// While a question is answered, every call of one of the runtime's own tools (act, machine, zuk,
// remember) is reported to whoever asked as a pair of "tool" step events in the question's own
// event stream, and a call that changes something the user may not want changed asks first.
// Both go through two values carried in the request's context:
//   - the step emitter: the question's emit function (WithSteps);
//   - the approver: who decides about an approval (WithApprover; StoreApprover makes the one that
//     asks the approvals store when the ask-first flag is set).
// Nothing is kept anywhere else, so two questions answered at once never see each other's steps
// or approvals.
//
// Typical use by the runtime, per question:
//   base::Context run = WithSteps(ctx, emit);
//   run = WithApprover(run, StoreApprover(ctx, approvals, [rt] { return rt->AskFirst.load(); },
//                                         emit));
//   agent->PromptStream(run, ...);   // the agent loop hands `run` to every tool call
// and, once, when the toolkit is built:
//   tools.push_back(Stepped(JUXTool(jux_bin)));  // and act, zuk, remember
//
// Everything here is safe to call from any number of threads at once: no locks, no shared
// mutable state.
#ifndef RUVO_RUNTIME_STEPS_H_
#define RUVO_RUNTIME_STEPS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/core.h"
#include "kestrix/types.h"

namespace ruvo::runtime {

// The two options of every approval the runtime's tools ask, in this order. Only kAllow, spelled
// exactly so, counts as consent.
inline constexpr std::string_view kAllow = "Allow";
inline constexpr std::string_view kDeny = "Deny";

// Who decides about an approval: given the context of the work that asks (a tool call, an
// agent's permission request; the wait for an answer ends when it ends), the request text (what
// is about to happen) and the options, returns the chosen option, or an error when no choice
// could be had (the question or the asking work ended while waiting, no approvals store).
// Called from tool tasks, possibly several at once.
using Approver = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& text, const std::vector<std::string>& options)>;

// A child of `ctx` that carries `emit` as the step emitter of the request. Step events go to it,
// in the same stream as the answer's tokens; it must serialise concurrent calls itself (the
// local API's emit does). An empty `emit` counts as no emitter.
base::Context WithSteps(const base::Context& ctx, core::Emit emit);

// Decides whether a step may run, asked by every stepped call right after its "running" event has
// been emitted (so whoever received that event has had its say): true lets the call run. Called
// on the task that runs the call, possibly by several tasks at once.
using StepGate = std::function<bool(const std::string& name)>;

// A child of `ctx` that carries `gate` as the request's step gate. Without a gate every step
// runs. A background agent's run places one there, so that a step it refuses is never called.
base::Context WithStepGate(const base::Context& ctx, StepGate gate);

// A child of `ctx` that carries `approve` as the request's approver. An empty `approve` counts as
// no approver (every consent is then refused).
base::Context WithApprover(const base::Context& ctx, Approver approve);

// A child of `ctx` that carries `service`, the context of the service answering the request.
// The tools' program runs, whose time limit does not end with the question, still end (with
// everything they started) when the service stops.
base::Context WithService(const base::Context& ctx, base::Context service);

// The service context carried by `ctx`; the background context (it never ends) when `ctx` is
// null or carries none.
base::Context serviceContext(const base::Context* ctx);

// The step emitter carried by `ctx`; an empty function when `ctx` is null or carries none.
core::Emit stepEmit(const base::Context* ctx);

// Asks the approver carried by `ctx` whether the action described by `text` may proceed, with
// the options "Allow" and "Deny". Returns true only when the approver answered exactly "Allow"
// without an error; false (refusal) for any other answer, an error, a null `ctx` or a context
// without approver (in the last two cases nobody is asked). Blocks while the approver waits.
bool Approve(const base::Context* ctx, const std::string& text);

// The tool approver of one question, as the runtime places it in the run's context:
//   - `ask_first` returns false (read at every call, so a settings change applies at once):
//     answers "Allow" at once, without any event;
//   - otherwise, with no `approvals` store: fails with base::kCanceled;
//   - otherwise asks the approvals store (`approvals->Request`), which emits an "approval" event
//     through `emit` and waits for the user's answer, or for `question_ctx` or the asking work's
//     context to end (the client went away, the service stops, the agent's turn ended): the
//     chosen option, or the context's error.
// `question_ctx` is the question's own context, so an approval never outlives the question, nor
// the work that asked for it.
// A null `ask_first` means "always ask": the permission approver an ACP agent gets.
Approver StoreApprover(base::Context question_ctx, std::shared_ptr<core::Approvals> approvals,
                       std::function<bool()> ask_first, core::Emit emit);

// The step title of a call of the tool `name` with arguments `args`: the name (for "zuk":
// ZukTitle(args), see tools.h), then " " and the value of each of "action", "command" and
// "value", in this order, that is a non-empty string. No other argument appears.
// StepTitle("act", {"action":"set_volume","value":"30"}) == "act set_volume 30".
std::string StepTitle(const std::string& name, const kestrix::Json& args);

// `tool` unchanged (name, description, schema, source, hints, concurrency test) except that its
// Execute reports each call: when the call's context carries a step emitter, it emits
// {type "tool", name, title StepTitle(...), status "running"} before the call and the same with
// status "error" (an error value or IsError) or "done" after it. Returns the wrapped call's
// result and error unchanged. When the call's context carries a step gate that refuses the step,
// the call is not made: the result is an error result "<name> was not approved, so it did not
// run" and no closing event is emitted (whoever refused has reported the step already). A tool
// without Execute is returned unchanged.
kestrix::Tool Stepped(kestrix::Tool tool);

// The string member `key` of a tool call's arguments; "" when `args` is not an object or the
// member is missing or not a string.
std::string stringArg(const kestrix::Json& args, const char* key);

// The request's context of a tool call (what Approve and stepEmit take); null when `tc` is null
// or carries none.
const base::Context* callContext(const kestrix::ToolContext* tc);

// The clip applied to every jux and zuk output before it reaches the model: at most
// kClipLimit characters (code points; an invalid byte counts as one), else the first kClipLimit
// characters followed by kClipMarker. Never splits a character.
inline constexpr size_t kClipLimit = 8000;
inline constexpr std::string_view kClipMarker = "\n\u2026(truncated)";
std::string clip(std::string_view text);

}  // namespace ruvo::runtime

#endif  // RUVO_RUNTIME_STEPS_H_
