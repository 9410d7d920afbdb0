// The Model Context Protocol's shared vocabulary, for its servers and its clients alike: the
// protocol revisions spoken here, the method and header names, and the records exchanged by
// initialize, tools/list, tools/call and progress, with their JSON forms.
//
// Records are plain values; every function here is safe to call from any thread.
#ifndef RUVO_KESTRIX_MCP_PROTOCOL_H_
#define RUVO_KESTRIX_MCP_PROTOCOL_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kestrix/jsonrpc.h"

namespace kestrix::mcp {

using Json = jsonrpc::Json;

// The protocol revisions spoken here, newest first.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kLatestProtocolVersion = kProtocolVersions[0];
// What a streamable HTTP server assumes when a request carries no protocol-version header.
inline constexpr std::string_view kDefaultHTTPProtocolVersion = "2025-03-26";

bool IsSupportedProtocolVersion(std::string_view version);
// The revision a server answers an initialize request with: the client's when it is spoken
// here, else the newest one (the client then decides whether it can go on).
std::string NegotiateProtocolVersion(std::string_view requested);

// Methods and notifications.
inline constexpr char kMethodInitialize[] = "initialize";
inline constexpr char kMethodPing[] = "ping";
inline constexpr char kMethodToolsList[] = "tools/list";
inline constexpr char kMethodToolsCall[] = "tools/call";
inline constexpr char kMethodElicitationCreate[] = "elicitation/create";
inline constexpr char kNotificationInitialized[] = "notifications/initialized";
inline constexpr char kNotificationCancelled[] = "notifications/cancelled";
inline constexpr char kNotificationProgress[] = "notifications/progress";
inline constexpr char kNotificationToolsListChanged[] = "notifications/tools/list_changed";

// Headers of the streamable HTTP transport.
inline constexpr char kHeaderSessionID[] = "Mcp-Session-Id";
inline constexpr char kHeaderProtocolVersion[] = "MCP-Protocol-Version";

// The name and version of a client or server.
struct Implementation {
  std::string name;
  std::string version;
  std::string title;  // optional; left out when empty
};
Json ToJSON(const Implementation& i);
Implementation DecodeImplementation(const Json& j);

struct InitializeParams {
  std::string protocolVersion;
  Json capabilities = Json::object();
  Implementation clientInfo;
};
Json ToJSON(const InitializeParams& p);
base::Result<InitializeParams> DecodeInitializeParams(const Json& j);

struct InitializeResult {
  std::string protocolVersion;
  Json capabilities = Json::object();
  Implementation serverInfo;
  std::string instructions;  // optional; left out when empty
};
Json ToJSON(const InitializeResult& r);
base::Result<InitializeResult> DecodeInitializeResult(const Json& j);

// One tool as tools/list describes it.
struct Tool {
  std::string name;
  std::string title;        // optional; left out when empty
  std::string description;  // optional; left out when empty
  Json inputSchema = Json{{"type", "object"}};
  std::optional<Json> outputSchema;
  std::optional<Json> annotations;
};
Json ToJSON(const Tool& t);
base::Result<Tool> DecodeTool(const Json& j);

// An input schema of string parameters: an object whose properties are the parameters (type
// string, with their descriptions) and whose "required" list names the required ones. Used by
// servers whose tools take plain text arguments.
struct StringParam {
  std::string name;
  std::string description;
  bool required = false;
};
Json StringParamsSchema(const std::vector<StringParam>& params);

struct ListToolsResult {
  std::vector<Tool> tools;
  std::string nextCursor;  // empty: the last page
};
Json ToJSON(const ListToolsResult& r);
base::Result<ListToolsResult> DecodeListToolsResult(const Json& j);

struct CallToolParams {
  std::string name;
  Json arguments = Json::object();   // null when the call carried none
  std::optional<Json> progressToken;  // _meta.progressToken
};
Json ToJSON(const CallToolParams& p);
base::Result<CallToolParams> DecodeCallToolParams(const Json& j);

struct CallToolResult {
  std::vector<Json> content;  // content items: {"type":"text","text":...}, images, ...
  std::optional<Json> structuredContent;
  bool isError = false;
};
Json ToJSON(const CallToolResult& r);
base::Result<CallToolResult> DecodeCallToolResult(const Json& j);

// A text content item.
Json TextContent(std::string text);
// A result holding one text item, with or without the error flag.
CallToolResult TextResult(std::string text, bool is_error = false);
// An error result "prefix: error".
CallToolResult ErrorResult(std::string_view prefix, const base::Error& err);

// The string argument `key` of a call. Fails with `required argument "key" not found` when it is
// missing and `argument "key" is not a string` when it has another type.
base::Result<std::string> RequireString(const Json& arguments, std::string_view key);

struct ProgressParams {
  Json progressToken;
  double progress = 0;
  std::optional<double> total;
  std::string message;  // optional; left out when empty
};
Json ToJSON(const ProgressParams& p);
base::Result<ProgressParams> DecodeProgressParams(const Json& j);

}  // namespace kestrix::mcp

#endif  // RUVO_KESTRIX_MCP_PROTOCOL_H_
