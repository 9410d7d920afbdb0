#include "settings/settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <set>

#include "api/datahome.h"
#include "base/files.h"
#include "base/http_router.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "kestrix/skill.h"
#include "settings/hotkey.h"
#include "serve/serve.h"
#include "version/version.h"

namespace ruvo::settings {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMaxConfigBody = 65536;
constexpr auto kModelListLimit = 8s;
constexpr char kUnauthorized[] = "open this page with `ruvo settings` (missing or wrong token)";

// The variables that override the agent settings when the service starts, in display order.
constexpr std::array<const char*, 5> kOverrideVars = {
    "RUVO_AGENT", "RUVO_LLM_BASE_URL", "RUVO_LLM_MODEL", "RUVO_LLM_KEY_ENV", "RUVO_ACP_CMD"};

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? std::string(v) : std::string();
}

void writeJSON(base::http::ResponseWriter& w, const Json& value) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  static_cast<void>(w.Write(base::json::Marshal(value) + "\n"));
}

// Whether the request's Host names this machine: "localhost" or a loopback address, with or
// without a port.
bool LoopbackHost(const std::string& host_header) {
  std::string host = host_header;
  if (auto split = base::url::SplitHostPort(host_header)) host = split->first;
  return host == "localhost" || base::url::IsLoopbackIP(host);
}

// The keys a saved configuration may hold, by section ("" is the top level). A key is known when
// it matches one of these without regard to case, as the decoder matches them.
const std::map<std::string, std::vector<std::string>>& KnownKeys() {
  static const auto* keys = new std::map<std::string, std::vector<std::string>>{
      {"", {"hotkey", "agent", "skills", "memory", "privacy", "machine"}},
      {"agent", {"backend", "base_url", "model", "key_env", "acp_cmd", "cli_model"}},
      {"skills", {"enabled", "dirs", "enabled_names", "disabled"}},
      {"memory", {"enabled", "dirs"}},
      {"privacy", {"exclude_apps", "no_usage"}},
      {"machine", {"enabled", "approve"}},
  };
  return *keys;
}

std::optional<std::string> Known(const std::vector<std::string>& names, const std::string& key) {
  const std::string folded = base::ToLowerASCII(key);
  for (const std::string& n : names) {
    if (n == folded) return n;
  }
  return std::nullopt;
}

// The first key of `body` that the configuration does not have, as the decoder reports it.
std::optional<base::Error> UnknownField(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto& known = KnownKeys();
  for (auto it = body.begin(); it != body.end(); ++it) {
    auto section = Known(known.at(""), it.key());
    if (!section) return base::Errorf("json: unknown field {}", base::json::Quote(it.key()));
    auto inner = known.find(*section);
    if (inner == known.end() || !it->is_object()) continue;
    for (auto jt = it->begin(); jt != it->end(); ++jt) {
      if (!Known(inner->second, jt.key())) {
        return base::Errorf("json: unknown field {}", base::json::Quote(jt.key()));
      }
    }
  }
  return std::nullopt;
}

// The folders that exist among `dirs`, in order.
std::vector<std::string> Existing(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const std::string& d : dirs) {
    if (auto info = base::Stat(d); info && info->IsDir()) out.push_back(d);
  }
  return out;
}

class Routes {
 public:
  explicit Routes(Deps d) : d_(std::move(d)) {
    if (!d_.Opener) d_.Opener = runtime::SystemOpener();
  }

  Json Status(const config::Config& c) const {
    std::string key_env = Getenv("RUVO_LLM_KEY_ENV");
    if (key_env.empty()) key_env = c.Agent.KeyEnv;
    Json overrides = Json::array();
    for (const char* name : kOverrideVars) {
      if (!Getenv(name).empty()) overrides.push_back(name);
    }
    Json status{{"backend", d_.Backend ? d_.Backend() : std::string()},
                {"key_env_set", !key_env.empty() && !Getenv(key_env).empty()},
                {"env_overrides", std::move(overrides)},
                {"path", config::Path(d_.Dir)},
                {"version", std::string(version::Version)}};
    // With the panel running: the shortcut it answers to, and why the stored one is not it.
    if (auto panel = CurrentHotkeyRegistrar()) {
      const HotkeyRegistrar::InUse in_use = panel->Current(c.Hotkey);
      status["hotkey_in_use"] = in_use.spec;
      if (!in_use.note.empty()) status["hotkey_note"] = in_use.note;
    }
    return status;
  }

  void GetConfig(base::http::ResponseWriter& w, base::http::ServerRequest&) const {
    config::Loaded loaded = config::Load(d_.Dir);
    if (loaded.error) return base::http::WriteError(w, loaded.error->message(), 500);
    writeJSON(w, Json{{"config", config::ToJSON(loaded.config)}, {"status", Status(loaded.config)}});
  }

