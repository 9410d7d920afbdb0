#include "daemon/daemon.h"

#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "agents/agents.h"
#include "agents/runner.h"
#include "agents/scheduler.h"
#include "agents/zukfeed/zukfeed.h"
#include "api/api.h"
#include "approvals/approvals.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/sync.h"
#include "commands/quick.h"
#include "config/config.h"
#include "core/core.h"
#include "ctxsnap/store.h"
#include "daemon/recaller.h"
#include "daemon/routes.h"
#include "memory/memory.h"
#include "notes/notes.h"
#include "runtime/live.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/tools.h"
#include "serve/serve.h"
#include "settings/settings.h"
#include "sources/sources.h"
#include "usage/usage.h"

namespace ruvo::daemon {

namespace {

// Time allowed to read a request's header on the socket, as on the TCP port: a client that
// stalls in the middle of one gives its connection back after this.
constexpr base::Duration kSocketHeaderTimeout = std::chrono::seconds(10);

// Warm-up tasks: each prepares one agent on a thread of its own; all are joined when the
// service returns (their context is the service's, so they end with it).
class Warmers {
 public:
  explicit Warmers(const base::Context& ctx) {
    auto [child, cancel] = base::WithCancel(ctx);
    ctx_ = child;
    cancel_ = cancel;
  }
  // Ends the warm-ups still running (the service is returning) and waits for them.
  ~Warmers() {
    cancel_();
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }

