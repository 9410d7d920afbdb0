// An MCP server: a table of tools answered over JSON-RPC, served over standard input and output
// (newline-delimited messages) or over the streamable HTTP transport in stateless mode.
//
// The server answers initialize (with the client's protocol revision when it is spoken here,
// else the newest), ping, tools/list and tools/call, and takes the notifications initialized and
// cancelled (which ends the cancelled call's context). Other methods get "method not found".
//
//   kestrix::mcp::Server server({"ruvo", "0.1.0"});
//   server.AddTool(tool, [](const base::Context& ctx, const CallToolParams& call) {
//     return TextResult("hello");
//   });
//   server.ServeStdio(ctx, 0, 1, base::Logger());        // or:
//   http_mux.Handle("/mcp", NewStreamableHTTPHandler(shared_server));
//
// Tools are added before serving starts; after that a Server is read-only and safe to use from
// any number of threads at once, and tool handlers run concurrently (one thread per call).
#ifndef RUVO_KESTRIX_MCP_SERVER_H_
#define RUVO_KESTRIX_MCP_SERVER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/log.h"
#include "kestrix/jsonrpc.h"
#include "kestrix/mcp_protocol.h"

namespace kestrix::mcp {

// Answers one call of a tool. A failure meant for the client is a result with isError set; the
// context ends when the client cancels the call or goes away.
using ToolHandler =
    std::function<CallToolResult(const base::Context& ctx, const CallToolParams& call)>;

class Server {
 public:
  explicit Server(Implementation info, std::string instructions = "");

  // Adds a tool; tools/list lists them in the order added. A later tool with the same name
  // replaces the earlier one in place.
  void AddTool(Tool tool, ToolHandler handler);

  // The tools, in order.
  std::vector<Tool> Tools() const;

  // Answers one request: the result, or an error carrying its JSON-RPC error object
  // (kMethodNotFound for an unknown method, kInvalidParams for malformed params or an unknown
  // tool).
  base::Result<Json> HandleRequest(const base::Context& ctx, const jsonrpc::Message& request) const;

  // Serves newline-delimited JSON-RPC read from `in_fd` and written to `out_fd` (both stay open)
  // until the input ends (success), `ctx` ends (success) or reading fails (that error). Problems
  // no client sees, such as lines that are not JSON-RPC, go to `errors`. Calls still running
  // when the input ends are answered first; when `ctx` ends they are cancelled and waited for.
  base::Result<void> ServeStdio(const base::Context& ctx, int in_fd, int out_fd,
                                const base::Logger& errors) const;

 private:
  struct Entry {
    Tool tool;
    ToolHandler handler;
  };
  Implementation info_;
  std::string instructions_;
  std::vector<Entry> tools_;
};

struct StreamableHTTPOptions {
  // The largest request body read; a longer one gets 413.
  int64_t max_body = int64_t{16} << 20;
};

// The streamable HTTP transport over `server`, in stateless mode: every POST stands alone (no
// session ids are issued and none are needed, so a tools/call may come without an initialize
// before it), and there is no server-to-client stream.
//   POST: a JSON-RPC message or batch. Requests are answered in the response, as one JSON value
//     (application/json) or, for a client that accepts only text/event-stream, as one event per
//     response; notifications and responses alone get 202 with no body. A protocol-version header
//     naming a revision not spoken here gets 400; a body that is not JSON-RPC gets 400 with a
//     JSON-RPC error; a content type other than application/json gets 415; an Accept header that
//     allows neither form gets 406.
//   GET, DELETE and other methods: 405 with "Allow: POST".
base::http::Handler NewStreamableHTTPHandler(std::shared_ptr<const Server> server,
                                             StreamableHTTPOptions options = {});

}  // namespace kestrix::mcp

#endif  // RUVO_KESTRIX_MCP_SERVER_H_
