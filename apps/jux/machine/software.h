// The pure part of the package reading, for tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ruvo::jux::machine {

// "name version" of every installed package in dpkg's status file, sorted.
std::vector<std::string> DpkgInstalled(std::string_view status);

}  // namespace ruvo::jux::machine
