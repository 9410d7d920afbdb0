// The in-process model transport: a function inside the process answers as an OpenAI-compatible
// chat-completions model. CreateInProcessClient makes an ordinary Client whose requests never
// leave the process: its transport decodes each request the loop posts, hands it to the
// caller's generate function and answers with a chat-completions response, whole or as an event
// stream. The loop's tools, limits, hooks, conversation store and metrics work unchanged.
#ifndef RUVO_KESTRIX_INPROCESS_H_
#define RUVO_KESTRIX_INPROCESS_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kestrix/client.h"

namespace kestrix {

// One model request as the generate functions see it.
struct InProcessRequest {
  std::vector<Json> Messages;  // the body's "messages" (empty when absent or not a list)
  std::vector<Json> Tools;     // the body's "tools", in chat-completions form
  std::string Model;           // the body's "model"
  Json Body = Json::object();  // the whole decoded body (request parameters, "tool_choice")
};

// One tool call of an in-process answer. Arguments: null gives "{}", a string is passed on as
// it is (JSON text, valid or not), any other value is sent as its JSON encoding.
struct InProcessToolCall {
  std::string ID;  // "call_<position>" when empty
  std::string Name;
  Json Arguments;
};

struct InProcessUsage {
  int PromptTokens = 0;
  int CompletionTokens = 0;
  int TotalTokens = 0;  // the sum of the two when 0
};

// The in-process model's answer. With tool calls, Content is not sent.
struct InProcessResponse {
  std::string Content;
  std::vector<InProcessToolCall> ToolCalls;
  std::optional<InProcessUsage> Usage;
};

// The complete-answer model. Gets no context; may be called from several runs at once.
using InProcessGenerate = std::function<base::Result<InProcessResponse>(const InProcessRequest&)>;
// The streaming model: reports text as it is produced through `onEvent` ("text" events with
// Delta), may pass other events the same way, and returns the final answer. Calls onEvent only
// before it returns. `ctx` ends when the run ends or stops reading.
using InProcessGenerateStream = std::function<base::Result<InProcessResponse>(
    const base::Context& ctx, const InProcessRequest& request,
    const std::function<void(const StreamEvent&)>& onEvent)>;

// The options of CreateInProcessClient: the two model functions, then what is passed on to the
// client's options unchanged.
struct InProcessOptions {
  std::string Model;
  InProcessGenerate Generate;
  InProcessGenerateStream GenerateStream;
  std::function<Tier(const ErrorInfo&)> OnError;
  std::string SystemPrompt;
  int MaxTurns = 0;
  int MaxToolConcurrency = 0;
  std::optional<kestrix::Hooks> Hooks;
  int64_t TimeoutMs = 0;
  std::shared_ptr<ConversationStore> Store;
  std::function<void(const MetricEvent&)> OnMetric;
  std::function<base::Result<Answer>(const Request&)> WaitFor;
  std::function<base::Result<Answer>(const base::Context&, const Request&)> WaitForCtx;
  Json RequestParams;
  std::function<std::optional<Json>(Json& body)> BodyTransform;
  std::map<std::string, std::string> Headers;  // sent to the transport, which ignores them
};

// The placeholder address and key of an in-process client: no request reaches a network.
inline constexpr std::string_view kInProcessBaseURL = "http://kestrix-inprocess.invalid/v1";
inline constexpr std::string_view kInProcessKey = "ip-process";

// Makes a chat-completions client whose model is `opts`' generate function(s), with no retries.
// A call with neither Generate nor GenerateStream is a programming error and ends the process
// with "kestrix: CreateInProcessClient requires a Generate (or GenerateStream) function".
std::shared_ptr<Client> CreateInProcessClient(InProcessOptions opts);

// The transport of an in-process client. Keeps no state between requests; safe for concurrent
// use as far as the functions are.
class inProcessRoundTripper : public RoundTripper {
 public:
  inProcessRoundTripper(InProcessGenerate generate, InProcessGenerateStream generateStream)
      : generate_(std::move(generate)), generateStream_(std::move(generateStream)) {}

  // Answers one chat-completions request: whole, or, when the body's "stream" is true, as an
  // event stream written by a task of the response's own while the stream function runs. The
  // generate function's error comes back as the request's error, its identity kept.
  base::Result<std::unique_ptr<HTTPResponse>> RoundTrip(const base::Context& ctx,
                                                        const base::http::Request& req) override;

 private:
  base::Result<std::unique_ptr<HTTPResponse>> roundTripStream(const base::Context& ctx,
                                                              InProcessRequest request);

  InProcessGenerate generate_;
  InProcessGenerateStream generateStream_;
};

// The JSON text of a tool call's arguments (see InProcessToolCall).
std::string encodeArgs(const Json& value);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_INPROCESS_H_
