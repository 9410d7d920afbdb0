#include "base/opener.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/context.h"
#include "base/process.h"
#include "base/text.h"

namespace base {

namespace {

// How much of the opener's error output is kept for its failure text.
constexpr size_t kMaxErrorOutput = 4096;

// A memory file of at most kMaxErrorOutput bytes for the opener's error output: no pipe, so the
// browser that the opener starts (and that inherits the descriptor) holds up nothing, and the
// file cannot grow past its size whoever writes to it. -1 when it cannot be made.
int ErrorFile() {
  int fd = memfd_create("opener-stderr", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (ftruncate(fd, kMaxErrorOutput) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the opener wrote into the error file (which is zero-filled past the written part).
std::string ReadErrorFile(int fd) {
  std::string text(kMaxErrorOutput, '\0');
  ssize_t n = pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  return text;
}

class CommandOpener final : public Opener {
 public:
  explicit CommandOpener(std::string program) : program_(std::move(program)) {}

  Result<void> Open(const std::string& target) override {
    // No output is captured through a pipe: the wait ends when the opener exits, whatever the
    // program it started keeps open. Started without a time limit: the handler returns once it
    // has passed the target on.
    int err_fd = ErrorFile();
    Command cmd{.path = program_,
                .args = {target},
                .stdout_sink = Sink::Discard(),
                .stderr_sink = err_fd >= 0 ? Sink::File(err_fd) : Sink::Discard()};
    RunResult r = Run(Context::Background(), cmd);
    std::string err_text = err_fd >= 0 ? ReadErrorFile(err_fd) : "";
    if (err_fd >= 0) close(err_fd);
    if (r.ok()) return {};
    if (!r.started) return Fail(*r.error);
    std::string text = program_ + ": " + r.error->message();
    std::string_view err = TrimSpace(err_text);
    if (!err.empty()) {
      text += ": ";
      text += err;
    }
    return Fail(Error(std::move(text)));
  }

 private:
  const std::string program_;
};

}  // namespace

std::shared_ptr<Opener> SystemOpener() { return std::make_shared<CommandOpener>("xdg-open"); }

}  // namespace base
