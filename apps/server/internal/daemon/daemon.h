// The service: builds every part once, in a fixed order, starts the background tasks and serves
// the local API on the unix socket until the context ends.
#ifndef RUVO_DAEMON_DAEMON_H_
#define RUVO_DAEMON_DAEMON_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "core/core.h"
#include "ctxsnap/store.h"
#include "daemon/recaller.h"
#include "runtime/live.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "usage/usage.h"

namespace ruvo::daemon {

// Runs the service until `ctx` ends. Returns no error after a normal stop; otherwise the error
// that stopped the assembly ("ruvod already running on <path>", ...) or the socket server.
base::Result<void> Run(const base::Context& ctx);

// What agent selection is given from a configuration: the agent section; the configured skill
// folders that exist and the enabled names, only when skills are on; the machine switch.
runtime::Selection selection(const config::Config& cfg);

// The entries of `dirs`, in order, that are folders (symbolic links followed).
std::vector<std::string> existingDirs(const std::vector<std::string>& dirs);

// The log of scheduled background-agent runs: "agent <name>: <type> <text><reason>" for answer and
// error events, and "agent <name>: approval <action> (id <id>)" for approvals, so that a person
// can answer one with POST /approvals/{id}; every other event is dropped. Safe from any thread.
void agentLog(const std::string& agent, const core::Event& e);

// The parts of a running service that a saved configuration changes.
struct Settable {
  std::shared_ptr<runtime::Live> live;
  // Starts a warm-up of an agent when it can be warmed.
  std::function<void(std::shared_ptr<runtime::Agent>)> warm;
  std::shared_ptr<recaller> recall;
  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<usage::Counter> counter;
  std::shared_ptr<ctxsnap::Store> store;

  // The settings save hook: selects the agent again and swaps it in (the previous one is
  // closed), warms it, reapplies the notes folders, the ask-first flag, usage reporting and the
  // excluded apps, and logs the new settings. Questions in flight keep the agent they started
  // with. Safe to call from any thread.
  void OnSave(const config::Config& c) const;
};

}  // namespace ruvo::daemon

#endif  // RUVO_DAEMON_DAEMON_H_
