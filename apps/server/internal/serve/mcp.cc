// The MCP server's tools, the question runner and the answer renderer shared by the surfaces.
#include <algorithm>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "serve/serve.h"

namespace ruvo::serve {

namespace mcp = kestrix::mcp;

// Returned for two cases alike: a run whose context is marked as having no approver, and a guard
// that was built over no store.
const base::Error kNoApprovals =
    base::Error::Sentinel("serve: no one can answer an approval on this surface");

namespace {

// The key is private to this file, so the mark is set and read only through the two functions
// below.
const base::ContextKey<bool> noApprovalsKey{"serve.noApprovals"};

// Stands in front of the real store and turns requests away when nobody could answer them. A null
// store is allowed: both methods then fail with kNoApprovals instead of dereferencing it.
class GuardedApprovals final : public core::Approvals {
 public:
  explicit GuardedApprovals(std::shared_ptr<core::Approvals> store) : store_(std::move(store)) {}

  base::Result<core::Choice> Request(const base::Context& ctx, const std::string& text,
                                     const std::vector<std::string>& options,
                                     const core::Emit& emit) override {
    // The refusal comes before the store is called, so a marked run leaves no request behind and
    // emits nothing here.
    if (ApprovalsUnavailable(ctx) || !store_) return base::Fail(kNoApprovals);
    return store_->Request(ctx, text, options, emit);
  }

  base::Result<void> Resolve(const std::string& id, const std::string& option,
                             const std::string& actor) override {
    // There is no context here, so the mark plays no part: a request opened by an unmarked run can
    // still be resolved.
    if (!store_) return base::Fail(kNoApprovals);
    return store_->Resolve(id, option, actor);
  }

