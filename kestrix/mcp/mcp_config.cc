/*
 * Reads an MCP server configuration, given as a ready map, a file, bytes or a JSON value, into
 * ServerConfig entries by name. Apart from the ready map, the forms meet in parseMcpBytes, which
 * finds the server map and hands it to decodeServers; decodeServer then fills one entry, and
 * normalizeCommand joins its command and arguments. The first error ends the parse, so a caller
 * gets a full map or none. Header placeholders stay as written until ExpandEnvHeaders runs, and
 * applyToolsFilter works later, on the tools a server lists.
 */
#include "kestrix/mcp_config.h"

#include <set>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "kestrix/types/internal.h"
#include "kestrix/types/remote.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;

// The JSON kind of a value as Go's decoder names it in its errors.
std::string kindOf(const Json& v) {
  // Integers and fractions share the default, so 7 and 1.5 are both reported as "number".
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

// A raw value that counts as null: absent or JSON null.
bool isNull(const Json* v) { return v == nullptr || v->is_null(); }

// `field` may be a dotted path: a number for A inside env is reported as ServerConfig.env.A of
// type string.
base::Error mismatch(std::string_view field, const Json& v, std::string_view goType) {
  return base::Errorf("json: cannot unmarshal {} into Go struct field ServerConfig.{} of type {}",
                      kindOf(v), field, goType);
}

// A map of text under `key` (absent and null leave it absent).
base::Result<std::optional<std::map<std::string, std::string>>> stringMap(
    const Json& entry, std::string_view key) {
  const Json* v = base::json::Find(entry, key);
  // Absent and {} stay distinct: the first gives nullopt, the second a map that is present but
  // empty.
  if (isNull(v)) return std::nullopt;
  if (!v->is_object()) return base::Fail(mismatch(key, *v, "map[string]string"));
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : v->items()) {
    // A null item is kept as empty text, not refused: {"A": null} gives A = "".
    if (item.is_null()) {
      out[k] = "";
      continue;
    }
    if (!item.is_string()) return base::Fail(mismatch(std::string(key) + "." + k, item, "string"));
    out[k] = item.get<std::string>();
  }
  return out;
}

