// The agent loop: a client sends a prompt to a model API, runs the tool calls the model asks for
// through a toolkit, sends their results back and repeats until the model answers, whole or
// streamed token by token.
//
// A Client is made once from ClientOptions and is safe for use by any number of runs at once.
#ifndef RUVO_KESTRIX_CLIENT_H_
#define RUVO_KESTRIX_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/sync.h"
#include "kestrix/conversation_store.h"
#include "kestrix/interrupted.h"
#include "kestrix/metrics.h"
#include "kestrix/prompt_cache.h"
#include "kestrix/providererror.h"
#include "kestrix/tool_tiers.h"
#include "kestrix/toolkit.h"
#include "kestrix/types.h"

namespace kestrix {

// The wire style: "openai" (chat completions) or "anthropic" (messages). Only exactly
// "anthropic" selects the messages style; every other value behaves as "openai".
using ClientStyle = std::string;

// ---------------------------------------------------------------------------------------------
// Hooks: interception points of a run. Each gets the run's context; an error ends the run.

struct BeforeLLMEvent {
  kestrix::Messages Messages;
  std::vector<Json> Tools;  // the offered tools in wire form
  std::string Model;
  int Turn = 0;
};
struct LLMOverride {
  std::optional<kestrix::Messages> Messages;  // replaces the message list for the rest of the run
  std::optional<std::vector<Json>> Tools;     // replaces the offered tools for the rest of the run
  std::string Model;                          // this turn's model when not empty
};
struct AfterLLMEvent {
  Json Response;  // the decoded response object (null when it is not an object)
  std::string Model;
  int Turn = 0;
};
struct BeforeToolEvent {
  std::string Name;
  Json Args;
  std::string ID;
  int Turn = 0;
  std::optional<ToolHints> Hints;
};
struct AfterToolEvent {
  std::string Name;
  Json Args;
  ToolResult Result;
  std::string ID;
  int Turn = 0;
};
struct ToolOverride {
  std::optional<Json> Args;
  std::optional<ToolResult> Result;
};

struct Hooks {
  std::function<base::Result<std::optional<LLMOverride>>(const base::Context&,
                                                         const BeforeLLMEvent&)>
      BeforeLLM;
  std::function<base::Result<void>(const base::Context&, const AfterLLMEvent&)> AfterLLM;
  std::function<base::Result<std::optional<ToolOverride>>(const base::Context&,
                                                          const BeforeToolEvent&)>
      BeforeTool;
  std::function<base::Result<std::optional<ToolOverride>>(const base::Context&,
                                                          const AfterToolEvent&)>
      AfterTool;
};

// ---------------------------------------------------------------------------------------------
// Results and events

// Token counts. JSON: promptTokens, completionTokens, totalTokens, and cacheReadTokens and
// cacheWriteTokens only when not 0.
struct Usage {
  int PromptTokens = 0;
  int CompletionTokens = 0;
  int TotalTokens = 0;
  int CacheReadTokens = 0;
  int CacheWriteTokens = 0;
};
void to_json(Json& j, const Usage& u);

// One executed tool call. JSON: name, args, output, isError, metadata and parts (when not empty).
struct ToolCall {
  std::string Name;
  Json Args;
  std::string Output;
  bool IsError = false;
  Json Metadata;
  std::vector<ContentPart> Parts;
  std::string CallID;  // the model's id of the call; not serialised
};
void to_json(Json& j, const ToolCall& c);

// A non-text part a tool call produced.
struct RunFile {
  std::string Type;
  std::string MimeType;
  std::string URL;
  std::string Data;
  std::string Name;
  std::string From;
  std::string CallID;
};
void to_json(Json& j, const RunFile& f);

// The outcome of a run. Status is "done", "incomplete" (Limit "maxTurns" or "timeout") or
// "pending" (Pending holds the host request the run stopped at).
struct RunResult {
  std::string Text;
  kestrix::Messages Messages;
  std::vector<ToolCall> ToolCalls;
  std::vector<RunFile> Files;
  int ToolCallCount = 0;
  int Turns = 0;
  kestrix::Usage Usage;
  std::string Model;
  std::string Status;
  std::string Limit;
  std::optional<Request> Pending;
};
void to_json(Json& j, const RunResult& r);

// One event of a streamed run: "text", "tool_call", "pending", "tool_result", "usage", "done" or
// "error". An event fills only the fields of its type.
struct StreamEvent {
  std::string Type;
  std::string Delta;
  std::string Name;
  std::string Via;
  std::string ID;
  Json Args;
  std::string Output;
  bool IsError = false;
  Json Metadata;
  std::optional<kestrix::Usage> Usage;
  std::shared_ptr<const RunResult> Result;
  std::optional<kestrix::Request> Request;
  std::optional<base::Error> Err;
};

// The side entrance of a streamed run: a function the run puts into its context, through which
// an in-process model transport hands the run's queue the events of its model that are not
// answer text. It is open while the run's loop runs and drops events afterwards.
using StreamSide = std::function<void(StreamEvent)>;
extern const base::ContextKey<StreamSide> streamSideKey;
// `ctx` extended so that the in-process transport finds `side`.
base::Context withStreamSide(const base::Context& ctx, StreamSide side);

// A run's result together with its error. A finished, exhausted or pending run has no error; a
// failed run an empty result and the error; a whole-response run that hit its time limit returns
// both (status "incomplete", limit "timeout").
struct RunOutcome {
  RunResult result;
  std::optional<base::Error> err;
  bool ok() const { return !err.has_value(); }
};

// ---------------------------------------------------------------------------------------------
// HTTP transport of model requests

// A response whose body is read on demand. One thread at a time.
class HTTPResponse {
 public:
  virtual ~HTTPResponse() = default;
  virtual int Status() const = 0;
  // The first value of a response header, or "".
  virtual std::string Header(std::string_view name) const = 0;
  // Reads up to `n` bytes of the body into `buf`, waiting for at least one: the number read, 0 at
  // the end of the body, or an error (the context's error when it ended).
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Appends the rest of the body, at most `maxBytes` (base::http::kBodyTooLarge beyond).
  virtual base::Result<void> ReadAll(std::string* out, size_t maxBytes) = 0;
  virtual void Close() = 0;
};

// Sends one model request and returns as soon as the response headers have arrived. The default
// sends over HTTP; an in-process model can answer instead. Must be safe for concurrent use.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual base::Result<std::unique_ptr<HTTPResponse>> RoundTrip(const base::Context& ctx,
                                                                const base::http::Request& req) = 0;
};

