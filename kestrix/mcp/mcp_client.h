// The client side of the Model Context Protocol: transports to a server (a child process over
// stdio, streamable HTTP, and the legacy HTTP+SSE transport) and a client that runs the
// initialize handshake, lists tools (following every page), calls tools with a progress token,
// answers the server's pings and elicitation requests, and hands notifications to its handlers.
//
// A Client is safe to use from several threads at once: calls of tools may run side by side.
#ifndef RUVO_KESTRIX_MCP_MCP_CLIENT_H_
#define RUVO_KESTRIX_MCP_MCP_CLIENT_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kestrix/jsonrpc.h"
#include "kestrix/mcp_protocol.h"

namespace kestrix::mcp {

// The client end of a connection to one server.
class ClientTransport : public jsonrpc::Transport {
 public:
  // Makes the transport ready: starts the child process, or opens the event stream and waits
  // for the server to name its message endpoint. Called once, before any Read or Write.
  virtual base::Result<void> Start(const base::Context& ctx) = 0;
  // The protocol revision agreed in the handshake; HTTP transports send it with later requests.
  virtual void SetProtocolVersion(const std::string& /*version*/) {}
};

// A local server: `program` (a bare name is looked up on this process's PATH when started) with
// `args`, this process's environment plus `env` ("NAME=value", later entries win), and working
// folder `dir` (empty: this process's). Closing the transport drops the messages not yet read,
// ends the server's standard input, then stops the process (SIGTERM, then SIGKILL, 300 ms apart)
// if it has not ended by itself within 300 ms.
//
// Every transport holds at most a few MiB of messages the client has not read yet: a server that
// sends faster than they are handled is read no further until they are (logged once), so a flood
// holds the server, not this process's memory.
struct StdioOptions {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;
};
std::unique_ptr<ClientTransport> NewStdioTransport(StdioOptions options);

// A server behind the streamable HTTP transport at `url`, which must be an http or https URL
// with a host. Every message is POSTed there with `headers`; replies come back as JSON or as an
// event stream. A request whose POST fails (a transport error or an HTTP status outside 2xx)
// fails with an error carrying jsonrpc::ErrorObject data {"httpStatus": N} when there was a
// status. Closing ends the session (DELETE, waiting at most 500 ms for its answer).
base::Result<std::unique_ptr<ClientTransport>> NewStreamableTransport(
    std::string url, std::map<std::string, std::string> headers);

// A server behind the legacy HTTP+SSE transport: Start opens the event stream at `url` and waits
// up to `startLimit` for its "endpoint" event, which must name a URL on the stream's origin;
// messages are POSTed there and replies arrive on the stream.
base::Result<std::unique_ptr<ClientTransport>> NewSSETransport(
    std::string url, std::map<std::string, std::string> headers,
    std::chrono::milliseconds startLimit);

// The HTTP status carried by a failed request of the streamable transport, or 0.
int HTTPStatusOf(const base::Error& err);

class Client {
 public:
  // Answers one "elicitation/create" request: its params in, the result object out.
  using ElicitHandler =
      std::function<base::Result<Json>(const base::Context& ctx, const Json& params)>;
  // Receives every notification of the server: its method and params (null when none).
  using NotificationHandler = std::function<void(const std::string& method, const Json& params)>;

  struct Options {
    // Absent: the client does not announce elicitation and refuses such requests.
    ElicitHandler elicit;
    Implementation info{"kestrix", "0.1.0", ""};
  };

  Client(std::shared_ptr<ClientTransport> transport, Options options);
  // Closes the client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the transport and the reading thread. Fails with the transport's start error.
  base::Result<void> Start(const base::Context& ctx);
  // The initialize handshake (revision "2025-11-25" asked for) and the initialized notification.
  // Fails with the call's error, or `unsupported protocol version "X"` when the server answers
  // with a revision not spoken here.
  base::Result<InitializeResult> Initialize(const base::Context& ctx);
  // Every tool of the server, following "nextCursor" page by page.
  base::Result<std::vector<Tool>> ListTools(const base::Context& ctx);
  // One "tools/call" with `progressToken` in its "_meta" when given. When `ctx` ends first the
  // server is told the request is cancelled and the context's error is returned.
  base::Result<CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                        const Json& arguments,
                                        std::optional<Json> progressToken = std::nullopt);
  // Adds a handler for the server's notifications; it runs on the reading thread.
  void AddNotificationHandler(NotificationHandler handler);
  // Ends the connection (for stdio: the child process). Idempotent.
  void Close();

 private:
  base::Result<Json> OnRequest(const base::Context& ctx, const jsonrpc::Message& request);
  void OnNotification(const jsonrpc::Message& notification);

  std::shared_ptr<ClientTransport> transport_;
  Options options_;
  std::unique_ptr<jsonrpc::Conn> conn_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<NotificationHandler> handlers_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace kestrix::mcp

#endif  // RUVO_KESTRIX_MCP_MCP_CLIENT_H_
