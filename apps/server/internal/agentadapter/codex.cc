// The codex executor: a long-lived app-server spoken to over JSON-RPC.
#include <unistd.h>

#include "agentadapter/agentadapter.h"
#include "agentadapter/proc.h"
#include "base/json.h"
#include "base/text.h"

namespace ruvo::agentadapter {

namespace {

std::string str(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* obj(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The connection.

codexConn::codexConn(std::shared_ptr<proc> process)
    : p(std::move(process)), dead_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  dead_ = ctx;
  dead_cancel_ = cancel;
  reader_ = std::thread([this] { read(); });
}

codexConn::~codexConn() {
  p->kill();
  if (reader_.joinable()) reader_.join();
}

void codexConn::read() {
  // Ends at the end of the output or at the kill, whichever comes first: after a kill nothing
  // is routed any more, and a helper the server left behind holding its output keeps no reader
  // (and so no close) waiting.
  while (auto line = p->lines->Pop(p->quit())) {
    auto decoded = base::json::Parse(*line);
    if (!decoded || !decoded->is_object()) continue;
    Json& msg = *decoded;
    const std::string method = str(msg, "method");
    const bool has_id = msg.contains("id");
    if (!method.empty() && has_id) {
      Json refusal = {{"jsonrpc", "2.0"},
                      {"id", msg["id"]},
                      {"error", {{"code", -32601}, {"message", "not supported by this client"}}}};
      (void)send(p->quit(), refusal);
    } else if (has_id && method.empty()) {
      const Json& id = msg["id"];
      if (!id.is_number_integer()) continue;
      const int64_t n = id.get<int64_t>();
      std::shared_ptr<base::Queue<Json>> q;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(n);
        if (it == pending_.end()) continue;
        q = it->second;
        pending_.erase(it);
      }
      q->TryPush(std::move(msg));
    } else if (!method.empty()) {
      std::string thread;
      if (auto it = msg.find("params"); it != msg.end()) thread = str(*it, "threadId");
      std::shared_ptr<base::Queue<Json>> q;
      {
        std::lock_guard lock(mu_);
        auto it = subs_.find(thread);
        if (it == subs_.end()) continue;
        q = it->second;
      }
      q->Push(std::move(msg), p->quit());
    }
  }
  dead_cancel_();
}

std::pair<base::Context, base::CancelFunc> codexConn::watch(const base::Context& ctx) {
  auto [w, cancel] = base::WithCancel(ctx);
  auto handle = std::make_shared<base::AfterDoneHandle>(dead_.AfterDone(cancel));
  return {w, [cancel, handle] {
            handle->Stop();
            cancel();
          }};
}

base::Result<void> codexConn::send(const base::Context& ctx, const Json& message) {
  auto written = p->write(ctx, base::json::Marshal(message));
  // A line cut short by the end of ctx leaves the server's input unusable for any later message.
  if (!written && ctx.Done()) p->kill();
  return written;
}

base::Result<std::string> codexConn::call(const base::Context& ctx, const std::string& method,
                                          const Json& params) {
  const int64_t id = ++next_;
  auto q = std::make_shared<base::Queue<Json>>(1);
  {
    std::lock_guard lock(mu_);
    pending_[id] = q;
  }
  struct Unregister {
    codexConn* c;
    int64_t id;
    ~Unregister() {
      std::lock_guard lock(c->mu_);
      c->pending_.erase(id);
    }
  } unregister{this, id};

  Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  if (auto sent = send(ctx, req); !sent) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return base::Fail(p->exitErr("codex"));
  }
  auto [w, cancel] = watch(ctx);
  auto resp = q->Pop(w);
  cancel();
  if (!resp) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return base::Fail(p->exitErr("codex"));
  }
  if (const Json* err = obj(*resp, "error")) {
    return base::Failf("codex: {}: {}", method, str(*err, "message"));
  }
  auto it = resp->find("result");
  if (it == resp->end()) return std::string();
  return base::json::Marshal(*it);
}

