/*
 * Drives one child program that speaks JSON-RPC, one object per line, and turns a list of chat
 * messages into a single answer string. A caller's thread registers a waiter under a fresh id,
 * writes its request and blocks on the waiter's queue, while the reader callback parses each
 * output line and hands replies back by id. During a prompt turn the reader also collects text
 * chunks in a shared Turn, which the prompting thread reads once the reply has come. mu_ guards
 * the waiter table and the running turn, writeMu_ keeps written lines whole, and promptMu_ admits
 * one turn at a time. LoadACP has to complete its handshake before prompts can be sent, because
 * they carry the session id it obtains.
 */
#include "kestrix/acp.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace kestrix {
namespace {

// Stands in for both the turn limit and the request limit when an option is zero or negative.
constexpr auto kDefaultLimit = std::chrono::seconds(30);
// The longest line the agent may write (a longer one ends the reading).
constexpr size_t kMaxLine = 16 * 1024 * 1024;
// Stands between the transcript and the repeated user text in renderACPPrompt, so a change here
// changes what the agent reads.
constexpr std::string_view kMarker = "SUPERSEDES-ALL-PRIOR:";

// substr clamps to the length of s, so a shorter string simply compares unequal: "al" does not
// have the prefix "allow".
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
  // An absent list is a valid empty one, while a list of the wrong type is a decoding failure.
  // FirstOfKind answers both with "cancelled".
  if (it == params.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const Json& o : *it) {
    // A null entry becomes an option with an empty id and kind. It can't match the "allow" or
    // "reject" prefix, so it is never selected by FirstOfKind.
    if (o.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!o.is_object()) return std::nullopt;
    auto id = StringMember(o, "optionId");
    auto kind = StringMember(o, "kind");
    // One malformed entry rejects the whole list, so no choice is made from a request that was
    // only partly understood.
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
  // The agent's order decides. With kinds "reject_once", "allow_once", "allow_always" and the
  // prefix "allow", the second option is selected.
  if (options) {
    for (const PermissionOption& o : *options) {
      if (HasPrefix(o.kind, prefix)) return Selected(o.id);
    }
  }
  return Cancelled();
}

// A message of the wire, members in the order the protocol's peers expect on output.
Json Message(const Json* id, std::string_view method, const Json* params, const Json* result) {
  // A null pointer or empty method leaves that member out, which decides the message's form: id,
  // method and params make a request, method and params a notification, id and result a reply.
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  if (id != nullptr) msg["id"] = *id;
  if (!method.empty()) msg["method"] = std::string(method);
  if (params != nullptr) msg["params"] = *params;
  if (result != nullptr) msg["result"] = *result;
  return msg;
}

// "acp error CODE: MESSAGE" when the reply carries an error, else nullopt.
std::optional<base::Error> ReplyError(const Json& reply) {
  auto it = reply.find("error");
  if (it == reply.end() || it->is_null()) return std::nullopt;
  // Missing parts keep these defaults, so an empty error object still counts as a failure and
  // reads "acp error 0: ". With code -32601 and message "no such method" the text is "acp error
  // -32601: no such method".
  int64_t code = 0;
  std::string message;
  if (auto c = it->find("code"); c != it->end() && c->is_number_integer()) code = c->get<int64_t>();
  if (auto m = it->find("message"); m != it->end() && m->is_string()) message = m->get<std::string>();
  return base::Errorf("acp error {}: {}", code, message);
}

// Whether a decoded line has the shape of a protocol message: an object whose "method" is a
// string and whose "error" is an object with an integer code and a string message.
bool WellFormed(const Json& msg) {
  if (!msg.is_object()) return false;
  // Null counts as absent for each member tested here, and missing members pass, so this rejects
  // wrong types but does not demand a complete message.
  if (auto m = msg.find("method"); m != msg.end() && !m->is_null() && !m->is_string()) return false;
  if (auto e = msg.find("error"); e != msg.end() && !e->is_null()) {
    if (!e->is_object()) return false;
    if (auto c = e->find("code"); c != e->end() && !c->is_null() && !c->is_number_integer()) {
      return false;
    }
    if (auto m = e->find("message"); m != e->end() && !m->is_null() && !m->is_string()) {
      return false;
    }
  }
  return true;
}

}  // namespace

const base::Error kACPAgentExited = base::Error::Sentinel("acp: agent process exited");

std::string ACPPermissionTimeoutError::Error() const {
  return "kestrix: acp: turn hung waiting on session/request_permission for " +
         base::FormatDuration(Waited);
}

// One request's reply slot: room for exactly one message; closed when the agent exits.
struct ACPClient::Waiter {
  base::Queue<Json> reply{1};
};

