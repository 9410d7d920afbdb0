// Where the desktop-control program `jux` is to be started from.
#ifndef RUVO_JUXBIN_JUXBIN_H_
#define RUVO_JUXBIN_JUXBIN_H_

#include <string>
#include <string_view>

namespace ruvo::juxbin {

// Returns the path or name under which to start `jux`, in this order:
//   1. the value of RUVO_JUX when it is set and not empty (as it stands: neither checked nor
//      made absolute);
//   2. a file named "jux" in the folder of the running executable, when a status lookup of it
//      (following symbolic links) succeeds and it is not a folder;
//   3. the bare name "jux", which the process starter looks up on PATH.
// Never fails. Reads the environment and the file system afresh at every call, so a change of
// RUVO_JUX takes effect at the next run. Safe to call from any thread.
std::string Path();

namespace internal {

// Steps 2 and 3 of Path() for an executable at `exe` (an absolute path; empty when the
// executable's path is unknown). Exposed for tests.
std::string BesideExecutable(std::string_view exe);

}  // namespace internal

}  // namespace ruvo::juxbin

#endif  // RUVO_JUXBIN_JUXBIN_H_
