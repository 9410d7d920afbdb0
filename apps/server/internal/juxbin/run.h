// One run of the desktop-control program `jux` (or another outside program of the same kind,
// such as the accounts program), the same way for every caller: bounded in time and in output,
// and over when the program is, whatever it leaves behind.
#ifndef RUVO_JUXBIN_RUN_H_
#define RUVO_JUXBIN_RUN_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ruvo::juxbin {

// How much standard output a run may print; a program that prints more is ended there.
inline constexpr size_t kMaxOutput = 4 << 20;
// How much of the end of a run's standard error is kept.
inline constexpr size_t kMaxErrorOutput = 4096;

// What one run gave.
struct Output {
  std::string out;       // standard output (at most max_output bytes)
  std::string err;       // standard error: its last kMaxErrorOutput bytes
  bool started = false;  // false: the program never ran and `error` says why
  // nullopt when the program exited with status 0; else the start error, the exit's text
  // ("exit status 1", "signal: killed" also when the time limit or ctx ended it), or, for a
  // program that printed more than max_output bytes and was ended there, an error that Is
  // base::kErrOutputLimit ("standard output exceeds 4 MiB").
  std::optional<base::Error> error;

  bool ok() const { return !error; }
};

// What jux itself said on standard error: its lines that begin with "jux:" (its reason for a
// failure, its note on a result it cut), in order and joined by "\n", without what a library it
// uses wrote there (the accessibility library's warnings, for one). Empty when it said nothing.
std::string JuxLines(std::string_view err);

// Runs `program` (a path, or a bare name looked up on PATH) with `args`, directly (no shell),
// with its input on the null device and in a process group of its own. When `limit` (if
// positive) passes or ctx ends, the whole group is killed. The run is over when the program has
// exited: its output pipes are drained for at most a second after that (base::kDefaultWaitDelay)
// and then closed, so a helper it left behind holding them costs a caller no more. Blocks the
// calling thread; safe to call from several threads at once.
Output Run(const base::Context& ctx, const std::string& program,
           const std::vector<std::string>& args, base::Duration limit = base::Duration::zero(),
           size_t max_output = kMaxOutput);

}  // namespace ruvo::juxbin

#endif  // RUVO_JUXBIN_RUN_H_
