// The reason phrases of HTTP status codes, shared by the HTTP server and client.
#ifndef RUVO_BASE_HTTP_STATUS_H_
#define RUVO_BASE_HTTP_STATUS_H_

#include <string_view>

namespace base::http {

// The standard reason phrase of an HTTP status ("OK", "Not Found", "I'm a teapot"), or the empty
// text for a code without one.
std::string_view StatusText(int code);

}  // namespace base::http

#endif  // RUVO_BASE_HTTP_STATUS_H_
