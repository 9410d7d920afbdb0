// The background agents' routes of the local API: the agent list and the run of one agent with
// its events streamed back. The local API puts them behind its bearer check.
#ifndef RUVO_AGENTS_HANDLERS_H_
#define RUVO_AGENTS_HANDLERS_H_

#include <functional>
#include <memory>

#include "agents/agents.h"
#include "agents/runner.h"
#include "base/http_server.h"
#include "ctxsnap/ctxsnap.h"

namespace ruvo::agents {

// "GET /agents": 200, "application/json", {"agents": [...]} (the registry's list in load order,
// each in the JSON form of agents.h; [] when there are none) and a newline.
base::http::Handler ListHandler(std::shared_ptr<Registry> r);

// "POST /agents/{name}/run": runs the agent named by the path (404 "unknown agent" when there is
// none) with the "text" of the JSON body as input (no body: empty; a body that is not a JSON
// object with a string "text": 400 "bad json"; only the first JSON value is read, and more than
// 16 MiB before its end is refused with 413 "request body too large"), the current desktop snapshot from `snap` (may be
// empty) and the request's context, streaming every event of the run as a server-sent event,
// then an "error" event with the error text as reason when the run failed, and "done" last.
base::http::Handler RunHandler(std::shared_ptr<Registry> r, std::function<ctxsnap::SnapshotPtr()> snap,
                               std::shared_ptr<Runner> run);

}  // namespace ruvo::agents

#endif  // RUVO_AGENTS_HANDLERS_H_