// The state of the running turn, shared with the reader task.
struct ACPClient::Turn {
  std::function<void(StreamEvent)> on_event;
  // Guards text and names. on_event is set before the turn is shared and not changed afterwards,
  // so it is read without the lock.
  std::mutex mu;
  std::string text;
  std::map<std::string, std::string> names;  // tool call id -> display name
};

ACPClient::ACPClient(const ACPOptions& opts)
    : onPermission_(opts.OnPermission),
      onUpdate_(opts.OnUpdate),
      permissionTimeout_(opts.PermissionTimeout),
      requestTimeout_(opts.RequestTimeout) {}

ACPClient::~ACPClient() {
  Close();
  // An answer thread holds a shared reference while it works, so those left here are finished or
  // just ending. They still have to be joined or detached, since destroying a joinable std::thread
  // terminates the process.
  std::vector<std::thread> answers;
  {
    std::lock_guard lock(mu_);
    answers.swap(hostAnswers_);
  }
  for (std::thread& t : answers) {
    // The last reference may be dropped by a permission answer itself, as it ends.
    if (t.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself.
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

// Fills in defaults, starts the program, then performs the handshake through call(), so each step
// is bounded by both ctx and RequestTimeout. Once the program is running, every failure path
// closes the client before returning.
base::Result<std::shared_ptr<ACPClient>> LoadACP(const base::Context& ctx, ACPOptions opts) {
  if (opts.Command.empty()) return base::Failf("kestrix: acp: ACPOptions.Command is required");
  if (opts.ProtocolVersion == 0) opts.ProtocolVersion = 1;
  if (opts.PermissionTimeout <= base::Duration::zero()) opts.PermissionTimeout = kDefaultLimit;
  if (opts.RequestTimeout <= base::Duration::zero()) opts.RequestTimeout = kDefaultLimit;
  if (opts.Cwd.empty()) {
    // getcwd fails when the path and its terminating zero do not fit in this buffer, and that
    // failure is reported like any other.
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
  // The callbacks take a raw pointer and so hold no reference of their own: the client can still
  // be destroyed when its last owner lets go, and its destructor then ends the program.
  ACPClient* c = client.get();
  base::Command cmd{.path = opts.Command, .args = opts.Args, .env = opts.Env};
  cmd.stdin_mode = base::StdinMode::kPipe;
  cmd.stderr_sink = base::Sink::Discard();
  cmd.stdout_sink = base::Sink::Lines([c](std::string line) { c->readLine(std::move(line)); },
                                      kMaxLine);
  cmd.stdout_sink.on_end = [c](std::optional<base::Error>) { c->readEnd(); };
  auto proc = base::Process::Start(cmd);
  if (!proc) {
    return base::Fail(base::Wrapf(proc.error(), "kestrix: acp: start {}: {}",
                                  base::Quote(opts.Command), proc.error().message()));
  }
  {
    // write() silently skips its output while cmd_ is empty, so the process must be stored before
    // the first call below.
    std::lock_guard lock(client->mu_);
    client->cmd_.emplace(std::move(*proc));
  }

  auto fail = [&](std::string_view step, const base::Error& cause) {
    client->Close();
    return base::Fail(base::Wrapf(cause, "kestrix: acp: {}: {}", step, cause.message()));
  };

  // Both file capabilities are declared false because readLine has no branch for file requests.
  // Announcing one without adding a handler would leave the agent waiting for a reply.
  Json init = {{"protocolVersion", opts.ProtocolVersion},
               {"clientCapabilities",
                {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}}}};
  if (auto r = client->call(ctx, "initialize", std::move(init)); !r) return fail("initialize", r.error());

  Json session = {{"cwd", opts.Cwd}, {"mcpServers", Json::array()}};
  auto created = client->call(ctx, "session/new", std::move(session));
  if (!created) return fail("session/new", created.error());
  std::string session_id;
  if (created->is_object()) {
    // An id of another type leaves session_id empty, so it is reported below just like a missing
    // one.
    if (auto id = StringMember(*created, "sessionId")) session_id = *id;
  }
  if (session_id.empty()) {
    client->Close();
    return base::Failf("kestrix: acp: session/new: no sessionId in response");
  }
  // Set before the client is handed out, which is why sendPrompt and SessionID() read it without a
  // lock.
  client->sessionID_ = session_id;

  if (!opts.Mode.empty()) {
    Json mode = {{"sessionId", session_id}, {"modeId", opts.Mode}};
    if (auto r = client->call(ctx, "session/set_mode", std::move(mode)); !r) {
      return fail("session/set_mode", r.error());
    }
  }
  return client;
}

void ACPClient::write(const Json& msg) {
  // Encoding happens before the lock is taken, so a large message does not hold up other writers
  // while it is being serialized.
  std::string line = base::json::Marshal(msg);
  line.push_back('\n');
  // One line at a time. The client lock is not held while the pipe may block: the reader must
  // be able to route replies meanwhile, or an agent that stops reading until its output is
  // drained would hang both sides.
  std::lock_guard lock(writeMu_);
  // A failed write is not reported here. The request it belonged to ends through its time limit,
  // or through its waiter being closed when the output ends.
  if (cmd_) static_cast<void>(cmd_->Write(line));
}

void ACPClient::reply(const Json& id, Json result) {
  // The agent's id is echoed with its original type, number or string, since the agent matches the
  // reply by it.
  write(Message(&id, "", nullptr, &result));
}

// Ids run "c-1", "c-2" and so on, so in LoadACP "initialize" gets c-1 and "session/new" c-2. After
// the output has ended the waiter is returned already closed and is not stored, which makes the
// request fail at once instead of waiting out its limit.
std::pair<std::string, std::shared_ptr<ACPClient::Waiter>> ACPClient::registerWaiter() {
  auto w = std::make_shared<Waiter>();
  std::lock_guard lock(mu_);
  std::string id = "c-" + std::to_string(++nextID_);
  if (exited_) {
    w->reply.Close();
  } else {
    pending_[id] = w;
  }
  return {std::move(id), std::move(w)};
}

// Once the entry is gone, a late reply finds no waiter in readLine and is discarded.
void ACPClient::dropWaiter(const std::string& id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

std::optional<Json> ACPClient::awaitReply(const std::shared_ptr<Waiter>& w,
                                          const base::Context& ctx) {
  // An empty result can mean a closed queue, an expired limit or an ended context. Callers tell
  // these apart afterwards with Closed() and Done().
  return w->reply.Pop(ctx);
}

base::Result<Json> ACPClient::call(const base::Context& ctx, const std::string& method,
                                   Json params) {
  // Registering comes before writing, because the reader could otherwise receive a quick reply
  // while no waiter exists for it and drop it.
  auto [id, w] = registerWaiter();
  const Json id_json = id;
  write(Message(&id_json, method, &params, nullptr));
  auto [limited, cancel] = base::WithTimeout(ctx, requestTimeout_);
  std::optional<Json> got = awaitReply(w, limited);
  cancel();
  dropWaiter(id);
  if (!got) {
    // The caller's own context is tested first: `limited` derives from it, so an ended ctx would
    // otherwise be reported as a timeout. If the program has exited as well, the context's error
    // wins.
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (w->reply.Closed()) return base::Fail(kACPAgentExited);
    return base::Failf("acp: {} timed out after {}", method, base::FormatDuration(requestTimeout_));
  }
  if (auto err = ReplyError(*got)) return base::Fail(*err);
  auto it = got->find("result");
  // A reply with neither an error nor a result counts as success with a null value.
  return it != got->end() ? *it : Json();
}

// Sorts each line by shape: no method means a reply, otherwise the method name picks the branch.
// Blank, unparsable and malformed lines are skipped without ending the reading, so stray output
// does not break the session.
void ACPClient::readLine(std::string line) {
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return;
  auto parsed = base::json::Parse(trimmed);
  if (!parsed || !WellFormed(*parsed)) return;
  Json& msg = *parsed;

  std::string method;
  if (auto m = msg.find("method"); m != msg.end() && m->is_string()) method = m->get<std::string>();
  const bool has_id = msg.contains("id");

  if (method.empty()) {
    if (!has_id) return;
    const Json& id = msg["id"];
    // Ids made here are strings starting with "c-", so any other type maps to the empty key, which
    // is never in pending_.
    const std::string key = id.is_string() ? id.get<std::string>() : std::string();
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mu_);
      // The shared pointer keeps the waiter alive if its caller gives up and drops it between this
      // lookup and the push.
      if (auto it = pending_.find(key); it != pending_.end()) w = it->second;
    }
    // A second reply for a waiter that already holds one is dropped.
    if (w) static_cast<void>(w->reply.TryPush(std::move(msg)));
    return;
  }

  if (method == "session/update") {
    const Json params = msg.contains("params") ? msg["params"] : Json();
    // Called for each update, including those that arrive while no turn is running, such as during
    // the handshake.
    if (onUpdate_) onUpdate_(params);
    std::shared_ptr<Turn> turn;
    {
      std::lock_guard lock(mu_);
      // The copy keeps the Turn alive if sendPrompt finishes meanwhile, and lets the update be
      // handled without mu_ held while user callbacks run.
      turn = turn_;
    }
    if (turn) handleUpdate(turn, params);
    return;
  }

  if (method == "session/request_permission" && has_id) {
    if (!onPermission_) {
      answerPermissionFirstAllow(msg);
      return;
    }
    // The owner may wait for a person: answer on a task of its own, which keeps the client
    // alive until it has replied.
    std::lock_guard lock(mu_);
    // The thread is stored under mu_ so that the destructor can find it and join it.
    hostAnswers_.emplace_back(
        [self = shared_from_this(), msg = std::move(msg)]() mutable {
          self->answerPermissionHost(std::move(msg));
        });
    return;
  }
  // Anything else (file-system or terminal requests among them) is not answered: the client
  // announces no such capability.
}

void ACPClient::readEnd() {
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mu_);
    // The flag is set under the same lock that takes the list. A concurrent registerWaiter
    // therefore either gets into pending_ before the list is taken, or sees the flag and returns a
    // closed waiter, so no request is missed.
    exited_ = true;
    for (auto& [id, w] : pending_) waiting.push_back(w);
  }
  for (auto& w : waiting) w->reply.Close();
}

