/*
 * Turns config.json into a settings record and back. Load begins with the built-in defaults, lets
 * DecodeOver write what the file holds over them, and then repairs a few fields; it does not check
 * values, so a file with odd settings can still be opened. The checks run on the way out: Save
 * validates first, then renders the record with ToJSON and hands the text to an atomic write.
 * DecodeOver and ToJSON spell the same keys separately, so a new setting has to be added to both.
 */
#include "config/config.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace ruvo::config {
namespace {

using nlohmann::ordered_json;

constexpr char kDefaultHotkey[] = "Ctrl+Shift+Space";

// The largest settings file read (config.json and the legacy hotkey files); a real one holds a
// few hundred bytes.
constexpr size_t kMaxFileBytes = 1 << 20;

// Compared exactly, case included: Ctrl+K is accepted and ctrl+K is refused.
constexpr std::array<std::string_view, 10> kModifiers = {
    "Ctrl", "Control", "Alt", "Option", "Opt", "Shift", "Win", "Cmd", "Command", "Super"};

// The error text in ValidateAllButHotkey lists these names again by hand, so a change here needs
// the same change there.
constexpr std::array<std::string_view, 8> kBackends = {"llm",     "acp",      "claude", "codex",
                                                       "copilot", "opencode", "devin",  "gemini"};

// What providers put in front of secret keys and tokens: OpenAI-style and Stripe-style secret
// keys, GitHub personal-access and OAuth tokens, Slack tokens, Google API keys, AWS access key
// ids, and the base64 start of a JSON web token.
constexpr std::array<std::string_view, 8> kKeyPrefixes = {"sk-", "sk_",  "ghp_", "gho_",
                                                          "xox", "AIza", "AKIA", "eyJ"};

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// One or more modifier words each followed by "+", then a key of ASCII letters or digits.
bool ValidHotkey(std::string_view hotkey) {
  // Splitting at the last plus separates the key from the modifiers: in Ctrl+Shift+Space it is at
  // index 10, which leaves the key Space and the modifier part Ctrl+Shift+.
  size_t plus = hotkey.rfind('+');
  if (plus == std::string_view::npos) return false;
  std::string_view key = hotkey.substr(plus + 1);
  if (key.empty() || !std::all_of(key.begin(), key.end(),
                                  [](char c) { return IsASCIILetter(c) || IsASCIIDigit(c); })) {
    return false;
  }
  std::string_view mods = hotkey.substr(0, plus + 1);
  // The modifier part keeps its final plus, so find succeeds on each pass and remove_prefix stays
  // in range. Ctrl++K gives the word Ctrl and then an empty one, which is not in the table, so the
  // hotkey is refused.
  while (!mods.empty()) {
    size_t end = mods.find('+');
    std::string_view word = mods.substr(0, end);
    if (std::find(kModifiers.begin(), kModifiers.end(), word) == kModifiers.end()) return false;
    mods.remove_prefix(end + 1);
  }
  return true;
}

// Judges by the shape of the text: a known prefix, or 32 lower-case letters and digits in a row. A
// name such as OPENROUTER_API_KEY passes because an upper-case letter or an underscore sets the
// run back to 0.
bool LooksLikeKeyValue(std::string_view v) {
  for (std::string_view prefix : kKeyPrefixes) {
    if (v.starts_with(prefix)) return true;
  }
  size_t run = 0;
  for (char c : v) {
    run = ((c >= 'a' && c <= 'z') || IsASCIIDigit(c)) ? run + 1 : 0;
    if (run >= 32) return true;
  }
  return false;
}

bool ValidEnvName(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  if (!IsASCIILetter(v[0]) && v[0] != '_') return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return IsASCIILetter(c) || IsASCIIDigit(c) || c == '_'; });
}

