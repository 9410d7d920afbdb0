/*
 * Replaces environment references in a single left-to-right pass and rebuilds a URL's origin from
 * its split pieces.
 */
#include "kestrix/types/remote.h"

#include <cstdlib>

#include "base/url.h"

namespace kestrix {

std::string expandEnvRefs(std::string_view value, EnvNames names) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto first = [&](char c) {
    return names == EnvNames::kWord ? word(c) : word(c) && !(c >= '0' && c <= '9');
  };
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    // Near the end of the text compare() sees fewer than two characters and simply differs.
    // Testing the first name character here also leaves "${}" as it is.
    if (value.compare(i, 2, "${") == 0 && i + 2 < value.size() && first(value[i + 2])) {
      size_t j = i + 3;
      while (j < value.size() && word(value[j])) ++j;
      if (j < value.size() && value[j] == '}') {
        std::string name(value.substr(i + 2, j - i - 2));
        if (const char* env = std::getenv(name.c_str())) out += env;
        i = j + 1;
        continue;
      }
    }
    // A malformed reference loses only its "$" to the output before scanning resumes, so in
    // "${A-${B}" the text "${A-" is kept and ${B} is still expanded.
    out += value[i++];
  }
  return out;
}

std::map<std::string, std::string> expandHeaders(
    const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) out[name] = expandEnvRefs(value);
  return out;
}

std::string originOf(std::string_view url) {
  const base::url::Pieces p = base::url::Split(url);
  if (p.scheme.empty() || !p.has_authority || p.host_port.empty()) return std::string(url);
  return std::string(p.scheme) + "://" + std::string(p.host_port);
}

}  // namespace kestrix
