#include "daemon/routes.h"

#include "memory/memory.h"

namespace ruvo::daemon {

std::map<std::string, base::http::Handler> ExtraRoutes(const RouteDeps& d) {
  std::map<std::string, base::http::Handler> routes;
  if (d.Memory) routes["GET /memory/recall"] = memory::RecallHandler(d.Memory);
  // "GET /agents" (agents::ListHandler) and "POST /agents/{name}/run" (agents::RunHandler) are
  // added here with the background agents.
  return routes;
}

}  // namespace ruvo::daemon
