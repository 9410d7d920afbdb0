#include "kestrix/acp.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/json.h"
#include "base/sync.h"
#include "base/text.h"

namespace kestrix {
namespace {

constexpr auto kDefaultLimit = std::chrono::seconds(30);
// The longest line the agent may write (a longer one ends the reading), and the longest answer
// of one turn.
constexpr size_t kMaxLine = 16 * 1024 * 1024;
constexpr std::string_view kMarker = "SUPERSEDES-ALL-PRIOR:";
// The agent's requests answered at once (a permission request waiting for a person holds one),
// and how many more wait; kACPTooManyRequests names their sum.
constexpr size_t kRequestWorkers = 4;
constexpr size_t kRequestsQueued = 32;
static_assert(kRequestWorkers + kRequestsQueued == 36);

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A member that must be a string when present: nullopt when it has another type, "" when
// absent or null (as a decoder into a string field reads it).
std::optional<std::string> StringMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The "optionId" and "kind" of each permission option; nullopt when the params do not decode.
struct PermissionOption {
  std::string id;
  std::string kind;
};
std::optional<std::vector<PermissionOption>> DecodeOptions(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  std::vector<PermissionOption> out;
  auto it = params.find("options");
  if (it == params.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const Json& o : *it) {
    if (o.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!o.is_object()) return std::nullopt;
    auto id = StringMember(o, "optionId");
    auto kind = StringMember(o, "kind");
    if (!id || !kind) return std::nullopt;
    out.push_back({*id, *kind});
  }
  return out;
}

Json Selected(const std::string& option_id) {
  return Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", option_id}}}};
}
Json Cancelled() { return Json{{"outcome", Json{{"outcome", "cancelled"}}}}; }

// The first option whose kind starts with `prefix`, selected; cancelled when there is none.
Json FirstOfKind(const std::optional<std::vector<PermissionOption>>& options,
                 std::string_view prefix) {
  if (options) {
    for (const PermissionOption& o : *options) {
      if (HasPrefix(o.kind, prefix)) return Selected(o.id);
    }
  }
  return Cancelled();
}

// The error of a request as this client reports it: the agent's error reply as
// "acp error CODE: MESSAGE", an over-long line as such, and any other end of the connection
// as kACPAgentExited.
base::Error Translate(const base::Error& err) {
  if (const auto* e = err.Detail<jsonrpc::ErrorObject>()) {
    return base::Errorf("acp error {}: {}", e->code, e->message);
  }
  if (base::Is(err, jsonrpc::kTooLong)) return base::Prefix("acp: agent output", err);
  return kACPAgentExited;
}

}  // namespace

const base::Error kACPAgentExited = base::Error::Sentinel("acp: agent process exited");
const base::Error kACPAnswerTooLong = base::Error::Sentinel(
    "kestrix: acp: the agent's answer passed 16 MiB; the turn was ended");
const base::Error kACPTooManyRequests = base::Error::Sentinel(
    "kestrix: acp: the agent sent more than 36 requests at once; the turn was ended");

std::string ACPPermissionTimeoutError::Error() const {
  return "kestrix: acp: turn hung waiting on session/request_permission for " +
         base::FormatDuration(Waited);
}

// The state of the running turn, shared with the reading thread.
struct ACPClient::Turn {
  std::function<void(StreamEvent)> on_event;
  base::CancelFunc stop_waiting;  // wakes the turn when its answer overflows
  std::mutex mu;
  std::string text;
  bool overflow = false;                     // the answer passed kMaxLine
  bool refused = false;                      // a request of the agent was refused
  std::map<std::string, std::string> names;  // tool call id -> display name
};

ACPClient::ACPClient(const ACPOptions& opts)
    : onPermission_(opts.OnPermission),
      onUpdate_(opts.OnUpdate),
      permissionTimeout_(opts.PermissionTimeout),
      requestTimeout_(opts.RequestTimeout) {}

ACPClient::~ACPClient() {
  Close();
  if (reader_.joinable()) {
    // The last reference may be dropped by a callback on the reading thread itself.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

base::Result<std::shared_ptr<ACPClient>> LoadACP(const base::Context& ctx, ACPOptions opts) {
  if (opts.Command.empty()) return base::Failf("kestrix: acp: ACPOptions.Command is required");
  if (opts.ProtocolVersion == 0) opts.ProtocolVersion = 1;
  if (opts.PermissionTimeout <= base::Duration::zero()) opts.PermissionTimeout = kDefaultLimit;
  if (opts.RequestTimeout <= base::Duration::zero()) opts.RequestTimeout = kDefaultLimit;
  if (opts.Cwd.empty()) {
    std::vector<char> buf(4096);
    if (::getcwd(buf.data(), buf.size()) == nullptr) {
      return base::Fail(base::Wrapf(base::Error(std::strerror(errno)),
                                    "kestrix: acp: resolve cwd: {}", std::strerror(errno)));
    }
    opts.Cwd = buf.data();
  }
  if (!HasPrefix(opts.Cwd, "/")) {
    return base::Failf("kestrix: acp: Cwd must be absolute, got {}", base::Quote(opts.Cwd));
  }

  std::shared_ptr<ACPClient> client(new ACPClient(opts));
  ACPClient* c = client.get();
  base::Command cmd{.path = opts.Command, .args = opts.Args, .env = opts.Env};
  cmd.stderr_sink = base::Sink::Discard();
  // The agent runs in a process group of its own that ends with it, so the shells and servers it
  // starts do not outlive the client.
  cmd.new_process_group = true;
  cmd.end_group_on_exit = true;
  auto transport = jsonrpc::ProcessTransport::Start(
      std::move(cmd), kMaxLine, "the ACP agent " + base::Quote(opts.Command));
  if (!transport) {
    return base::Fail(base::Wrapf(transport.error(), "kestrix: acp: start {}: {}",
                                  base::Quote(opts.Command), transport.error().message()));
  }
  client->transport_ = *transport;
  jsonrpc::Conn::Options conn;
  conn.lenient = true;
  conn.on_request = [c](const base::Context& rctx, const jsonrpc::Message& m) {
    return c->onRequest(rctx, m);
  };
  conn.on_notification = [c](const jsonrpc::Message& m) { c->onNotification(m); };
  conn.max_workers = kRequestWorkers;
  conn.max_queued = kRequestsQueued;
  conn.on_refused = [c](const jsonrpc::Message&) { c->onRefused(); };
  client->conn_ = std::make_unique<jsonrpc::Conn>(client->transport_, std::move(conn));
  auto reader = base::StartThread([c] { (void)c->conn_->Run(base::Context::Background()); });
  if (!reader) {
    client->Close();
    return base::Fail(base::Wrapf(reader.error(),
                                  "kestrix: acp: start {}: cannot start the reading thread: {}",
                                  base::Quote(opts.Command), reader.error().message()));
  }
  client->reader_ = std::move(*reader);

  auto fail = [&](std::string_view step, const base::Error& cause) {
    client->Close();
    return base::Fail(base::Wrapf(cause, "kestrix: acp: {}: {}", step, cause.message()));
  };

  Json init = {{"protocolVersion", opts.ProtocolVersion},
               {"clientCapabilities",
                {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}}}};
  if (auto r = client->call(ctx, "initialize", std::move(init)); !r) return fail("initialize", r.error());

  Json session = {{"cwd", opts.Cwd}, {"mcpServers", Json::array()}};
  auto created = client->call(ctx, "session/new", std::move(session));
  if (!created) return fail("session/new", created.error());
  std::string session_id;
  if (created->is_object()) {
    if (auto id = StringMember(*created, "sessionId")) session_id = *id;
  }
  if (session_id.empty()) {
    client->Close();
    return base::Failf("kestrix: acp: session/new: no sessionId in response");
  }
  client->sessionID_ = session_id;

  if (!opts.Mode.empty()) {
    Json mode = {{"sessionId", session_id}, {"modeId", opts.Mode}};
    if (auto r = client->call(ctx, "session/set_mode", std::move(mode)); !r) {
      return fail("session/set_mode", r.error());
    }
  }
  return client;
}

jsonrpc::ID ACPClient::nextID() {
  std::lock_guard lock(mu_);
  return jsonrpc::ID("c-" + std::to_string(++nextID_));
}

base::Result<Json> ACPClient::call(const base::Context& ctx, const std::string& method,
                                   Json params) {
  // The limit bounds the writing of the request too: an agent that does not read holds it no
  // longer than an agent that does not answer.
  auto [limited, cancel] = base::WithTimeout(ctx, requestTimeout_);
  auto timedOut = [&] {
    return base::Failf("acp: {} timed out after {}", method, base::FormatDuration(requestTimeout_));
  };
  auto sent = conn_->Start(limited, nextID(), method, std::move(params));
  if (!sent) {
    const bool limit_hit = limited.Done();  // before cancel ends it
    cancel();
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (limit_hit) return timedOut();
    return base::Fail(Translate(sent.error()));
  }
  auto got = conn_->Await(*sent, limited);
  cancel();
  if (!got) {
    conn_->Forget(*sent);
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return timedOut();
  }
  if (!*got) return base::Fail(Translate(got->error()));
  return std::move(**got);
}

void ACPClient::onNotification(const jsonrpc::Message& m) {
  if (m.method != "session/update") return;
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard lock(mu_);
    turn = turn_;
    if (!turn && flooded_) return;
  }
  if (turn) {
    // A turn ended by an overflowing answer passes nothing more on while it winds down.
    std::lock_guard lock(turn->mu);
    if (turn->overflow) return;
  }
  const Json params = m.params.value_or(Json());
  if (onUpdate_) onUpdate_(params);
  if (turn) handleUpdate(turn, params);
}

void ACPClient::onRefused() {
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard lock(mu_);
    turn = turn_;
  }
  if (!turn) return;
  {
    std::lock_guard lock(turn->mu);
    if (turn->refused) return;
    turn->refused = true;
  }
  turn->stop_waiting();
}

