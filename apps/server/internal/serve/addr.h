// Where the loopback TCP surfaces listen (MCP over HTTP, the chat endpoint, the settings page):
// one answer for the service, the command-line tool and the panel. Header only, so the panel
// finds the address without the server's code.
#ifndef RUVO_SERVE_ADDR_H_
#define RUVO_SERVE_ADDR_H_

#include <cstdlib>
#include <mutex>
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

// What the TCP surfaces of the service running in this process do: serve on `Addr` (the address
// actually bound), or are off, `Why` saying why in words a user can act on.
struct Surfaces {
  bool On = false;
  std::string Addr{};
  std::string Why{};
};

namespace internal {
inline std::mutex& SurfacesMu() {
  static std::mutex mu;
  return mu;
}
inline std::optional<Surfaces>& SurfacesNow() {
  static std::optional<Surfaces> now;
  return now;
}
}  // namespace internal

// The surfaces as the service in this process last published them; nullopt when no service runs
// here (or it has not got that far in its start). The panel reads it: its gear opens only a page
// that its own service serves.
inline std::optional<Surfaces> CurrentSurfaces() {
  std::lock_guard lock(internal::SurfacesMu());
  return internal::SurfacesNow();
}

// Publishes the surfaces' state (nullopt when the service stops); the service does, at start.
inline void PublishSurfaces(std::optional<Surfaces> s) {
  std::lock_guard lock(internal::SurfacesMu());
  internal::SurfacesNow() = std::move(s);
}

}  // namespace ruvo::serve

#endif  // RUVO_SERVE_ADDR_H_
