// The extra routes of the local API on the unix socket, beside its own context, query and
// approval routes: the recall of the question-and-answer memory now, the background-agent list
// and run routes when the agents exist, and the service's status (where its TCP surfaces are,
// or why they are off: {"serve":{"on":true,"addr":"127.0.0.1:7878"}} or
// {"serve":{"on":false,"addr":"...","why":"..."}}, "serve" null before they were tried). The local
// API puts them behind its bearer check.
#ifndef RUVO_DAEMON_ROUTES_H_
#define RUVO_DAEMON_ROUTES_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agents/agents.h"
#include "agents/runner.h"
#include "base/http_server.h"
#include "core/core.h"
#include "serve/addr.h"

namespace ruvo::daemon {

// What the extra routes are built over. A plain record passed by value.
struct RouteDeps {
  // The question-and-answer memory: "GET /memory/recall". Null: the route is left out.
  std::shared_ptr<core::Memory> Memory;
  // The background agents: "GET /agents" over the registry, and "POST /agents/{name}/run" over
  // the registry, the current desktop snapshot and the runner. A null registry leaves both out,
  // a null runner the run route.
  std::shared_ptr<agents::Registry> Agents{};
  std::function<ctxsnap::SnapshotPtr()> Snap{};
  std::shared_ptr<agents::Runner> Runner{};
  // The TCP surfaces of the service: "GET /status". Null: the route is left out.
  std::function<std::optional<serve::Surfaces>()> Surfaces{};
};

// The extra routes by pattern, for api::Deps::Extra.
std::map<std::string, base::http::Handler> ExtraRoutes(const RouteDeps& d);

}  // namespace ruvo::daemon

#endif  // RUVO_DAEMON_ROUTES_H_
