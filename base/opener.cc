#include "base/opener.h"

#include <utility>

#include "base/context.h"
#include "base/process.h"
#include "base/text.h"

namespace base {

namespace {

class CommandOpener final : public Opener {
 public:
  explicit CommandOpener(std::string program) : program_(std::move(program)) {}

  Result<void> Open(const std::string& target) override {
    // Started without a time limit: the handler returns once it has passed the target on.
    RunResult r = Run(Context::Background(), Command{.path = program_, .args = {target}});
    if (r.ok()) return {};
    if (!r.started) return Fail(*r.error);
    std::string text = program_ + ": " + r.error->message();
    std::string_view err = TrimSpace(r.stderr_data);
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
