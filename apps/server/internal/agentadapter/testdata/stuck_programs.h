// Test helpers for the stand-in programs of this folder that leave helpers behind
// (stuck_agent.sh, answer_and_leave_helper.sh): they report their pids and their helpers' in a
// file, one a line, so that a test can tell whether a helper still runs and end what is left.
// The helpers of helper_agent.sh are found instead by a mark in their environment.
#ifndef RUVO_AGENTADAPTER_TESTDATA_STUCK_PROGRAMS_H_
#define RUVO_AGENTADAPTER_TESTDATA_STUCK_PROGRAMS_H_

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ruvo::agentadapter::testdata {

inline std::vector<int> ReportedPids(const std::string& file) {
  std::vector<int> out;
  std::ifstream in(file);
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

// True while pid runs a command line that contains `what` and has not ended (a zombie, or a pid
// recycled by something else, does not count).
inline bool Runs(int pid, const std::string& what) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream in(dir + "/cmdline");
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ifstream st(dir + "/stat");
  std::string stat;
  std::getline(st, stat);
  const size_t close = stat.rfind(')');
  const bool zombie = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
  return !zombie && cmdline.find(what) != std::string::npos;
}

// How many of the reported helpers (sleep) still run.
inline int LiveHelpers(const std::string& file) {
  int n = 0;
  for (int pid : ReportedPids(file)) n += Runs(pid, "sleep") ? 1 : 0;
  return n;
}

// Ends whatever the reported programs and helpers left running.
inline void KillReported(const std::string& file) {
  for (int pid : ReportedPids(file)) {
    if (Runs(pid, "sleep") || Runs(pid, "stuck_agent")) ::kill(pid, SIGKILL);
  }
}

// The pids of the running processes whose environment holds RUVO_HELPER_OF=`mark` (a zombie's
// environment reads empty: it is not counted).
inline std::vector<int> MarkedHelpers(const std::string& mark) {
  const std::string entry = "RUVO_HELPER_OF=" + mark;
  std::vector<int> out;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(dir.path() / "environ");
    for (std::string var; std::getline(in, var, '\0');) {
      if (var == entry) {
        out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

// Ends the marked helpers that still run.
inline void KillMarked(const std::string& mark) {
  for (int pid : MarkedHelpers(mark)) ::kill(pid, SIGKILL);
}

}  // namespace ruvo::agentadapter::testdata

#endif  // RUVO_AGENTADAPTER_TESTDATA_STUCK_PROGRAMS_H_