base::Result<std::string> codexConn::turn(const base::Context& ctx, const std::string& thread_id,
                                          const std::string& prompt) {
  auto q = std::make_shared<base::Queue<Json>>(1024);
  {
    std::lock_guard lock(mu_);
    subs_[thread_id] = q;
  }
  struct Unsubscribe {
    codexConn* c;
    std::string id;
    ~Unsubscribe() {
      std::lock_guard lock(c->mu_);
      c->subs_.erase(id);
    }
  } unsubscribe{this, thread_id};

  Json params = {{"threadId", thread_id},
                 {"input", Json::array({{{"type", "text"}, {"text", prompt}}})}};
  if (auto started = call(ctx, "turn/start", params); !started) {
    return base::Fail(started.error());
  }
  std::string last_error;
  auto [w, cancel] = watch(ctx);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  for (;;) {
    auto msg = q->Pop(w);
    if (!msg) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      return base::Fail(p->exitErr("codex"));
    }
    const std::string method = str(*msg, "method");
    const Json params_of = msg->contains("params") ? (*msg)["params"] : Json();
    if (method == "error") {
      if (const Json* e = obj(params_of, "error")) {
        if (std::string m = str(*e, "message"); !m.empty()) last_error = m;
      }
    } else if (method == "turn/completed") {
      return codexAnswer(params_of, last_error);
    }
  }
}

base::Result<std::string> codexAnswer(const Json& params, const std::string& last_error) {
  auto bad = [](std::string why) {
    return base::Fail(base::Wrap(base::Error(why), "codex: turn/completed: " + why));
  };
  if (!params.is_null() && !params.is_object()) return bad("json: cannot unmarshal params");
  Json turn = Json::object();
  if (params.is_object() && params.contains("turn")) {
    turn = params["turn"];
    if (!turn.is_null() && !turn.is_object()) return bad("json: cannot unmarshal turn");
    if (turn.is_null()) turn = Json::object();
  }
  if (turn.contains("status") && !turn["status"].is_string() && !turn["status"].is_null()) {
    return bad("json: cannot unmarshal status into a string");
  }
  const std::string status = str(turn, "status");
  if (status != "completed") {
    std::string detail;
    if (const Json* e = obj(turn, "error")) detail = str(*e, "message");
    if (detail.empty()) detail = last_error;
    return base::Failf("codex: turn {}: {}", status, detail);
  }
  std::string answer;
  if (turn.contains("items") && turn["items"].is_array()) {
    for (const Json& item : turn["items"]) {
      if (str(item, "type") != "agentMessage") continue;
      const std::string raw = str(item, "text");
      std::string_view text = base::TrimSpace(raw);
      if (!text.empty()) answer = std::string(text);
    }
  } else if (turn.contains("items") && !turn["items"].is_null()) {
    return bad("json: cannot unmarshal items into an array");
  }
  if (answer.empty()) return base::Fail(ErrEmptyTurn);
  return answer;
}

// ---------------------------------------------------------------------------------------------
// The executor.

struct CodexServer::Background {
  std::thread t;
  std::atomic<bool> done{false};
};

CodexServer::CodexServer() : bo_(std::make_unique<backoff>()) {}

CodexServer::~CodexServer() {
  (void)Close();
  waitSpares();
}

void CodexServer::waitSpares() {
  std::vector<std::unique_ptr<Background>> all;
  {
    std::lock_guard lock(bg_mu_);
    all.swap(bg_);
  }
  for (auto& b : all) b->t.join();
}

bool CodexServer::running() {
  std::lock_guard lock(mu_);
  return conn_ && conn_->p->alive();
}

base::Result<std::shared_ptr<codexConn>> CodexServer::ready(const base::Context& ctx) {
  std::shared_ptr<codexConn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    if (conn_ && conn_->p->alive()) return conn_;
    if (conn_) {
      conn_->p->kill();
      conn_.reset();
    }
    if (auto waited = bo_->wait(ctx); !waited) return base::Fail(waited.error());
    auto p = proc::start(Bin.empty() ? "codex" : Bin, {"app-server"}, Env, Workdir, "");
    if (!p) {
      bo_->failed();
      return base::Fail(p.error());
    }
    conn = std::make_shared<codexConn>(*p);
  }
  Json init = {{"clientInfo", {{"name", "plovex-agentadapter"}, {"version", "1"}}}};
  if (auto r = conn->call(ctx, "initialize", init); !r) {
    conn->p->kill();
    std::lock_guard lock(mu_);
    bo_->failed();
    return base::Fail(r.error());
  }
  if (auto sent = conn->send(ctx, Json{{"jsonrpc", "2.0"}, {"method", "initialized"}}); !sent) {
    conn->p->kill();
    return base::Fail(sent.error());
  }
  std::lock_guard lock(mu_);
  if (closed_) {
    conn->p->kill();
    return base::Fail(ErrClosed);
  }
  conn_ = conn;
  return conn;
}