// A transport over `client` (which must outlive it), or over the process-wide default client.
std::shared_ptr<RoundTripper> NewHTTPTransport(const base::http::Client* client = nullptr);

// ---------------------------------------------------------------------------------------------
// Options

struct ClientOptions {
  std::string BaseURL;
  ClientStyle Style;
  std::string Model;
  std::string APIKey;
  std::string APIKeyEnv;
  // Extra headers of every model request, replacing the request's own of the same name.
  std::map<std::string, std::string> Headers;
  std::string SystemPrompt;
  int MaxTurns = 0;            // 10 when not above 0
  int MaxToolConcurrency = 0;  // KESTRIX_MAX_TOOL_CONCURRENCY, else 10, when not above 0
  std::optional<kestrix::Hooks> Hooks;
  int Retries = 0;          // -1: none; below 1: 2
  int64_t RetryBaseMs = 0;  // 500 when not above 0
  std::vector<int> RetryableStatuses;
  int64_t TimeoutMs = 0;  // no run time limit when not above 0
  std::shared_ptr<ConversationStore> Store;
  std::function<void(const MetricEvent&)> OnMetric;
  std::function<base::Result<Answer>(const Request&)> WaitFor;
  std::function<base::Result<Answer>(const base::Context&, const Request&)> WaitForCtx;
  Json RequestParams;  // object of extra top-level body keys
  // Last rewrite of every request body; may change it in place; a returned value replaces it.
  std::function<std::optional<Json>(Json& body)> BodyTransform;
  std::optional<PromptCacheOptions> PromptCache;
  std::optional<ToolTierOptions> ToolTiers;
  std::shared_ptr<RoundTripper> HTTPClient;
  std::function<Tier(const ErrorInfo&)> OnError;
  int64_t MaxPartBytes = 0;
  std::string OnUnsupportedPart;  // "text", "error" or empty
};

