// `ruvo settings`: opens the settings page of the running service in the browser, with the
// bearer token in the address's fragment (which the browser never sends anywhere).
//
// The token must not stand in any program's argument list, where every local user can read it
// (the browser keeps the address it was started with for its whole life). So the opener gets
// the path of a small page in the data home, readable by the user alone, whose script sends the
// browser on to the address with the token.
#include <cstdlib>
#include <ostream>

#include "api/api.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/cli.h"
#include "serve/serve.h"

namespace ruvo::cli {
namespace {

// The redirect page's name in the data home.
constexpr char kRedirectPage[] = "settings.html";

// A page that replaces itself with `url` (so the address with the token is not kept in the
// history as a step of its own). The address is written as a JSON string, which is also a safe
// script string: "<", ">" and "&" come out escaped.
std::string RedirectPage(const std::string& url) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<title>Ruvo settings</title>\n"
         "<script>location.replace(" +
         base::json::Quote(url) +
         ");</script>\n"
         "</head><body><p>Opening the Ruvo settings&hellip;</p></body></html>\n";
}

}  // namespace

base::Result<void> settingsCmd(std::ostream& out) {
  auto home = api::Dir();
  if (!home) return base::Fail(home.error());
  auto token = ReadToken(*home);
  if (!token) return base::Fail(token.error());
  const std::string addr = serve::ServeAddr();
  if (addr == "off") return base::Failf("settings need the serve address; RUVO_SERVE_ADDR is off");

  const std::string page = "http://" + addr + "/settings";
  const std::string url = page + "#token=" + std::string(base::TrimSpace(*token));
  const std::string redirect = *home + "/" + kRedirectPage;
  auto cant_open = [&](const base::Error& cause) {
    return base::Fail(
        base::Wrapf(cause, "could not open a browser for {}: {}", page, cause.message()));
  };
  if (auto written = base::WriteFileAtomic(redirect, RedirectPage(url)); !written) {
    return cant_open(written.error());
  }
  // The desktop's opener hands the page to the browser; it is started and not waited for, and
  // only whether it could be started counts.
  if (auto started = base::StartDetached(base::Command{.path = "xdg-open", .args = {redirect}});
      !started) {
    return cant_open(started.error());
  }
  out << "opened " << page << "\n";
  return {};
}

}  // namespace ruvo::cli