  // Starts a warm-up of `agent` when it can be warmed; otherwise does nothing. A warm-up that
  // cannot start is logged like one that failed.
  void Warm(std::shared_ptr<runtime::Agent> agent) {
    auto* warmer = dynamic_cast<runtime::Warmer*>(agent.get());
    if (warmer == nullptr) return;
    std::lock_guard lock(mu_);
    auto thread = base::StartThread([agent, warmer, ctx = ctx_] {
      if (auto warmed = warmer->Warm(ctx); !warmed) {
        base::Logf("warm agent: {}", warmed.error().message());
      }
    });
    if (!thread) {
      base::Logf("warm agent: {}", thread.error().message());
      return;
    }
    threads_.push_back(std::move(*thread));
  }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::list<std::thread> threads_;
};

// Runs a function when the scope ends, on every way out.
class Finally {
 public:
  explicit Finally(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Finally() { fn_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

std::vector<std::string> existingDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    auto info = base::Stat(d);
    if (info && info->IsDir()) out.push_back(d);
  }
  return out;
}

runtime::Selection selection(const config::Config& cfg) {
  runtime::Selection s;
  s.Agent = cfg.Agent;
  if (cfg.Skills.Enabled) {
    s.SkillsDirs = existingDirs(config::ExpandAll(cfg.Skills.Dirs));
    s.EnabledSkills = cfg.Skills.EnabledNames.value_or(std::vector<std::string>{});
  }
  s.Machine = cfg.Machine.Enabled;
  return s;
}

void agentLog(const std::string& agent, const core::Event& e) {
  if (e.Type == "approval") {
    base::Logf("agent {}: approval {} (id {})", agent, e.Action, e.ID);
  } else if (e.Type == "answer" || e.Type == "error") {
    base::Logf("agent {}: {} {}{}", agent, e.Type, e.Text, e.Reason);
  }
}

void Settable::OnSave(const config::Config& c) const {
  auto agent = runtime::Select(selection(c));
  live->Set(agent);
  if (warm) warm(agent);
  recall->apply(c);
  rt->AskFirst.store(c.Machine.AskFirst());
  counter->On.store(!c.Privacy.NoUsage);
  store->SetExcluded(c.Privacy.ExcludeApps.value_or(std::vector<std::string>{}));
  base::Logf("settings saved: backend={} skills={} memory={} hotkey={}", live->Name(),
             c.Skills.Enabled, c.Memory.Enabled, c.Hotkey);
  if (std::string note = runtime::BackendNote(c.Agent); !note.empty()) {
    base::Logf("{}: {}", note, live->Name());
  }
}

base::Result<void> Run(const base::Context& ctx) {
  // 1-3: data home, token, socket.
  auto dir = api::Dir();
  if (!dir) return base::Fail(dir.error());
  auto token = api::EnsureToken(*dir);
  if (!token) return base::Fail(token.error());
  auto listener = api::Listen(*dir);
  if (!listener) return base::Fail(listener.error());

  // 4: the desktop-context store and its refresh task.
  const char* jux = std::getenv("RUVO_JUX");
  std::shared_ptr<ctxsnap::Store> store =
      ctxsnap::NewStore(std::make_shared<ctxsnap::JUX>(jux != nullptr ? jux : ""));
  // The task runs until the service's context ends, or until Run returns early.
  auto [store_ctx, stop_store] = base::WithCancel(ctx);
  // A task that cannot start is logged and left out, like a part that fails during assembly.
  auto context_task =
      base::StartThread<std::jthread>([store, store_ctx] { store->Run(store_ctx); });
  if (!context_task) base::Logf("context: {}", context_task.error().message());
  struct StopOnExit {
    base::CancelFunc cancel;
    ~StopOnExit() { cancel(); }
  } stop_context_task{stop_store};

  // 5: approvals.
  auto approvals = approvals::New();

  // 6: configuration.
  auto loaded = config::Load(*dir);
  if (loaded.error) base::Logf("config: {} (using defaults)", loaded.error->message());
  const config::Config& cfg = loaded.config;

  // 12: apps whose windows are never read.
  store->SetExcluded(cfg.Privacy.ExcludeApps.value_or(std::vector<std::string>{}));

  // 7-9: the agent, held in a swappable holder, warmed in the background, closed last.
  Warmers warmers(ctx);
  auto live = runtime::NewLive(runtime::Select(selection(cfg)));
  if (std::string note = runtime::BackendNote(cfg.Agent); !note.empty()) {
    base::Logf("{}: {}", note, live->Name());
  }
  warmers.Warm(live);
  // The TCP surfaces' task is stopped and joined after the agent is closed: a request still in
  // its grace period then ends with the agent instead of holding up the stop.
  struct TCPTask {
    base::CancelFunc stop;
    std::jthread thread;
    ~TCPTask() {
      if (stop) stop();
    }
  } tcp_task;
  Finally close_agent([live] { (void)live->Close(); });

  // 10: the question-and-answer memory.
  auto mem = memory::New(*dir, nullptr, ctx);  // a stop ends a long replay
  if (!mem) return base::Fail(mem.error());

  // 11: the follow-up recall over memory and notes.
  auto recall = std::make_shared<recaller>(*mem, std::make_shared<notes::Index>(),
                                           [] { return runtime::NotesDir(); });
  recall->apply(cfg);

  // 13: the runtime over the live agent.
  // Questions from the TCP surfaces cannot show an approval: their steps are refused at once.
  auto rt = std::make_shared<runtime::Runtime>(
      live, serve::GuardApprovals(approvals),
      [store](const base::Context& c) { return store->ForegroundText(c); },
      [recall](const base::Context& c, const std::string& q, const ctxsnap::SnapshotPtr& s) {
        return recall->recall(c, q, s);
      });
  rt->AskFirst.store(cfg.Machine.AskFirst());
  rt->Service = ctx;  // stopping the service also stops the programs the tools run
  std::shared_ptr<core::Asker> runtime = rt;

  // 14-17: the background agents, their mail and calendar through zuk, the runner (which asks the
  // runtime directly) and the scheduler's task. The scheduler is stopped and waited for before
  // the agent is closed.
  auto [defined, agent_errors] = agents::LoadDir(base::JoinPath({*dir, "agents"}));
  for (const base::Error& e : agent_errors) base::Logf("agent: {}", e.message());
  auto registry = agents::NewRegistry(defined);
  const char* calendar = std::getenv("RUVO_CALENDAR_HANDLE");
  auto feed = zukfeed::New(sources::NewZUK(calendar != nullptr ? calendar : ""));
  auto runner = agents::NewRunner(rt, approvals, feed);
  auto scheduler = agents::NewScheduler(registry, runner, feed, agentLog);
  auto [scheduler_ctx, stop_scheduler] = base::WithCancel(ctx);
  auto scheduler_task = base::StartThread<std::jthread>(
      [scheduler, scheduler_ctx] { scheduler->Run(scheduler_ctx); });
  if (!scheduler_task) base::Logf("agents: {}", scheduler_task.error().message());
  StopOnExit stop_scheduler_task{stop_scheduler};

  // 18-19: the quick commands in front of the runtime, over the command router. The router (the
  // catalogue, its index and the model) is not built during start, which it would slow down: the
  // warm-up builds it once the service listens (25-26), or the first command does if that comes
  // first. A model that cannot be used leaves a keyword-only router, and the log says once why.
  // Without a router every question goes on to the runtime.
  auto router = std::make_shared<commands::LazyRouter>([home = *dir] {
    commands::Loaded loaded = commands::Load(home);
    if (std::string why = commands::ModelProblem(loaded); !why.empty()) {
      base::Logf("router: {}", why);
    }
    return std::shared_ptr<const commands::Router>(std::move(loaded.router));
  });
  auto quick = std::make_shared<commands::Quick>();
  quick->LoadRouter = [router] { return router->Get(); };
  quick->Next = runtime;
  std::shared_ptr<core::Asker> chain = quick;

  // 20: the usage counter in front of the chain.
  auto counter = std::make_shared<usage::Counter>(chain);
  counter->On.store(!cfg.Privacy.NoUsage);

  // What the settings page's save hook changes.
  Settable settable{
      live, [&warmers](auto agent) { warmers.Warm(std::move(agent)); }, recall, rt, counter, store};

  // 22: the local API.
  api::Deps deps;
  deps.Store = store;
  deps.Token = *token;
  deps.Asker = counter;
  deps.Approvals = approvals;
  deps.Memory = *mem;
  deps.Extra = ExtraRoutes(RouteDeps{*mem, registry, [store] { return store->Get(); }, runner,
                                     [] { return serve::CurrentSurfaces(); }});
  base::http::ServerOptions socket_options;
  socket_options.read_header_timeout = kSocketHeaderTimeout;
  base::http::Server server(api::NewHandler(std::move(deps)), socket_options);

  // 23: the TCP surfaces in their own task, unless turned off. They ask the runtime directly.
  // The listener is opened here, so the start says at once whether they are on, and why not.
  const std::string addr = serve::ServeAddr();
  if (addr == "off") {
    serve::PublishSurfaces(serve::Surfaces{
        .On = false,
        .Addr = addr,
        .Why = "the settings page, MCP over HTTP and the OpenAI-compatible endpoint are off: "
               "RUVO_SERVE_ADDR is off"});
  } else {
    settings::Deps page;
    page.History = [m = *mem](const std::string& q, int n) {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const memory::Item& item : m->History(q, n)) out.push_back(memory::ToJSON(item));
      return out;
    };
    page.Dir = *dir;
    page.Token = *token;
    page.OnSave = [settable](const config::Config& c) { settable.OnSave(c); };
    page.Backend = [live] { return live->Name(); };
    serve::Options tcp{addr, *token, false, settings::Handler(std::move(page))};
    serve::Deps surfaces{rt, *mem, [store] { return store->Get(); }, {}};
    auto tcp_listener = serve::Listen(tcp);
    if (!tcp_listener) {
      const std::string why = serve::OffReason(addr, tcp_listener.error());
      base::Logf("{}", why);  // the socket serves on without them
      serve::PublishSurfaces(serve::Surfaces{.On = false, .Addr = addr, .Why = why});
    } else {
      std::shared_ptr<base::http::Listener> listening = std::move(*tcp_listener);
      const std::string bound = listening->addr();
      auto [tcp_ctx, stop_tcp] = base::WithCancel(ctx);
      tcp_task.stop = stop_tcp;
      serve::PublishSurfaces(serve::Surfaces{.On = true, .Addr = bound});
      auto thread = base::StartThread<std::jthread>([tcp_ctx, tcp, surfaces, listening] {
        if (auto served = serve::Serve(tcp_ctx, *listening, tcp, surfaces); !served) {
          base::Logf("serve: {}", served.error().message());
          serve::PublishSurfaces(serve::Surfaces{
              .On = false,
              .Addr = listening->addr(),
              .Why = "the settings page, MCP over HTTP and the OpenAI-compatible endpoint "
                     "stopped: " +
                     served.error().message()});
        }
      });
      if (thread) {
        tcp_task.thread = std::move(*thread);
      } else {
        const std::string why =
            "the settings page, MCP over HTTP and the OpenAI-compatible endpoint are off: " +
            thread.error().message();
        base::Logf("{}", why);  // the socket serves on without them
        serve::PublishSurfaces(serve::Surfaces{.On = false, .Addr = addr, .Why = why});
      }
    }
  }
  Finally unpublish([] { serve::PublishSurfaces(std::nullopt); });

  // 24: close the socket server at once when the context ends.
  auto closer = ctx.AfterDone([&server] { server.Close(); });

  // 25-26: serve.
  base::Logf("ruvod listening on {}", (*listener)->addr());
  // What start-up leaves for later and the first question would wait for, made ready in the
  // background now that the service listens: libcurl (the model's API and the usage report go
  // through it) and the command router. A thread that cannot start leaves both to the first
  // question. Joined when Run returns; each step is short and ends on its own.
  auto warm_up = base::StartThread<std::jthread>([router] {
    base::http::Prepare();
    (void)router->Get();
  });
  base::Error served = server.Serve(**listener);
  closer.Stop();
  (*listener)->Close();
  if (base::Is(served, base::http::kServerClosed)) return {};
  return base::Fail(served);
}

}  // namespace ruvo::daemon
