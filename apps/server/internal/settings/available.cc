// The agent programs installed on this computer and the models of the configured endpoint.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/http_status.h"
#include "base/text.h"
#include "settings/settings.h"

namespace ruvo::settings {
namespace {

// A list older than ten minutes is fetched again.
constexpr auto kModelsFresh = std::chrono::seconds(600);
// 16 << 20 is 16,777,216 bytes, the limit given to ReadAll for the answer's body.
constexpr size_t kMaxModelList = size_t{16} << 20;

// The model lists fetched in this process, by base URL and key variable name.
struct ModelCache {
  // Guards `lists`; hold it for every read and write of the map.
  std::mutex mu;
  // Each entry holds the time its fetch finished and the sorted models. Old entries stay until
  // they are replaced or ResetModelCache clears them.
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::vector<apiModel>>>
      lists;
};
ModelCache& Cache() {
  // Allocated once and not deleted, so the cache stays usable while static objects are destroyed
  // at exit.
  static ModelCache* cache = new ModelCache;
  return *cache;
}

}  // namespace

Json ToJSON(const cliInfo& c) {
  return Json{{"id", c.ID}, {"name", c.Name}, {"path", c.Path}, {"models", c.Models}};
}

// The ID is also the program name that findCLI looks for. Path is empty in this shared table, and
// InstalledCLIs fills it in on a copy.
const std::vector<cliInfo>& knownCLIs() {
  static const auto* known = new std::vector<cliInfo>{
      {"claude", "Claude Code", "", {"sonnet", "opus", "haiku"}},
      {"codex", "Codex", "", {"gpt-5-codex", "gpt-5", "o4-mini"}},
      {"gemini", "Gemini", "", {"gemini-2.5-pro", "gemini-2.5-flash"}},
      {"copilot", "GitHub Copilot", "", {"claude-sonnet-4.5", "gpt-5"}},
      {"opencode", "OpenCode", "", {}},
      {"devin", "Devin", "", {}},
  };
  return *known;
}

// The search path wins over `dirs`, which are tried in order; an empty string means the program
// was not found.
std::string findCLI(const std::string& name, const std::vector<std::string>& dirs) {
  if (auto found = base::LookPath(name)) return *found;
  for (const std::string& dir : dirs) {
    const std::string candidate = base::JoinPath({dir, name});
    auto info = base::Stat(candidate);
    // 0111 covers the execute bits of owner, group and others, and one of them is enough.
    // Directories are ruled out first, since they usually carry these bits too.
    if (info && !info->IsDir() && (info->Perm() & 0111) != 0) return candidate;
  }
  return {};
}

std::vector<std::string> userBinDirs() {
  const char* home = std::getenv("HOME");
  // Without a home directory the list is empty, the fixed directories included.
  if (home == nullptr || *home == '\0') return {};
  const char* appdata = std::getenv("APPDATA");
  return {base::JoinPath({home, ".local/bin"}),
          base::JoinPath({home, ".claude/local"}),
          base::JoinPath({home, ".opencode/bin"}),
          base::JoinPath({home, ".npm-global/bin"}),
          "/opt/homebrew/bin",
          "/usr/local/bin",
          appdata != nullptr && *appdata != '\0' ? base::JoinPath({appdata, "npm"}) : "npm"};
}

// Keeps the order of knownCLIs and leaves out programs that were not found.
std::vector<cliInfo> InstalledCLIs(const std::vector<std::string>& dirs) {
  std::vector<cliInfo> out;
  for (const cliInfo& known : knownCLIs()) {
    std::string path = findCLI(known.ID, dirs);
    if (path.empty()) continue;
    cliInfo row = known;
    row.Path = std::move(path);
    out.push_back(std::move(row));
  }
  return out;
}

void ResetModelCache() {
  std::lock_guard lock(Cache().mu);
  Cache().lists.clear();
}

// Answers from the cache while the entry is fresh; otherwise fetches, parses, sorts and stores the
// list. Each failure returns before the store, so errors are not cached and the next call tries
// again.
base::Result<std::vector<apiModel>> ListModels(const base::Context& ctx,
                                               const base::http::Client& client,
                                               const std::string& baseURL,
                                               const std::string& keyEnv) {
  // Uses the variable's name and not its value, so the secret does not end up in the cache key.
  const std::string key = baseURL + "|" + keyEnv;
  {
    // The lock ends with this block and is not held during the request, so a slow server does not
    // block other callers. Two callers may therefore fetch the same list, and the later one to
    // finish replaces the entry.
    std::lock_guard lock(Cache().mu);
    if (auto it = Cache().lists.find(key);
        it != Cache().lists.end() && std::chrono::steady_clock::now() - it->second.first <
                                         kModelsFresh) {
      return it->second.second;
    }
  }

  std::string url = baseURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  base::http::Request req;
  req.method = "GET";
  req.url = url + "/models";
  if (!keyEnv.empty()) {
    const char* value = std::getenv(keyEnv.c_str());
    // A variable that is unset or empty means a request without an Authorization header.
    if (value != nullptr && *value != '\0') {
      req.headers.Set("Authorization", std::string("Bearer ") + value);
    }
  }
  auto stream = client.Open(ctx, req);
  if (!stream) return base::Fail(stream.error());
  if (stream->status_code() != 200) {
    stream->Close();
    return base::Fail(base::Error(std::string("the server answered ") +
                                  std::string(base::http::StatusText(stream->status_code()))));
  }
  std::string body;
  if (auto read = stream->ReadAll(&body, kMaxModelList); !read) return base::Fail(read.error());
  auto doc = base::json::ParseFirst(body);
  if (!doc) return base::Fail(doc.error());

  std::vector<apiModel> models;
  base::json::Fields list(*doc, "settings.modelList");
  list.Records("data", "settings.modelEntry", [&](base::json::Fields& entry) {
    apiModel m;
    entry.Get("id", &m.ID);
    std::string prompt;
    std::string completion;
    bool priced = false;
    if (const Json* pricing = entry.Find("pricing"); pricing != nullptr && !pricing->is_null()) {
      base::json::Fields p = entry.Object("pricing", "settings.pricing");
      p.Get("prompt", &prompt);
      p.Get("completion", &completion);
      priced = true;
    }
    // Prices are compared as text, and both must be exactly "0": a prompt price of "0" with a
    // completion price of "0.000002" is not free.
    m.Free = m.ID.ends_with(":free") || m.ID == "openrouter/free" ||
             (priced && prompt == "0" && completion == "0");
    models.push_back(std::move(m));
  });
  if (auto err = list.error()) return base::Fail(*err);
  // Free models come first, and each group is sorted by ID.
  std::stable_sort(models.begin(), models.end(), [](const apiModel& a, const apiModel& b) {
    if (a.Free != b.Free) return a.Free;
    return a.ID < b.ID;
  });

  std::lock_guard lock(Cache().mu);
  Cache().lists[key] = {std::chrono::steady_clock::now(), models};
  return models;
}

}  // namespace ruvo::settings
