// The libcurl functions the program calls, each forwarding to the library that the first call
// opens (see libcurl.h). Only the functions the program uses are here; a new call to another
// libcurl function fails to link until it is added below.
#define CURL_DISABLE_TYPECHECK  // the functions are defined here, not only called
#include "base/libcurl.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdarg>
#include <string>
#include <type_traits>

namespace base::curl {

namespace {

// The library's functions, resolved once; all null when it could not be opened.
struct Library {
  std::string error;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
};

std::atomic<bool> loaded{false};

Library Open() {
  Library lib;
  // Lazy binding, as when the program was linked against it: binding every function of libcurl
  // and its libraries up front would cost more than loading them.
  void* handle = ::dlopen(kLibraryName, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    lib.error = why != nullptr ? why : std::string(kLibraryName) + ": cannot be opened";
    return lib;
  }
  Library found;
  bool missing = false;
  auto resolve = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
    if (fn == nullptr && !missing) {
      missing = true;
      // The file that was found, so that the one in the way can be told apart.
      std::string file = kLibraryName;
      link_map* map = nullptr;
      if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
          map->l_name != nullptr && *map->l_name != '\0') {
        file = map->l_name;
      }
      found.error = file + ": no function " + name;
    }
  };
  resolve(found.global_init, "curl_global_init");
  resolve(found.free, "curl_free");
  resolve(found.easy_init, "curl_easy_init");
  resolve(found.easy_cleanup, "curl_easy_cleanup");
  resolve(found.easy_setopt, "curl_easy_setopt");
  resolve(found.easy_getinfo, "curl_easy_getinfo");
  resolve(found.easy_pause, "curl_easy_pause");
  resolve(found.easy_strerror, "curl_easy_strerror");
  resolve(found.multi_init, "curl_multi_init");
  resolve(found.multi_cleanup, "curl_multi_cleanup");
  resolve(found.multi_setopt, "curl_multi_setopt");
  resolve(found.multi_add_handle, "curl_multi_add_handle");
  resolve(found.multi_remove_handle, "curl_multi_remove_handle");
  resolve(found.multi_perform, "curl_multi_perform");
  resolve(found.multi_poll, "curl_multi_poll");
  resolve(found.multi_wakeup, "curl_multi_wakeup");
  resolve(found.multi_info_read, "curl_multi_info_read");
  resolve(found.multi_strerror, "curl_multi_strerror");
  resolve(found.share_init, "curl_share_init");
  resolve(found.share_cleanup, "curl_share_cleanup");
  resolve(found.share_setopt, "curl_share_setopt");
  resolve(found.slist_append, "curl_slist_append");
  resolve(found.slist_free_all, "curl_slist_free_all");
  resolve(found.url, "curl_url");
  resolve(found.url_cleanup, "curl_url_cleanup");
  resolve(found.url_get, "curl_url_get");
  resolve(found.url_set, "curl_url_set");
  resolve(found.url_strerror, "curl_url_strerror");
  if (missing) {
    lib.error = found.error;  // an older library than the one built against: use none of it
    return lib;
  }
  return found;
}

// The library, opened on the first call (thread-safe: a function-local static).
const Library& Lib() {
  static const Library lib = [] {
    Library l = Open();
    loaded.store(l.error.empty());
    return l;
  }();
  return lib;
}

// Whether the library is there; the forwarding functions answer as libcurl does when it cannot
// set up when it is not.
bool Usable() { return Lib().error.empty(); }

// A variadic option's value, read as the type the option takes: libcurl's option numbers carry
// their type (long, object pointer, function pointer, 64-bit offset, blob pointer).
enum class Kind { kLong, kPointer, kFunction, kOffset };
Kind OptionKind(long option) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return Kind::kLong;
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return Kind::kPointer;
  if (option < CURLOPTTYPE_OFF_T) return Kind::kFunction;
  if (option < CURLOPTTYPE_BLOB) return Kind::kOffset;
  return Kind::kPointer;
}

using AnyFunction = void (*)();

// Calls `set(value)` with the option's value read from `ap` as its kind.
template <typename Set>
auto WithValue(Kind kind, va_list ap, Set set) {
  switch (kind) {
    case Kind::kLong:
      return set(va_arg(ap, long));
    case Kind::kFunction:
      return set(va_arg(ap, AnyFunction));
    case Kind::kOffset:
      return set(va_arg(ap, curl_off_t));
    case Kind::kPointer:
      break;
  }
  return set(va_arg(ap, void*));
}

const char* NotLoaded() { return Lib().error.c_str(); }

}  // namespace

const std::string& LoadError() { return Lib().error; }

bool Loaded() { return loaded.load(); }

}  // namespace base::curl

using base::curl::Lib;
using base::curl::Usable;

extern "C" {

CURLcode curl_global_init(long flags) {
  return Usable() ? Lib().global_init(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p) {
  if (p != nullptr && Usable()) Lib().free(p);
}

CURL* curl_easy_init(void) { return Usable() ? Lib().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* curl) {
  if (curl != nullptr && Usable()) Lib().easy_cleanup(curl);
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!Usable()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc = base::curl::WithValue(base::curl::OptionKind(option), ap,
                                      [&](auto v) { return Lib().easy_setopt(curl, option, v); });
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!Usable()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);  // every item is written through a pointer
  va_end(ap);
  return Lib().easy_getinfo(curl, info, out);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  return Usable() ? Lib().easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  return Usable() ? Lib().easy_strerror(code) : base::curl::NotLoaded();
}

CURLM* curl_multi_init(void) { return Usable() ? Lib().multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return Usable() ? Lib().multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  if (!Usable()) return CURLM_BAD_HANDLE;
  va_list ap;
  va_start(ap, option);
  CURLMcode rc = base::curl::WithValue(base::curl::OptionKind(option), ap,
                                       [&](auto v) { return Lib().multi_setopt(multi, option, v); });
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  return Usable() ? Lib().multi_add_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  return Usable() ? Lib().multi_remove_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Usable() ? Lib().multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  return Usable() ? Lib().multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret)
                  : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  return Usable() ? Lib().multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  return Usable() ? Lib().multi_info_read(multi, msgs_in_queue) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  return Usable() ? Lib().multi_strerror(code) : base::curl::NotLoaded();
}

CURLSH* curl_share_init(void) { return Usable() ? Lib().share_init() : nullptr; }

CURLSHcode curl_share_cleanup(CURLSH* share) {
  return Usable() ? Lib().share_cleanup(share) : CURLSHE_INVALID;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  if (!Usable()) return CURLSHE_INVALID;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = Lib().share_setopt(share, option, va_arg(ap, int));  // a curl_lock_data, promoted
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = Lib().share_setopt(share, option, va_arg(ap, base::curl::AnyFunction));
      break;
    default:
      rc = Lib().share_setopt(share, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return rc;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  return Usable() ? Lib().slist_append(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (list != nullptr && Usable()) Lib().slist_free_all(list);
}

CURLU* curl_url(void) { return Usable() ? Lib().url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
  if (handle != nullptr && Usable()) Lib().url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return Usable() ? Lib().url_get(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return Usable() ? Lib().url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
  return Usable() ? Lib().url_strerror(code) : base::curl::NotLoaded();
}

}  // extern "C"