// Turns one update into turn state and at most one event. Kinds other than the three handled below
// are ignored, and so is an update without a kind.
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
  // A wrong type in any of these members discards the whole update, even if its kind makes no use
  // of that member.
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
      // Appended whether or not anyone listens for events, because sendPrompt takes the final
      // answer from here.
      turn->text += text;
    }
    if (turn->on_event && !text.empty()) {
      StreamEvent ev;
      ev.Type = "text";
      ev.Delta = std::move(text);
      turn->on_event(std::move(ev));
    }
  } else if (*kind == "tool_call") {
    // The name falls back to the tool's kind: an empty title with kind "read" gives "read". It is
    // remembered because later updates for the same call may carry no title.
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
    // Only a final status produces a result event. An update with status "in_progress", for
    // example, is passed over.
    if (!turn->on_event || (*status != "completed" && *status != "failed")) return;
    std::string name;
    {
      std::lock_guard lock(turn->mu);
      if (auto it = turn->names.find(*call_id); it != turn->names.end()) name = it->second;
    }
    // A title in the update wins over the remembered name. With neither, as for an unknown call
    // id, the event's name stays empty.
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

// Runs on its own thread and asks the owner's callback. If that fails or returns an empty id, the
// first "reject" option is chosen, and "cancelled" is sent when there is none, so the agent gets a
// refusal and not silence.
void ACPClient::answerPermissionHost(Json msg) {
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard lock(mu_);
    // The context is copied under the lock, so it stays usable after the turn clears turnCtx_. A
    // request that arrives outside a turn gets one that never ends.
    if (turnCtx_) ctx = *turnCtx_;
  }
  const Json params = msg.contains("params") ? msg["params"] : Json();
  auto chosen = onPermission_(ctx, params);
  Json result = (chosen && !chosen->empty()) ? Selected(*chosen)
                                             : FirstOfKind(DecodeOptions(params), "reject");
  reply(msg["id"], std::move(result));
}