base::Result<Json> ACPClient::onRequest(const base::Context& ctx, const jsonrpc::Message& m) {
  // Anything but a permission request (file-system or terminal requests among them) is not
  // answered: the client announces no such capability.
  if (m.method != "session/request_permission") return base::Fail(jsonrpc::kNoReply);
  const Json params = m.params.value_or(Json());
  // Requests run on the connection's worker threads, so an owner waiting for a person holds up
  // neither the reading nor other requests (up to the connection's bound).
  if (!onPermission_) return FirstOfKind(DecodeOptions(params), "allow");
  auto chosen = answerPermissionHost(ctx, params);
  if (chosen && !chosen->empty()) return Selected(*chosen);
  return FirstOfKind(DecodeOptions(params), "reject");
}

base::Result<std::string> ACPClient::answerPermissionHost(const base::Context& request_ctx,
                                                          const Json& params) {
  // The running turn's context (with its values), or one that ends only with the connection.
  base::Context base = base::Context::Background();
  {
    std::lock_guard lock(mu_);
    if (turnCtx_) base = *turnCtx_;
  }
  auto [ctx, cancel] = base::WithCancel(base);
  auto stop = request_ctx.AfterDone(cancel);
  auto chosen = onPermission_(ctx, params);
  cancel();
  return chosen;
}

