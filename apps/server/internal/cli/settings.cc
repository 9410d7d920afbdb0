// `ruvo settings`: opens the settings page of the running service in the browser, with the
// bearer token in the address's fragment (which the browser never sends anywhere), through the
// redirect page that the panel's gear uses too (api/settingslink.h), so the token stands in no
// program's argument list. The address is the one the service says it serves: another program
// (another service) may listen on the address this process's environment names, and would be
// handed the token.
#include <chrono>
#include <ostream>

#include "api/api.h"
#include "api/client.h"
#include "api/settingslink.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/cli.h"
#include "serve/serve.h"

namespace ruvo::cli {

namespace {

// How long the service may take to say where it serves.
constexpr auto kStatusLimit = std::chrono::seconds(10);

// The address of the service's settings page, or why there is none. A service that does not
// know the status route (an older one) is taken at `configured`, the address of this process's
// environment.
base::Result<std::string> ServedAddress(const std::string& home, const std::string& configured) {
  auto client = api::LocalClient::ForHome(home);
  if (!client) return base::Fail(client.error());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kStatusLimit);
  auto resp = client->Do(ctx, client->NewRequest("GET", "/status"));
  cancel();
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(),
                                  "ruvod not reachable: {} (ruvo daemon, or the panel, starts it)",
                                  resp.error().message()));
  }
  if (resp->status_code == 404) return configured;
  if (resp->status_code != 200) return base::Failf("ruvod: {}", base::EscapeLine(resp->status));
  auto value = base::json::ParseFirst(resp->body);
  if (!value || !value->is_object()) return base::Failf("ruvod: its status is not JSON");
  const auto serve = value->find("serve");
  if (serve == value->end() || !serve->is_object()) {
    return base::Failf("ruvod has not started its settings page yet; try again in a moment");
  }
  const bool on = serve->value("on", false);
  const std::string addr = serve->value("addr", std::string());
  if (!on || addr.empty()) {
    return base::Failf("this service serves no settings page: {}",
                       base::EscapeLine(serve->value("why", std::string("it is off"))));
  }
  return addr;
}

}  // namespace

base::Result<void> settingsCmd(std::ostream& out) {
  auto home = api::Dir();
  if (!home) return base::Fail(home.error());
  auto token = api::ClientToken(*home);
  if (!token) return base::Fail(token.error());
  const std::string configured = serve::ServeAddr();
  if (configured == "off") {
    return base::Failf("settings need the serve address; RUVO_SERVE_ADDR is off");
  }
  auto addr = ServedAddress(*home, configured);
  if (!addr) return base::Fail(addr.error());

  const std::string page = api::SettingsPageURL(*addr);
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