// "https://" anything, or plain http to localhost or 127.0.0.1 followed by nothing, ":port"
// (optionally followed by a path) or a path.
bool ValidBaseURL(std::string_view u) {
  if (u.starts_with("https://")) return true;
  if (!u.starts_with("http://")) return false;
  u.remove_prefix(7);
  bool host = false;
  for (std::string_view h : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
    if (u.starts_with(h)) {
      u.remove_prefix(h.size());
      host = true;
      break;
    }
  }
  if (!host) return false;
  // What follows the host decides: localhostx:1 leaves x:1, which begins with neither a slash nor
  // a colon and is refused, so a longer name that merely starts with localhost does not count as
  // local.
  if (u.empty() || u.front() == '/') return true;
  if (u.front() != ':') return false;
  u.remove_prefix(1);
  size_t digits = 0;
  while (digits < u.size() && IsASCIIDigit(u[digits])) ++digits;
  if (digits == 0) return false;
  u.remove_prefix(digits);
  return u.empty() || u.front() == '/';
}

ordered_json ListJSON(const List& list) {
  if (!list) return nullptr;
  ordered_json j = ordered_json::array();
  for (const std::string& s : *list) j.push_back(s);
  return j;
}

// The first non-empty "Hotkey" of winui.json, then macui.json in `dir`, as it stands; else
// `fallback`.
std::string LegacyHotkey(std::string_view dir, std::string_view fallback) {
  // A file that is missing, unreadable, malformed or of the wrong shape is passed over without an
  // error, so a broken winui.json still lets macui.json answer.
  for (std::string_view name : {"winui.json", "macui.json"}) {
    auto data = base::ReadRegularFile(std::string(dir) + "/" + std::string(name), kMaxFileBytes);
    if (!data) continue;
    auto value = base::json::Parse(*data);
    if (!value) continue;
    base::json::Fields f(*value, "struct { Hotkey string }");
    std::string hotkey;
    f.Get("Hotkey", &hotkey);
    if (f.ok() && !hotkey.empty()) return hotkey;
  }
  return std::string(fallback);
}

}  // namespace

// These values also stand in for keys missing from a user's file, so changing one changes the
// behaviour for users whose file leaves that key out. CLIModel, Approve and NoUsage keep their
// initial values, which ToJSON does not write.
Config Default() {
  Config c;
  c.Hotkey = kDefaultHotkey;
  c.Agent.Backend = "llm";
  c.Agent.BaseURL = "https://openrouter.ai/api/v1";
  c.Agent.Model = "openrouter/free";
  c.Agent.KeyEnv = "OPENROUTER_API_KEY";
  c.Skills.Enabled = true;
  c.Skills.Dirs = std::vector<std::string>{"~/.ruvo/skills", "~/.agents/skills"};
  c.Skills.EnabledNames = std::vector<std::string>{"zuk-skill"};
  c.Skills.Disabled = std::vector<std::string>{};
  c.Memory.Enabled = true;
  c.Memory.Dirs = std::vector<std::string>{"~/.claude/wiki"};
  c.Privacy.ExcludeApps = std::vector<std::string>{"1Password",       "Bitwarden", "KeePass",
                                                   "Keychain Access", "Dashlane",  "LastPass"};
  c.Machine.Enabled = true;
  return c;
}

std::string Path(std::string_view dir) { return std::string(dir) + "/config.json"; }

base::Result<void> Config::Validate() const {
  if (!ValidHotkey(Hotkey)) {
    return base::Failf("hotkey {}: use modifiers and a key, e.g. Ctrl+Shift+Space",
                       base::Quote(Hotkey));
  }
  return ValidateAllButHotkey();
}

