/*
 * Builds a table from method-and-path patterns to handlers, adding a pattern only when the
 * dependency behind it is set; the status handler asks its callback anew at each request, so the
 * answer follows the current state.
 */
#include "daemon/routes.h"

#include <nlohmann/json.hpp>

#include "agents/handlers.h"
#include "base/json.h"
#include "memory/memory.h"

namespace ruvo::daemon {

std::map<std::string, base::http::Handler> ExtraRoutes(const RouteDeps& d) {
  std::map<std::string, base::http::Handler> routes;
  if (d.Memory) routes["GET /memory/recall"] = memory::RecallHandler(d.Memory);
  if (d.Agents) {
    routes["GET /agents"] = agents::ListHandler(d.Agents);
    if (d.Runner)
      routes["POST /agents/{name}/run"] = agents::RunHandler(d.Agents, d.Snap, d.Runner);
  }
  if (d.Surfaces) {
    routes["GET /status"] = [surfaces = d.Surfaces](base::http::ResponseWriter& w,
                                                    base::http::ServerRequest&) {
      // The ordered type keeps keys as inserted ("on", "addr", then "why"), where the plain json
      // type would sort them.
      nlohmann::ordered_json serve = nullptr;
      if (std::optional<serve::Surfaces> s = surfaces()) {
        serve = {{"on", s->On}, {"addr", s->Addr}};
        if (!s->On) serve["why"] = s->Why;
      }
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(base::json::Marshal(nlohmann::ordered_json{{"serve", serve}}) + "\n");
    };
  }
  return routes;
}

}  // namespace ruvo::daemon
