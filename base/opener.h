// The desktop's handler of web addresses and documents (the system "open" command): on Linux
// "xdg-open".
#ifndef RUVO_BASE_OPENER_H_
#define RUVO_BASE_OPENER_H_

#include <memory>
#include <string>

#include "base/error.h"

namespace base {

// Hands URLs and documents to the desktop's default application. Implementations are safe to
// call from several threads at once.
class Opener {
 public:
  virtual ~Opener() = default;
  // Hands `target` (a URL or an absolute path) to the default application and returns once the
  // handler has accepted it. Fails with the reason when it could not be handed over.
  virtual Result<void> Open(const std::string& target) = 0;
};

// The opener of this machine: runs "xdg-open <target>" (looked up on PATH at every call),
// directly and without a time limit, and waits for it to exit. Its output is not captured
// through pipes, so a browser it leaves running does not hold the call. Fails with the start
// error (`exec: "xdg-open": executable file not found in $PATH`), or "xdg-open: exit status N"
// followed by ": " and its trimmed error output (the first 4 KiB) when it printed any.
//
// A command that should not wait for the opener at all starts it with base::StartDetached.
std::shared_ptr<Opener> SystemOpener();

}  // namespace base

#endif  // RUVO_BASE_OPENER_H_