base::Result<void> Config::ValidateAllButHotkey() const {
  if (!Agent.Backend.empty() &&
      std::find(kBackends.begin(), kBackends.end(), Agent.Backend) == kBackends.end()) {
    return base::Failf(
        "agent.backend must be llm, acp, a CLI (claude, codex, copilot, opencode, devin, "
        "gemini) or empty (auto)");
  }
  if (!Agent.KeyEnv.empty()) {
    // This test comes before the name check because some keys are well-formed names: sk_live_x
    // would pass ValidEnvName. Neither message repeats the value, so a pasted key does not end up
    // in the error text.
    if (LooksLikeKeyValue(Agent.KeyEnv)) {
      return base::Failf(
          "agent.key_env looks like a key value; enter the NAME of the environment variable "
          "(e.g. OPENROUTER_API_KEY), never the key");
    }
    if (!ValidEnvName(Agent.KeyEnv)) {
      return base::Failf(
          "agent.key_env must be an environment variable name like "
          "OPENROUTER_API_KEY");
    }
  }
  if (!Agent.BaseURL.empty() && !ValidBaseURL(Agent.BaseURL)) {
    return base::Failf("agent.base_url must be https:// (or http on localhost)");
  }
  return {};
}

// ordered_json keeps insertion order, so the order of these statements is the order of the keys in
// the file.
ordered_json ToJSON(const Config& c) {
  ordered_json agent = ordered_json::object();
  agent["backend"] = c.Agent.Backend;
  agent["base_url"] = c.Agent.BaseURL;
  agent["model"] = c.Agent.Model;
  agent["key_env"] = c.Agent.KeyEnv;
  agent["acp_cmd"] = c.Agent.ACPCmd;
  if (!c.Agent.CLIModel.empty()) agent["cli_model"] = c.Agent.CLIModel;

  ordered_json skills = ordered_json::object();
  skills["enabled"] = c.Skills.Enabled;
  skills["dirs"] = ListJSON(c.Skills.Dirs);
  skills["enabled_names"] = ListJSON(c.Skills.EnabledNames);
  skills["disabled"] = ListJSON(c.Skills.Disabled);

  ordered_json memory = ordered_json::object();
  memory["enabled"] = c.Memory.Enabled;
  memory["dirs"] = ListJSON(c.Memory.Dirs);

  ordered_json privacy = ordered_json::object();
  privacy["exclude_apps"] = ListJSON(c.Privacy.ExcludeApps);
  if (c.Privacy.NoUsage) privacy["no_usage"] = true;

  ordered_json machine = ordered_json::object();
  machine["enabled"] = c.Machine.Enabled;
  if (!c.Machine.Approve.empty()) machine["approve"] = c.Machine.Approve;

  ordered_json j = ordered_json::object();
  j["hotkey"] = c.Hotkey;
  j["agent"] = std::move(agent);
  j["skills"] = std::move(skills);
  j["memory"] = std::move(memory);
  j["privacy"] = std::move(privacy);
  j["machine"] = std::move(machine);
  return j;
}

// Get leaves its target alone when the key is missing, which is what lets the defaults show
// through. The nested readers report their errors to f, so the one check at the end covers the
// sections too.
base::Result<void> DecodeOver(const ordered_json& value, Config* c) {
  base::json::Fields f(value, "config.Config");
  f.Get("hotkey", &c->Hotkey);

  base::json::Fields agent = f.Object("agent", "config.Agent");
  agent.Get("backend", &c->Agent.Backend);
  agent.Get("base_url", &c->Agent.BaseURL);
  agent.Get("model", &c->Agent.Model);
  agent.Get("key_env", &c->Agent.KeyEnv);
  agent.Get("acp_cmd", &c->Agent.ACPCmd);
  agent.Get("cli_model", &c->Agent.CLIModel);

  base::json::Fields skills = f.Object("skills", "config.Skills");
  skills.Get("enabled", &c->Skills.Enabled);
  skills.Get("dirs", &c->Skills.Dirs);
  skills.Get("enabled_names", &c->Skills.EnabledNames);
  skills.Get("disabled", &c->Skills.Disabled);

  base::json::Fields memory = f.Object("memory", "config.Memory");
  memory.Get("enabled", &c->Memory.Enabled);
  memory.Get("dirs", &c->Memory.Dirs);

  base::json::Fields privacy = f.Object("privacy", "config.Privacy");
  privacy.Get("exclude_apps", &c->Privacy.ExcludeApps);
  privacy.Get("no_usage", &c->Privacy.NoUsage);

  base::json::Fields machine = f.Object("machine", "config.Machine");
  machine.Get("enabled", &c->Machine.Enabled);
  machine.Get("approve", &c->Machine.Approve);

  if (!f.ok()) return base::Fail(*f.error());
  return {};
}

