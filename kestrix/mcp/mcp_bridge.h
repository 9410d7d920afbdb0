// The MCP bridge: the tools of configured MCP servers become toolkit tools.
//
// The loader connects every enabled server at once (stdio for a local server; streamable HTTP
// for a remote one, falling back to the legacy HTTP+SSE transport when the server refuses the
// streamable handshake with a 4xx status), runs the handshake, lists the tools, applies each
// server's tools filter and converts the kept tools. A server that cannot be reached fails
// alone: it is logged and reported, and the others load.
//
// A converted tool's call sends "tools/call" with a progress token under an idle limit that
// every progress notification for that token renews; the server's answer becomes a ToolResult
// (text, content parts, structured content). A server may ask the user something in the middle
// of a call (elicitation): the request goes to the host through the toolkit's WaitFor function.
//
// Everything here is safe to use from several threads at once.
#ifndef RUVO_KESTRIX_MCP_MCP_BRIDGE_H_
#define RUVO_KESTRIX_MCP_MCP_BRIDGE_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kestrix/mcp/mcp_client.h"
#include "kestrix/mcp_config.h"
#include "kestrix/types.h"

namespace kestrix {

// How the host answers a request raised by a tool or a server (see toolkit.h).
using WaitForFunc = std::function<base::Result<Answer>(const Request& request)>;

// What became of one configured server: "connected", "failed" or "disabled".
using McpStatus = std::string;

struct McpServerResult {
  std::string Name;
  McpStatus Status;
  std::vector<Tool> Tools;         // "connected" only
  std::optional<base::Error> Err;  // "failed" only
};

struct McpLoadOptions {
  // Answers the servers' elicitation requests; absent: elicitation is not offered.
  WaitForFunc WaitFor;
  // Called once per configured server with its outcome, never twice at once.
  std::function<void(const McpServerResult&)> OnServer;
};

// The loaded servers. Owns their connections (and the child processes of local servers) until
// Close or its destruction.
class McpSource {
 public:
  ~McpSource();
  // The tools of every connected server, one block per server.
  std::vector<Tool> Tools;
  // One status per configured server.
  std::map<std::string, McpStatus> Status;
  // Closes every connection. Idempotent; the tools stay, and their calls then fail.
  void Close();

 private:
  friend base::Result<std::shared_ptr<McpSource>> LoadMcpWithOptions(const base::Context&,
                                                                     const McpConfigValue&,
                                                                     McpLoadOptions);
  struct Conn {
    std::shared_ptr<mcp::Client> client;
    std::chrono::milliseconds timeout;
  };
  std::mutex mu_;
  std::map<std::string, Conn> servers_;
};

// Parses `config` (see ParseMcpConfig; its error is returned as it is) and loads every enabled
// server in parallel. Fails only for a configuration that cannot be parsed or when `ctx` ends
// before loading is over (the servers that connected are closed then); every other failure is
// in Status, OnServer and the log ("[kestrix] MCP server "NAME" failed: ...", "... list tools
// failed: ..."). `ctx` bounds the handshakes and listings, not the connections.
base::Result<std::shared_ptr<McpSource>> LoadMcpWithOptions(const base::Context& ctx,
                                                           const McpConfigValue& config,
                                                           McpLoadOptions options);
base::Result<std::shared_ptr<McpSource>> LoadMcpWithContext(const base::Context& ctx,
                                                           const McpConfigValue& config,
                                                           WaitForFunc waitFor = {});

// ---------------------------------------------------------------------------------------------
// Results and elicitation (exposed for tests)

// The media and file items of an MCP content list as parts, in order: image and audio items,
// resource links (URL and name) and embedded blob resources (name = the resource URI).
std::vector<ContentPart> mcpContentParts(const std::vector<Json>& content);
// The output of a successful result: the texts of text items and embedded text resources,
// joined with "\n".
std::string joinTextContent(const std::vector<Json>& content);
// The output of an error result: the non-blank texts of text items joined with "\n\n", or "MCP
// tool returned an error".
std::string formatToolErrorContent(const std::vector<Json>& content);
// One describePart line per part.
std::string describeParts(const std::vector<ContentPart>& parts);

// The host request for the params of an "elicitation/create" request: id "elc-<ms base 36>-<n>",
// the message as prompt; mode "url" gives kind "authorization" with the URL, any other mode kind
// "input" with {"schema": requestedSchema} as data when a schema was sent.
Request ElicitationToRequest(const Json& params);
// The elicitation result for the host's answer: accept (with the data, {} when none), decline
// (not ok, reason "declined") or cancel.
Json AnswerToElicitResult(const Answer& answer);

// ---------------------------------------------------------------------------------------------
// The tool bridge (exposed for tests)

// "mcp tool call timed out", the cause of a call whose idle limit ran out.
extern const base::Error errMcpIdleTimeout;

// Routes "notifications/progress" of one server to the call that owns the token.
class progressRouter {
 public:
  // A router whose handler is registered with `client`.
  static std::shared_ptr<progressRouter> New(mcp::Client& client);
  // Enters `callback` under `token`; the returned function removes it again.
  std::function<void()> Register(const std::string& token, std::function<void()> callback);
  // Delivers one notification (ignores all but progress with a string token it knows).
  void Handle(const std::string& method, const Json& params);

 private:
  std::mutex mu_;
  std::map<std::string, std::function<void()>> pending_;
};

// The toolkit tool for one MCP tool of `server`: name "<server>_<tool>" (both sanitised), the
// description, an object input schema without additional properties, hints from the
// annotations, source "mcp".
Tool convertTool(const std::string& server, std::shared_ptr<mcp::Client> client,
                 std::chrono::milliseconds timeout, std::shared_ptr<progressRouter> router,
                 const mcp::Tool& def);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_MCP_MCP_BRIDGE_H_
