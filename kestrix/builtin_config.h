// The configuration of the library's built-in tools (files, shell, search, web, questions,
// to-dos, patches, notebooks): one value that switches them on or off as a whole, switches
// single tools off and carries their settings.
//
// The value comes in one of these forms: none (on, defaults), a boolean (false: off), a
// BuiltinsConfig record or a shared reference to one, or a decoded JSON value (the "builtins"
// section of a toolkit configuration, read key by key; a JSON boolean counts as a boolean, any
// JSON value that is neither a boolean nor an object counts as none).
//
// Everything here is a plain value or a pure function, safe to use from any thread.
#ifndef RUVO_KESTRIX_BUILTIN_CONFIG_H_
#define RUVO_KESTRIX_BUILTIN_CONFIG_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kestrix/types.h"

namespace kestrix {

// The registry of background shells, supplied by the embedding program (defined with the shell
// tools).
class BackgroundShells;

// One web search hit.
struct WebSearchResult {
  std::string Title{};
  std::string URL{};
  std::string Snippet{};
};

// The host's web search: the query and the wanted number of results (1 or more) in, the hits or
// an error out.
using WebSearchFunc = std::function<base::Result<std::vector<WebSearchResult>>(
    const base::Context& ctx, const std::string& query, int limit)>;

// The record form of the built-in configuration.
struct BuiltinsConfig {
  std::optional<bool> Enabled{};   // false switches all built-ins off
  std::optional<bool> Disabled{};  // true switches all built-ins off; wins over Enabled
  // Per-tool switches: a tool mapped to false is left out; true or unlisted stays.
  std::map<std::string, bool> Tools{};
  std::vector<std::string> Shell{};  // shell program and leading arguments; empty: detect it
  std::string BaseDir{};             // base folder for relative paths
  bool ConfineToBaseDir = false;     // keep every path inside BaseDir
  int64_t KillGraceMs = 0;           // grace between the polite and the forced stop; <= 0: 2s
  // Extras that only the record form can carry.
  std::shared_ptr<kestrix::BackgroundShells> Background{};  // adds background shells
  WebSearchFunc WebSearch{};                                // adds web search
  bool NotebookEdit = false;                                // adds notebook editing
};

// A built-in configuration value in one of its forms (see the top of this file). Absence is an
// empty std::optional<BuiltinsValue>.
using BuiltinsValue =
    std::variant<bool, BuiltinsConfig, std::shared_ptr<const BuiltinsConfig>, Json>;

// True when the built-ins are on: none, an absent reference and an unlisted form are on; a
// boolean is its value; a record or JSON object is off when "disabled" is true, else off when
// "enabled" is false, else on (in JSON only boolean values of these keys count).
bool BuiltinsEnabled(const std::optional<BuiltinsValue>& value);

// The per-tool switches of the value: the record's Tools, the boolean entries of a JSON
// object's "tools" object, or nullopt (every other form, an absent reference, "tools" missing
// or not an object).
std::optional<std::map<std::string, bool>> builtinToolSwitches(
    const std::optional<BuiltinsValue>& value);

// The record that a JSON "builtins" object describes. Each key counts only when its value has
// the right kind ("enabled", "disabled", "confineToBaseDir", "notebookEdit" booleans; "tools" an
// object, of which only boolean entries count; "shell" a list, of which only text elements
// count; "baseDir" text; "killGraceMs" a number, its integer part); others are ignored. A value
// that is not an object gives the empty record.
BuiltinsConfig builtinsConfigFromJSON(const Json& object);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_BUILTIN_CONFIG_H_