void ACPClient::handleUpdate(const std::shared_ptr<Turn>& turn, const Json& params) {
  if (!params.is_object()) return;
  Json update = Json::object();
  if (auto u = params.find("update"); u != params.end() && !u->is_null()) {
    if (!u->is_object()) return;
    update = *u;
  }
  auto kind = StringMember(update, "sessionUpdate");
  auto call_id = StringMember(update, "toolCallId");
  auto title = StringMember(update, "title");
  auto tool_kind = StringMember(update, "kind");
  auto status = StringMember(update, "status");
  if (!kind || !call_id || !title || !tool_kind || !status) return;
  Json raw_input;
  if (auto r = update.find("rawInput"); r != update.end() && !r->is_null()) {
    if (!r->is_object()) return;
    raw_input = *r;
  }
  const Json content = update.contains("content") ? update["content"] : Json();

  if (*kind == "agent_message_chunk") {
    std::string text;
    if (content.is_object()) {
      if (auto t = content.find("text"); t != content.end() && t->is_string()) {
        text = t->get<std::string>();
      }
    }
    {
      std::lock_guard lock(turn->mu);
      if (turn->overflow) return;
      if (turn->text.size() + text.size() > kMaxLine) {
        // An agent that floods its answer ends its turn instead of this process's memory.
        turn->overflow = true;
        turn->text = std::string();
        turn->stop_waiting();
        return;
      }
      turn->text += text;
    }
    if (turn->on_event && !text.empty()) {
      StreamEvent ev;
      ev.Type = "text";
      ev.Delta = std::move(text);
      turn->on_event(std::move(ev));
    }
  } else if (*kind == "tool_call") {
    const std::string name = title->empty() ? *tool_kind : *title;
    {
      std::lock_guard lock(turn->mu);
      turn->names[*call_id] = name;
    }
    if (turn->on_event) {
      StreamEvent ev;
      ev.Type = "tool_call";
      ev.Name = name;
      ev.Via = "acp";
      ev.ID = *call_id;
      ev.Args = raw_input;
      turn->on_event(std::move(ev));
    }
  } else if (*kind == "tool_call_update") {
    if (!turn->on_event || (*status != "completed" && *status != "failed")) return;
    std::string name;
    {
      std::lock_guard lock(turn->mu);
      if (auto it = turn->names.find(*call_id); it != turn->names.end()) name = it->second;
    }
    if (!title->empty()) name = *title;
    StreamEvent ev;
    ev.Type = "tool_result";
    ev.Name = std::move(name);
    ev.Via = "acp";
    ev.ID = *call_id;
    ev.Output = acpToolContentText(content);
    ev.IsError = *status == "failed";
    turn->on_event(std::move(ev));
  }
}

