// The implementation of the agent loop behind kestrix/client.h: the client with the steps of its
// loop, the event stream of a streamed run, and the helpers the loop's files share. Included only
// by the files of kestrix/client/ and their tests; everyone else uses the contract.
#ifndef RUVO_KESTRIX_CLIENT_CLIENT_IMPL_H_
#define RUVO_KESTRIX_CLIENT_CLIENT_IMPL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/sync.h"
#include "kestrix/client.h"
#include "kestrix/interrupted.h"
#include "kestrix/metrics.h"
#include "kestrix/tool_tiers.h"

namespace kestrix {

// The side entrance of a streamed run: a function the run puts into its context, through which
// an in-process model transport hands the run's queue the events of its model that are not
// answer text. It is open while the run's loop runs and drops events afterwards.
using StreamSide = std::function<void(StreamEvent)>;
extern const base::ContextKey<StreamSide> streamSideKey;
// `ctx` extended so that the in-process transport finds `side`.
base::Context withStreamSide(const base::Context& ctx, StreamSide side);

struct TurnCall;

// The events of a streamed run: a bounded queue that the run's task fills and closes.
class EventStreamImpl final : public EventStream {
 public:
  ~EventStreamImpl() override;
  std::optional<StreamEvent> Next() override;

 private:
  friend class ClientImpl;
  EventStreamImpl() = default;
  std::shared_ptr<base::Queue<StreamEvent>> queue_;
  base::CancelFunc cancel_;
  std::thread task_;
};

// ---------------------------------------------------------------------------------------------
// The client

// The client of kestrix/client.h. Its public part past the interface is the loop's steps, for
// the loop's files and their tests.
class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  explicit ClientImpl(ClientOptions opts);

  RunOutcome Run(const base::Context& ctx, const std::string& prompt,
                 std::shared_ptr<const Toolkit> toolkit) override;
  RunOutcome RunWithHistory(const base::Context& ctx, const std::string& prompt,
                            std::shared_ptr<const Toolkit> toolkit,
                            const Messages& history) override;
  RunOutcome Ask(const base::Context& ctx, const std::string& prompt,
                 std::shared_ptr<const Toolkit> toolkit,
                 const std::string& conversationID) override;
  RunOutcome AskStream(const base::Context& ctx, const std::string& prompt,
                       std::shared_ptr<const Toolkit> toolkit, const std::string& conversationID,
                       std::function<void(std::string_view)> onText) override;
  base::Result<std::unique_ptr<EventStream>> StreamWithID(
      const base::Context& ctx, const std::string& prompt, std::shared_ptr<const Toolkit> toolkit,
      const std::string& conversationID) override;
  metricsRegistry::Snapshot Metrics() const override { return registry_.snapshot(); }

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

// The client CreateClient makes, for the loop's files and tests that need its steps.
std::shared_ptr<ClientImpl> createClientImpl(ClientOptions opts);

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
// The lower-cased host name of a URL without port, or "".
std::string hostOf(std::string_view url);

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

#endif  // RUVO_KESTRIX_CLIENT_CLIENT_IMPL_H_
