// The configuration of the MCP servers whose tools a toolkit offers: the forms it may arrive in,
// where the server map sits in a JSON document, the record of one server, the normalisation of
// its command line, environment references in header values and the per-server tools filter.
//
// Parsing is pure: it reads a file at most, starts nothing and connects nothing. Everything here
// is safe to call from any thread.
#ifndef RUVO_KESTRIX_MCP_CONFIG_H_
#define RUVO_KESTRIX_MCP_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "kestrix/types.h"

namespace kestrix {

// A configuration given as the path of a JSON file.
struct ConfigFile {
  std::string Path{};
};
// A configuration given as the bytes of a JSON document.
struct ConfigBytes {
  std::string Data{};
};

// One MCP server. JSON keys: "type", "command" (a string or an array of strings; the legacy
// "args" array is folded in), "environment", "env", "cwd", "url", "headers", "enabled",
// "disabled", "timeout" (ms), "tools". Keys match without regard to letter case.
struct ServerConfig {
  std::string Type{};                  // "local" (stdio child) or "remote" (HTTP endpoint)
  std::vector<std::string> Command{};  // program and arguments of a local server
  std::optional<std::map<std::string, std::string>> Environment{};  // extra variables
  std::optional<std::map<std::string, std::string>> Env{};  // used when Environment is absent
  std::string Cwd{};                                         // working folder of a local server
  std::string URL{};                                         // endpoint of a remote server
  std::optional<std::map<std::string, std::string>> Headers{};  // values may hold ${NAME}
  std::optional<bool> Enabled{};
  std::optional<bool> Disabled{};
  int64_t Timeout = 0;                  // ms; <= 0: 30 s
  std::map<std::string, bool> Tools{};  // tools filter (see applyToolsFilter)

  // "remote" is remote, "local" is local, anything else is remote exactly when URL is set.
  bool isRemote() const;
  // False when Disabled is true, else false when Enabled is false, else true.
  bool isEnabled() const;
  // Timeout when above 0, else 30 seconds: the limit of the remote start, the handshake and the
  // listing, and the idle limit of each tool call.
  std::chrono::milliseconds timeout() const;
};

// Server name to server. The name names the server in statuses, logs and errors and, sanitised,
// prefixes its tool names.
using McpConfig = std::map<std::string, ServerConfig>;

// The forms a configuration arrives in: a file path, JSON bytes, a decoded JSON object, or a
// ready map.
using McpConfigValue = std::variant<ConfigFile, ConfigBytes, Json, McpConfig>;

// The server map of `value`. A ready map comes back unchanged. A file is read whole ("read mcp
// config: <cause>"); the document's server map is its "mcpServers", else "servers", else "mcp"
// entry (the first present one counts, even when null or faulty: "parse mcp config "KEY":
// <cause>"), else the document itself without its "builtins", "agents", "a2a" and "mcpServer"
// sections ("parse mcp config: <cause>"). A JSON value that is not an object gives
// "unsupported mcp config type: <type>". Command errors: "mcp server "NAME": invalid command:
// empty string" (or "empty array", "must be a string or an array of strings", "array elements
// must be strings"), "mcp server "NAME": invalid args: must be an array of strings" (or
// "elements must be strings").
base::Result<McpConfig> ParseMcpConfig(const McpConfigValue& value);

// A new map with every ${NAME} in the values (NAME: ASCII letters, digits, "_") replaced by that
// environment variable's value ("" when unset); nullopt for nullopt. Read at call time.
std::optional<std::map<std::string, std::string>> ExpandEnvHeaders(
    const std::optional<std::map<std::string, std::string>>& headers);

// The listed tool names that `filter` keeps, in their order: every one for an empty filter; with
// any name mapped to true only those; otherwise all but the names mapped to false. Each filter
// name that matches no listed tool is logged ("[kestrix] server "S" tools filter name "N"
// matched no tool").
std::vector<std::string> applyToolsFilter(const std::string& server,
                                          const std::vector<std::string>& listed,
                                          const std::map<std::string, bool>& filter);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_MCP_CONFIG_H_
