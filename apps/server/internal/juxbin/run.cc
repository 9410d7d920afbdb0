#include "juxbin/run.h"

#include <memory>
#include <string_view>

#include "base/process.h"

namespace ruvo::juxbin {

std::string JuxLines(std::string_view err) {
  std::string out;
  while (!err.empty()) {
    size_t end = err.find('\n');
    std::string_view line = err.substr(0, end);
    err.remove_prefix(end == std::string_view::npos ? err.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("jux:")) continue;
    if (!out.empty()) out += '\n';
    out.append(line);
  }
  return out;
}

Output Run(const base::Context& ctx, const std::string& program,
           const std::vector<std::string>& args, base::Duration limit, size_t max_output) {
  auto [run_ctx, cancel] =
      limit > base::Duration::zero() ? base::WithTimeout(ctx, limit) : base::WithCancel(ctx);
  // The error buffer is written by its stream's reader only, and read after the wait, which
  // comes after the reader's last call.
  auto err = std::make_shared<std::string>();
  base::Command cmd{
      .path = program,
      .args = args,
      // Its own group, so that a kill also reaches whatever the program started.
      .new_process_group = true,
      .stdin_mode = base::StdinMode::kNull,
      // A program that prints more is ended there: a flood costs neither memory nor time.
      .stdout_sink = base::Sink::Capture(max_output),
      .stderr_sink = base::Sink::Chunks([err](std::string_view chunk) {
        if (chunk.size() >= kMaxErrorOutput) {
          err->assign(chunk.substr(chunk.size() - kMaxErrorOutput));
          return;
        }
        err->append(chunk);
        if (err->size() > kMaxErrorOutput) err->erase(0, err->size() - kMaxErrorOutput);
      }),
  };
  base::RunResult r = base::Run(run_ctx, cmd);
  cancel();
  return Output{std::move(r.stdout_data), std::move(*err), r.started, std::move(r.error)};
}

}  // namespace ruvo::juxbin
