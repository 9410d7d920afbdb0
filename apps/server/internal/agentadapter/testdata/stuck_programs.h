// Test helpers for the stand-in programs of this folder that leave helpers behind
// (stuck_agent.sh, answer_and_leave_helper.sh): they report their pids and their helpers' in a
// file, one a line, so that a test can tell whether a helper still runs and end what is left.
#ifndef RUVO_AGENTADAPTER_TESTDATA_STUCK_PROGRAMS_H_
#define RUVO_AGENTADAPTER_TESTDATA_STUCK_PROGRAMS_H_

#include <signal.h>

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

}  // namespace ruvo::agentadapter::testdata

#endif  // RUVO_AGENTADAPTER_TESTDATA_STUCK_PROGRAMS_H_
