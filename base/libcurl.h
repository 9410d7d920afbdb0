// libcurl, opened when the program first uses it instead of at start.
//
// The program does not link libcurl: base/libcurl.cc defines the libcurl functions the program
// calls (the HTTP client's and the URL parser's), and the first call opens the shared library
// with dlopen and forwards every call to it. libcurl brings about thirty libraries with it (TLS,
// LDAP, Kerberos, SSH, compression) whose loading, relocation and start-up code would otherwise
// cost every start of the program (the service, each command-line command) time and resident
// memory, although most runs of the service and most commands never fetch anything.
//
// When the library cannot be opened, the functions fail as libcurl does when it cannot set up
// (no handle, CURLE_FAILED_INIT, ...) and LoadError says why.
#ifndef RUVO_BASE_LIBCURL_H_
#define RUVO_BASE_LIBCURL_H_

#include <string>

namespace base::curl {

// The file name the library is opened by: the name its development files link against.
inline constexpr const char* kLibraryName = "libcurl.so.4";

// Opens the library now, if not yet done; empty when it is open, else why it cannot be used,
// naming the library: "libcurl.so.4: cannot open shared object file: No such file or
// directory", "/opt/x/libcurl.so.4: file too short" or, for a library without one of the
// functions used here, "/opt/x/libcurl.so.4: no function curl_url". Thread-safe; the library
// is opened once and never closed.
const std::string& LoadError();

// Whether the library has been opened (for tests and benchmarks; does not open it).
bool Loaded();

}  // namespace base::curl

#endif  // RUVO_BASE_LIBCURL_H_
