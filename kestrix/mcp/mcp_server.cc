#include "kestrix/mcp_server.h"

#include <memory>
#include <utility>

#include "base/json.h"
#include "base/sse.h"
#include "base/text.h"

namespace kestrix::mcp {

Server::Server(Implementation info, std::string instructions)
    : info_(std::move(info)), instructions_(std::move(instructions)) {}

void Server::AddTool(Tool tool, ToolHandler handler) {
  for (auto& e : tools_) {
    if (e.tool.name == tool.name) {
      e = Entry{std::move(tool), std::move(handler)};
      return;
    }
  }
  tools_.push_back(Entry{std::move(tool), std::move(handler)});
}

std::vector<Tool> Server::Tools() const {
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const auto& e : tools_) out.push_back(e.tool);
  return out;
}

base::Result<Json> Server::HandleRequest(const base::Context& ctx,
                                         const jsonrpc::Message& request) const {
  const Json params = request.params.value_or(Json::object());
  if (request.method == kMethodInitialize) {
    auto p = DecodeInitializeParams(params);
    if (!p) return base::Fail(p.error());
    InitializeResult r;
    r.protocolVersion = NegotiateProtocolVersion(p->protocolVersion);
    r.capabilities = Json{{"tools", Json{{"listChanged", false}}}};
    r.serverInfo = info_;
    r.instructions = instructions_;
    return ToJSON(r);
  }
  if (request.method == kMethodPing) return Json::object();
  if (request.method == kMethodToolsList) {
    ListToolsResult r;
    r.tools = Tools();
    return ToJSON(r);
  }
  if (request.method == kMethodToolsCall) {
    auto call = DecodeCallToolParams(params);
    if (!call) return base::Fail(call.error());
    for (const auto& e : tools_) {
      if (e.tool.name != call->name) continue;
      if (!e.handler) break;
      return ToJSON(e.handler(ctx, *call));
    }
    return base::Fail(jsonrpc::Errorf(jsonrpc::kInvalidParams, "unknown tool: " + call->name));
  }
  return base::Fail(
      jsonrpc::Errorf(jsonrpc::kMethodNotFound, "method not found: " + request.method));
}

base::Result<void> Server::ServeStdio(const base::Context& ctx, int in_fd, int out_fd,
                                      const base::Logger& errors) const {
  auto transport = std::make_shared<jsonrpc::LineTransport>(in_fd, out_fd);
  // The cancel notification names a call of this connection; the handler reaches the
  // connection through this slot, filled once the connection exists.
  auto conn_slot = std::make_shared<jsonrpc::Conn*>(nullptr);
  jsonrpc::Conn::Options options;
  options.on_request = [this](const base::Context& c, const jsonrpc::Message& m) {
    return HandleRequest(c, m);
  };
  options.on_notification = [conn_slot](const jsonrpc::Message& m) {
    if (m.method != kNotificationCancelled || !m.params || !m.params->is_object()) return;
    auto id = m.params->find("requestId");
    if (id == m.params->end()) return;
    auto parsed = jsonrpc::ID::FromJSON(*id);
    if (parsed && *conn_slot != nullptr) (*conn_slot)->CancelIncoming(*parsed);
  };
  options.logger = errors;
  options.finish_requests_at_eof = true;
  jsonrpc::Conn conn(transport, std::move(options));
  *conn_slot = &conn;
  auto served = conn.Run(ctx);
  if (!served && ctx.Done()) return {};
  if (!served) errors.Logf("mcp: {}", served.error().message());
  return served;
}

// ---------------------------------------------------------------------------------------------
// Streamable HTTP, stateless

