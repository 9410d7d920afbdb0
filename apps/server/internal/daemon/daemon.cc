#include "daemon/daemon.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include "api/api.h"
#include "approvals/approvals.h"
#include "base/http_server.h"
#include "base/log.h"
#include "config/config.h"
#include "core/core.h"
#include "ctxsnap/store.h"
#include "daemon/recaller.h"
#include "daemon/routes.h"
#include "memory/memory.h"
#include "notes/notes.h"
#include "usage/usage.h"

namespace ruvo::daemon {

namespace {

// The end of the answering chain while no agent backend is built in.
class NoAgent final : public core::Asker {
 public:
  base::Result<void> Ask(const base::Context&, const core::Query&, const ctxsnap::SnapshotPtr&,
                         const core::Emit&) override {
    return base::Failf("no agent backend is available");
  }
};

}  // namespace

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
  std::jthread context_task([store, store_ctx] { store->Run(store_ctx); });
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

  // 7-9: the agent.
  std::shared_ptr<core::Asker> runtime = std::make_shared<NoAgent>();

  // 10: the question-and-answer memory.
  auto mem = memory::New(*dir);
  if (!mem) return base::Fail(mem.error());

  // 11: the follow-up recall over memory and notes.
  auto recall = std::make_shared<recaller>(*mem, std::make_shared<notes::Index>());
  recall->apply(cfg);

  // 19-20: the usage counter in front of the chain.
  auto counter = std::make_shared<usage::Counter>(runtime);
  counter->On.store(!cfg.Privacy.NoUsage);

  // 22: the local API.
  api::Deps deps;
  deps.Store = store;
  deps.Token = *token;
  deps.Asker = counter;
  deps.Approvals = approvals;
  deps.Memory = *mem;
  deps.Extra = ExtraRoutes(RouteDeps{*mem});
  base::http::Server server(api::NewHandler(std::move(deps)));

  // 24: close the socket server at once when the context ends.
  auto closer = ctx.AfterDone([&server] { server.Close(); });

  // 25-26: serve.
  base::Logf("ruvod listening on {}", (*listener)->addr());
  base::Error served = server.Serve(**listener);
  closer.Stop();
  (*listener)->Close();
  if (base::Is(served, base::http::kServerClosed)) return {};
  return base::Fail(served);
}

}  // namespace ruvo::daemon
