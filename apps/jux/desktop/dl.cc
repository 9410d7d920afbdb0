#include "jux/desktop/dl.h"

#include <dlfcn.h>

namespace ruvo::jux::desktop::dl {
namespace {

// Opens `lib` for good (the handle is never closed: the functions stay in use until exit).
void* Open(const char* lib, std::string* error) {
  void* h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr && error->empty()) {
    const char* why = dlerror();
    *error = why != nullptr ? why : lib;
  }
  return h;
}

template <typename Fn>
void Find(void* handle, const char* name, Fn* slot, std::string* error) {
  if (handle == nullptr) return;
  *slot = reinterpret_cast<Fn>(dlsym(handle, name));
  if (*slot == nullptr && error->empty()) *error = std::string("missing ") + name;
}

}  // namespace

#define JUX_DL_FIND(name) Find(handle, #name, &table.name, &why);

const Atspi* LoadAtspi(std::string* error) {
  static Atspi table;
  static std::string why;
  static bool tried = false;
  if (!tried) {
    tried = true;
    void* handle = Open("libatspi.so.0", &why);
    JUX_ATSPI_FUNCTIONS(JUX_DL_FIND)
  }
  if (!why.empty()) {
    *error = "the accessibility library is not installed (libatspi2.0-0): " + why;
    return nullptr;
  }
  return &table;
}

const Draw* LoadDraw(std::string* error) {
  static Draw table;
  static std::string why;
  static bool tried = false;
  if (!tried) {
    tried = true;
    void* handle = Open("libcairo.so.2", &why);
    JUX_CAIRO_FUNCTIONS(JUX_DL_FIND)
    handle = Open("libpango-1.0.so.0", &why);
    JUX_PANGO_FUNCTIONS(JUX_DL_FIND)
    handle = Open("libpangocairo-1.0.so.0", &why);
    JUX_PANGOCAIRO_FUNCTIONS(JUX_DL_FIND)
  }
  if (!why.empty()) {
    *error = "the drawing libraries are not installed (libcairo2, libpangocairo-1.0-0): " + why;
    return nullptr;
  }
  return &table;
}

#undef JUX_DL_FIND

}  // namespace ruvo::jux::desktop::dl
