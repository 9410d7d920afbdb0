// Pieces shared by the files that make up the client's loop; not part of the public interface.
#ifndef RUVO_KESTRIX_CLIENT_INTERNAL_H_
#define RUVO_KESTRIX_CLIENT_INTERNAL_H_

#include <optional>
#include <string>
#include <vector>

#include "kestrix/client.h"

namespace kestrix {

// One tool call of a model reply: the model's id, the tool name and the argument text.
struct Client::TurnCall {
  std::string id;
  std::string name;
  std::string argsText;

  // The call as an entry of an assistant message's "tool_calls".
  Json wire() const {
    return Json{{"id", id},
                {"type", "function"},
                {"function", Json{{"name", name}, {"arguments", argsText}}}};
  }
};

// The outcome of a turn's tool calls, one slot per call in the reply's order; a slot stays empty
// for a call that failed. `err` is the first failure recorded.
struct Client::TurnTools {
  std::vector<std::optional<Json>> messages;
  std::vector<std::optional<ToolCall>> records;
  std::vector<std::optional<StreamEvent>> events;
  std::vector<std::optional<Request>> pendings;
  std::optional<base::Error> err;
};

// The state of one run of a chat-completions loop.
struct Client::Run_ {
  std::string url;
  base::http::Headers headers;  // the key's authorization header
  Messages messages;
  std::vector<Json> tools;
  std::vector<ToolCall> records;
  kestrix::Usage usage;
  int turns = 0;  // turns started so far
  base::Clock::time_point start;
  std::string model;  // the model of the latest turn

  // Adds a turn's finished calls to the transcript and the records in the reply's order, also
  // when the turn failed or pauses, so that a continued conversation has an answer for each call
  // that ran; merges the relayed calls of a turn without error. Returns the index of the first
  // call that pauses the run, if any.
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

#endif  // RUVO_KESTRIX_CLIENT_INTERNAL_H_
