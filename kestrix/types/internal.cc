#include "kestrix/types/internal.h"

#include <fmt/format.h>

#include <chrono>

#include "base/log.h"

namespace kestrix::internal {

void Warn(std::string_view message) {
  // The service's one line shape: date and time first, then the library's tag.
  std::string line = "[kestrix] ";
  line += message;
  base::Log(line);
}

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kestrix::internal