base::Result<codexThread> CodexServer::newThread(const base::Context& ctx,
                                                 const std::shared_ptr<codexConn>& conn,
                                                 const std::string& model) {
  std::string cwd = Workdir;
  if (cwd.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) cwd = buf;
  }
  Json params = {{"sandbox", Sandbox.empty() ? "read-only" : Sandbox},
                 {"approvalPolicy", "never"},
                 {"cwd", cwd}};
  if (!model.empty()) params["model"] = model;
  auto r = conn->call(ctx, "thread/start", params);
  if (!r) return base::Fail(r.error());
  auto decoded = base::json::Parse(*r);
  std::string id;
  if (decoded) {
    if (const Json* t = obj(*decoded, "thread")) id = str(*t, "id");
  }
  if (id.empty()) return base::Failf("codex: thread/start returned no thread id");
  return codexThread{conn, id, model};
}

base::Result<codexThread> CodexServer::takeThread(const base::Context& ctx,
                                                  const std::shared_ptr<codexConn>& conn,
                                                  const std::string& model) {
  if (Reuse && thread_.conn == conn && thread_.model == model && !thread_.id.empty()) {
    return thread_;
  }
  if (auto spare = spareSlot()->TryPop(); spare && spare->conn == conn && spare->model == model) {
    return *spare;
  }
  auto t = newThread(ctx, conn, model);
  if (!t) return base::Fail(t.error());
  if (Reuse) thread_ = *t;
  return t;
}

std::shared_ptr<base::Queue<codexThread>> CodexServer::spareSlot() {
  std::lock_guard lock(mu_);
  if (!spare_) spare_ = std::make_shared<base::Queue<codexThread>>(1);
  return spare_;
}

void CodexServer::prepareSpare(std::shared_ptr<codexConn> conn, std::string model) {
  auto t = newThread(base::Context::Background(), conn, model);
  if (t) spareSlot()->TryPush(std::move(*t));
}

base::Result<std::string> CodexServer::run(const base::Context& ctx, const std::string& model,
                                           const std::string& prompt) {
  auto conn = ready(ctx);
  if (!conn) return base::Fail(conn.error());
  auto t = takeThread(ctx, *conn, model);
  base::Result<std::string> text =
      t ? (*conn)->turn(ctx, t->id, prompt) : base::Result<std::string>(base::Fail(t.error()));
  if (!text) {
    std::lock_guard lock(mu_);
    if (!(*conn)->p->alive()) bo_->failed();
    (*conn)->p->kill();
    if (conn_ == *conn) conn_.reset();
    thread_ = {};
    return text;
  }
  {
    std::lock_guard lock(mu_);
    bo_->ok();
  }
  if (!Reuse) {
    // Prepare the next turn's thread in the background; finished preparations are reaped here.
    std::lock_guard lock(bg_mu_);
    std::erase_if(bg_, [](const std::unique_ptr<Background>& b) {
      if (!b->done) return false;
      b->t.join();
      return true;
    });
    auto b = std::make_unique<Background>();
    Background* raw = b.get();
    b->t = std::thread([this, raw, c = *conn, model] {
      prepareSpare(c, model);
      raw->done = true;
    });
    bg_.push_back(std::move(b));
  }
  return text;
}

base::Result<std::string> CodexServer::Execute(const base::Context& ctx, const Turn& turn) {
  auto held = turn_.lock(ctx);
  if (!held) return base::Fail(held.error());
  return run(ctx, Model.empty() ? turn.Model : Model, turn.Prompt);
}

base::Result<void> CodexServer::Warm(const base::Context& ctx) {
  auto held = turn_.lock(ctx);
  if (!held) return base::Fail(held.error());
  if (!WarmPrompt.empty()) {
    auto r = run(ctx, Model, WarmPrompt);
    if (!r) return base::Fail(r.error());
    return {};
  }
  auto conn = ready(ctx);
  if (!conn) return base::Fail(conn.error());
  auto t = takeThread(ctx, *conn, Model);
  if (!t) return base::Fail(t.error());
  spareSlot()->TryPush(std::move(*t));
  return {};
}

base::Result<void> CodexServer::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (conn_) {
    conn_->p->kill();
    conn_.reset();
  }
  return {};
}

}  // namespace ruvo::agentadapter