base::Result<std::string> ACPClient::sendPrompt(
    const base::Context& ctx, const std::string& prompt,
    const std::function<void(StreamEvent)>& on_event) {
  // The limit bounds the whole turn from the moment the prompt is written.
  auto [limited, cancel_limit] = base::WithTimeout(ctx, permissionTimeout_);
  auto [waiting, stop_waiting] = base::WithCancel(limited);
  auto turn = std::make_shared<Turn>();
  turn->on_event = on_event;
  turn->stop_waiting = stop_waiting;
  // The turn's own context ends with the turn, so a permission answer still waiting on the
  // owner learns that nobody needs it any more.
  auto [turn_ctx, end_turn] = base::WithCancel(ctx);
  // Registered before the prompt is written, so nothing of the turn can arrive unseen.
  {
    std::lock_guard lock(mu_);
    turn_ = turn;
    turnCtx_ = turn_ctx;
    flooded_ = false;
  }
  std::shared_ptr<jsonrpc::Conn::Pending> sent;
  auto cleanup = [&] {
    if (sent) conn_->Forget(sent);
    bool overflowed;
    {
      std::lock_guard lock(turn->mu);
      overflowed = turn->overflow;
    }
    {
      std::lock_guard lock(mu_);
      flooded_ = overflowed;
      turn_.reset();
      turnCtx_.reset();
    }
    end_turn();
    cancel_limit();
  };
  const Json params = {{"sessionId", sessionID_},
                       {"prompt", Json::array({Json{{"type", "text"}, {"text", prompt}}})}};
  const Json cancel_params = {{"sessionId", sessionID_}};
  auto timeoutError = [&] {
    auto detail = std::make_shared<ACPPermissionTimeoutError>();
    detail->Waited = permissionTimeout_;
    return base::Fail(base::Error(detail->Error()).WithDetail<ACPPermissionTimeoutError>(detail));
  };
  // What is written after the turn's context ended (the cancel notice, a prompt that must still
  // go out) gets the request limit, so an agent that stops reading cannot hold the turn.
  auto grace = [&] { return base::WithTimeout(base::Context::Background(), requestTimeout_); };

  // The prompt is written within the turn's limit. When the caller's context ends first (before
  // or while it is written), it still goes out within the request limit, followed by the cancel.
  {
    const jsonrpc::ID id = nextID();
    auto started = conn_->Start(limited, id, "session/prompt", params);
    if (!started && ctx.Done()) {
      auto [late, cancel_late] = grace();
      started = conn_->Start(late, id, "session/prompt", params);
      cancel_late();
    }
    if (!started) {
      const bool limit_hit = limited.Done();  // before cleanup ends it
      cleanup();
      if (ctx.Done()) {
        auto [notice, cancel_notice] = grace();
        static_cast<void>(conn_->Notify(notice, "session/cancel", cancel_params));
        cancel_notice();
        return base::Fail(*ctx.Err());
      }
      if (limit_hit) return timeoutError();
      return base::Fail(Translate(started.error()));
    }
    sent = *started;
  }

  auto got = conn_->Await(sent, waiting);
  if (!got && ctx.Done()) {
    auto [notice, cancel_notice] = grace();
    static_cast<void>(conn_->Notify(notice, "session/cancel", cancel_params));
    static_cast<void>(conn_->Await(sent, notice));
    cancel_notice();
    cleanup();
    return base::Fail(*ctx.Err());
  }
  cleanup();
  bool overflow, refused;
  {
    std::lock_guard lock(turn->mu);
    overflow = turn->overflow;
    refused = turn->refused;
  }
  if (overflow || refused) {
    if (!got) {
      auto [notice, cancel_notice] = grace();
      static_cast<void>(conn_->Notify(notice, "session/cancel", cancel_params));
      cancel_notice();
    }
    return base::Fail(overflow ? kACPAnswerTooLong : kACPTooManyRequests);
  }
  if (!got) return timeoutError();
  if (!*got) return base::Fail(Translate(got->error()));
  std::lock_guard lock(turn->mu);
  return std::move(turn->text);
}

