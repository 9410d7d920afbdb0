// The settings page and its JSON API, served by the loopback TCP listener at "/settings" and
// below: the page itself (no token needed), and under "/settings/api/" the configuration file,
// the skill list, the desktop permissions and the health of `jux` and `zuk`, the installed agent
// programs with the models of the configured endpoint, and the question history — each call
// behind the service's bearer token. Everything is served only to a loopback host name.
//
// The handler keeps no state between requests (every route reads the file again); the only cache
// is the model list's, ten minutes per endpoint and key variable. Safe for concurrent requests.
#ifndef RUVO_SETTINGS_SETTINGS_H_
#define RUVO_SETTINGS_SETTINGS_H_

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "config/config.h"
#include "runtime/tools.h"

namespace ruvo::settings {

using Json = nlohmann::ordered_json;

// The page, served byte for byte (built into the program).
extern const std::string_view page;

// What the handler needs from the service.
struct Deps {
  // Past questions for the history route (query text, count); empty: the route answers [].
  std::function<Json(const std::string& query, int n)> History{};
  std::string Dir{};    // the data home; the file is <Dir>/config.json
  std::string Token{};  // every API call must carry it; empty refuses every call
  // Called after every successful save, and waited for.
  std::function<void(const config::Config&)> OnSave{};
  // The agent backend in use now; empty: the status reports "".
  std::function<std::string()> Backend{};
  // The client of the model list; null: one whose whole request must finish within 8 seconds.
  std::shared_ptr<base::http::Client> HTTPClient{};
  // Folders searched for agent programs besides the search path; nullopt: userBinDirs().
  std::optional<std::vector<std::string>> CLIDirs{};
  // Opens the System Settings pane of a permission grant; null: the system's opener.
  std::shared_ptr<runtime::Opener> Opener{};
};

// The handler of "/settings" and "/settings/...".
base::http::Handler Handler(Deps d);

// ---------------------------------------------------------------------------------------------
// Agent programs and models

// One agent program: "id", "name", "path", "models" (never null).
struct cliInfo {
  std::string ID;
  std::string Name;
  std::string Path;
  std::vector<std::string> Models;
};
Json ToJSON(const cliInfo& c);

// claude, codex, gemini, copilot, opencode, devin, with their labels and suggested models.
const std::vector<cliInfo>& knownCLIs();
// Where `name` is found: on PATH (no relative entries), else the first of `dirs` holding an
// executable non-folder of that name; "" when nowhere.
std::string findCLI(const std::string& name, const std::vector<std::string>& dirs);
// ~/.local/bin, ~/.claude/local, ~/.opencode/bin, ~/.npm-global/bin, /opt/homebrew/bin,
// /usr/local/bin, $APPDATA/npm; empty when the home folder is unknown.
std::vector<std::string> userBinDirs();
// The known programs that are installed, with their paths.
std::vector<cliInfo> InstalledCLIs(const std::vector<std::string>& dirs);

// One model of the endpoint.
struct apiModel {
  std::string ID;
  bool Free = false;
};
// The endpoint's models (GET <baseURL>/models, the key from `keyEnv` as a bearer token when set),
// free ones first, each group by id; cached for ten minutes per base URL and key variable name.
// A refused request fails with "the server answered <reason phrase>".
base::Result<std::vector<apiModel>> ListModels(const base::Context& ctx,
                                               const base::http::Client& client,
                                               const std::string& baseURL,
                                               const std::string& keyEnv);
// Forgets the cached model lists (tests).
void ResetModelCache();

// ---------------------------------------------------------------------------------------------
// Permissions and health

// One permission of `jux`: "name", "granted", "state".
struct Permission {
  std::string Name;
  bool Granted = false;
  std::string State;
};
// One health row: "name", "ok", "note", "url" (left out when empty).
struct Part {
  std::string Name;
  bool OK = false;
  std::string Note;
  std::string URL;
};
Json ToJSON(const Permission& p);
Json ToJSON(const Part& p);

// Runs `program` ("" means the located `jux`) with `args` under a deadline of `limit`; returns
// its standard output and the error (start failure, exit status or deadline).
std::pair<std::string, std::optional<base::Error>> runJUXCmd(const std::string& program,
                                                             base::Duration limit,
                                                             std::vector<std::string> args);
// The rows of "jux permission check" output (a line's last field is its state; "granted" and
// "n/a" count as held).
std::vector<Permission> parsePermissions(std::string_view out);
// The permissions of `program` ("" means the located `jux`).
std::vector<Permission> Permissions(const std::string& program);
// Asks for screen capture (a kind containing "screen") or accessibility, opens the matching
// System Settings pane through `opener`, and answers the permissions afterwards.
std::vector<Permission> Grant(const std::string& kind, runtime::Opener& opener);
// Asks for every permission and answers them afterwards.
std::vector<Permission> GrantAll(const std::string& program);
// The rows of "zuk accounts --check" output.
std::vector<Part> parseAccounts(std::string_view out);
// The health of `jux`, then the accounts of `zuk` (or its missing-program row).
std::vector<Part> Health();

}  // namespace ruvo::settings

#endif  // RUVO_SETTINGS_SETTINGS_H_
