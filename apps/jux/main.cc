// The jux executable: finds the command that the arguments name and runs it within its limit.
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "jux/jux.h"

namespace ruvo::jux {
namespace {

constexpr std::string_view kVersion = "jux 1.0 (linux)";

// The message the time-limit handler writes; built before the timer is armed.
std::string g_timeout_line;

extern "C" void OnTimeLimit(int) {
  ssize_t ignored = write(STDERR_FILENO, g_timeout_line.data(), g_timeout_line.size());
  (void)ignored;
  _exit(1);
}

void ArmTimeLimit(std::string_view words, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return;
  SetDeadline(std::chrono::steady_clock::now() + limit);
  g_timeout_line =
      "jux: " + std::string(words) + ": timed out after " + std::to_string(limit.count()) + " ms\n";
  struct sigaction sa {};
  sa.sa_handler = OnTimeLimit;
  sigaction(SIGALRM, &sa, nullptr);
  itimerval t{};
  t.it_value.tv_sec = limit.count() / 1000;
  t.it_value.tv_usec = (limit.count() % 1000) * 1000;
  setitimer(ITIMER_REAL, &t, nullptr);
}

// The number of leading arguments that spell `words`, or 0 when they do not.
size_t Matches(std::string_view words, const std::vector<std::string_view>& argv) {
  size_t i = 0;
  while (!words.empty()) {
    size_t blank = words.find(' ');
    std::string_view word = words.substr(0, blank);
    if (i >= argv.size() || argv[i] != word) return 0;
    ++i;
    words = blank == std::string_view::npos ? std::string_view{} : words.substr(blank + 1);
  }
  return i;
}

Args Parse(std::span<const std::string_view> rest) {
  Args args;
  bool flags_done = false;
  for (std::string_view a : rest) {
    if (!flags_done && a == "--") {
      flags_done = true;
    } else if (!flags_done && a.starts_with("--") && a.size() > 2) {
      size_t eq = a.find('=');
      if (eq == std::string_view::npos) {
        args.flags[std::string(a.substr(2))] = "";
      } else {
        args.flags[std::string(a.substr(2, eq - 2))] = std::string(a.substr(eq + 1));
      }
    } else {
      args.positional.emplace_back(a);
    }
  }
  return args;
}

constexpr std::string_view kHelpHead =
    "jux: the desktop-control program of Ruvo for Linux desktops. The service runs it as a\n"
    "child; it works by hand too. Each command prints its answer on standard output: exit 0\n"
    "for an answer, 1 for a reading or action that failed or that this machine does not have\n"
    "(one line on standard error says which), 2 for a command line not understood.\n"
    "\n"
    "usage: jux <command words> [arguments] [--name=value | --name]...\n"
    "       jux help [words]   the commands (that begin with those words); also --help, -h,\n"
    "                          and <command words> --help\n"
    "       jux version\n"
    "\n"
    "variables:\n"
    "  DISPLAY            the X display (Xorg, or XWayland); the window, app, display,\n"
    "                     clipboard and overlay commands need it, the readings of the\n"
    "                     machine do not\n"
    "  DBUS_SESSION_BUS_ADDRESS  the session bus: notifications, media, settings,\n"
    "                     accessibility (window and tab text)\n"
    "  JUX_PUBLIC_IP_URL  an https address that answers with your public address;\n"
    "                     network public-ip asks nothing without it\n"
    "  XDG_STATE_HOME     where obs counts what jux was asked (default ~/.local/state)\n"
    "  JUX_ROOT           read the machine's files below this folder instead of / (tests)\n"
    "\n"
    "commands:\n";

// Whether `prefix` (whole words) begins the command words `words`.
bool StartsWithWords(std::string_view words, const std::vector<std::string_view>& prefix) {
  for (std::string_view p : prefix) {
    const size_t blank = words.find(' ');
    if (words.substr(0, blank) != p) return false;
    words = blank == std::string_view::npos ? std::string_view{} : words.substr(blank + 1);
  }
  return true;
}

// Prints the help, its command list cut to the commands that begin with `prefix`. Returns
// whether any command does.
bool PrintHelp(const std::vector<std::string_view>& prefix) {
  std::string out(kHelpHead);
  bool any = false;
  for (auto table : {DesktopCommands(), MachineCommands()}) {
    for (const Command& c : table) {
      if (!StartsWithWords(c.words, prefix)) continue;
      any = true;
      char line[512];
      std::snprintf(line, sizeof line, "  %-28.*s %.*s\n", static_cast<int>(c.words.size()),
                    c.words.data(), static_cast<int>(c.help.size()), c.help.data());
      out += line;
    }
  }
  if (!any) return false;
  std::fputs(prefix.empty() ? out.c_str() : out.substr(out.find("commands:\n") + 10).c_str(),
             stdout);
  return true;
}

bool IsHelp(std::string_view w) { return w == "--help" || w == "-h"; }

int Main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> words(argv + 1, argv + argc);
  if (words.empty()) return Usage("no command given (jux help lists them)");
  if (words[0] == "version" || words[0] == "--version") {
    std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  // "help [words]", or words then --help or -h: the commands that begin with those words.
  std::optional<std::vector<std::string_view>> asked;
  if (words[0] == "help") {
    asked.emplace(words.begin() + 1, words.end());
  } else {
    for (size_t i = 0; i < words.size(); ++i) {
      if (!IsHelp(words[i])) continue;
      asked.emplace();
      for (size_t j = 0; j < i && !words[j].starts_with("-"); ++j) asked->push_back(words[j]);
      break;
    }
  }
  if (asked) {
    // Only the leading words that name commands count; a command's own arguments do not.
    while (!asked->empty() && !PrintHelp(*asked)) asked->pop_back();
    if (asked->empty()) PrintHelp({});
    return 0;
  }
  const Command* best = nullptr;
  size_t best_len = 0;
  for (auto table : {DesktopCommands(), MachineCommands()}) {
    for (const Command& c : table) {
      size_t n = Matches(c.words, words);
      if (n > best_len) {
        best = &c;
        best_len = n;
      }
    }
  }
  if (best == nullptr) {
    if (words[0].starts_with("-")) {
      return Usage("unknown flag " + base::EscapeLine(words[0], 64) +
                   " (jux help lists the commands)");
    }
    std::string line;
    for (size_t i = 0; i < words.size() && i < 3; ++i) {
      if (words[i].starts_with("-")) break;
      if (!line.empty()) line += ' ';
      line += words[i];
    }
    // The words may come from anywhere (a model's tool call): one escaped, bounded line.
    return Usage("unknown command: " + base::EscapeLine(line, 200));
  }
  ArmTimeLimit(best->words, best->limit);
  RecordUse(best->words);
  Args args = Parse(std::span(words).subspan(best_len));
  int status = best->run(args);
  // The limit is the command's: once it has answered, the exit (flushing, static destructors,
  // the sanitizers' checks) must not be cut short by the timer, nor find its message freed.
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  std::fflush(stdout);
  return status;
}

}  // namespace
}  // namespace ruvo::jux

int main(int argc, char** argv) { return ruvo::jux::Main(argc, argv); }