  void PutConfig(base::http::ResponseWriter& w, base::http::ServerRequest& r) const {
    if (!r.header().Get("Content-Type").starts_with("application/json")) {
      return base::http::WriteError(w, "content-type must be application/json", 415);
    }
    base::http::MaxBytesReader(w, r, kMaxConfigBody);
    auto body = r.ReadBody();
    if (!body) return base::http::WriteError(w, "bad json: " + body.error().message(), 400);
    auto value = base::json::ParseFirst(*body);
    if (!value) return base::http::WriteError(w, "bad json: " + value.error().message(), 400);
    if (auto unknown = UnknownField(*value)) {
      return base::http::WriteError(w, "bad json: " + unknown->message(), 400);
    }
    // Not merged with the file: what the body leaves out is saved empty.
    config::Config c{};
    if (auto decoded = config::DecodeOver(*value, &c); !decoded) {
      return base::http::WriteError(w, "bad json: " + decoded.error().message(), 400);
    }
    // A changed shortcut is saved only when the panel can register it: the panel's own parser
    // decides. The page sends the stored shortcut back with every other change, so a stored one
    // (from a legacy file, by hand, from an older version) is kept as it is, unchecked: it never
    // makes the saving of another setting fail.
    const std::string stored = config::Load(d_.Dir).config.Hotkey;
    // With the panel running, a changed shortcut is saved only once the panel holds it: the
    // window system may refuse it (the window manager or another program has it), and a
    // shortcut saved then would do nothing. The panel keeps its old one on a refusal.
    std::shared_ptr<HotkeyRegistrar> panel;
    std::string previous;
    if (c.Hotkey != stored) {
      if (auto hotkey = ParseHotkey(c.Hotkey); !hotkey) {
        return base::http::WriteError(w, hotkey.error().message(), 400);
      }
      if ((panel = CurrentHotkeyRegistrar())) {
        previous = panel->Current(stored).spec;
        if (auto switched = panel->Switch(c.Hotkey); !switched) {
          return base::http::WriteError(w, switched.error().message(), 409);
        }
      }
    }
    if (!c.Skills.Disabled) c.Skills.Disabled.emplace();
    if (!c.Skills.EnabledNames) c.Skills.EnabledNames.emplace();
    if (auto saved = config::Save(d_.Dir, c, {.stored_hotkey = stored}); !saved) {
      // Not saved: the panel goes back to the shortcut it had.
      if (panel) static_cast<void>(panel->Switch(previous));
      return base::http::WriteError(w, saved.error().message(), 400);
    }
    if (d_.OnSave) d_.OnSave(c);
    writeJSON(w, Json{{"config", config::ToJSON(c)}, {"status", Status(c)}});
  }

  void Skills(base::http::ResponseWriter& w, base::http::ServerRequest&) const {
    const config::Config c = config::Load(d_.Dir).config;
    std::set<std::string> enabled;
    if (c.Skills.EnabledNames) enabled.insert(c.Skills.EnabledNames->begin(),
                                              c.Skills.EnabledNames->end());
    kestrix::SkillListOptions opts;
    opts.Dirs = Existing(config::ExpandAll(c.Skills.Dirs));
    kestrix::SkillInventory inventory = kestrix::ListSkills(opts);
    std::vector<const kestrix::SkillInfo*> rows;
    std::set<std::string> seen;
    for (const kestrix::SkillInfo& s : inventory.Skills) {
      if (seen.insert(s.Name).second) rows.push_back(&s);
    }
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
    Json out = Json::array();
    for (const kestrix::SkillInfo* s : rows) {
      out.push_back(Json{{"name", s->Name},
                         {"description", s->Description},
                         {"location", s->Location},
                         {"enabled", enabled.contains(s->Name)}});
    }
    writeJSON(w, out);
  }

  static Json Rows(const std::vector<Permission>& rows) {
    Json out = Json::array();
    for (const Permission& p : rows) out.push_back(ToJSON(p));
    return out;
  }

  void GetPermissions(base::http::ResponseWriter& w, base::http::ServerRequest&) const {
    writeJSON(w, Rows(Permissions("")));
  }

  void PostGrant(base::http::ResponseWriter& w, base::http::ServerRequest& r) const {
    const std::string kind = r.Query("kind");
    writeJSON(w, Rows(kind.empty() ? GrantAll("") : Grant(kind, *d_.Opener)));
  }

  void GetHealth(base::http::ResponseWriter& w, base::http::ServerRequest&) const {
    Json out = Json::array();
    for (const Part& p : Health()) out.push_back(ToJSON(p));
    writeJSON(w, out);
  }

