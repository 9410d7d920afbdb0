#include "kestrix/internal.h"

#include <fmt/format.h>

#include <chrono>

#include "base/log.h"

namespace kestrix::internal {
namespace {

constexpr std::string_view kTypedMark = "\x1fkestrix:";

}  // namespace

void Warn(std::string_view message) {
  static const base::Logger logger("[kestrix] ");
  logger.Log(message);
}

base::Error MakeTyped(std::string_view kind, const nlohmann::ordered_json& payload,
                      std::string text, const std::optional<base::Error>& cause) {
  std::string link(kTypedMark);
  link += kind;
  link += ':';
  link += payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  base::Error carrier = cause ? base::Wrap(*cause, std::move(link)) : base::Error(std::move(link));
  return base::Wrap(carrier, std::move(text));
}

std::optional<nlohmann::ordered_json> FindTyped(const base::Error& err, std::string_view kind) {
  std::string prefix(kTypedMark);
  prefix += kind;
  prefix += ':';
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    const std::string& m = e->message();
    if (m.size() >= prefix.size() && m.compare(0, prefix.size(), prefix) == 0) {
      auto parsed = nlohmann::ordered_json::parse(m.substr(prefix.size()), nullptr, false);
      if (parsed.is_discarded()) return std::nullopt;
      return parsed;
    }
  }
  return std::nullopt;
}

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kestrix::internal