// ---------------------------------------------------------------------------------------------
// Streams

class Client;
struct TurnCall;

// The events of one streamed run, in order. Next blocks for the next event and returns nullopt
// once the run has ended and every event was read. Destroying the stream before that abandons
// the run: its context is cancelled and its task joined. Next is for one thread at a time.
class EventStream {
 public:
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  std::optional<StreamEvent> Next();

 private:
  friend class Client;
  EventStream() = default;
  std::shared_ptr<base::Queue<StreamEvent>> queue_;
  base::CancelFunc cancel_;
  std::thread task_;
};

// ---------------------------------------------------------------------------------------------
// The client

class Client : public std::enable_shared_from_this<Client> {
  struct Passkey {};

 public:
  Client(Passkey, ClientOptions opts);

  // One run of a plain-text prompt with no history.
  RunOutcome Run(const base::Context& ctx, const std::string& prompt,
                 std::shared_ptr<const Toolkit> toolkit);
  // One run that continues `history` (an earlier RunResult.Messages).
  RunOutcome RunWithHistory(const base::Context& ctx, const std::string& prompt,
                            std::shared_ptr<const Toolkit> toolkit, const Messages& history);
  // AskStream without a text callback.
  RunOutcome Ask(const base::Context& ctx, const std::string& prompt,
                 std::shared_ptr<const Toolkit> toolkit, const std::string& conversationID);
  // With `onText`, streams the run and calls onText with each piece of answer text as it
  // arrives, on the calling thread; a failed run returns an empty result and its error. Without
  // it, runs whole. A non-empty conversation id loads the history from the store first and saves
  // the transcript after the run.
  RunOutcome AskStream(const base::Context& ctx, const std::string& prompt,
                       std::shared_ptr<const Toolkit> toolkit, const std::string& conversationID,
                       std::function<void(std::string_view)> onText);
  // Starts a streamed run on a task of its own and returns its events. Fails only when the
  // conversation's history cannot be loaded or the task cannot be started.
  base::Result<std::unique_ptr<EventStream>> StreamWithID(const base::Context& ctx,
                                                          const std::string& prompt,
                                                          std::shared_ptr<const Toolkit> toolkit,
                                                          const std::string& conversationID);

  // The metric series recorded so far.
  metricsRegistry::Snapshot Metrics() const { return registry_.snapshot(); }

  // ---- the loop's steps (used by its parts and tests) ----

  // The system prompt of a run: SystemPrompt and the toolkit's skills section joined by "\n\n".
  std::string system(const Toolkit* toolkit) const;
  int maxTurns() const;
  int maxToolConcurrency() const;
  // The API key of a run, or the "no API key" error.
  base::Result<std::string> resolveKey() const;
  // Prompt cache, request parameters and body transform, in that order.
  void finalizeBody(Json& body) const;
  // The wait before the attempt after `attempt`.
  base::Duration backoff(int attempt, std::string_view retryAfter) const;
  // The messages to send for `messages` (nullopt: send them as they are).
  base::Result<std::optional<Messages>> emitMessages(const Messages& messages) const;
  // Whether a call may run beside the turn's other calls.
  bool callSafe(const Toolkit* toolkit, const std::string& name, const Json& args) const;

  // Replaces the sleep used between attempts (tests observe the waits).
  using SleepFunc = std::function<std::optional<base::Error>(const base::Context&, base::Duration)>;
  void SetSleepForTesting(SleepFunc sleep) { sleep_ = std::move(sleep); }