Loaded Load(std::string_view dir) {
  const std::string path = Path(dir);
  auto data = base::ReadRegularFile(path, kMaxFileBytes);
  if (!data) {
    // A missing file is a normal state and not an error. Other read failures give the plain
    // defaults, with the legacy files left unread.
    if (base::Is(data.error(), base::kErrNotExist)) {
      Config c = Default();
      c.Hotkey = LegacyHotkey(dir, kDefaultHotkey);
      return {std::move(c), std::nullopt};
    }
    return {Default(), data.error()};
  }

  Config c = Default();
  base::Result<void> decoded;
  // The file holds one JSON value: anything after it (a second object, a stray brace) makes it
  // as unusable as a syntax error would.
  if (auto value = base::json::Parse(*data); !value) {
    decoded = base::Fail(value.error());
  } else {
    decoded = DecodeOver(*value, &c);
  }
  if (!decoded) {
    // Default() is built again here because a failed DecodeOver may already have written some
    // fields of c.
    return {Default(), base::Wrapf(decoded.error(), "{}: {}", path, decoded.error().message())};
  }

  // A file without the hotkey key still has the default at this point, so the legacy files are not
  // asked then; they are when the file sets the hotkey to an empty string.
  if (c.Hotkey.empty()) c.Hotkey = LegacyHotkey(dir, kDefaultHotkey);
  // The defaults fill both lists, so they are absent here just when the file sets them to null.
  // Null dirs are not refilled and stay absent.
  if (!c.Skills.Disabled) c.Skills.Disabled = std::vector<std::string>{};
  if (!c.Skills.EnabledNames) c.Skills.EnabledNames = std::vector<std::string>{"zuk-skill"};
  // "acp" once meant the claude agent spoken to over ACP; it is now the command-line backend.
  if (c.Agent.Backend == "acp") c.Agent.Backend = "claude";
  return {std::move(c), std::nullopt};
}

base::Result<void> Save(std::string_view dir, const Config& c) { return Save(dir, c, {}); }

base::Result<void> Save(std::string_view dir, const Config& c, const SaveOptions& options) {
  // The optional is tested before it is read, and the comparison is exact: a stored ctrl+k and a
  // Ctrl+K in c count as a changed hotkey.
  const bool kept = options.stored_hotkey && *options.stored_hotkey == c.Hotkey;
  if (auto ok = kept ? c.ValidateAllButHotkey() : c.Validate(); !ok) return ok;
  std::string data = base::json::MarshalIndent(ToJSON(c), "", "  ");
  data += '\n';
  return base::WriteFileAtomic(Path(dir), data, {.mode = 0600, .temp_pattern = ".config-*.json"});
}

std::string Expand(std::string_view p, std::string_view home) {
  if (p == "~") return std::string(home);
  // The two characters are cut off and the rest is joined: ~/a/./b/../c with home /home/u gives
  // /home/u/a/c. A bare ~ is handled above and returned without joining.
  if (p.starts_with("~/") || p.starts_with("~\\")) return base::JoinPath({home, p.substr(2)});
  return std::string(p);
}

std::vector<std::string> ExpandAll(const std::vector<std::string>& paths) {
  std::string home;
  if (auto h = base::HomeDir()) home = *h;
  std::vector<std::string> out;
  for (const std::string& entry : paths) {
    // The view points into entry, which outlives it; Expand returns a string of its own.
    std::string_view trimmed = base::TrimSpace(entry);
    if (trimmed.empty()) continue;
    out.push_back(Expand(trimmed, home));
  }
  return out;
}

std::vector<std::string> ExpandAll(const List& paths) {
  if (!paths) return {};
  return ExpandAll(*paths);
}

}  // namespace ruvo::config
