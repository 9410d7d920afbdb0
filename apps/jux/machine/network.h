// The pure part of the port reading, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::jux::machine {

// One listening socket of /proc/net/tcp or tcp6.
struct Listener {
  std::string address;  // "127.0.0.1", "[::]"
  unsigned port = 0;
  uint64_t inode = 0;
};
// The listening rows of a /proc/net/tcp (v6 false) or tcp6 (v6 true) table.
std::vector<Listener> ParseListeners(std::string_view table, bool v6);

}  // namespace ruvo::jux::machine
