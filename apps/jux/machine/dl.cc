/*
 * Fills one struct of function pointers per shared library: Open loads the library, then a
 * resolver expands the header's function list into one dlsym per member, so a name added to that
 * list is looked up here too.
 */
#include "jux/machine/dl.h"

namespace ruvo::jux::machine {
namespace {

template <typename Lib>
Lib Open(const char* file, void (*resolve)(void* handle, Lib* lib)) {
  Lib lib;
  void* h = dlopen(file, RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    lib.error = why != nullptr ? why : std::string(file) + ": cannot be opened";
    return lib;
  }
  resolve(h, &lib);
  return lib;
}

// The first missing name becomes the error and later ones keep it; the other pointers are still
// filled, so a non-null member does not mean the library is usable.
#define JUX_RESOLVE(name)                                                  \
  lib->name = reinterpret_cast<decltype(lib->name)>(dlsym(handle, #name)); \
  if (lib->name == nullptr && lib->error.empty()) lib->error = "no function " #name;

void ResolvePulse(void* handle, PulseLib* lib) { JUX_PULSE_FUNCTIONS(JUX_RESOLVE) }
void ResolveFontconfig(void* handle, FontconfigLib* lib) { JUX_FONTCONFIG_FUNCTIONS(JUX_RESOLVE) }

#undef JUX_RESOLVE

}  // namespace

const PulseLib& Pulse() {
  // A failed open is kept as well: later calls return the same error without trying again.
  static const PulseLib lib = Open<PulseLib>("libpulse.so.0", ResolvePulse);
  return lib;
}

const FontconfigLib& Fontconfig() {
  static const FontconfigLib lib = Open<FontconfigLib>("libfontconfig.so.1", ResolveFontconfig);
  return lib;
}

}  // namespace ruvo::jux::machine
