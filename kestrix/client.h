// The agent loop: a client sends a prompt to a model API, runs the tool calls the model asks for
// through a toolkit, sends their results back and repeats until the model answers, whole or
// streamed token by token.
//
// This header is the contract: the options, the records of a run, the model transport and the
// client's interface. The loop itself lives in kestrix/client/ (client_impl.h), which only the
// client's own files include.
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
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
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

// The events of one streamed run, in order. Destroying the stream before the run has ended
// abandons the run: its context is cancelled and its task joined. One thread at a time.
class EventStream {
 public:
  virtual ~EventStream() = default;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Waits for the next event and returns it; nullopt once the run has ended and every event
  // was read.
  virtual std::optional<StreamEvent> Next() = 0;

 protected:
  EventStream() = default;
};

// ---------------------------------------------------------------------------------------------
// The client

// Runs prompts through the loop. Make one with CreateClient (or CreateInProcessClient); every
// method is safe to call from any number of threads at once, each call being a run of its own.
class Client {
 public:
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One run of a plain-text prompt with no history.
  virtual RunOutcome Run(const base::Context& ctx, const std::string& prompt,
                         std::shared_ptr<const Toolkit> toolkit) = 0;
  // One run that continues `history` (an earlier RunResult.Messages).
  virtual RunOutcome RunWithHistory(const base::Context& ctx, const std::string& prompt,
                                    std::shared_ptr<const Toolkit> toolkit,
                                    const Messages& history) = 0;
  // AskStream without a text callback.
  virtual RunOutcome Ask(const base::Context& ctx, const std::string& prompt,
                         std::shared_ptr<const Toolkit> toolkit,
                         const std::string& conversationID) = 0;
  // With `onText`, streams the run and calls onText with each piece of answer text as it
  // arrives, on the calling thread; a failed run returns an empty result and its error. Without
  // it, runs whole. A non-empty conversation id loads the history from the store first and saves
  // the transcript after the run.
  virtual RunOutcome AskStream(const base::Context& ctx, const std::string& prompt,
                               std::shared_ptr<const Toolkit> toolkit,
                               const std::string& conversationID,
                               std::function<void(std::string_view)> onText) = 0;
  // Starts a streamed run on a task of its own and returns its events, which the caller owns.
  // Fails only when the conversation's history cannot be loaded or the task cannot be started.
  virtual base::Result<std::unique_ptr<EventStream>> StreamWithID(
      const base::Context& ctx, const std::string& prompt, std::shared_ptr<const Toolkit> toolkit,
      const std::string& conversationID) = 0;

  // The metric series recorded so far.
  virtual metricsRegistry::Snapshot Metrics() const = 0;

 protected:
  Client() = default;
};

// Makes a client from `opts`. Checks nothing and cannot fail: a missing key shows when a run
// starts. The store defaults to a new in-memory store, the transport to the default HTTP client.
std::shared_ptr<Client> CreateClient(ClientOptions opts);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_CLIENT_H_
