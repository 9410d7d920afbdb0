#include "base/secret.h"

#include <cstddef>

namespace base {

bool SameSecret(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  // Every byte is looked at whatever the earlier ones were: the differences are gathered into a
  // volatile, which the compiler may not turn into an early exit.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); i++) {
    diff = diff | static_cast<unsigned char>(got[i] ^ want[i]);
  }
  return diff == 0;
}

}  // namespace base