 private:
  friend std::shared_ptr<Client> CreateClient(ClientOptions opts);
  struct Run_;
  struct TurnTools;
  using Sink = std::function<void(StreamEvent)>;

  RunOutcome runAny(const base::Context& ctx, const Json& input,
                    const std::shared_ptr<const Toolkit>& toolkit, const Messages& history);
  // The turn loop over whole responses, in the client's style.
  RunOutcome runTurns(const base::Context& ctx, const Json& input,
                      const std::shared_ptr<const Toolkit>& kit, const Messages& history);
  // The set-up shared by every loop: key, URL, headers, system prompt, first messages and
  // offered tools in the client's style. Fails with the "no API key" error.
  base::Result<Run_> startRun(const Json& input, const std::shared_ptr<const Toolkit>& toolkit,
                              const Messages& history) const;
  // The request body of turn `turn` after the BeforeLLM hook (whose override may replace the
  // run's messages and tools); sets the run's model to the turn's. Fails with the hook's or the
  // message conversion's error.
  base::Result<Json> turnBody(const base::Context& ctx, Run_& r, int turn, bool stream) const;
  // Closes a failed run: the run metric and the partial transcript. True when the failure is the
  // run's time limit.
  bool failRun(const base::Context& ctx, Run_& r, const base::Error& err) const;
  // The turn loop over streamed responses, in the client's style: its events go to `sink`; an
  // orderly end sends "done", a failure returns the error.
  std::optional<base::Error> streamTurns(const base::Context& ctx, const Json& input,
                                         const std::shared_ptr<const Toolkit>& kit,
                                         const Messages& history, const Sink& sink);
  // The stored history of `conversationID`: empty for an empty id, the store's error when it
  // cannot be loaded.
  base::Result<Messages> loadHistory(const std::string& conversationID) const;
  // The frame of a streamed run: deadline, conversation save, "error" event.
  void runStreamFrame(const base::Context& ctx, const std::string& prompt,
                      std::shared_ptr<const Toolkit> toolkit, const Messages& history,
                      const std::string& conversationID, const Sink& sink);
  std::pair<base::Context, base::CancelFunc> withDeadline(const base::Context& ctx) const;
  bool isRunTimeout(const base::Context& ctx, const std::optional<base::Error>& err) const;

  base::Result<std::unique_ptr<HTTPResponse>> llmFetch(const base::Context& ctx,
                                                       const std::string& url,
                                                       const base::http::Headers& headers,
                                                       const std::string& body) const;
  base::Result<std::string> postJSON(const base::Context& ctx, const std::string& url,
                                     const base::http::Headers& headers,
                                     const std::string& body) const;

  // Tool execution.
  struct ToolOutcome {
    Json args;
    ToolResult result;
  };
  base::Result<ToolOutcome> runTool(const base::Context& ctx, const Toolkit* toolkit,
                                    const std::string& name, const Json& args,
                                    const std::string& id, int turn);
  base::Result<ToolOutcome> runToolDirect(const base::Context& ctx, const Toolkit* toolkit,
                                          const std::string& name, const Json& args,
                                          const std::string& id, int turn);
  struct Resolved {
    ToolResult result;
    std::optional<Request> pending;
  };
  base::Result<Resolved> resolvePending(const base::Context& ctx, const Toolkit* toolkit,
                                        const std::string& name, const Json& args,
                                        const std::string& callID, const Request& request,
                                        int turn);
  TurnTools runTurnTools(const base::Context& ctx, const Toolkit* toolkit,
                         const std::vector<TurnCall>& calls, int turn, const Sink* sink);
  // The tools to offer: every toolkit tool, or with tool tiers the plan's core tools and the two
  // meta-tools.
  std::vector<Tool> requestTools(const std::shared_ptr<const Toolkit>& toolkit) const;
  // The "tool_call" event of a streamed call (the target of a "call_tool" call with tool tiers).
  StreamEvent callEvent(const TurnCall& call) const;
  StreamEvent resultEvent(const std::string& id, const std::string& name, const Json& args,
                          const ToolResult& result) const;
  ToolCall toolCallRecord(const std::string& name, const Json& args, const ToolResult& result,
                          const std::string& callID) const;

