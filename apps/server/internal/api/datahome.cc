/*
 * Works out the data home from explicit values or the environment, builds the paths in it, and
 * reads and checks the bearer token kept there.
 */
#include "api/datahome.h"

#include <cstdlib>

#include "base/files.h"
#include "base/secret.h"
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
  // The loop above stops at one character, so a home of "/" is still there; clearing it gives
  // "/.ruvo" and not "//.ruvo".
  if (user == "/") user.clear();
  return user + "/" + kHomeName;
}

base::Result<std::string> Dir() {
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // The view points into the environment itself, so it is used up within this call and not kept.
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

namespace {
constexpr std::string_view kBearer = "Bearer ";
}

std::string BearerValue(std::string_view token) {
  std::string value(kBearer);
  value += token;
  return value;
}

bool HasBearer(std::string_view authorization, std::string_view token) {
  // Without the empty check, "Bearer " alone would match an empty token.
  if (token.empty() || !authorization.starts_with(kBearer)) return false;
  // The prefix is known to be there, so "Bearer abc" leaves "abc" to compare.
  return base::SameSecret(authorization.substr(kBearer.size()), token);
}

}  // namespace ruvo::api
