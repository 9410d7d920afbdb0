#include "api/datahome.h"

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"

namespace ruvo::api {

base::Result<std::string> Dir(std::optional<std::string_view> ruvo_home,
                              std::optional<std::string_view> home) {
  if (ruvo_home && !ruvo_home->empty()) return std::string(*ruvo_home);
  std::string user;
  if (home && !home->empty()) {
    user = *home;
  } else {
    auto found = base::HomeDir();
    if (!found) return base::Fail(found.error());
    user = std::move(*found);
  }
  while (user.size() > 1 && user.back() == '/') user.pop_back();
  if (user == "/") user.clear();
  return user + "/" + kHomeName;
}

base::Result<std::string> Dir() {
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  return Dir(env("RUVO_HOME"), env("HOME"));
}

std::string TokenPath(const std::string& dir) { return dir + "/token"; }

std::string SocketPath(const std::string& dir) { return dir + "/ruvod.sock"; }

base::Result<std::string> ReadToken(const std::string& dir) {
  return base::ReadRegularFile(TokenPath(dir), kMaxTokenFile);
}

base::Result<std::string> Token(const std::string& dir) {
  auto content = ReadToken(dir);
  if (!content) return base::Fail(content.error());
  return std::string(base::TrimSpace(*content));
}

}  // namespace ruvo::api