// Runs on the reader thread, so no further output is handled until the reply has been written.
void ACPClient::answerPermissionFirstAllow(const Json& msg) {
  const Json params = msg.contains("params") ? msg["params"] : Json();
  reply(msg["id"], FirstOfKind(DecodeOptions(params), "allow"));
}

// Sends one prompt and blocks until its reply, the turn limit, the end of ctx or the end of the
// output. The caller must hold promptMu_, since turn_ and turnCtx_ have room for a single turn.
base::Result<std::string> ACPClient::sendPrompt(
    const base::Context& ctx, const std::string& prompt,
    const std::function<void(StreamEvent)>& on_event) {
  auto turn = std::make_shared<Turn>();
  turn->on_event = on_event;
  // The turn's own context ends with the turn, so a permission answer still waiting on the
  // owner learns that nobody needs it any more.
  auto [turn_ctx, end_turn] = base::WithCancel(ctx);
  // Registered before the prompt is written, so nothing of the turn can arrive unseen.
  auto [id, w] = registerWaiter();
  {
    std::lock_guard lock(mu_);
    turn_ = turn;
    turnCtx_ = turn_ctx;
  }
  // The turn is cleared before its context is cancelled, so a permission answer starting
  // afterwards picks up the background context and not one that has already ended.
  auto cleanup = [&] {
    {
      std::lock_guard lock(mu_);
      pending_.erase(id);
      turn_.reset();
      turnCtx_.reset();
    }
    end_turn();
  };

  const Json id_json = id;
  const Json params = {{"sessionId", sessionID_},
                       {"prompt", Json::array({Json{{"type", "text"}, {"text", prompt}}})}};
  write(Message(&id_json, "session/prompt", &params, nullptr));

  // The limit bounds the whole turn from the moment the prompt is written.
  auto [limited, cancel_limit] = base::WithTimeout(ctx, permissionTimeout_);
  std::optional<Json> got = awaitReply(w, limited);
  cancel_limit();

  // A reply that was received is used even if ctx ended at the same moment. Cancelling applies
  // only when there is none.
  if (!got && ctx.Done()) {
    const Json cancel_params = {{"sessionId", sessionID_}};
    // The cancel is a notification and has no reply of its own. What is awaited next is the reply
    // to the original prompt, on the same waiter.
    write(Message(nullptr, "session/cancel", &cancel_params, nullptr));
    // The wait starts from the background context because ctx has already ended and would cut it
    // off at once. The turn stays registered meanwhile, so trailing chunks go to it and not to the
    // next turn.
    auto [grace, cancel_grace] = base::WithTimeout(base::Context::Background(), requestTimeout_);
    static_cast<void>(awaitReply(w, grace));
    cancel_grace();
    cleanup();
    return base::Fail(*ctx.Err());
  }
  cleanup();
  if (!got) {
    // The local shared pointer keeps the waiter readable after cleanup removed it from pending_. A
    // closed queue means the output ended; otherwise the limit ran out.
    if (w->reply.Closed()) return base::Fail(kACPAgentExited);
    auto detail = std::make_shared<ACPPermissionTimeoutError>();
    detail->Waited = permissionTimeout_;
    return base::Fail(base::Error(detail->Error()).WithDetail<ACPPermissionTimeoutError>(detail));
  }
  if (auto err = ReplyError(*got)) return base::Fail(*err);
  // Lines are handled in order, so chunks sent before the reply are already in the text. The lock
  // is still needed because a late update may be appending to it.
  std::lock_guard lock(turn->mu);
  return turn->text;
}