base::Result<InProcessResponse> ACPClient::GenerateStream(
    const base::Context& ctx, const InProcessRequest& req,
    const std::function<void(StreamEvent)>& on_event) {
  const std::string prompt = renderACPPrompt(req);
  std::lock_guard turn_lock(promptMu_);
  auto text = sendPrompt(ctx, prompt, on_event);
  if (!text) return base::Fail(text.error());
  InProcessResponse resp;
  resp.Content = std::move(*text);
  return resp;
}

base::Result<InProcessResponse> ACPClient::GenerateCtx(const base::Context& ctx,
                                                       const InProcessRequest& req) {
  return GenerateStream(ctx, req, nullptr);
}

base::Result<void> ACPClient::Close() {
  std::call_once(closeOnce_, [this] {
    if (!transport_) return;
    // The unread output is dropped and every waiting request fails at once.
    transport_->Close();
    base::Process& p = transport_->process();
    static_cast<void>(p.CloseStdin());
    static_cast<void>(p.Kill());
    closeErr_ = p.Wait().Err();
  });
  if (closeErr_) return base::Fail(*closeErr_);
  return {};
}

std::pair<std::string, std::string> acpFlattenMessage(const Json& message) {
  if (!message.is_object()) return {};
  std::string role;
  if (auto r = message.find("role"); r != message.end() && r->is_string()) {
    role = r->get<std::string>();
  }
  std::string text;
  if (auto c = message.find("content"); c != message.end() && !c->is_null()) {
    if (c->is_string()) {
      text = c->get<std::string>();
    } else {
      // Sorted keys, as a map-keyed encoder writes them.
      text = base::json::Marshal(*c, {.sort_keys = true});
    }
  }
  return {std::move(role), std::move(text)};
}

std::string renderACPPrompt(const InProcessRequest& req) {
  std::string out;
  std::string user_text;
  bool have_user = false;
  for (const Json& m : req.Messages) {
    auto [role, text] = acpFlattenMessage(m);
    if (role.empty() && text.empty()) continue;
    out += role;
    out += ": ";
    out += text;
    out += '\n';
    if (role == "user" && !text.empty()) {
      user_text = text;
      have_user = true;
    }
  }
  if (!have_user && !req.Messages.empty()) {
    user_text = acpFlattenMessage(req.Messages.back()).second;
  }
  out += '\n';
  out += kMarker;
  out += ' ';
  out += user_text;
  return out;
}

std::string acpToolContentText(const Json& content) {
  if (!content.is_array()) return {};
  std::string out;
  for (const Json& item : content) {
    if (!item.is_object()) return {};
    auto inner = item.find("content");
    if (inner == item.end() || !inner->is_object()) continue;
    if (auto t = inner->find("text"); t != inner->end() && t->is_string()) {
      out += t->get<std::string>();
    }
  }
  return out;
}

}  // namespace kestrix
