// The service: builds every part once, in a fixed order, starts the background tasks and serves
// the local API on the unix socket until the context ends.
#ifndef RUVO_DAEMON_DAEMON_H_
#define RUVO_DAEMON_DAEMON_H_

#include "base/context.h"
#include "base/error.h"

namespace ruvo::daemon {

// Runs the service until `ctx` ends. Returns no error after a normal stop; otherwise the error
// that stopped the assembly ("ruvod already running on <path>", ...) or the socket server.
base::Result<void> Run(const base::Context& ctx);

}  // namespace ruvo::daemon

#endif  // RUVO_DAEMON_DAEMON_H_