  // Endings and metrics.
  void emit(const MetricEvent& e) const;
  void emitLLM(const std::string& model, const std::string& status, base::Clock::time_point start,
               int promptTokens, int completionTokens) const;
  void emitTool(const std::string& name, const std::string& source, base::Clock::time_point start,
                const ToolResult& result) const;
  // The "run" metric of `r`, with the error's message when it failed.
  void emitRun(const Run_& r, const std::optional<base::Error>& err) const;
  // The endings of a run: finished with `text`; out of turns (the last assistant text,
  // "incomplete"/"maxTurns" when there is none); paused at `request`; out of time. All but the
  // last emit the run metric; each moves the transcript and records out of `r`.
  RunResult endRun(Run_& r, std::string text) const;
  RunResult endRunExhausted(Run_& r) const;
  RunResult pendingRun(Run_& r, const Request& request) const;
  RunResult timedOutRun(Run_& r) const;
  void savePartial(const std::string& conversationID, const Messages& history,
                   const std::string& prompt, const Toolkit* toolkit,
                   const partialTranscript* holder) const;

  bool anthropic() const { return opts_.Style == "anthropic"; }

  const ClientOptions opts_;
  std::shared_ptr<RoundTripper> http_;
  std::shared_ptr<ConversationStore> store_;
  mutable metricsRegistry registry_;
  mutable tierCache tiers_;
  SleepFunc sleep_;
};

// Makes a client from `opts`. Checks nothing and cannot fail: a missing key shows when a run
// starts. The store defaults to a new in-memory store, the transport to the default HTTP client.
std::shared_ptr<Client> CreateClient(ClientOptions opts);

// ---------------------------------------------------------------------------------------------
// Helpers of the loop

// The arguments object of a tool call: an empty object for empty text, invalid JSON, null and
// any value that is not an object.
Json safeJSONArgs(std::string_view text);

// The "content" text of the last assistant message whose content is a string, else "".
std::string lastText(const Messages& messages);

// Adds one response's usage object to `usage` in the reading of `style`.
void addUsage(kestrix::Usage& usage, const Json& u, std::string_view style);
// Prompt and completion tokens of one usage object.
std::pair<int, int> perCall(const Json& u, std::string_view style);

// The provider key variable picked by a base URL's host ("" for none).
std::string keyEnvForBaseURL(std::string_view baseURL);

// A "Retry-After" header as whole seconds, or nullopt.
std::optional<base::Duration> retryAfterSeconds(std::string_view header);

// True when the request is a relay request (Kind "tool_call").
bool IsRelayRequest(const std::optional<Request>& request);
// Fills missing call ids of a relay request's "calls" with `callID`.
void stampRelayCallID(Request& request, const std::string& callID);
// Merges the relayed calls of later relay requests into the first one.
void mergeRelayCalls(std::vector<std::optional<Request>>& pendings);

// The OpenAI wire form of tools: {"type": "function", "function": {name, description,
// parameters}}.
std::vector<Json> ToOpenAI(const std::vector<Tool>& tools);
// The Anthropic wire form of tools: {name, description, input_schema}.
std::vector<Json> ToAnthropic(const std::vector<Tool>& tools);

// Reads a server-sent-event body with base::sse::Reader, handing the value of each "data" line
// to `onData` as soon as the line is read (lines are never joined; a line and its line feed may
// take 1 MiB), which returns whether to go on. Ends at the end of the body, when
// onData stops or fails, or with the context's error or a read error.
std::optional<base::Error> scanSSE(
    const base::Context& ctx, HTTPResponse& body,
    const std::function<base::Result<bool>(std::string_view data)>& onData);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_CLIENT_H_
