// What the library's connectors to remote services share (A2A agents, MCP servers, media
// services): header values that name environment variables, and the origin of an address.
// Pure functions, safe from any thread (they read the environment at the moment of the call).
#ifndef RUVO_KESTRIX_TYPES_REMOTE_H_
#define RUVO_KESTRIX_TYPES_REMOTE_H_

#include <map>
#include <string>
#include <string_view>

namespace kestrix {

// Which names an environment reference may hold.
enum class EnvNames {
  kWord,        // letters, digits and "_", a digit first allowed
  kIdentifier,  // a letter or "_" first, then letters, digits and "_"
};

// `value` with every "${NAME}" (NAME as `names` allows) replaced by that environment variable's
// value, read now, or by nothing when it is unset. Nothing else is expanded, and a replacement
// is not looked at again: expandEnvRefs("a${X}b") == "a1b" when X is "1".
std::string expandEnvRefs(std::string_view value, EnvNames names = EnvNames::kWord);

// A new map with every ${NAME} in the values (NAME made of ASCII letters, digits and "_")
// replaced by that environment variable's value, "" when unset. Names are unchanged.
std::map<std::string, std::string> expandHeaders(const std::map<std::string, std::string>& headers);

// scheme://host[:port] of `url` as written (user information, path, query and fragment
// dropped); `url` unchanged when it has no scheme or host.
std::string originOf(std::string_view url);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_TYPES_REMOTE_H_
