// `ruvo settings`: opens the settings page of the running service in the browser, with the
// bearer token in the address's fragment (which the browser never sends anywhere).
#include <cstdlib>
#include <ostream>

#include "api/api.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/cli.h"
#include "serve/serve.h"

namespace ruvo::cli {

base::Result<void> settingsCmd(std::ostream& out) {
  auto home = api::Dir();
  if (!home) return base::Fail(home.error());
  auto token = ReadToken(*home);
  if (!token) return base::Fail(token.error());
  const char* env = std::getenv("RUVO_SERVE_ADDR");
  const std::string addr = env != nullptr && *env != '\0' ? env : serve::kDefaultAddr;
  if (addr == "off") return base::Failf("settings need the serve address; RUVO_SERVE_ADDR is off");

  const std::string page = "http://" + addr + "/settings";
  // The desktop's opener hands the address to the browser; only whether it could be started
  // counts. The token stands in its argument and nowhere else.
  base::Command open{.path = "xdg-open",
                     .args = {page + "#token=" + std::string(base::TrimSpace(*token))}};
  open.stdout_sink = base::Sink::Discard();
  open.stderr_sink = base::Sink::Discard();
  base::RunResult r = base::Run(base::Context::Background(), open);
  if (!r.started) {
    const base::Error cause = r.error.value_or(base::Error("not started"));
    return base::Fail(base::Wrapf(cause, "could not open a browser for {}: {}", page,
                                  cause.message()));
  }
  out << "opened " << page << "\n";
  return {};
}

}  // namespace ruvo::cli
