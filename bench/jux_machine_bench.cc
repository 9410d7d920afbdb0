// One whole run of jux (start, reading, exit) for `jux version` and the machine readings that
// answer from this machine alone, as the service pays for it per tool call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// Handed to posix_spawn below, so the child sees the variable that RunJux sets.
extern char** environ;

namespace {

void RunJux(benchmark::State& state, std::vector<std::string> args) {
  // The pointers refer to the strings in args, which must not be resized or moved while argv is in
  // use. The list has to end with a null: {"system", "info"} becomes the program path, "system",
  // "info", null.
  std::vector<char*> argv = {const_cast<char*>(JUX_EXE)};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The counts of `obs summary` go to a folder of the benchmark's own.
  char dir[] = "/tmp/jux-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  // Set before the first spawn, because a child takes its environment at start. setenv copies the
  // value, so it does not depend on the local array.
  setenv("XDG_STATE_HOME", dir, 1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sending output to /dev/null means no pipe has to be drained, so a long listing cannot block
  // the child.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    // posix_spawn returns an error number directly, so anything but zero is a failure. Leaving by
    // break still reaches the cleanup after the loop.
    if (posix_spawn(&pid, JUX_EXE, &fa, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("jux did not start");
      break;
    }
    int status = 0;
    // Ends the sample at the child's exit and reaps it, so finished processes do not pile up over
    // many iterations.
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
  std::string rm = std::string("rm -rf ") + dir;
  (void)std::system(rm.c_str());
}

// The second argument becomes part of the benchmark's name, as in RunJux/version, and the braces
// become args.
BENCHMARK_CAPTURE(RunJux, version, {"version"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunJux, system_info, {"system", "info"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunJux, system_memory, {"system", "memory"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunJux, system_uptime, {"system", "uptime"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunJux, disk_list, {"disk", "list"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunJux, network_status, {"network", "status"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunJux, network_ports, {"network", "ports"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunJux, process_list, {"process", "list", "--sort=cpu", "--top=15"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunJux, pkg_list, {"pkg", "list"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunJux, font_list, {"font", "list"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunJux, trash_size, {"trash", "size"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunJux, obs_summary, {"obs", "summary"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunJux, system_load, {"system", "load"})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
