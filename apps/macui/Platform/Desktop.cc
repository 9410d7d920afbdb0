#include "Platform/Desktop.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace ruvo::platform {

namespace {

// The folder of the running executable, with its trailing "/".
std::string ExecutableFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string s(path, static_cast<size_t>(n));
  return s.substr(0, s.rfind('/') + 1);
}

}  // namespace

std::unique_ptr<Desktop> openDesktop(Platform& platform, std::string* broken) {
  std::string path = ExecutableFolder() + kDesktopModule;
  // Loaded once for the life of the process: GTK cannot be unloaded.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (module == nullptr) {
    if (broken) *broken = std::string("desktop module: ") + dlerror();
    return nullptr;
  }
  auto open = reinterpret_cast<decltype(&ruvo_desktop_open)>(dlsym(module, "ruvo_desktop_open"));
  if (open == nullptr) {
    if (broken) *broken = "desktop module " + path + ": no entry point";
    return nullptr;
  }
  return std::unique_ptr<Desktop>(open(&platform));
}

}  // namespace ruvo::platform
