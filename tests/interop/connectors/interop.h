// Shared pieces of the connectors' interop tests: where the npm packages are, and a Node.js
// program run for the length of a test.
#ifndef RUVO_TESTS_INTEROP_CONNECTORS_INTEROP_H_
#define RUVO_TESTS_INTEROP_CONNECTORS_INTEROP_H_

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"

namespace interop {

// This folder, where package.json and node_modules are.
inline std::string Folder() { return RUVO_SOURCE_DIR; }

// The folder's node_modules, or a test failure when scripts/setup-interop has not installed it.
inline bool PackagesInstalled() {
  if (std::filesystem::exists(Folder() + "/node_modules/.package-lock.json")) return true;
  ADD_FAILURE() << "npm packages missing in " << Folder() << ": run scripts/setup-interop";
  return false;
}

inline std::string Node() {
  auto node = base::LookPath("node");
  return node ? *node : "node";
}

// Waits until `path` holds a non-empty line and returns it; nullopt after `limit`.
inline std::optional<std::string> WaitForFile(const std::string& path,
                                              std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace interop

#endif  // RUVO_TESTS_INTEROP_CONNECTORS_INTEROP_H_
