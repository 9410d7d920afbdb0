/*
 * Runs a client session over one transport: a JSON-RPC connection matches calls to replies, while
 * a reading thread takes in what the server sends. Start comes first, then Initialize, then the
 * tool calls, which wait on replies that thread reads. Server requests and notifications come back
 * through two callbacks set in the constructor. The mutex guards the start and close flags and the
 * handler list, and is not held during calls or handlers.
 */
#include "kestrix/mcp/mcp_client.h"

#include <set>
#include <utility>

#include "base/sync.h"
#include "base/text.h"

namespace kestrix::mcp {
namespace {

// How long the notice that a call was given up may take to write, once the call's own context
// has ended.
constexpr auto kCancelNoticeLimit = std::chrono::seconds(1);

}  // namespace

Client::Client(std::shared_ptr<ClientTransport> transport, Options options)
    : transport_(std::move(transport)), options_(std::move(options)) {
  jsonrpc::Conn::Options conn;
  // Both callbacks capture this, so the client has to stay at one address for as long as conn_
  // exists.
  conn.on_request = [this](const base::Context& ctx, const jsonrpc::Message& m) {
    return OnRequest(ctx, m);
  };
  conn.on_notification = [this](const jsonrpc::Message& m) { OnNotification(m); };
  conn_ = std::make_unique<jsonrpc::Conn>(transport_, std::move(conn));
}

Client::~Client() {
  Close();
  // Dropped by hand because handlers_ and mu_ are declared after conn_ and would otherwise be
  // destroyed before it, while its callbacks still refer to them.
  conn_.reset();
}

base::Result<void> Client::Start(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (started_ || closed_) return base::Fail(base::Error("mcp: client already started"));
    // Set before the transport starts, so of two concurrent callers only one goes on. A failed
    // start leaves it set: the same client cannot be started again.
    started_ = true;
  }
  if (auto started = transport_->Start(ctx); !started) return started;
  // Reading gets the background context, since it must outlast the context given to Start; closing
  // the connection is what ends it.
  auto reader = base::StartThread([this] { (void)conn_->Run(base::Context::Background()); });
  if (!reader) {
    transport_->Close();
    return base::Fail(base::Prefix("mcp: cannot start the reading thread", reader.error()));
  }
  reader_ = std::move(*reader);
  return {};
}

void Client::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  conn_->Close();
  // Joined only after the connection is closed, and without mu_, which OnNotification takes on
  // that thread. A notification handler must not call Close, as the thread would join itself.
  // After a failed or absent Start there is nothing to join.
  if (reader_.joinable()) reader_.join();
}

base::Result<InitializeResult> Client::Initialize(const base::Context& ctx) {
  InitializeParams params;
  params.protocolVersion = std::string(kLatestProtocolVersion);
  params.clientInfo = options_.info;
  if (options_.elicit) {
    params.capabilities = Json{{"elicitation", Json{{"form", Json::object()}, {"url", Json::object()}}}};
  }
  auto raw = conn_->Call(ctx, kMethodInitialize, ToJSON(params));
  if (!raw) return base::Fail(raw.error());
  auto result = DecodeInitializeResult(*raw);
  if (!result) return base::Fail(result.error());
  if (!IsSupportedProtocolVersion(result->protocolVersion)) {
    return base::Fail(
        base::Error("unsupported protocol version " + base::Quote(result->protocolVersion)));
  }
  // Set only once the revision is accepted, and before the notification below, so that message
  // already goes out under the agreed revision.
  transport_->SetProtocolVersion(result->protocolVersion);
  if (auto sent = conn_->Notify(ctx, kNotificationInitialized); !sent) {
    return base::Fail(sent.error());
  }
  return result;
}

// Pages are gathered until one has an empty cursor. With cursors "a", "b", "a" the third page's
// insert fails, and the call returns an error without the tools gathered so far.
base::Result<std::vector<Tool>> Client::ListTools(const base::Context& ctx) {
  std::vector<Tool> tools;
  std::set<std::string> cursors;
  std::string cursor;
  for (;;) {
    Json params = Json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto raw = conn_->Call(ctx, kMethodToolsList, params);
    if (!raw) return base::Fail(raw.error());
    auto page = DecodeListToolsResult(*raw);
    if (!page) return base::Fail(page.error());
    for (auto& t : page->tools) tools.push_back(std::move(t));
    if (page->nextCursor.empty()) return tools;
    // A server that hands out a cursor twice would be listed forever.
    if (!cursors.insert(page->nextCursor).second) {
      return base::Fail(base::Error("tools/list: cursor " + base::Quote(page->nextCursor) +
                                    " repeated"));
    }
    cursor = page->nextCursor;
  }
}

base::Result<CallToolResult> Client::CallTool(const base::Context& ctx, const std::string& name,
                                              const Json& arguments,
                                              std::optional<Json> progressToken) {
  CallToolParams params;
  params.name = name;
  params.arguments = arguments.is_null() ? Json::object() : arguments;
  params.progressToken = std::move(progressToken);
  // Taken before sending because the cancellation notice must name the same id.
  jsonrpc::ID id = conn_->NextID();
  // The request is written within the call's context: a server that stops reading holds a call
  // with a large argument no longer than its limit.
  auto sent = conn_->Start(ctx, id, kMethodToolsCall, ToJSON(params));
  if (!sent) return base::Fail(sent.error());
  auto raw = conn_->Await(*sent, ctx);
  // Two layers of result: the outer one fails when the wait itself ended, the inner one, checked
  // further down, when the call was answered with an error.
  if (!raw) {
    conn_->Forget(*sent);
    // Tell the server to stop working on a call nobody waits for any more, within a short limit
    // of its own: the call's context has ended.
    auto cause = ctx.Cause().value_or(base::kCanceled);
    auto [notice, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kCancelNoticeLimit);
    (void)conn_->Notify(notice, kNotificationCancelled,
                        Json{{"requestId", id.json()}, {"reason", cause.message()}});
    cancel();
    // The notice's own outcome is ignored. After a 3 s deadline the caller gets the deadline
    // error, though the notice may delay it by up to another second.
    return base::Fail(ctx.Err().value_or(base::kCanceled));
  }
  if (!*raw) return base::Fail(raw->error());
  return DecodeCallToolResult(**raw);
}

void Client::AddNotificationHandler(NotificationHandler handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
}

base::Result<Json> Client::OnRequest(const base::Context& ctx, const jsonrpc::Message& request) {
  if (request.method == kMethodPing) return Json::object();
  // The same condition decides whether Initialize announces elicitation, so what is offered and
  // what is answered agree.
  if (request.method == kMethodElicitationCreate && options_.elicit) {
    return options_.elicit(ctx, request.params.value_or(Json::object()));
  }
  return base::Fail(
      jsonrpc::Errorf(jsonrpc::kMethodNotFound, "method not found: " + request.method));
}

void Client::OnNotification(const jsonrpc::Message& notification) {
  std::vector<NotificationHandler> handlers;
  {
    std::lock_guard lock(mu_);
    // Handlers run from a copy, outside the lock, so one may add another without deadlock; the new
    // one first sees the next notification. They run in the order added, and a slow one holds up
    // reading.
    handlers = handlers_;
  }
  const Json params = notification.params.value_or(Json());
  for (const auto& h : handlers) h(notification.method, params);
}

}  // namespace kestrix::mcp
