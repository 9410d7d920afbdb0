// Where the loopback TCP surfaces listen (MCP over HTTP, the chat endpoint, the settings page):
// one answer for the service, the command-line tool and the panel. Header only, so the panel
// finds the address without the server's code.
#ifndef RUVO_SERVE_ADDR_H_
#define RUVO_SERVE_ADDR_H_

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace ruvo::serve {

inline constexpr char kDefaultAddr[] = "127.0.0.1:7878";

// The address given the value of RUVO_SERVE_ADDR (nullopt when it is not set): the value when it
// is not empty, else kDefaultAddr. "off" stands for no TCP surfaces at all.
inline std::string ServeAddr(std::optional<std::string_view> env) {
  return env && !env->empty() ? std::string(*env) : std::string(kDefaultAddr);
}

// The same, from this process's environment.
inline std::string ServeAddr() {
  const char* env = std::getenv("RUVO_SERVE_ADDR");
  return ServeAddr(env != nullptr ? std::optional<std::string_view>(env) : std::nullopt);
}

}  // namespace ruvo::serve

#endif  // RUVO_SERVE_ADDR_H_
