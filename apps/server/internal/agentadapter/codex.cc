// The codex executor: a long-lived app-server spoken to over JSON-RPC.
#include <unistd.h>

#include "agentadapter/agentadapter.h"
#include "agentadapter/proc.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"

namespace ruvo::agentadapter {

namespace jsonrpc = kestrix::jsonrpc;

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

base::Result<std::string> procTransport::Read(const base::Context& ctx) {
  auto [read_ctx, cancel] = base::WithCancel(ctx);
  auto at_kill = p_->quit().AfterDone(cancel);
  auto line = p_->lines->Pop(read_ctx);
  cancel();
  if (line) return std::move(*line);
  if (p_->quit().Done()) return base::Fail(jsonrpc::kClosed);
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Fail(jsonrpc::kEOF);
}

base::Result<void> procTransport::Write(std::string_view message) {
  return p_->write(p_->quit(), message);
}

base::Result<void> procTransport::WriteWithin(const base::Context& ctx, std::string_view message) {
  return p_->write(ctx, message);
}

base::Result<std::shared_ptr<codexConn>> codexConn::open(std::shared_ptr<proc> process) {
  std::shared_ptr<codexConn> conn(new codexConn(std::move(process)));
  auto reader = base::StartThread([c = conn.get()] {
    (void)c->rpc_->Run(base::Context::Background());
    c->dead_cancel_();
  });
  if (!reader) {
    conn->p->kill();
    return base::Fail(base::Prefix("codex: cannot start the reading thread", reader.error()));
  }
  conn->reader_ = std::move(*reader);
  return conn;
}

codexConn::codexConn(std::shared_ptr<proc> process)
    : p(std::move(process)), dead_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  dead_ = ctx;
  dead_cancel_ = cancel;
  jsonrpc::Conn::Options options;
  options.lenient = true;
  options.requests_on_reader = true;  // the refusal goes out before the turn goes on
  options.on_request = [](const base::Context&, const jsonrpc::Message&) -> base::Result<Json> {
    return base::Fail(jsonrpc::Errorf(jsonrpc::kMethodNotFound, "not supported by this client"));
  };
  options.on_notification = [this](const jsonrpc::Message& m) { route(m); };
  rpc_ = std::make_unique<jsonrpc::Conn>(std::make_shared<procTransport>(p), std::move(options));
}

codexConn::~codexConn() {
  p->kill();
  if (reader_.joinable()) reader_.join();
}

void codexConn::route(const jsonrpc::Message& notification) {
  const std::string thread = notification.params ? str(*notification.params, "threadId") : "";
  std::shared_ptr<notes> q;
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(thread);
    if (it == subs_.end()) return;
    q = it->second;
  }
  // A full queue holds the reading until the turn takes from it, or until the kill.
  q->Push(notification, p->quit());
}

std::pair<base::Context, base::CancelFunc> codexConn::watch(const base::Context& ctx) {
  auto [w, cancel] = base::WithCancel(ctx);
  auto handle = std::make_shared<base::AfterDoneHandle>(dead_.AfterDone(cancel));
  return {w, [cancel, handle] {
            handle->Stop();
            cancel();
          }};
}

base::Result<void> codexConn::send(const base::Context& ctx, const std::string& method) {
  auto written = rpc_->Notify(ctx, method);
  // A line cut short by the end of ctx leaves the server's input unusable for any later message.
  if (!written && ctx.Done()) p->kill();
  return written;
}

base::Result<std::string> codexConn::call(const base::Context& ctx, const std::string& method,
                                          const Json& params) {
  auto pending = rpc_->Start(ctx, rpc_->NextID(), method, params);
  if (!pending) {
    if (!ctx.Done()) return base::Fail(p->exitErr("codex"));
    p->kill();  // the request may have been cut short, as in send
    return base::Fail(*ctx.Err());
  }
  auto response = rpc_->Await(*pending, ctx);
  if (!response) {
    rpc_->Forget(*pending);
    return base::Fail(*ctx.Err());
  }
  if (!*response) {
    if (response->error().Detail<jsonrpc::ErrorObject>() != nullptr) {
      return base::Failf("codex: {}: {}", method, response->error().message());
    }
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return base::Fail(p->exitErr("codex"));
  }
  if ((*response)->is_null()) return std::string();  // no result member
  return base::json::Marshal(**response);
}

base::Result<std::string> codexConn::turn(const base::Context& ctx, const std::string& thread_id,
                                          const std::string& prompt) {
  auto q = std::make_shared<notes>(1024);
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
    const Json params_of = msg->params.value_or(Json());
    if (msg->method == "error") {
      if (const Json* e = obj(params_of, "error")) {
        if (std::string m = str(*e, "message"); !m.empty()) last_error = m;
      }
    } else if (msg->method == "turn/completed") {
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
    auto opened = codexConn::open(*p);
    if (!opened) {
      bo_->failed();
      return base::Fail(opened.error());
    }
    conn = std::move(*opened);
  }
  Json init = {{"clientInfo", {{"name", "plovex-agentadapter"}, {"version", "1"}}}};
  if (auto r = conn->call(ctx, "initialize", init); !r) {
    conn->p->kill();
    std::lock_guard lock(mu_);
    bo_->failed();
    return base::Fail(r.error());
  }
  if (auto sent = conn->send(ctx, "initialized"); !sent) {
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
    auto t = base::StartThread([this, raw, c = *conn, model] {
      prepareSpare(c, model);
      raw->done = true;
    });
    if (t) {
      b->t = std::move(*t);
      bg_.push_back(std::move(b));
    } else {
      // The next turn then makes its thread itself.
      base::Logf("codex: next thread not prepared: {}", t.error().message());
    }
  }
  return text;
}

base::Result<void> CodexServer::prepare(const base::Context& ctx) {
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
