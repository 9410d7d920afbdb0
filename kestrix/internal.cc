/*
 * Sends the library's warnings through one logger shared by every call, and reads the system
 * clock, which can step backwards, as milliseconds.
 */
#include "kestrix/internal.h"

#include <fmt/format.h>

#include <chrono>

#include "base/log.h"

namespace kestrix::internal {

void Warn(std::string_view message) {
  static const base::Logger logger("[kestrix] ");
  logger.Log(message);
}

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kestrix::internal