 private:
  std::shared_ptr<core::Approvals> store_;
};

}  // namespace

base::Context WithoutApprovals(const base::Context& ctx) {
  return base::WithValue(ctx, noApprovalsKey, true);
}

bool ApprovalsUnavailable(const base::Context& ctx) {
  // A context without the mark gives a null pointer, which counts as approvals being available.
  const bool* marked = ctx.Value(noApprovalsKey);
  return marked != nullptr && *marked;
}

std::shared_ptr<core::Approvals> GuardApprovals(std::shared_ptr<core::Approvals> store) {
  return std::make_shared<GuardedApprovals>(std::move(store));
}

// ---------------------------------------------------------------------------------------------
// Questions

base::Result<result> runAsk(const base::Context& ctx, const Deps& deps, const core::Query& query,
                            const ChunkFunc& onChunk) {
  if (!deps.Asker) return base::Failf("serve: no asker configured");

  // The run's state is shared with the emit function, which a stray task of the asker may
  // still call after Ask has returned; from then on such calls change nothing.
  struct State {
    // Guards every field below and stays held while onChunk runs, so chunks go out one at a time.
    // The mutex is not recursive, so a chunk function must not call emit itself.
    std::mutex mu;
    bool finished = false;
    // Tells an answer event with empty text from no answer event at all; only the second falls
    // back to the collected tokens.
    bool answerSeen = false;
    bool tokenSeen = false;
    std::string tokens;
    std::string errorText;
    result res;
    ChunkFunc onChunk;
  };
  auto st = std::make_shared<State>();
  st->onChunk = onChunk;
  ctxsnap::SnapshotPtr snap = deps.Snap ? deps.Snap() : nullptr;

  // The lambda holds its own reference to the state, which keeps the mutex and the flag alive for
  // calls made after this function's frame is gone.
  core::Emit emit = [st](const core::Event& e) {
    std::lock_guard lock(st->mu);
    if (st->finished) return;
    if (e.Type == "token") {
      st->tokens += e.Text;
      st->tokenSeen = true;
      if (st->onChunk && !e.Text.empty()) st->onChunk(e.Text);
    } else if (e.Type == "answer") {
      st->answerSeen = true;
      st->res.Answer = e.Text;
      st->res.Citations.insert(st->res.Citations.end(), e.Citations.begin(), e.Citations.end());
    } else if (e.Type == "abstain") {
      // A reason wins over the event's text when both are set.
      st->res.Abstain = e.Reason.empty() ? e.Text : e.Reason;
    } else if (e.Type == "error") {
      // The error is only noted here; the run goes on until Ask returns and is failed afterwards.
      st->errorText = e.Text;
    }
  };
  // The mutex must not be held across this call, since emit takes it for each event. The marked
  // context makes approval requests that pass through the guard fail at once.
  auto asked = deps.Asker->Ask(WithoutApprovals(ctx), query, snap, emit);

  std::lock_guard lock(st->mu);
  // Set under the lock, so a late emit has either finished its change already or sees the flag and
  // returns. Only then can the result be moved out below.
  st->finished = true;
  st->onChunk = nullptr;  // nothing of the caller's is called once this returns
  // Ask's own failure takes precedence over the text of an error event. Either way the collected
  // answer is dropped, though its tokens may already have reached the caller.
  if (!asked) return base::Fail(asked.error());
  if (!st->errorText.empty()) return base::Fail(base::Error(st->errorText));
  result res = std::move(st->res);
  res.Streamed = st->tokenSeen;
  // Without an answer event the joined tokens are the answer: "Par" and "is" give "Paris".
  if (!st->answerSeen) res.Answer = st->tokens;
  // An asker that sent no tokens still serves a streaming caller, with the whole rendered text as
  // one chunk, sources included. After streamed tokens the sources are left to the caller, who can
  // tell by Streamed. The parameter is used because the state's copy was just cleared.
  if (onChunk && !st->tokenSeen) {
    std::string text = renderText(res);
    if (!text.empty()) onChunk(text);
  }
  return res;
}

// An abstain reason shows only when there is no answer. Otherwise the text begins with the answer
// unchanged, and the chat endpoint relies on that to cut off what it has already streamed.
std::string renderText(const result& r) {
  if (r.Answer.empty() && !r.Abstain.empty()) return "ruvo abstained: " + r.Abstain;
  std::string out = r.Answer;
  if (!r.Citations.empty()) {
    out += "\n\nSources:";
    for (const auto& c : r.Citations) {
      out += "\n- " + c.Source;
      // Source "notes/fr.md" with quote "capital" gives the line - notes/fr.md: "capital", while a
      // source without a quote stands alone.
      if (!c.Quote.empty()) out += ": " + base::Quote(c.Quote);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// MCP server

std::shared_ptr<mcp::Server> NewMCPServer(const Deps& deps) {
  auto server = std::make_shared<mcp::Server>(mcp::Implementation{"ruvo", "0.1.0", ""});

  mcp::Tool context;
  context.name = "ruvo_context";
  context.description =
      "The user's current desktop context: focused window, open windows and browser tabs (JSON).";
  context.inputSchema = mcp::StringParamsSchema({});
  // Each handler keeps its own copy of deps, as it runs long after the reference passed in may be
  // gone. The snapshot is fetched on every call, so it is the current one.
  server->AddTool(context, [deps](const base::Context&, const mcp::CallToolParams&) {
    ctxsnap::SnapshotPtr snap = deps.Snap ? deps.Snap() : nullptr;
    if (!snap) return mcp::TextResult("no context snapshot yet", true);
    return mcp::TextResult(ctxsnap::Marshal(*snap));
  });

  mcp::Tool ask;
  ask.name = "ruvo_ask";
  ask.description =
      "Ask ruvo a question. It answers with the user's current context and cited memory, or "
      "abstains.";
  ask.inputSchema = mcp::StringParamsSchema(
      {{"question", "The question.", true},
       {"agent", "Optional ruvo agent name; runs agent mode.", false}});
  server->AddTool(ask, [deps](const base::Context& ctx, const mcp::CallToolParams& call) {
    auto question = mcp::RequireString(call.arguments, "question");
    // Trimming serves only the blank test; the question is passed on with its spacing as sent.
    if (!question || base::TrimSpace(*question).empty()) {
      return mcp::TextResult("question is required", true);
    }
    core::Query q{*question, "ask", ""};
    if (call.arguments.is_object()) {
      auto agent = call.arguments.find("agent");
      // An agent that is missing, empty or not a string leaves the query in "ask" mode rather than
      // failing the call.
      if (agent != call.arguments.end() && agent->is_string() &&
          !agent->get<std::string>().empty()) {
        q.Mode = "agent";
        q.Agent = agent->get<std::string>();
      }
    }
    // Agent mode runs one of the agents the surfaces offer; a name that is none of them is
    // refused here, the same on every transport, rather than answered by the assistant as if
    // no agent had been named.
    if (q.Mode == "agent" &&
        std::find(deps.Agents.begin(), deps.Agents.end(), q.Agent) == deps.Agents.end()) {
      return mcp::ErrorResult("ask failed", base::Errorf("unknown agent {}", base::Quote(q.Agent)));
    }
    // With no chunk function nothing is streamed, and the tool returns one finished text. An
    // abstention is a normal result here, not an error.
    auto res = runAsk(ctx, deps, q, nullptr);
    if (!res) return mcp::ErrorResult("ask failed", res.error());
    return mcp::TextResult(renderText(*res));
  });

  mcp::Tool recall;
  recall.name = "ruvo_recall";
  recall.description =
      "Search the user's memory. Returns cited hits (quote + source) or an abstain reason.";
  recall.inputSchema = mcp::StringParamsSchema({{"query", "What to recall.", true}});
  server->AddTool(recall, [deps](const base::Context& ctx, const mcp::CallToolParams& call) {
    auto query = mcp::RequireString(call.arguments, "query");
    if (!query || base::TrimSpace(*query).empty()) {
      return mcp::TextResult("query is required", true);
    }
    // Checked after the argument, so a blank query is reported as such even where no memory is
    // configured.
    if (!deps.Memory) return mcp::TextResult("no memory configured", true);
    ctxsnap::SnapshotPtr snap = deps.Snap ? deps.Snap() : nullptr;
    auto found = deps.Memory->Recall(ctx, *query, snap);
    if (!found) return mcp::ErrorResult("recall failed", found.error());
    return mcp::TextResult(core::Marshal(*found));
  });
  return server;
}

base::Result<void> ServeStdio(const base::Context& ctx, int in_fd, int out_fd, const Deps& deps) {
  auto server = NewMCPServer(deps);
  return server->ServeStdio(ctx, in_fd, out_fd, base::Logger());
}

base::http::Handler NewMCPHTTPHandler(const Deps& deps) {
  // The server is built once, here, and handed to the handler, not rebuilt for each request.
  return mcp::NewStreamableHTTPHandler(NewMCPServer(deps));
}

}  // namespace ruvo::serve