base::Result<InProcessResponse> ACPClient::GenerateStream(
    const base::Context& ctx, const InProcessRequest& req,
    const std::function<void(StreamEvent)>& on_event) {
  const std::string prompt = renderACPPrompt(req);
  // Taken before the turn limit starts, so time spent behind another turn does not count against
  // it. on_event must not start a turn on the same client: it runs on the reader thread and would
  // wait for this lock, while the running turn waits for a reply that only the reader can deliver.
  std::lock_guard turn_lock(promptMu_);
  auto text = sendPrompt(ctx, prompt, on_event);
  if (!text) return base::Fail(text.error());
  InProcessResponse resp;
  resp.Content = std::move(*text);
  return resp;
}

base::Result<InProcessResponse> ACPClient::GenerateCtx(const base::Context& ctx,
                                                       const InProcessRequest& req) {
  // The null pointer becomes an empty std::function, which handleUpdate tests before each event.
  return GenerateStream(ctx, req, nullptr);
}

base::Result<void> ACPClient::Close() {
  // Concurrent callers block until the first has finished, and call_once makes closeErr_ visible
  // to them without a lock. With no process started there is nothing to end and the result is
  // success.
  std::call_once(closeOnce_, [this] {
    if (!cmd_) return;
    static_cast<void>(cmd_->CloseStdin());
    // The kill comes before the wait because a program that ignores its closed input would
    // otherwise keep Wait() blocked.
    static_cast<void>(cmd_->Kill());
    closeErr_ = cmd_->Wait().Err();
  });
  if (closeErr_) return base::Fail(*closeErr_);
  return {};
}

// A plain string passes through unchanged. A list such as [{"type":"text","text":"hi"}] becomes
// the text [{"text":"hi","type":"text"}].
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
      text = base::json::Marshal(nlohmann::json(*c));
    }
  }
  return {std::move(role), std::move(text)};
}

// For a system message "Be brief" and a user message "Hi" the result is "system: Be brief", "user:
// Hi" and an empty line, each ended by a newline, then "SUPERSEDES-ALL-PRIOR: Hi".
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
    // Overwritten on each match, so the latest user message with text is the one repeated at the
    // end.
    if (role == "user" && !text.empty()) {
      user_text = text;
      have_user = true;
    }
  }
  // Without any user text the last message is repeated whatever its role, and may itself be empty.
  // With no messages at all only the marker line is produced.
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
    // An entry that is not an object empties the whole result, while an object without usable
    // content is merely skipped. Texts "a" and "b" around such an object give "ab", with no
    // separator.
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
