// The service: builds every part once, in a fixed order, starts the background tasks and serves
// the local API on the unix socket until the context ends.
#ifndef RUVO_DAEMON_DAEMON_H_
#define RUVO_DAEMON_DAEMON_H_

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "runtime/select.h"

namespace ruvo::daemon {

// Runs the service until `ctx` ends. Returns no error after a normal stop; otherwise the error
// that stopped the assembly ("ruvod already running on <path>", ...) or the socket server.
base::Result<void> Run(const base::Context& ctx);

// What agent selection is given from a configuration: the agent section; the configured skill
// folders that exist and the enabled names, only when skills are on; the machine switch.
runtime::Selection selection(const config::Config& cfg);

// The entries of `dirs`, in order, that are folders (symbolic links followed).
std::vector<std::string> existingDirs(const std::vector<std::string>& dirs);

}  // namespace ruvo::daemon

#endif  // RUVO_DAEMON_DAEMON_H_
