// Pieces shared by the files that make up the client's loop; not part of the public interface.
#ifndef RUVO_KESTRIX_CLIENT_CLIENT_INTERNAL_H_
#define RUVO_KESTRIX_CLIENT_CLIENT_INTERNAL_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/client/client_impl.h"

namespace kestrix {

// One tool call of a model reply: the model's id, the tool name, and its arguments as received:
// the argument text of a chat-completions call, or the input object of a messages-style tool use
// (null when the use had none).
struct TurnCall {
  std::string id;
  std::string name;
  std::string argsText;
  Json input;
  bool block = false;  // a messages-style tool use

  // The arguments as an object: an empty one for anything that is not an object.
  Json args() const {
    if (block) return input.is_object() ? input : Json::object();
    return safeJSONArgs(argsText);
  }
  // The call as an entry of a chat-completions assistant message's "tool_calls".
  Json wire() const {
    return Json{{"id", id},
                {"type", "function"},
                {"function", Json{{"name", name}, {"arguments", argsText}}}};
  }
};

// What one model reply amounts to, whole or streamed.
struct TurnReply {
  bool empty = false;           // a chat-completions answer without a choice: the run ends, no text
  Json assistant;               // the assistant turn to append
  std::vector<TurnCall> calls;  // the tool calls to run
  std::string text;             // the turn's answer text
  Json usage;                   // whole replies: the usage object
  Json raw;                     // whole replies: the response when it is an object
};

// Reads one streamed reply data line by data line, in one wire style; hands text deltas to the
// run's sink as they arrive and adds the reply's usage to the run's.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // The value of one "data" line of the body; false ends the scan (the end marker, or an error
  // event).
  virtual bool onData(std::string_view payload) = 0;
  // Whether the stream's end marker was read (what follows may be drained).
  virtual bool sawEnd() const = 0;
  // Why the stream is no answer: an error event, or a body that ended before its end marker.
  virtual std::optional<base::Error> failure() const = 0;
  // The reply, once the stream is complete.
  virtual TurnReply reply() = 0;
};

using EventSink = std::function<void(StreamEvent)>;

// Chat completions: a whole response, and a streamed one.
base::Result<TurnReply> decodeChat(std::string_view bytes);
std::unique_ptr<ReplyStream> newChatStream(kestrix::Usage& usage, const EventSink& sink);
// Anthropic messages: a whole response, and a streamed one.
base::Result<TurnReply> decodeMessages(std::string_view bytes);
std::unique_ptr<ReplyStream> newMessagesStream(kestrix::Usage& usage, const EventSink& sink);

// The JSON object of one "data:" payload (also text with invalid UTF-8), or nullopt.
std::optional<Json> parseChunk(std::string_view payload);
// The redacted text of an error reported inside a stream.
std::string streamErrorText(const Json& error);
// The index of a streamed piece: a number cut toward zero and kept in range; 0 when it is not a
// number.
int64_t streamIndex(const Json& value);
// Go's name of a JSON value's kind in decoding errors: "string", "array", "bool", "number"...
std::string jsonKind(const Json& value);

// The outcome of a turn's tool calls, one slot per call in the reply's order; a slot stays empty
// for a call that failed. `err` is the first failure recorded.
struct ClientImpl::TurnTools {
  std::vector<std::optional<Json>> messages;  // tool messages, or tool_result blocks
  std::vector<std::optional<ToolCall>> records;
  std::vector<std::optional<StreamEvent>> events;
  std::vector<std::optional<Request>> pendings;
  std::optional<base::Error> err;
};

// The state of one run.
struct ClientImpl::Run_ {
  bool anthropic = false;  // the messages style
  std::string url;
  base::http::Headers headers;  // the key's header (and the API version)
  std::string system;           // the messages style's system prompt (sent beside the messages)
  Messages messages;
  std::vector<Json> tools;
  std::vector<ToolCall> records;
  kestrix::Usage usage;
  int turns = 0;  // turns started so far
  base::Clock::time_point start;
  std::string model;  // the model of the latest turn

  // Adds a turn's finished calls to the transcript and the records in the reply's order, also
  // when the turn failed or pauses, so that a continued conversation has an answer for each call
  // that ran (chat completions: one tool message each; messages style: one user turn of
  // tool_result blocks, when there is at least one); merges the relayed calls of a turn without
  // error. Returns the index of the first call that pauses the run, if any.
  std::optional<size_t> addTurnTools(TurnTools& tt);
  // The result's transcript, tool calls, files, counts, usage and model, moved out of the run;
  // text and status are left to the caller.
  RunResult takeResult();
};

// Cap of a response body read whole (an error answer or a non-streamed answer).
inline constexpr size_t kMaxWholeBody = size_t{32} << 20;
// Cap of one line of a streamed answer, line feed included.
inline constexpr size_t kMaxSSELine = size_t{1} << 20;

// Milliseconds since `start`, truncated.
int64_t msSince(base::Clock::time_point start);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_CLIENT_CLIENT_INTERNAL_H_
