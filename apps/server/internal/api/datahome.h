// Where the service keeps its files, the bearer token in them and the check of that token: one
// answer for the service, the command-line tool and the panel. A small library of its own (files
// and text only), so the panel finds the same folder and token without the server's code.
#ifndef RUVO_API_DATAHOME_H_
#define RUVO_API_DATAHOME_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ruvo::api {

// The data home's folder name below the user's home folder.
inline constexpr char kHomeName[] = ".ruvo";

// The largest token file read. A token the service makes is 65 bytes; the file is read as a
// regular file no larger than this, so a FIFO, a device or a huge file is refused, not read.
inline constexpr size_t kMaxTokenFile = size_t{64} << 10;

// The data home given the values of RUVO_HOME and HOME (nullopt when not set): RUVO_HOME when it
// is not empty, used exactly as given (no "~" expansion, no cleaning); else the user's home
// folder (HOME when not empty, else the password database's entry) with trailing slashes dropped,
// joined with ".ruvo". Fails only when neither RUVO_HOME nor a home folder is found, with the
// home lookup's error.
base::Result<std::string> Dir(std::optional<std::string_view> ruvo_home,
                              std::optional<std::string_view> home);

// The same, from this process's environment, read at every call.
base::Result<std::string> Dir();

// The paths of the token file and the socket in data home `dir`.
std::string TokenPath(const std::string& dir);
std::string SocketPath(const std::string& dir);

// The content of <dir>/token as it stands, read as a regular file of at most kMaxTokenFile
// bytes. Fails with the read error ("open <path>: no such file or directory", which Is
// base::kErrNotExist; "read <path>: not a regular file (named pipe)"; "file too large"; ...).
base::Result<std::string> ReadToken(const std::string& dir);

// The bearer token of data home `dir`: ReadToken without surrounding white space. Every reader
// of the token (the service, the command-line tool, the panel) takes it this way.
base::Result<std::string> Token(const std::string& dir);

// The "Authorization" header value that presents `token`: "Bearer " and the token.
std::string BearerValue(std::string_view token);

// The bearer check of every HTTP surface of the service: whether the "Authorization" header value
// `authorization` ("" when the header is missing) is "Bearer " (this case, one blank) followed by
// exactly `token`. The token is compared in constant time (base::SameSecret). An empty token
// admits nobody.
bool HasBearer(std::string_view authorization, std::string_view token);

}  // namespace ruvo::api

#endif  // RUVO_API_DATAHOME_H_
