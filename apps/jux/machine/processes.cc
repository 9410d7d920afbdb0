// Processes from /proc: a list by CPU or memory, a search by name, and stopping the user's own
// processes by pid or exact name (with SIGTERM, through a pidfd so a reused pid is never hit).
#include "jux/machine/processes.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/text.h"
#include "jux/machine/machine.h"

namespace ruvo::jux::machine {

std::optional<ProcStat> ParseStat(std::string_view s) {
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so it ends at the
  // last ")".
  size_t open = s.find('('), close = s.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcStat p;
  std::optional<long long> pid = ParseInt(base::TrimSpace(s.substr(0, open)));
  if (!pid) return std::nullopt;
  p.pid = static_cast<int>(*pid);
  p.comm = std::string(s.substr(open + 1, close - open - 1));
  std::vector<std::string_view> f = base::Fields(s.substr(close + 1));
  // f[0] is field 3 (state); field n is f[n - 3].
  if (f.size() < 22) return std::nullopt;
  p.state = f[0].empty() ? '?' : f[0][0];
  p.ppid = static_cast<int>(ParseInt(f[1]).value_or(0));
  p.flags = static_cast<uint64_t>(ParseInt(f[6]).value_or(0));
  p.cpu_ticks = static_cast<uint64_t>(ParseInt(f[11]).value_or(0) + ParseInt(f[12]).value_or(0));
  p.start_ticks = static_cast<uint64_t>(ParseInt(f[19]).value_or(0));
  p.rss_pages = static_cast<uint64_t>(std::max(0LL, ParseInt(f[21]).value_or(0)));
  return p;
}

namespace {

constexpr uint64_t kKernelThread = 0x00200000;  // PF_KTHREAD

struct Proc {
  ProcStat st;
  uid_t uid = 0;
  std::string cmdline;   // arguments joined by blanks
  std::string exe_name;  // the last element of argv[0]
  double cpu = 0;        // percent of one CPU over the process's life
};

std::string ProcDir() { return Under("/proc"); }

std::optional<Proc> ReadProc(const std::string& pid) {
  std::string dir = ProcDir() + "/" + pid;
  std::optional<std::string> stat = ReadSmall(dir + "/stat", 8192);
  if (!stat) return std::nullopt;
  std::optional<ProcStat> st = ParseStat(*stat);
  if (!st) return std::nullopt;
  Proc p;
  p.st = std::move(*st);
  // The real user: the "Uid:" line of status (real, effective, saved, fs).
  p.uid = static_cast<uid_t>(-1);
  if (std::optional<std::string> status = ReadSmall(dir + "/status", 64 * 1024)) {
    for (std::string_view line : base::SplitLines(*status)) {
      if (!line.starts_with("Uid:")) continue;
      std::vector<std::string_view> f = base::Fields(line.substr(4));
      // Ours only when the real and the effective user both are: a set-user-id program run by
      // the user is not the user's to stop.
      if (f.size() >= 2 && f[0] == f[1])
        p.uid = static_cast<uid_t>(ParseInt(f[0]).value_or(-1));
      else if (!f.empty())
        p.uid = static_cast<uid_t>(-2);
    }
  }
  if (std::optional<std::string> cmd = ReadSmall(dir + "/cmdline", 256 * 1024)) {
    std::string_view argv0 = std::string_view(*cmd).substr(0, cmd->find('\0'));
    p.exe_name = std::string(argv0.substr(argv0.rfind('/') + 1));
    for (char& c : *cmd) {
      if (c == '\0') c = ' ';
    }
    p.cmdline = std::string(base::TrimSpace(*cmd));
  }
  return p;
}

std::vector<Proc> AllProcs() {
  std::vector<Proc> out;
  double uptime = 0;
  if (std::optional<std::string> up = ReadLine1(Under("/proc/uptime")))
    uptime = std::atof(up->c_str());
  double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const std::string& pid : List(ProcDir())) {
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::optional<Proc> p = ReadProc(pid);
    // jux itself is no process of interest, and its short life would top any CPU ranking.
    if (!p || (Root().empty() && p->st.pid == static_cast<int>(getpid()))) continue;
    double life = uptime - static_cast<double>(p->st.start_ticks) / hz;
    if (life > 0.01) p->cpu = static_cast<double>(p->st.cpu_ticks) / hz / life * 100.0;
    out.push_back(std::move(*p));
  }
  return out;
}

void PrintProcs(const std::vector<Proc>& procs) {
  long page = sysconf(_SC_PAGESIZE);
  std::printf("%-8s %6s %10s  %s\n", "PID", "CPU%", "MEMORY", "NAME (COMMAND)");
  for (const Proc& p : procs) {
    std::string line =
        fmt::format("{:<8} {:>6.1f} {:>10}  {}", p.st.pid, p.cpu,
                    Bytes(p.st.rss_pages * static_cast<uint64_t>(page)), Field(p.st.comm));
    if (!p.cmdline.empty() && p.cmdline != p.st.comm) line += "  (" + Field(p.cmdline, 100) + ")";
    std::puts(line.c_str());
  }
}

}  // namespace

