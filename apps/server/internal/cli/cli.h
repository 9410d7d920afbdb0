// The command-line tool: `ruvo ctx`, `ruvo ask`, `ruvo serve --stdio`, `ruvo daemon`,
// `ruvo router`, `ruvo settings`, `ruvo version`.
#ifndef RUVO_CLI_CLI_H_
#define RUVO_CLI_CLI_H_

#include <iosfwd>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/error.h"
#include "base/http_client.h"
#include "core/core.h"

namespace ruvo::cli {

// Runs the tool on `args` (the arguments without the program's name). Returns 0 after a
// successful command, 1 after a failed one ("ruvo: <error>" on standard error), 2 for a missing
// or unknown command (the usage text on standard error) or a flag the command does not know
// (its usage on standard error). "--help", "-h" and "help" print the help on standard output and
// return 0; so does a command given "--help" or "-h" (for ask and router only as the one
// argument after the command, or after a router subcommand), which then starts nothing.
int Main(const std::vector<std::string>& args);

// The usage line, without its line feed.
std::string Usage();
// The tool's help: what each command does and the variables that matter.
std::string Help();
// The help of one command ("ctx", "ask", ...): its usage, what it does, its flags and
// variables; "" for an unknown name.
std::string CommandHelpText(std::string_view name);
// The router's subcommands, one per line after "usage:".
std::string RouterUsage();

// Prints the service's desktop context to `out`: the summary and one "warning: " line per
// snapshot error, each through base::EscapeLine, or with `json` the service's JSON body through
// TerminalJSON. The context holds other programs' text (titles, app names, addresses), which
// must not reach the terminal as control sequences.
base::Result<void> Ctx(bool json, std::ostream& out);
// Ctx over `client`.
base::Result<void> CtxWith(const api::LocalClient& client, bool json, std::ostream& out);

// A JSON text with the same value and no control character: DEL, the C1 controls and the line
// and paragraph separators inside its strings written as \u escapes, invalid bytes as \ufffd;
// the white space between tokens is kept.
std::string TerminalJSON(std::string_view body);

// Sends the question `text` over `client` (POST /query) and consumes the event stream: tokens
// and the answer on `out`, approval prompts on `err_out` answered from `in` (each answer sent on
// a second request while the stream stays open). Succeeds on "done" or at the end of the
// stream; fails with an "error" event's reason, a transport error or a non-200 status.
base::Result<void> AskWith(const api::LocalClient& client, const std::string& text,
                           const std::string& actor, std::istream& in, std::ostream& out,
                           std::ostream& err_out);

// Shows one approval on `out` and reads the choice from `in` until it names an option (by
// number or exact text). At the end of input the last option is taken ("" when there is none).
std::string Prompt(std::istream& in, std::ostream& out, const core::Event& event);

// Sends one approval answer. Succeeds on 204; fails with the transport error, or with the
// status text ("404 Not Found") for any other status.
base::Result<void> Resolve(const api::LocalClient& client, const std::string& id,
                           const std::string& option, const std::string& actor);

// `ruvo settings`: asks the running service (GET /status on its socket) where its settings page
// is, writes <data home>/settings.html (0600), a page whose script sends the browser to
// "http://<that address>/settings#token=<token>", starts the desktop's opener (xdg-open) on that
// file's path without waiting for it (so the token stands in no program's arguments), and prints
// "opened <page URL>" without the token. A service without the status route is taken at
// RUVO_SERVE_ADDR (or 127.0.0.1:7878). Fails with the home lookup's error, "no token (is ruvod
// running?): ...", "settings need the serve address; RUVO_SERVE_ADDR is off", "ruvod not
// reachable: ...", "this service serves no settings page: <why>" when its TCP surfaces are off
// (the address taken, not a loopback address, turned off), or "could not open a browser for
// <page URL>: <cause>".
base::Result<void> settingsCmd(std::ostream& out);

// `ruvo router` with the arguments after "router": try, add, test, eval, ids on the data home's
// router files and the built-in catalogue (the service is not asked). Results go to `out`; a
// missing, unknown or malformed subcommand fails with the router usage text.
base::Result<void> routerCmd(const std::vector<std::string>& args, std::ostream& out);

// Appends `value` as one JSON line to `path`, creating its folder (0700, parents included) and
// the file (0600) when missing.
base::Result<void> appendJSONL(const std::string& path, const nlohmann::ordered_json& value);

// A client of the running service's local API that stands in for the service's own asker,
// memory and snapshot function inside the command-line process (`ruvo serve --stdio`).
// Immutable after construction; safe across threads.
class Remote final : public core::Asker, public core::Memory {
 public:
  explicit Remote(api::LocalClient client);

  // Reads the data home and its token ("no token (is ruvod running?): ..." when missing). Does
  // not contact the service.
  static base::Result<std::shared_ptr<Remote>> New();

  // Asks the service and relays every event but "context", "error" and "done" to `emit`, in
  // order, on the calling thread. The snapshot is not sent: the service takes its own. An
  // "approval" is answered with its refusal ("Deny", else the last option) before it is relayed.
  base::Result<void> Ask(const base::Context& ctx, const core::Query& q,
                         const ctxsnap::SnapshotPtr& snap, const core::Emit& emit) override;
  // GET /memory/recall with "q" and, when a snapshot is given, "context" (its foreground app).
  base::Result<core::Recall> Recall(const base::Context& ctx, const std::string& question,
                                    const ctxsnap::SnapshotPtr& snap) override;
  // Does nothing: the service records its own answers.
  base::Result<void> Record(const base::Context& ctx, const core::QARecord& rec) override;
  // The service's current snapshot, or null on any failure.
  ctxsnap::SnapshotPtr Snap() const;

 private:
  // One authenticated request; only a 200 response is returned, its body still to be read.
  // Other statuses fail with "ruvod <path>: <status> <trimmed body>".
  base::Result<base::http::ResponseStream> Do(const base::Context& ctx, const std::string& method,
                                              const std::string& path,
                                              const std::string* json_body) const;

  // Answers the approval `e` with its refusal, so the service's step does not wait for a person
  // this client cannot reach. A failure is only logged.
  void RefuseApproval(const core::Event& e) const;

  api::LocalClient client_;
};

}  // namespace ruvo::cli

#endif  // RUVO_CLI_CLI_H_
