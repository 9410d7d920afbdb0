// The extra routes of the local API on the unix socket, beside its own context, query and
// approval routes: the recall of the question-and-answer memory now, the background-agent list
// and run routes when the agents exist. The local API puts them behind its bearer check.
#ifndef RUVO_DAEMON_ROUTES_H_
#define RUVO_DAEMON_ROUTES_H_

#include <map>
#include <memory>
#include <string>

#include "base/http_server.h"
#include "core/core.h"

namespace ruvo::daemon {

// What the extra routes are built over. A plain record passed by value.
struct RouteDeps {
  // The question-and-answer memory: "GET /memory/recall". Null: the route is left out.
  std::shared_ptr<core::Memory> Memory;
  // The background agents' registry, the context store's getter and the runner go here with the
  // agents: "GET /agents" and "POST /agents/{name}/run".
};

// The extra routes by pattern, for api::Deps::Extra.
std::map<std::string, base::http::Handler> ExtraRoutes(const RouteDeps& d);

}  // namespace ruvo::daemon

#endif  // RUVO_DAEMON_ROUTES_H_
