// jux: the desktop-control program the service runs as a child, for Linux desktops.
//
// The service only ever starts jux with an argument list and reads what it prints, so this
// header is the whole contract between the program's entry (main.cc) and the files that answer
// commands. A command is a few fixed words ("window list", "audio volume"), then its arguments:
// positional words and "--name=value" or "--name" flags, in any order.
//
// Each command prints its answer on standard output and returns the exit status: 0 for an
// answer, 1 for a reading or action that failed or does not exist on this machine (one line on
// standard error saying so, written with Fail), 2 for a command line that is not understood.
// The entry enforces every command's time limit; a command that outlives it ends the process
// with status 1 and "jux: <words>: timed out after N ms".
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::jux {

// The arguments after a command's words.
struct Args {
  std::vector<std::string> positional;
  // "--plain" is stored as {"plain", ""}, "--max-chars=10" as {"max-chars", "10"}.
  std::map<std::string, std::string, std::less<>> flags;

  bool Has(std::string_view name) const { return flags.find(name) != flags.end(); }
  std::optional<std::string> Flag(std::string_view name) const;
  // The flag as an integer within [lo, hi]; `fallback` when absent. A value that is not a
  // number or lies outside the range is an error (nullopt) the caller reports.
  std::optional<long long> IntFlag(std::string_view name, long long fallback, long long lo,
                                   long long hi) const;
  // The positional words joined by single blanks (a name given in several words).
  std::string Joined() const;
};

// One command of the table.
struct Command {
  std::string_view words;  // "window list": matched against the leading arguments
  std::string_view help;   // one line for `jux help`
  // The time limit; zero for a command that runs until its output closes (the watch).
  std::chrono::milliseconds limit;
  int (*run)(const Args& args);
};

// The two halves of the command table: the desktop (windows, tabs, displays, clipboard, opening,
// notifications, permissions) and the machine (power, system, disks, network, processes, audio,
// media, appearance...). Each is defined in its own folder.
std::span<const Command> DesktopCommands();
std::span<const Command> MachineCommands();

// When the running command must have answered by: the moment the entry started it plus its
// limit; the far future for a command without one. A command that waits on another program
// sizes its waits from this, so that what it does when that program does not answer (a
// fallback, a line saying so) still fits inside the limit.
std::chrono::steady_clock::time_point Deadline();
// Sets the deadline; the entry does, once, before the command runs.
void SetDeadline(std::chrono::steady_clock::time_point when);

// Counts one use of the command `words` in the user's state folder, for `obs summary`
// (machine/obs.cc). Quick, and silent: a failure to count never fails the command.
void RecordUse(std::string_view words);

// Writes "jux: <what>: <why>" (or "jux: <what>" when `why` is empty) on standard error and
// returns 1, for `return Fail(...)` in a command.
int Fail(std::string_view what, std::string_view why = {});
// Writes "jux: <what>" on standard error and returns 2: the command line is not understood.
int Usage(std::string_view what);

}  // namespace ruvo::jux
