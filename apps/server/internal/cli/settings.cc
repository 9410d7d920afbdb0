// `ruvo settings`: opens the settings page of the running service in the browser, with the
// bearer token in the address's fragment (which the browser never sends anywhere), through the
// redirect page that the panel's gear uses too (api/settingslink.h), so the token stands in no
// program's argument list.
#include <ostream>

#include "api/api.h"
#include "api/settingslink.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/cli.h"
#include "serve/serve.h"

namespace ruvo::cli {

base::Result<void> settingsCmd(std::ostream& out) {
  auto home = api::Dir();
  if (!home) return base::Fail(home.error());
  auto token = api::ClientToken(*home);
  if (!token) return base::Fail(token.error());
  const std::string addr = serve::ServeAddr();
  if (addr == "off") return base::Failf("settings need the serve address; RUVO_SERVE_ADDR is off");

  const std::string page = api::SettingsPageURL(addr);
  auto cant_open = [&](const base::Error& cause) {
    return base::Fail(
        base::Wrapf(cause, "could not open a browser for {}: {}", page, cause.message()));
  };
  auto redirect = api::WriteSettingsRedirect(*home, page, *token);
  if (!redirect) return cant_open(redirect.error());
  // The desktop's opener hands the page to the browser; it is started and not waited for, and
  // only whether it could be started counts.
  if (auto started = base::StartDetached(base::Command{.path = "xdg-open", .args = {*redirect}});
      !started) {
    return cant_open(started.error());
  }
  out << "opened " << page << "\n";
  return {};
}

}  // namespace ruvo::cli
