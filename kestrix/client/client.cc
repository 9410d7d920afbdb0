/*
 * Holds the frame shared by model runs: default dependencies, public entry points, the time limit,
 * metrics, conversation saving, usage sums and JSON output. A whole run goes from an entry point
 * through runAny to runTurns, while AskStream with a callback goes to runStreamFrame with a sink
 * that gathers the outcome. A run keeps its transcript, call records and token sums in a Run_,
 * which takeResult moves into a RunResult. Since that move empties the records, the run's metric
 * has to be emitted first.
 */
#include "kestrix/client.h"

#include <cmath>
#include <limits>

#include "kestrix/client/client_internal.h"
#include "kestrix/client/emit.h"
#include "kestrix/toolkit/tool_concurrency.h"

namespace kestrix {
namespace {

// Treats null and {} alike, so metadata that holds nothing is left out of the JSON. An empty array
// or string does not count as empty here.
bool Empty(const Json& j) { return j.is_null() || (j.is_object() && j.empty()); }

std::vector<RunFile> FilesOf(const std::vector<ToolCall>& calls) {
  std::vector<RunFile> files;
  for (const ToolCall& c : calls) {
    for (const ContentPart& p : c.Parts) {
      if (p.Type == "text") continue;
      // The initialiser is positional and must follow RunFile's field order in client.h. The last
      // two values tie the file to the tool and the call that produced it.
      files.push_back(RunFile{p.Type, p.MimeType, p.URL, p.Data, p.Name, c.Name, c.CallID});
    }
  }
  return files;
}

// A usage figure: JSON numbers only, fraction dropped; anything else counts 0.
int Count(const Json& obj, const char* key) {
  // Figures outside the int range are clamped, not wrapped: 3000000000 gives 2147483647, while
  // 12.9 gives 12.
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer() || it->is_number_unsigned()) {
    // Unsigned values are handled apart because one above the int64_t range would come out wrong
    // if read as int64_t.
    if (it->is_number_unsigned()) {
      auto v = it->get<uint64_t>();
      return v > static_cast<uint64_t>(std::numeric_limits<int>::max())
                 ? std::numeric_limits<int>::max()
                 : static_cast<int>(v);
    }
    auto v = it->get<int64_t>();
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
  }
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    // NaN is the one value unequal to itself. It would fail both range checks below and reach the
    // cast, which is undefined for it; infinities are caught by those checks.
    if (!(d == d)) return 0;
    if (d >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (d <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(d);
  }
  return 0;
}

}  // namespace

int64_t msSince(base::Clock::time_point start) {
  // The cast drops the fraction, so 1.9 ms counts as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// JSON forms

void to_json(Json& j, const Usage& u) {
  j = Json::object();
  j["promptTokens"] = u.PromptTokens;
  j["completionTokens"] = u.CompletionTokens;
  j["totalTokens"] = u.TotalTokens;
  if (u.CacheReadTokens != 0) j["cacheReadTokens"] = u.CacheReadTokens;
  if (u.CacheWriteTokens != 0) j["cacheWriteTokens"] = u.CacheWriteTokens;
}

void to_json(Json& j, const ToolCall& c) {
  j = Json::object();
  j["name"] = c.Name;
  // A call without arguments is written with {}, so readers of the JSON do not meet a null here.
  j["args"] = c.Args.is_null() ? Json::object() : c.Args;
  j["output"] = c.Output;
  j["isError"] = c.IsError;
  if (!Empty(c.Metadata)) j["metadata"] = c.Metadata;
  if (!c.Parts.empty()) j["parts"] = c.Parts;
}

void to_json(Json& j, const RunFile& f) {
  j = Json::object();
  j["type"] = f.Type;
  // Optional fields are left out when empty, while type, from and callId are written even when
  // blank.
  if (!f.MimeType.empty()) j["mimeType"] = f.MimeType;
  if (!f.URL.empty()) j["url"] = f.URL;
  if (!f.Data.empty()) j["data"] = f.Data;
  if (!f.Name.empty()) j["name"] = f.Name;
  j["from"] = f.From;
  j["callId"] = f.CallID;
}

void to_json(Json& j, const RunResult& r) {
  j = Json::object();
  j["text"] = r.Text;
  j["messages"] = Json(r.Messages);
  j["toolCalls"] = r.ToolCalls;
  j["files"] = r.Files;
  j["toolCallCount"] = r.ToolCallCount;
  j["turns"] = r.Turns;
  j["usage"] = r.Usage;
  j["model"] = r.Model;
  j["status"] = r.Status;
  if (!r.Limit.empty()) j["limit"] = r.Limit;
  if (r.Pending) j["pending"] = *r.Pending;
}

// ---------------------------------------------------------------------------------------------
// Making a client

ClientImpl::ClientImpl(ClientOptions opts) : opts_(std::move(opts)) {
  // The fallbacks go into http_ and store_ and opts_ stays as given, so code that needs either
  // must use the members: the options may hold null.
  http_ = opts_.HTTPClient ? opts_.HTTPClient : NewHTTPTransport();
  store_ = opts_.Store ? opts_.Store : NewInMemoryConversationStore();
  sleep_ = [](const base::Context& ctx, base::Duration d) -> std::optional<base::Error> {
    // A delay of zero or less does not wait, but still reports a context that has already ended,
    // so a cancelled run does not carry on.
    if (d <= base::Duration::zero()) return ctx.Err();
    if (ctx.WaitFor(d)) return ctx.Err();
    return std::nullopt;
  };
}

std::shared_ptr<ClientImpl> createClientImpl(ClientOptions opts) {
  return std::make_shared<ClientImpl>(std::move(opts));
}

std::shared_ptr<Client> CreateClient(ClientOptions opts) {
  return createClientImpl(std::move(opts));
}

// Joins the configured prompt and the toolkit's skills text with a blank line only when both
// exist: "A" and "B" give "A\n\nB", while either one alone is returned unchanged. A null toolkit
// adds nothing.
std::string ClientImpl::system(const Toolkit* toolkit) const {
  std::string out = opts_.SystemPrompt;
  std::string skills = toolkit != nullptr ? toolkit->SkillsPrompt() : "";
  if (!skills.empty()) {
    if (!out.empty()) out += "\n\n";
    out += skills;
  }
  return out;
}

int ClientImpl::maxTurns() const { return opts_.MaxTurns > 0 ? opts_.MaxTurns : 10; }

int ClientImpl::maxToolConcurrency() const {
  return opts_.MaxToolConcurrency > 0 ? opts_.MaxToolConcurrency : toolConcurrencyFromEnv();
}

base::Result<std::optional<Messages>> ClientImpl::emitMessages(const Messages& messages) const {
  // The kestrix:: prefix is needed: without it the name finds this one-argument member and the
  // call does not compile.
  return kestrix::emitMessages(opts_.Style, opts_.MaxPartBytes, opts_.OnUnsupportedPart, messages);
}

// ---------------------------------------------------------------------------------------------
// Entry points

RunOutcome ClientImpl::Run(const base::Context& ctx, const std::string& prompt,
                           std::shared_ptr<const Toolkit> toolkit) {
  return runAny(ctx, Json(prompt), toolkit, {});
}

RunOutcome ClientImpl::RunWithHistory(const base::Context& ctx, const std::string& prompt,
                                      std::shared_ptr<const Toolkit> toolkit,
                                      const Messages& history) {
  return runAny(ctx, Json(prompt), toolkit, history);
}

RunOutcome ClientImpl::Ask(const base::Context& ctx, const std::string& prompt,
                           std::shared_ptr<const Toolkit> toolkit,
                           const std::string& conversationID) {
  return AskStream(ctx, prompt, std::move(toolkit), conversationID, nullptr);
}

RunOutcome ClientImpl::runAny(const base::Context& ctx, const Json& input,
                              const std::shared_ptr<const Toolkit>& toolkit,
                              const Messages& history) {
  auto [runCtx, release] = withDeadline(ctx);
  RunOutcome out = runTurns(runCtx, input, toolkit, history);
  // Releasing cancels the derived context, so it must wait until runTurns has returned. Without a
  // time limit it does nothing.
  release();
  return out;
}

RunOutcome ClientImpl::AskStream(const base::Context& ctx, const std::string& prompt,
                                 std::shared_ptr<const Toolkit> toolkit,
                                 const std::string& conversationID,
                                 std::function<void(std::string_view)> onText) {
  if (onText) {
    auto history = loadHistory(conversationID);
    if (!history) return RunOutcome{{}, history.error()};
    // The run streams on this thread, so every text delta reaches onText here, in order, as soon
    // as its line is read; other events only update what the call returns.
    std::mutex mu;
    std::shared_ptr<const RunResult> kept;
    std::optional<base::Error> err;
    // The sink captures locals by reference, so it must not be called after runStreamFrame has
    // returned.
    Sink sink = [&](StreamEvent e) {
      if (e.Type == "text") {
        onText(e.Delta);
        return;
      }
      std::lock_guard lock(mu);
      if (e.Type == "done" && e.Result) kept = e.Result;
      if (e.Type == "error" && e.Err) err = e.Err;
    };
    runStreamFrame(ctx, prompt, toolkit, *history, conversationID, sink);
    // The error is tested first, so a failed run returns no result even if text has already gone
    // to onText.
    if (err) return RunOutcome{{}, err};
    return RunOutcome{kept ? *kept : RunResult{}, std::nullopt};
  }
  // Without an id the store is neither read nor written.
  if (conversationID.empty()) return Run(ctx, prompt, toolkit);
  auto loaded = store_->Get(conversationID);
  if (!loaded) return RunOutcome{{}, loaded.error()};
  auto holder = std::make_shared<partialTranscript>();
  // The holder travels in the context, so a run that fails inside the loop can leave its messages
  // there for savePartial.
  RunOutcome out = RunWithHistory(withPartialSink(ctx, holder), prompt, toolkit, *loaded);
  // A run that hit its time limit also comes this way, as it carries an error beside its result. A
  // failure to save the partial transcript is ignored, so the caller sees the run's own error.
  if (out.err) {
    savePartial(conversationID, *loaded, prompt, toolkit.get(), holder.get());
    return out;
  }
  // A failed save does not discard the answer: the caller gets the full result and the save error
  // together.
  if (auto saved = store_->Save(conversationID, out.result.Messages); !saved) {
    out.err = saved.error();
  }
  return out;
}

base::Result<Messages> ClientImpl::loadHistory(const std::string& conversationID) const {
  if (conversationID.empty()) return Messages{};
  return store_->Get(conversationID);
}

void ClientImpl::savePartial(const std::string& conversationID, const Messages& history,
                             const std::string& prompt, const Toolkit* toolkit,
                             const partialTranscript* holder) const {
  // Messages left by the run itself take precedence over the transcript rebuilt below.
  if (holder != nullptr && holder->set) {
    (void)store_->Save(conversationID, holder->messages);
    return;
  }
  Messages messages = history;
  // Only a new conversation outside the messages style gets the system prompt as its first
  // message. A new one is saved as system and user; one with 4 earlier messages is saved with 5,
  // the prompt being last.
  if (history.empty() && opts_.Style != "anthropic") {
    std::string sys = system(toolkit);
    if (!sys.empty()) messages.push_back(Json{{"role", "system"}, {"content", sys}});
  }
  messages.push_back(userMessage(prompt));
  (void)store_->Save(conversationID, messages);
}

// ---------------------------------------------------------------------------------------------
// Limits and endings

std::pair<base::Context, base::CancelFunc> ClientImpl::withDeadline(
    const base::Context& ctx) const {
  if (opts_.TimeoutMs > 0) {
    return base::WithTimeout(ctx, std::chrono::milliseconds(opts_.TimeoutMs));
  }
  // The same context and a no-op release let callers release without asking whether a limit is
  // set.
  return {ctx, [] {}};
}

bool ClientImpl::isRunTimeout(const base::Context& ctx,
                              const std::optional<base::Error>& err) const {
  if (opts_.TimeoutMs <= 0 || !err) return false;
  // The decision rests on the context and not on the kind of err, because an expired deadline can
  // surface as some other failure, such as a broken read. Plain cancellation gives false.
  auto ctxErr = ctx.Err();
  return ctxErr && ctxErr->Is(base::kDeadlineExceeded);
}

void ClientImpl::emit(const MetricEvent& e) const {
  registry_.record(e);
  // The callback runs inline after the registry has recorded the event, so a slow one holds up the
  // run.
  if (opts_.OnMetric) opts_.OnMetric(e);
}

void ClientImpl::emitLLM(const std::string& model, const std::string& status,
                         base::Clock::time_point start, int promptTokens,
                         int completionTokens) const {
  MetricEvent e;
  e.Event = "llm";
  e.Model = model;
  e.Status = status;
  e.Ms = msSince(start);
  e.PromptTokens = promptTokens;
  e.CompletionTokens = completionTokens;
  emit(e);
}

void ClientImpl::emitTool(const std::string& name, const std::string& source,
                          base::Clock::time_point start, const ToolResult& result) const {
  MetricEvent e;
  e.Event = "tool";
  e.Tool = name;
  e.Source = source;
  e.Ms = msSince(start);
  // A call that waits for the host is neither a success nor a failure yet, so IsError is left at
  // its default.
  if (PendingOf(result)) {
    e.Pending = true;
  } else {
    e.IsError = result.IsError;
  }
  emit(e);
}

void ClientImpl::emitRun(const Run_& r, const std::optional<base::Error>& err) const {
  MetricEvent e;
  e.Event = "run";
  e.Model = r.model;
  e.Ms = msSince(r.start);
  e.Turns = r.turns;
  // The count comes from the records, so this must run before takeResult moves them away.
  e.ToolCalls = static_cast<int>(r.records.size());
  e.TotalTokens = r.usage.TotalTokens;
  e.Error = err ? err->message() : "";
  emit(e);
}

bool ClientImpl::failRun(const base::Context& ctx, Run_& r, const base::Error& err) const {
  emitRun(r, err);
  // The messages are handed to keepPartial and taken back, so r still holds a transcript for
  // timedOutRun when this returns true for a time limit.
  r.messages = keepPartial(ctx, std::move(r.messages));
  return isRunTimeout(ctx, err);
}

RunResult ClientImpl::Run_::takeResult() {
  RunResult out;
  out.Messages = std::move(messages);
  // The files and the count are read from the records, so both lines must stay ahead of the move
  // below.
  out.Files = FilesOf(records);
  out.ToolCallCount = static_cast<int>(records.size());
  out.ToolCalls = std::move(records);
  out.Turns = turns;
  out.Usage = usage;
  out.Model = model;
  return out;
}

RunResult ClientImpl::endRun(Run_& r, std::string text) const {
  emitRun(r, std::nullopt);
  RunResult out = r.takeResult();
  out.Text = std::move(text);
  out.Status = "done";
  return out;
}

RunResult ClientImpl::endRunExhausted(Run_& r) const {
  // The messages style ends out of turns without text, whatever earlier turns said.
  RunResult out = endRun(r, r.anthropic ? "" : lastText(r.messages));
  // Running out of turns counts as incomplete only when there is no text to return. If an earlier
  // assistant message said "Checking", that becomes the answer and the status stays "done".
  if (out.Text.empty()) {
    out.Status = "incomplete";
    out.Limit = "maxTurns";
  }
  return out;
}

RunResult ClientImpl::pendingRun(Run_& r, const Request& request) const {
  // The request's prompt serves as the run's text, and the run metric is emitted without an error.
  RunResult out = endRun(r, request.Prompt);
  out.Status = "pending";
  out.Pending = request;
  return out;
}

RunResult ClientImpl::timedOutRun(Run_& r) const {
  // Unlike endRun this emits no metric, since failRun already emits one for a failed run. Text
  // stays empty.
  RunResult out = r.takeResult();
  out.Status = "incomplete";
  out.Limit = "timeout";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Usage

std::pair<int, int> perCall(const Json& u, std::string_view style) {
  // Gives the figures of a single call and adds nothing up, unlike addUsage.
  if (!u.is_object()) return {0, 0};
  if (style == "anthropic") return {Count(u, "input_tokens"), Count(u, "output_tokens")};
  return {Count(u, "prompt_tokens"), Count(u, "completion_tokens")};
}

void addUsage(kestrix::Usage& usage, const Json& u, std::string_view style) {
  if (!u.is_object()) return;
  if (style == "anthropic") {
    int in = Count(u, "input_tokens");
    int out = Count(u, "output_tokens");
    usage.PromptTokens += in;
    usage.CompletionTokens += out;
    // This style's total is computed from input and output alone: 100 in, 20 out and 50 read from
    // cache add 120, with the 50 counted only under cache reads.
    usage.TotalTokens += in + out;
    usage.CacheReadTokens += Count(u, "cache_read_input_tokens");
    usage.CacheWriteTokens += Count(u, "cache_creation_input_tokens");
    return;
  }
  if (auto d = u.find("prompt_tokens_details"); d != u.end() && d->is_object()) {
    usage.CacheReadTokens += Count(*d, "cached_tokens");
  }
  int prompt = Count(u, "prompt_tokens");
  int completion = Count(u, "completion_tokens");
  usage.PromptTokens += prompt;
  usage.CompletionTokens += completion;
  int total = Count(u, "total_tokens");
  // A reported total wins over the sum. With 100 and 20 tokens, a reported 130 adds 130, and a
  // missing or zero total adds 120.
  usage.TotalTokens += total != 0 ? total : prompt + completion;
}

std::string lastText(const Messages& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role == it->end() || *role != "assistant") continue;
    auto content = it->find("content");
    // An assistant message whose content is not a string, such as null beside tool calls, is
    // passed over and the search goes on to older ones.
    if (content != it->end() && content->is_string()) return content->get<std::string>();
  }
  return "";
}

}  // namespace kestrix