int ProcessList(const Args& args) {
  std::string sort = args.Flag("sort").value_or("cpu");
  if (sort != "cpu" && sort != "mem") return Usage("process list: --sort takes cpu or mem");
  std::optional<long long> top = args.IntFlag("top", 15, 1, 500);
  if (!top) return Usage("process list: --top takes 1-500");
  std::vector<Proc> procs = AllProcs();
  if (procs.empty()) return Fail("process list", "cannot read /proc");
  std::sort(procs.begin(), procs.end(), [&](const Proc& a, const Proc& b) {
    return sort == "cpu" ? a.cpu > b.cpu : a.st.rss_pages > b.st.rss_pages;
  });
  if (procs.size() > static_cast<size_t>(*top)) procs.resize(static_cast<size_t>(*top));
  std::printf("%s processes by %s (CPU%% over each one's life)\n",
              std::to_string(procs.size()).c_str(), sort == "cpu" ? "CPU" : "memory");
  PrintProcs(procs);
  return 0;
}

int ProcessFind(const Args& args) {
  std::string name = args.Joined();
  if (base::TrimSpace(name).empty()) return Usage("process find needs a name");
  std::string needle = base::ToLowerASCII(name);
  std::vector<Proc> hits;
  for (Proc& p : AllProcs()) {
    if (base::ToLowerASCII(p.st.comm).find(needle) != std::string::npos ||
        base::ToLowerASCII(p.exe_name).find(needle) != std::string::npos) {
      hits.push_back(std::move(p));
    }
  }
  if (hits.empty()) {
    std::printf("no process whose name contains \"%s\"\n", Field(name).c_str());
    return 0;
  }
  std::sort(hits.begin(), hits.end(),
            [](const Proc& a, const Proc& b) { return a.st.pid < b.st.pid; });
  PrintProcs(hits);
  return 0;
}

// --- stopping ---