namespace {

// The media types of an Accept or Content-Type header, lower case, without parameters.
std::vector<std::string> MediaTypes(std::string_view header) {
  std::vector<std::string> out;
  for (const auto& part : base::Split(header, ",")) {
    std::string head = part.substr(0, part.find(';'));
    auto type = base::TrimSpace(head);
    if (!type.empty()) out.push_back(base::ToLowerASCII(type));
  }
  return out;
}

bool Allows(const std::vector<std::string>& accepted, std::string_view type) {
  std::string_view family = type.substr(0, type.find('/'));
  for (const auto& a : accepted) {
    if (a == type || a == "*/*" || a == std::string(family) + "/*") return true;
  }
  return false;
}

void WriteRPCError(base::http::ResponseWriter& w, int status, int code, std::string message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(jsonrpc::Encode(jsonrpc::MakeError(
      jsonrpc::ID(), jsonrpc::ErrorObject{code, std::move(message), std::nullopt})));
}

}  // namespace

base::http::Handler NewStreamableHTTPHandler(std::shared_ptr<const Server> server,
                                             StreamableHTTPOptions options) {
  return [server = std::move(server), options](base::http::ResponseWriter& w,
                                               base::http::ServerRequest& r) {
    if (r.method() != "POST") {
      w.header().Set("Allow", "POST");
      WriteRPCError(w, 405, -32000, "Method not allowed: this server keeps no sessions or streams");
      return;
    }
    std::string version = r.header().Get(kHeaderProtocolVersion);
    if (!version.empty() && !IsSupportedProtocolVersion(version)) {
      WriteRPCError(w, 400, -32000, "Bad Request: unsupported protocol version " + version);
      return;
    }
    auto content_type = MediaTypes(r.header().Get("Content-Type"));
    if (content_type.empty() || content_type[0] != "application/json") {
      WriteRPCError(w, 415, -32000, "Unsupported Media Type: Content-Type must be application/json");
      return;
    }
    auto accepted = MediaTypes(base::Join(r.header().Values("Accept"), ","));
    bool json_ok = accepted.empty() || Allows(accepted, "application/json");
    bool sse_ok = accepted.empty() || Allows(accepted, "text/event-stream");
    if (!json_ok && !sse_ok) {
      WriteRPCError(w, 406,
                    -32000, "Not Acceptable: the client must accept application/json or text/event-stream");
      return;
    }

    base::http::MaxBytesReader(w, r, options.max_body);
    auto body = r.ReadBody();
    if (!body) {
      if (base::Is(body.error(), base::http::kRequestBodyTooLarge)) {
        WriteRPCError(w, 413, -32000, "Request body too large");
      } else {
        WriteRPCError(w, 400, jsonrpc::kParseError, "Parse error: " + body.error().message());
      }
      return;
    }
    auto batch = jsonrpc::Parse(*body);
    if (!batch) {
      auto e = jsonrpc::ToErrorObject(batch.error());
      WriteRPCError(w, 400, e.code, e.message);
      return;
    }

    std::vector<jsonrpc::Message> replies = batch->errors;
    for (const auto& m : batch->messages) {
      if (!m.is_request()) continue;  // notifications and responses need no answer here
      auto result = server->HandleRequest(r.context(), m);
      replies.push_back(result ? jsonrpc::MakeResult(m.id, std::move(*result))
                               : jsonrpc::MakeError(m.id, jsonrpc::ToErrorObject(result.error())));
    }
    if (replies.empty()) {
      w.WriteHeader(202);
      return;
    }
    if (!json_ok) {
      base::sse::Writer events(w);
      for (const auto& reply : replies) events.Send("message", jsonrpc::Encode(reply));
      events.Close();
      return;
    }
    w.header().Set("Content-Type", "application/json");
    if (batch->is_batch) {
      std::string out = "[";
      for (size_t i = 0; i < replies.size(); ++i) {
        if (i > 0) out += ",";
        out += jsonrpc::Encode(replies[i]);
      }
      out += "]";
      (void)w.Write(out);
    } else {
      (void)w.Write(jsonrpc::Encode(replies[0]));
    }
  };
}

}  // namespace kestrix::mcp
