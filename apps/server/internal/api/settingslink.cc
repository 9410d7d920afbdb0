#include "api/settingslink.h"

#include "base/files.h"
#include "base/json.h"

namespace ruvo::api {

std::string SettingsPageURL(std::string_view addr) {
  return "http://" + std::string(addr) + "/settings";
}

base::Result<std::string> WriteSettingsRedirect(const std::string& dir, std::string_view page,
                                                std::string_view token) {
  std::string url(page);
  if (!token.empty()) url += "#token=" + std::string(token);
  // location.replace keeps the address with the token out of the history as a step of its own.
  // The address is written as a JSON string, which is also a safe script string: "<", ">" and
  // "&" come out escaped.
  const std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<title>Ruvo settings</title>\n"
      "<script>location.replace(" +
      base::json::Quote(url) +
      ");</script>\n"
      "</head><body><p>Opening the Ruvo settings&hellip;</p></body></html>\n";
  const std::string path = dir + "/" + kSettingsRedirect;
  // Written with the default mode of the data home's files, 0600.
  if (auto written = base::WriteFileAtomic(path, html);
      !written) {
    return base::Fail(written.error());
  }
  return path;
}

}  // namespace ruvo::api