// Normalises the command line of one entry (see ParseMcpConfig).
base::Result<std::vector<std::string>> normalizeCommand(const std::string& name,
                                                        const Json* command, const Json* args,
                                                        bool remote) {
  const std::string prefix = "mcp server " + base::Quote(name) + ": ";
  std::vector<std::string> out;
  // Without a command the arguments are not looked at, so even malformed args pass here.
  if (isNull(command)) return out;
  // A string becomes one element and is not split at spaces: "npx -y server" is a single program
  // name, not three words.
  if (command->is_string()) {
    if (command->get<std::string>().empty()) {
      return base::Fail(base::Error(prefix + "invalid command: empty string"));
    }
    out.push_back(command->get<std::string>());
  } else if (command->is_array()) {
    // Only the array itself must be non-empty; an empty string among its elements is kept.
    if (command->empty()) return base::Fail(base::Error(prefix + "invalid command: empty array"));
    for (const Json& e : *command) {
      if (!e.is_string()) {
        return base::Fail(base::Error(prefix + "invalid command: array elements must be strings"));
      }
      out.push_back(e.get<std::string>());
    }
  } else {
    return base::Fail(
        base::Error(prefix + "invalid command: must be a string or an array of strings"));
  }
  // A remote entry keeps its command but ignores args, whatever their kind. For others args follow
  // the command: "npx" with ["-y", "server"] gives three elements.
  if (remote || isNull(args)) return out;
  if (!args->is_array()) {
    return base::Fail(base::Error(prefix + "invalid args: must be an array of strings"));
  }
  for (const Json& e : *args) {
    if (!e.is_string()) {
      return base::Fail(base::Error(prefix + "invalid args: elements must be strings"));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

// One entry of the server map.
base::Result<ServerConfig> decodeServer(const std::string& name, const Json& raw) {
  auto wrap = [&](const base::Error& e) {
    return base::Wrap(e, "mcp server " + base::Quote(name) + ": " + e.message());
  };
  ServerConfig s;
  // A null entry is a valid server with all defaults, not an error.
  if (raw.is_null()) return s;
  base::json::Fields f(raw, "kestrix.ServerConfig");
  f.Get("type", &s.Type);
  f.Get("cwd", &s.Cwd);
  f.Get("url", &s.URL);
  f.Get("enabled", &s.Enabled);
  f.Get("disabled", &s.Disabled);
  f.Get("timeout", &s.Timeout);
  // The reads above are not checked one by one; a failure in them is picked up here, before the
  // maps are decoded.
  if (auto err = f.error()) return base::Fail(wrap(*err));
  auto environment = stringMap(raw, "environment");
  if (!environment) return base::Fail(wrap(environment.error()));
  s.Environment = std::move(*environment);
  auto env = stringMap(raw, "env");
  if (!env) return base::Fail(wrap(env.error()));
  s.Env = std::move(*env);
  auto headers = stringMap(raw, "headers");
  if (!headers) return base::Fail(wrap(headers.error()));
  s.Headers = std::move(*headers);
  if (const Json* tools = base::json::Find(raw, "tools"); !isNull(tools)) {
    if (!tools->is_object()) return base::Fail(wrap(mismatch("tools", *tools, "map[string]bool")));
    for (const auto& [k, v] : tools->items()) {
      // A null is left out of the filter, not stored as false, because a stored false would make
      // applyToolsFilter drop that tool.
      if (v.is_null()) continue;
      if (!v.is_boolean()) return base::Fail(wrap(mismatch("tools." + k, v, "bool")));
      s.Tools[k] = v.get<bool>();
    }
  }
  // This must come after Type and URL are filled in, since isRemote() reads both and decides
  // whether args count.
  auto command = normalizeCommand(name, base::json::Find(raw, "command"),
                                  base::json::Find(raw, "args"), s.isRemote());
  // These errors already begin with the server's name, so wrapping them would name it twice.
  if (!command) return base::Fail(command.error());
  s.Command = std::move(*command);
  return s;
}

// A server map: null gives no servers; anything but an object is the decoder's error.
base::Result<McpConfig> decodeServers(const Json& raw) {
  McpConfig out;
  if (raw.is_null()) return out;
  if (!raw.is_object()) {
    return base::Fail(base::Errorf(
        "json: cannot unmarshal {} into Go value of type map[string]json.RawMessage", kindOf(raw)));
  }
  for (const auto& [name, value] : raw.items()) {
    auto server = decodeServer(name, value);
    // One bad entry fails the whole map; the servers decoded before it are dropped.
    if (!server) return base::Fail(server.error());
    out[name] = std::move(*server);
  }
  return out;
}

base::Result<McpConfig> parseMcpBytes(std::string_view bytes) {
  auto doc = base::json::Parse(bytes);
  if (!doc) return base::Fail(base::Prefix("parse mcp config", doc.error()));
  // The key lookups below need an object. A document that is just null fails here, although a null
  // under one of the keys means no servers.
  if (!doc->is_object()) {
    auto err = base::Errorf(
        "json: cannot unmarshal {} into Go value of type map[string]json.RawMessage", kindOf(*doc));
    return base::Fail(base::Prefix("parse mcp config", err));
  }
  // The order is the precedence. A key that is present ends the search even if its value is null
  // or fails to decode.
  for (const char* key : {"mcpServers", "servers", "mcp"}) {
    auto it = doc->find(key);
    if (it == doc->end()) continue;
    auto servers = decodeServers(*it);
    if (!servers) {
      return base::Fail(base::Prefix("parse mcp config " + base::Quote(key), servers.error()));
    }
    return servers;
  }
  // Here each remaining top-level key is taken as a server name, so the known sections are erased
  // from a copy first. Any other key with a text value, such as "$schema", fails the parse.
  Json rest = *doc;
  for (const char* section : {"builtins", "agents", "a2a", "mcpServer"}) rest.erase(section);
  auto servers = decodeServers(rest);
  if (!servers) return base::Fail(base::Prefix("parse mcp config", servers.error()));
  return servers;
}

}  // namespace

// An explicit "remote" or "local" wins over the URL. Other types, "sse" among them, and no type at
// all are decided by whether a URL is set.
bool ServerConfig::isRemote() const {
  if (Type == "remote") return true;
  if (Type == "local") return false;
  return !URL.empty();
}

// Either flag can switch a server off, so Disabled = true wins over Enabled = true. With neither
// set the server is enabled.
bool ServerConfig::isEnabled() const {
  if (Disabled && *Disabled) return false;
  if (Enabled && !*Enabled) return false;
  return true;
}

// Zero and negative values fall back to 30 seconds; 1500 gives 1500 ms.
std::chrono::milliseconds ServerConfig::timeout() const {
  return Timeout > 0 ? std::chrono::milliseconds(Timeout) : 30000ms;
}

base::Result<McpConfig> ParseMcpConfig(const McpConfigValue& value) {
  // A ready map is returned as it is, with none of the checks that parsed entries go through.
  if (const auto* ready = std::get_if<McpConfig>(&value)) return *ready;
  if (const auto* file = std::get_if<ConfigFile>(&value)) {
    auto bytes = base::ReadFile(file->Path);
    if (!bytes) return base::Fail(base::Prefix("read mcp config", bytes.error()));
    return parseMcpBytes(*bytes);
  }
  if (const auto* bytes = std::get_if<ConfigBytes>(&value)) return parseMcpBytes(bytes->Data);
  const Json& object = std::get<Json>(value);
  if (!object.is_object()) {
    // Numbers of every kind end up as "float64", integers included.
    std::string type = object.is_null()    ? "<nil>"
                       : object.is_array()  ? "[]interface {}"
                       : object.is_string() ? "string"
                       : object.is_boolean() ? "bool"
                                             : "float64";
    return base::Fail(base::Error("unsupported mcp config type: " + type));
  }
  // Going through text gives a JSON value the same key lookup, checks and error prefixes as a
  // file.
  return parseMcpBytes(base::json::Marshal(object));
}

std::optional<std::map<std::string, std::string>> ExpandEnvHeaders(
    const std::optional<std::map<std::string, std::string>>& headers) {
  if (!headers) return std::nullopt;
  return expandHeaders(*headers);
}

// The filter has two modes. If at least one value is true it is an allow list, and only names set
// to true stay; if all are false it is a deny list, and only the names in it go. The result keeps
// the order of `listed`.
std::vector<std::string> applyToolsFilter(const std::string& server,
                                          const std::vector<std::string>& listed,
                                          const std::map<std::string, bool>& filter) {
  if (filter.empty()) return listed;
  bool allow = false;
  for (const auto& [name, on] : filter) allow = allow || on;
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& name : listed) {
    seen.insert(name);
    auto it = filter.find(name);
    bool keep = allow ? (it != filter.end() && it->second) : it == filter.end();
    if (keep) kept.push_back(name);
  }
  // A filter name the server does not list is only warned about, whether it was set to true or
  // false; the result is unaffected.
  for (const auto& [name, on] : filter) {
    if (!seen.contains(name)) {
      internal::Warn("server " + base::Quote(server) + " tools filter name " + base::Quote(name) +
                     " matched no tool");
    }
  }
  return kept;
}

}  // namespace kestrix
