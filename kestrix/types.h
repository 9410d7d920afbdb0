// The record types through which tools are offered to a model and called: tools, their hints,
// per-call context and results, and the host requests a tool can raise to pause a run.
//
// All records are plain values: copy them freely. Functions here are safe to call from any
// thread.
#ifndef RUVO_KESTRIX_TYPES_H_
#define RUVO_KESTRIX_TYPES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kestrix/content.h"

namespace kestrix {

// JSON values keep their keys in insertion order, which is the record order of every type here.
using Json = nlohmann::ordered_json;

// A message list: provider-shaped messages (JSON objects) in order. Content parts inside it are
// kept in their neutral JSON form and encoded for the wire only when a request is built.
using Messages = std::vector<Json>;

// Where a tool comes from: "builtin", "mcp", "a2a", "skill", "media", "native" or "relay".
using ToolSource = std::string;

// Three descriptive flags of a tool. Only ReadOnly influences scheduling.
struct ToolHints {
  bool ReadOnly = false;
  bool Destructive = false;
  bool OpenWorld = false;
};
void to_json(Json& j, const ToolHints& h);

// The host's answer to a Request.
struct Answer {
  std::string ID;
  bool Ok = false;
  Json Data;  // object; null or {} means none
  std::string Reason;
};
void to_json(Json& j, const Answer& a);

// A host request raised by a tool (see Pending).
struct Request {
  std::string ID;
  std::string Kind;
  std::string Prompt;
  std::string URL;
  Json Data;  // object; null or {} means none
  std::string ExpiresAt;
};
void to_json(Json& j, const Request& r);

// The context of one tool call. Made by the toolkit for each call; never serialised.
struct ToolContext {
  // The request's context (deadline, cancellation, values). Absent: use a background context.
  std::optional<base::Context> Ctx;
  // Time limit of this call in milliseconds; 0 means the tool's own limit.
  int64_t Timeout = 0;
  // The host's answer when the call is resumed after a host request; null on a first call.
  std::shared_ptr<const kestrix::Answer> Answer;
  // The model's id of the call.
  std::string CallID;
};

// The outcome of one tool call. A failure meant for the model is a result with IsError set.
struct ToolResult {
  std::string Output;
  bool IsError = false;
  std::vector<ContentPart> Parts;
  Json Metadata;  // object; null or {} means none. The key "pending" is reserved.
};
void to_json(Json& j, const ToolResult& r);

// A tool offered to a model. JSON form: name, description, inputSchema, source.
struct Tool {
  using ExecuteFunc =
      std::function<base::Result<ToolResult>(const Json& args, const ToolContext* tc)>;
  using SafeFunc = std::function<bool(const Json& args)>;

  std::string Name;
  std::string Description;
  Json InputSchema;  // a JSON Schema object
  ToolSource Source;
  // Performs a call. `args` is always an object; `tc` may be null. An error value ends the run;
  // ordinary failures are results with IsError set.
  ExecuteFunc Execute;
  std::optional<ToolHints> Hints;
  // Whether a call with these arguments may run beside the turn's other calls. May be empty.
  SafeFunc ConcurrencySafe;
};
void to_json(Json& j, const Tool& t);

// The tool result through which a tool raises `request`: Output is the prompt (plus "\n" and the
// URL when set), IsError is set and Metadata is {"pending": request}. A request without an id
// gets "pnd-<unix ms base 36>-<process-wide counter>".
ToolResult Pending(Request request);

// The host request held under Metadata "pending" of `result`, or nullopt when there is none or
// the value there is not a request record (an object with text "id", "kind" and "prompt").
std::optional<Request> PendingOf(const ToolResult& result);

// `s` with every character other than an ASCII letter, digit, "_" or "-" replaced by one "_".
std::string Sanitize(std::string_view s);

// `value` when it is a JSON object, else nullopt.
std::optional<Json> asJSONMap(const Json& value);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_TYPES_H_
