// The settings page opened in the browser with its bearer token, the same way for the
// command-line tool and the panel. The token must stand in no program's argument list, where
// every local user can read it (a browser keeps the address it was started with for its whole
// life): the opener is handed the path of a small page in the data home, readable by the user
// alone, whose script sends the browser on to the page with the token in the address's fragment
// (which the browser keeps to itself).
#ifndef RUVO_API_SETTINGSLINK_H_
#define RUVO_API_SETTINGSLINK_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace ruvo::api {

// The redirect page's file name in the data home.
inline constexpr char kSettingsRedirect[] = "settings.html";

// "http://" + `addr` + "/settings": the settings page on the service's TCP address.
std::string SettingsPageURL(std::string_view addr);

// Writes <dir>/settings.html (mode 0600, replaced atomically): a page that replaces itself with
// `page` followed by "#token=" and `token` (`page` alone when the token is empty). Returns the
// file's path, the one thing to hand to the opener; fails with the write's error.
base::Result<std::string> WriteSettingsRedirect(const std::string& dir, std::string_view page,
                                                std::string_view token);

}  // namespace ruvo::api

#endif  // RUVO_API_SETTINGSLINK_H_
