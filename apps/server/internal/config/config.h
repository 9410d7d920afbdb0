// The user's settings file, <data home>/config.json: the record, its built-in defaults, loading
// over those defaults (with the hotkey of the legacy panel files and the migration of an old
// backend name), the checks that guard saving, the atomic save, and "~" expansion of folder
// lists.
//
// API keys never appear in the file: it names the environment variable that holds the key.
// The package keeps no state; every function is safe to call from any thread.
#ifndef RUVO_CONFIG_CONFIG_H_
#define RUVO_CONFIG_CONFIG_H_

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ruvo::config {

// A list of strings that may be absent: written as null when nullopt, as [] when empty.
using List = std::optional<std::vector<std::string>>;

// The agent backend ("agent").
struct Agent {
  // "" (choose automatically), "llm", "acp", or a command-line agent: "claude", "codex",
  // "copilot", "opencode", "devin", "gemini".
  std::string Backend{};
  std::string BaseURL{};   // base URL of the OpenAI-compatible chat API
  std::string Model{};     // model name sent to that API
  std::string KeyEnv{};    // NAME of the environment variable that holds the API key
  std::string ACPCmd{};    // command of the ACP agent process ("": the selection's default)
  std::string CLIModel{};  // model passed to a command-line agent; left out of the file when ""
};

// Skill folders offered to the agent ("skills").
struct Skills {
  bool Enabled = false;  // when false the agent gets no skill folders and no names
  List Dirs{};           // skill folders; "~" is expanded by ExpandAll
  List EnabledNames{};   // names of the skills switched on
  List Disabled{};       // kept and written back as it is; nothing depends on it
};

// Notes folders searched for recall ("memory").
struct Memory {
  bool Enabled = false;
  List Dirs{};
};

// What the service keeps out or does not send ("privacy").
struct Privacy {
  List ExcludeApps{};  // apps whose windows are kept out of the desktop context
  bool NoUsage =
      false;  // true turns the anonymous usage event off; left out of the file when false
};

// The runtime's own tools ("machine").
struct Machine {
  bool Enabled = false;   // whether the agent gets the runtime's tools
  std::string Approve{};  // "ask" or "bypass"; left out of the file when ""

  // True exactly when Approve is "ask" (compared exactly): tool calls that need consent wait
  // for the user. Every other value means acting without asking.
  bool AskFirst() const { return Approve == "ask"; }
};

// The parsed configuration file. Keys of the file in field order.
struct Config {
  std::string Hotkey{};  // the panel's global hotkey, modifiers and a key joined by "+"
  config::Agent Agent{};
  config::Skills Skills{};
  config::Memory Memory{};
  config::Privacy Privacy{};
  config::Machine Machine{};

  // The checks that guard saving, in this order; returns the first failure's message:
  //   hotkey: "hotkey %q: use modifiers and a key, e.g. Ctrl+Shift+Space";
  //   backend: "agent.backend must be llm, acp, a CLI (claude, codex, copilot, opencode, devin,
  //     gemini) or empty (auto)";
  //   key variable (when not empty): "agent.key_env looks like a key value; enter the NAME of
  //     the environment variable (e.g. OPENROUTER_API_KEY), never the key", then "agent.key_env
  //     must be an environment variable name like OPENROUTER_API_KEY";
  //   base URL (when not empty): "agent.base_url must be https:// (or http on localhost)".
  base::Result<void> Validate() const;
  // The same checks without the hotkey's.
  base::Result<void> ValidateAllButHotkey() const;
};

// The built-in defaults, with fresh lists.
Config Default();

// <dir>/config.json.
std::string Path(std::string_view dir);

// What Load gives: always a usable configuration, and the error when the file was there but
// could not be used.
struct Loaded {
  Config config;
  std::optional<base::Error> error;
};

// The configuration of data home `dir`, read over the defaults: a missing key keeps its default
// at every level, a list that is present replaces the default whole (null makes it absent),
// unknown keys are ignored and keys match without regard to case. Nothing is checked.
//   - No config.json: the defaults, with the hotkey of the legacy files if any; no error.
//   - config.json unreadable: the defaults and the read error (a FIFO, a device or a file over
//     1 MiB is refused unread, with an error naming it).
//   - config.json not one decodable JSON value (text after the value counts as an error):
//     fresh defaults and "<path>: <decoding error>".
// After decoding, an empty hotkey comes from the legacy files (else "Ctrl+Shift+Space"), absent
// "disabled" becomes [], absent "enabled_names" becomes ["zuk-skill"], and backend "acp" becomes
// "claude".
Loaded Load(std::string_view dir);

// Checks `c` (Validate) and replaces <dir>/config.json with it atomically: a temporary
// ".config-*.json" in `dir`, mode 0600, then a rename, so readers see the old or the new file,
// never a part. The file is `c` as JSON indented by two spaces, followed by a newline. Returns
// the first check's error (touching nothing) or the failing file step's error (the previous
// file is then unchanged). Does not create `dir`.
base::Result<void> Save(std::string_view dir, const Config& c);

// What a save may leave unchecked.
struct SaveOptions {
  // The hotkey stored so far (as Load gives it). When `c` keeps exactly this hotkey, it is
  // written back unchecked: a value written by hand, by an older version or in a legacy file
  // never stops the other settings from being saved. A changed hotkey is checked as usual.
  std::optional<std::string> stored_hotkey;
};
// Save with `options`.
base::Result<void> Save(std::string_view dir, const Config& c, const SaveOptions& options);

// The JSON value of `c` as the file holds it, keys in field order.
nlohmann::ordered_json ToJSON(const Config& c);

// Reads a decoded JSON value over `*c`, with the rules of Load (no fix-ups). Fails with the
// first decoding error; `*c` is then partly updated.
base::Result<void> DecodeOver(const nlohmann::ordered_json& value, Config* c);

// "~" alone becomes `home`; "~/" or "~\" followed by a rest becomes `home` joined with the rest
// (cleaned like a path); every other path, "~name/..." included, is returned unchanged.
std::string Expand(std::string_view p, std::string_view home);

// Each entry trimmed of white space, empty ones skipped, the others passed through Expand with
// the user's home folder (looked up once; the empty text when it cannot be found). Returns a new
// list, empty when nothing remains; order and duplicates are kept.
std::vector<std::string> ExpandAll(const std::vector<std::string>& paths);
std::vector<std::string> ExpandAll(const List& paths);

}  // namespace ruvo::config

#endif  // RUVO_CONFIG_CONFIG_H_