  void Available(base::http::ResponseWriter& w, base::http::ServerRequest& r) const {
    const config::Config c = config::Load(d_.Dir).config;
    const config::Config defaults = config::Default();
    const std::string base_url = c.Agent.BaseURL.empty() ? defaults.Agent.BaseURL : c.Agent.BaseURL;
    const std::string key_env = c.Agent.KeyEnv.empty() ? defaults.Agent.KeyEnv : c.Agent.KeyEnv;
    Json api{{"base_url", base_url},
             {"key_env", key_env},
             {"key_set", !key_env.empty() && !Getenv(key_env).empty()},
             {"models", Json::array()}};

    base::Context ctx = r.context();
    base::CancelFunc release = [] {};
    std::shared_ptr<base::http::Client> client = d_.HTTPClient;
    if (!client) {
      // Without a client of the host's, the whole fetch must finish within its limit.
      static const auto* fallback = new std::shared_ptr<base::http::Client>(
          std::make_shared<base::http::Client>());
      client = *fallback;
      std::tie(ctx, release) = base::WithTimeout(ctx, kModelListLimit);
    }
    auto models = ListModels(ctx, *client, base_url, key_env);
    release();
    if (models) {
      for (const apiModel& m : *models) api["models"].push_back(Json{{"id", m.ID}, {"free", m.Free}});
    } else {
      api["error"] = models.error().message();
    }
    Json clis = Json::array();
    for (const cliInfo& c : InstalledCLIs(d_.CLIDirs ? *d_.CLIDirs : userBinDirs())) {
      clis.push_back(ToJSON(c));
    }
    writeJSON(w, Json{{"clis", std::move(clis)}, {"api", std::move(api)}});
  }

  void History(base::http::ResponseWriter& w, base::http::ServerRequest& r) const {
    if (!d_.History) return writeJSON(w, Json::array());
    const std::string n_text = r.Query("n");
    int n = 0;
    auto [end, ec] = std::from_chars(n_text.data(), n_text.data() + n_text.size(), n);
    if (ec != std::errc() || end != n_text.data() + n_text.size()) n = 0;
    if (n <= 0) n = 200;
    if (n > 2000) n = 2000;
    writeJSON(w, d_.History(r.Query("q"), n));
  }

  bool Authorized(const base::http::ServerRequest& r) const {
    return api::HasBearer(r.header().Get("Authorization"), d_.Token);
  }

 private:
  Deps d_;
};

}  // namespace

base::http::Handler Handler(Deps d) {
  auto routes = std::make_shared<Routes>(std::move(d));
  auto api = std::make_shared<base::http::ServeMux>();
  auto outer = std::make_shared<base::http::ServeMux>();
  using W = base::http::ResponseWriter;
  using R = base::http::ServerRequest;
  auto route = [&](base::http::ServeMux& mux, std::string_view pattern,
                   void (Routes::*fn)(W&, R&) const) {
    auto handled = mux.Handle(pattern, [routes, fn](W& w, R& r) { ((*routes).*fn)(w, r); });
    if (!handled) base::Logf("settings: {}", handled.error().message());
  };
  route(*api, "GET /settings/api/config", &Routes::GetConfig);
  route(*api, "PUT /settings/api/config", &Routes::PutConfig);
  route(*api, "GET /settings/api/skills", &Routes::Skills);
  route(*api, "GET /settings/api/permissions", &Routes::GetPermissions);
  route(*api, "POST /settings/api/permissions/grant", &Routes::PostGrant);
  route(*api, "GET /settings/api/health", &Routes::GetHealth);
  route(*api, "GET /settings/api/available", &Routes::Available);
  route(*api, "GET /settings/api/history", &Routes::History);

  static_cast<void>(outer->Handle("GET /settings", [](W& w, R&) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.header().Set("Content-Security-Policy",
                   "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'");
    w.header().Set("X-Frame-Options", "DENY");
    w.header().Set("Referrer-Policy", "no-referrer");
    w.WriteHeader(200);
    static_cast<void>(w.Write(page));
  }));
  // Another method on the page is refused as such (not redirected to "/settings/").
  static_cast<void>(outer->Handle("/settings", [](W& w, R&) {
    w.header().Set("Allow", "GET, HEAD");
    base::http::WriteError(w, "Method Not Allowed", 405);
  }));
  static_cast<void>(outer->Handle("/settings/", [](W& w, R& r) { base::http::NotFound(w, r); }));
  static_cast<void>(outer->Handle("/settings/api/", [routes, api](W& w, R& r) {
    if (!routes->Authorized(r)) return base::http::WriteError(w, kUnauthorized, 401);
    api->ServeHTTP(w, r);
  }));

  return [outer](W& w, R& r) {
    if (!LoopbackHost(r.host())) {
      return base::http::WriteError(w, "settings are only served on localhost", 403);
    }
    outer->ServeHTTP(w, r);
  };
}

}  // namespace ruvo::settings