namespace {

int PidfdOpen(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// Processes never stopped: the init process, kernel threads, jux itself and every process it
// descends from (the service that ran it, the session above).
std::set<int> Protected() {
  std::set<int> keep = {0, 1, 2, static_cast<int>(getpid())};
  int pid = static_cast<int>(getppid());
  for (int depth = 0; pid > 1 && depth < 64 && keep.insert(pid).second; ++depth) {
    std::optional<std::string> stat = ReadSmall("/proc/" + std::to_string(pid) + "/stat", 8192);
    std::optional<ProcStat> st = stat ? ParseStat(*stat) : std::nullopt;
    if (!st) break;
    pid = st->ppid;
  }
  return keep;
}

}  // namespace

std::string KillRefusal(const ProcStat& p, uid_t owner, uid_t me, const std::set<int>& protect) {
  if (p.pid <= 1) return "pid 1 and the kernel are never stopped";
  if (p.flags & kKernelThread) return "it is a kernel thread";
  if (protect.contains(p.pid)) return "it is jux itself or runs it (the assistant, its session)";
  if (owner != me) return "it is not your process; jux stops only your own";
  return "";
}

int ProcessKill(const Args& args) {
  if (args.positional.size() != 1) return Usage("process kill takes one pid or one exact name");
  const std::string& target = args.positional[0];
  if (target.empty() || target[0] == '-' || target.find('/') != std::string::npos) {
    return Usage("process kill takes a pid or a process name");
  }
  // This command reads the real /proc always: it acts on the machine, never on a fixture.
  if (!Root().empty()) return Fail("process kill", "not available with JUX_ROOT set");
  bool by_pid = target.size() <= 7 && target.find_first_not_of("0123456789") == std::string::npos;
  uid_t me = getuid();
  std::set<int> protect = Protected();

  struct Victim {
    int pid;
    std::string name;
    int fd;
  };
  std::vector<Victim> victims;
  std::vector<std::string> refused;
  int others = 0;
  std::vector<std::string> pids;
  if (by_pid) {
    pids.push_back(std::to_string(ParseInt(target).value_or(0)));
  } else {
    pids = List("/proc");
  }
  for (const std::string& pid : pids) {
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!by_pid) {
      // A name matches exactly: the kernel's process name, or the program's file name (the
      // kernel's is cut at 15 characters, so a longer name is checked against the program's).
      // The cheap look at the name comes first; most processes end there.
      std::optional<std::string> stat = ReadSmall("/proc/" + pid + "/stat", 8192);
      std::optional<ProcStat> st = stat ? ParseStat(*stat) : std::nullopt;
      if (!st || (st->comm != target && !(st->comm.size() >= 15 && target.starts_with(st->comm)))) {
        continue;
      }
    }
    std::optional<Proc> p = ReadProc(pid);
    if (!p) continue;
    if (!by_pid && p->st.comm != target && p->exe_name != target) continue;
    if (p->st.state == 'Z') continue;
    std::string why = KillRefusal(p->st, p->uid, me, protect);
    if (!why.empty()) {
      if (!by_pid && why.starts_with("it is not your")) {
        ++others;
        continue;
      }
      refused.push_back(
          fmt::format("{} (pid {}) was left alone: {}", Field(p->st.comm), p->st.pid, why));
      continue;
    }
    // The pidfd pins this very process; then check again that it is still the one we judged.
    int fd = PidfdOpen(p->st.pid);
    if (fd < 0) continue;  // gone already
    std::optional<Proc> again = ReadProc(pid);
    if (!again || again->st.start_ticks != p->st.start_ticks || again->uid != me) {
      close(fd);
      continue;
    }
    victims.push_back({p->st.pid, Field(p->st.comm), fd});
  }
  if (victims.empty()) {
    for (const std::string& r : refused) std::fprintf(stderr, "jux: process kill: %s\n", r.c_str());
    if (!refused.empty()) return 1;
    if (by_pid) return Fail("process kill", "no process with pid " + target);
    return Fail("process kill",
                others > 0
                    ? fmt::format("no process of yours named \"{}\" ({} of other users left alone)",
                                  Field(target), others)
                    : fmt::format("no process named \"{}\"", Field(target)));
  }
  std::vector<std::string> lines;
  std::vector<pollfd> waits;
  for (const Victim& v : victims) {
    if (PidfdSignal(v.fd, SIGTERM) != 0) {
      lines.push_back(
          fmt::format("could not signal {} (pid {}): {}", v.name, v.pid, std::strerror(errno)));
      continue;
    }
    waits.push_back(pollfd{v.fd, POLLIN, 0});
  }
  // Give them up to 3 seconds to end; a pidfd becomes readable when its process has ended.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    bool all =
        std::all_of(waits.begin(), waits.end(), [](const pollfd& p) { return p.revents != 0; });
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (all || left.count() <= 0) break;
    std::vector<pollfd> pending;
    for (pollfd& p : waits) {
      if (p.revents == 0) pending.push_back(p);
    }
    if (poll(pending.data(), pending.size(), static_cast<int>(left.count())) < 0 && errno != EINTR)
      break;
    for (const pollfd& p : pending) {
      for (pollfd& w : waits) {
        if (w.fd == p.fd) w.revents = p.revents;
      }
    }
  }
  for (const Victim& v : victims) {
    auto w =
        std::find_if(waits.begin(), waits.end(), [&](const pollfd& p) { return p.fd == v.fd; });
    if (w == waits.end()) continue;
    lines.push_back(w->revents != 0 ? fmt::format("stopped {} (pid {})", v.name, v.pid)
                                    : fmt::format("asked {} (pid {}) to stop; it is still running",
                                                  v.name, v.pid));
  }
  for (const Victim& v : victims) close(v.fd);
  for (const std::string& l : lines) std::puts(l.c_str());
  for (const std::string& r : refused) std::puts(r.c_str());
  return 0;
}

}  // namespace ruvo::jux::machine
