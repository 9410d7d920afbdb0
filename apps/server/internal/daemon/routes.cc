#include "daemon/routes.h"

#include "agents/handlers.h"
#include "memory/memory.h"

namespace ruvo::daemon {

std::map<std::string, base::http::Handler> ExtraRoutes(const RouteDeps& d) {
  std::map<std::string, base::http::Handler> routes;
  if (d.Memory) routes["GET /memory/recall"] = memory::RecallHandler(d.Memory);
  if (d.Agents) {
    routes["GET /agents"] = agents::ListHandler(d.Agents);
    if (d.Runner) routes["POST /agents/{name}/run"] = agents::RunHandler(d.Agents, d.Snap, d.Runner);
  }
  return routes;
}

}  // namespace ruvo::daemon
