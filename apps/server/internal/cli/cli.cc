#include "cli/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "api/api.h"
#include "base/files.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/utf8.h"
#include "daemon/daemon.h"
#include "serve/serve.h"
#include "version/version.h"

namespace ruvo::cli {

namespace {

base::Error Unreachable(const base::Error& cause) {
  return base::Wrapf(cause, "ruvod not reachable: {}", cause.message());
}

// A context that ends on the first SIGINT or SIGTERM. Later signals are absorbed until the
// watch is released, when the previous handlers come back.
class SignalContext {
 public:
  SignalContext() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
    write_fd_.store(pipe_[1]);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    struct sigaction sa {};
    sa.sa_handler = &SignalContext::OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    auto watcher = base::StartThread([this] {
      char c;
      for (;;) {
        ssize_t n = ::read(pipe_[0], &c, 1);
        if (n == 1) {
          if (c == 'q') return;
          cancel_();
          continue;
        }
        if (n < 0 && errno == EAGAIN) {
          fd_set set;
          FD_ZERO(&set);
          FD_SET(pipe_[0], &set);
          ::select(pipe_[0] + 1, &set, nullptr, nullptr, nullptr);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
      }
    });
    if (watcher) {
      watcher_ = std::move(*watcher);
    } else {
      // Nobody would turn a signal into the end of the context: keep the previous handlers.
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
      start_error_ = watcher.error();
    }
  }

  ~SignalContext() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    write_fd_.store(-1);
    char q = 'q';
    (void)!::write(pipe_[1], &q, 1);
    if (watcher_.joinable()) watcher_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    cancel_();
  }

  const base::Context& ctx() const { return ctx_; }
  // Why the signals are not watched, when they are not.
  const std::optional<base::Error>& start_error() const { return start_error_; }

 private:
  static void OnSignal(int) {
    int saved = errno;
    int fd = write_fd_.load();
    char c = 's';
    if (fd >= 0) (void)!::write(fd, &c, 1);
    errno = saved;
  }

  static inline std::atomic<int> write_fd_{-1};
  int pipe_[2] = {-1, -1};
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread watcher_;
  std::optional<base::Error> start_error_;
};

base::Result<void> RunDaemon() {
  SignalContext signals;
  if (signals.start_error()) return base::Fail(*signals.start_error());
  return daemon::Run(signals.ctx());
}

base::Result<void> Ask(const std::string& text) {
  auto home = api::Dir();
  if (!home) return base::Fail(home.error());
  auto client = api::LocalClient::ForHome(*home);
  if (!client) return base::Fail(client.error());
  const char* user = std::getenv("USER");
  std::string actor = (user != nullptr && *user != '\0') ? user : "terminal";
  return AskWith(*client, text, actor, std::cin, std::cout, std::cerr);
}

base::Result<void> ServeStdio() {
  auto remote = Remote::New();
  if (!remote) return base::Fail(remote.error());
  // Standard output carries only the protocol; the server logs on standard error.
  std::shared_ptr<Remote> r = *remote;
  serve::Deps deps{r, r, [r] { return r->Snap(); }, {}};
  return serve::ServeStdio(base::Context::Background(), STDIN_FILENO, STDOUT_FILENO, deps);
}

// What every command's help ends with: where the service lives.
constexpr char kHomeNote[] =
    "\nvariables:\n"
    "  RUVO_HOME        the data home (default ~/.ruvo): the token, the socket ruvod.sock,\n"
    "                   config.json; the command talks to the service of that data home\n";

struct CommandHelp {
  std::string_view name;
  std::string_view usage;  // the command line, after "usage: "
  std::string_view text;   // what it does, its flags and the variables that matter
};

constexpr CommandHelp kCommands[] = {
    {"ctx", "ruvo ctx [--json]",
     "Prints the desktop context as the running service sees it: the foreground window, the\n"
     "open windows and tabs, then one \"warning:\" line per reading that failed.\n"
     "\n"
     "  --json   the service's whole snapshot as JSON\n"},
    {"ask", "ruvo ask <text...>",
     "Asks the running service; the words are joined with blanks into the question. Short\n"
     "commands (\"vol 30\", \"mute\", \"play lofi beats\") are answered at once; anything else\n"
     "goes to the service's agent and its answer streams here. A step that needs your approval\n"
     "is asked on standard error and answered from standard input.\n"
     "\n"
     "variables:\n"
     "  USER             the name your approvals are given under (default \"terminal\")\n"},
    {"serve", "ruvo serve --stdio",
     "An MCP server on standard input and output, with the tools ruvo_context, ruvo_ask and\n"
     "ruvo_recall, each passed to the running service. Configure it as another AI tool's MCP\n"
     "server command. (Over HTTP the service itself serves /mcp and /v1 on RUVO_SERVE_ADDR.)\n"
     "\n"
     "  --stdio  required: speak MCP over standard input and output\n"},
    {"daemon", "ruvo daemon",
     "Runs the service in the foreground until Ctrl-C (SIGINT) or SIGTERM, logging on standard\n"
     "error: the local API on ruvod.sock in the data home and, unless RUVO_SERVE_ADDR is off,\n"
     "the settings page, MCP over HTTP and the OpenAI-compatible endpoint on a loopback TCP\n"
     "address. Fails when a service already answers in the same data home.\n"
     "\n"
     "variables:\n"
     "  RUVO_SERVE_ADDR  the TCP surfaces' loopback address (default 127.0.0.1:7878; off)\n"
     "  RUVO_AGENT       the agent: llm, acp, claude, codex, gemini, copilot, opencode or\n"
     "                   devin (default: config.json's \"backend\", else automatic)\n"
     "  RUVO_LLM_BASE_URL, RUVO_LLM_MODEL, RUVO_LLM_KEY_ENV\n"
     "                   the OpenAI-compatible API, its model and the variable holding its key\n"
     "                   (OPENROUTER_API_KEY by default)\n"
     "  RUVO_ACP_CMD, RUVO_ACP_ARGS\n"
     "                   the ACP agent program (default claude-code-acp) and its arguments\n"
     "  RUVO_CLI_CMD     the program of a coding-agent backend (default: its name)\n"
     "  RUVO_JUX         the desktop program (default: the jux beside ruvo, else on PATH)\n"
     "  RUVO_USAGE_URL   where usage events go (default: nowhere, a placeholder under .invalid)\n"
     "  RUVO_CALENDAR_HANDLE  the calendar account of background agents\n"
     "  RUVO_VIDEO_SITE  the site \"play\" searches (default YouTube)\n"},
    {"router", "ruvo router try|add|test|eval|ids ...",
     "Tries, teaches and tests the quick-command router on the data home's files and the\n"
     "built-in catalogue; the service is not asked.\n"},
    {"settings", "ruvo settings",
     "Opens the running service's settings page in the browser (through xdg-open and a page\n"
     "in the data home that hands it the token), on the address the service says it serves.\n"
     "Says why not instead when the service does not run or serves no page.\n"},
    {"version", "ruvo version", "Prints the version.\n"},
};

const CommandHelp* FindCommand(std::string_view name) {
  for (const CommandHelp& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

std::string Help() {
  std::string out =
      "ruvo: the Ruvo assistant's command-line tool. It talks to the service (ruvod) of the data\n"
      "home, which `ruvo daemon` or the panel runs.\n"
      "\n"
      "usage: ruvo <command> [arguments]\n"
      "\n"
      "commands:\n"
      "  ctx [--json]     the desktop context as the service sees it (--json: as JSON)\n"
      "  ask <text...>    ask the service; quick commands answer at once, the rest the agent\n"
      "  serve --stdio    an MCP server on standard input and output for other AI tools\n"
      "  daemon           run the service in the foreground until Ctrl-C\n"
      "  router ...       try, teach and test the quick-command router\n"
      "  settings         open the service's settings page in the browser\n"
      "  version          print the version (also --version)\n"
      "  help [command]   this help, or a command's (also <command> --help)\n"
      "\n"
      "variables:\n"
      "  RUVO_HOME        the data home (default ~/.ruvo)\n"
      "  RUVO_SERVE_ADDR  the service's loopback TCP address (default 127.0.0.1:7878; off)\n"
      "  RUVO_AGENT       the agent backend (ruvo daemon --help lists it and the others)\n";
  return out;
}

std::string CommandHelpText(std::string_view name) {
  const CommandHelp* c = FindCommand(name);
  if (c == nullptr) return "";
  std::string out = "usage: " + std::string(c->usage) + "\n\n" + std::string(c->text);
  if (c->name == "router") out += "\n" + RouterUsage() + "\n";
  out += kHomeNote;
  return out;
}

std::string Usage() {
  return "usage: ruvo ctx [--json] | ruvo ask \"<text>\" | ruvo serve --stdio | ruvo daemon | "
         "ruvo router | ruvo settings | ruvo version";
}

std::string TerminalJSON(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  while (!body.empty()) {
    const base::DecodedRune d = base::DecodeRune(body);
    const char32_t r = d.rune;
    if (r == '\t' || r == '\n' || r == '\r') {
      out += static_cast<char>(r);  // white space between tokens
    } else if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else if (r == base::kRuneError && d.size == 1) {
      out += "\\ufffd";
    } else {
      out.append(body.data(), d.size);
    }
    body.remove_prefix(d.size);
  }
  return out;
}

base::Result<void> CtxWith(const api::LocalClient& client, bool json, std::ostream& out) {
  auto resp = client.Do(base::Context::Background(), client.NewRequest("GET", "/context"));
  if (!resp) return base::Fail(Unreachable(resp.error()));
  if (resp->status_code != 200) return base::Failf("ruvod: {}", base::EscapeLine(resp->status));
  if (json) {
    out << TerminalJSON(resp->body);
    out.flush();
    if (!out) return base::Failf("write: output failed");
    return {};
  }
  auto value = base::json::ParseFirst(resp->body);
  if (!value) return base::Fail(value.error());
  auto snap = ctxsnap::DecodeSnapshot(*value);
  if (!snap) return base::Fail(snap.error());
  out << base::EscapeLine(snap->Summary) << "\n";
  for (const auto& e : snap->Errors) out << "warning: " << base::EscapeLine(e) << "\n";
  out.flush();
  return {};
}

base::Result<void> Ctx(bool json, std::ostream& out) {
  auto home = api::Dir();
  if (!home) return base::Fail(home.error());
  auto client = api::LocalClient::ForHome(*home);
  if (!client) return base::Fail(client.error());
  return CtxWith(*client, json, out);
}

std::string Prompt(std::istream& in, std::ostream& out, const core::Event& event) {
  for (;;) {
    out << "\napproval needed: " << event.Action << "\n";
    for (size_t i = 0; i < event.Options.size(); i++) {
      out << "  " << i + 1 << ") " << event.Options[i] << "\n";
    }
    out << "choose: ";
    out.flush();
    std::string line;
    std::getline(in, line);
    bool ended = in.eof() || in.fail();
    std::string choice(base::TrimSpace(line));
    // A decimal number, with a sign allowed in front ("+1"); a negative one is never in range.
    std::string_view digits = choice;
    if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
    size_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && n >= 1 &&
        n <= event.Options.size()) {
      return event.Options[n - 1];
    }
    for (const auto& option : event.Options) {
      if (option == choice) return option;
    }
    if (ended) return event.Options.empty() ? "" : event.Options.back();
  }
}

base::Result<void> Resolve(const api::LocalClient& client, const std::string& id,
                           const std::string& option, const std::string& actor) {
  auto resp = client.Do(base::Context::Background(), client.ResolveRequest(id, option, actor));
  if (!resp) return base::Fail(resp.error());
  if (resp->status_code != 204) return base::Fail(base::Error(resp->status));
  return {};
}

base::Result<void> AskWith(const api::LocalClient& client, const std::string& text,
                           const std::string& actor, std::istream& in, std::ostream& out,
                           std::ostream& err_out) {
  auto stream = client.Open(base::Context::Background(),
                            client.QueryRequest(core::Query{.Text = text, .Mode = "ask"}));
  if (!stream) return base::Fail(Unreachable(stream.error()));
  if (stream->status_code() != 200) return base::Fail(api::Refused(*stream, "ruvod:"));
  bool answered = false;
  std::optional<base::Error> failed;
  auto read = api::ReadEvents(*stream, [&](const core::Event& e) {
    if (e.Type == "token") {
      out << e.Text;
      out.flush();
      answered = true;
    } else if (e.Type == "answer") {
      if (!answered) out << e.Text;
      out << "\n";
      out.flush();
    } else if (e.Type == "abstain") {
      out << "(abstained) " << e.Reason << "\n";
      out.flush();
    } else if (e.Type == "approval") {
      std::string choice = Prompt(in, err_out, e);
      if (auto sent = Resolve(client, e.ID, choice, actor); !sent) {
        err_out << "ruvo: approval: " << sent.error().message() << "\n";
        err_out.flush();
      }
    } else if (e.Type == "error") {
      failed = base::Error(e.Reason);
      return false;
    } else if (e.Type == "done") {
      return false;
    }
    return true;
  });
  if (failed) return base::Fail(*failed);
  return read;
}

int Main(const std::vector<std::string>& args) {
  auto usage = [] {
    std::cerr << Usage() << "\n"
              << "ruvo --help says what each command does\n";
    return 2;
  };
  auto help = [](std::string_view name) {
    std::cout << (name.empty() ? Help() : CommandHelpText(name));
    std::cout.flush();
    return 0;
  };
  // A command given a flag it does not know: its usage, and nothing started.
  auto refused = [](std::string_view name, std::string_view flag) {
    std::cerr << "ruvo " << name << ": unknown flag " << base::Quote(flag)
              << "\nusage: " << FindCommand(name)->usage << "   (ruvo " << name
              << " --help says more)\n";
    return 2;
  };
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  if (IsHelp(cmd) || cmd == "help") {
    if (args.size() > 1 && FindCommand(args[1]) != nullptr) return help(args[1]);
    return help("");
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // For every command but ask and router: --help or -h anywhere asks for its help, and any other
  // argument that begins with "-" is refused.
  auto check_flags = [&](std::initializer_list<std::string_view> known) -> std::optional<int> {
    for (const std::string& a : rest) {
      if (IsHelp(a)) return help(cmd);
    }
    for (const std::string& a : rest) {
      if (a.starts_with("-") &&
          std::find(known.begin(), known.end(), std::string_view(a)) == known.end()) {
        return refused(cmd, a);
      }
    }
    return std::nullopt;
  };
  base::Result<void> result;
  if (cmd == "ctx") {
    if (auto done = check_flags({"--json"})) return *done;
    result = Ctx(!rest.empty() && rest[0] == "--json", std::cout);
  } else if (cmd == "serve") {
    if (auto done = check_flags({"--stdio"})) return *done;
    if (rest.empty() || rest[0] != "--stdio") {
      std::cerr << "usage: ruvo serve --stdio   (HTTP: the service serves /mcp and /v1 on "
                   "RUVO_SERVE_ADDR)\n";
      return 2;
    }
    result = ServeStdio();
  } else if (cmd == "ask" && !rest.empty()) {
    // Only a flag alone is one: a question that holds "--help" among other words is asked.
    if (rest.size() == 1 && IsHelp(rest[0])) return help(cmd);
    if (rest.size() == 1 && rest[0].starts_with("--") && rest[0].size() > 2) {
      return refused(cmd, rest[0]);
    }
    std::string text;
    for (size_t i = 0; i < rest.size(); i++) {
      if (i > 0) text += " ";
      text += rest[i];
    }
    result = Ask(text);
  } else if (cmd == "daemon") {
    if (auto done = check_flags({})) return *done;
    result = RunDaemon();
  } else if (cmd == "router") {
    // The router's words are its own (`router try -h` tries "-h"); help only right after it.
    if (!rest.empty() && (IsHelp(rest[0]) || rest[0] == "help")) return help(cmd);
    if (rest.size() == 2 && IsHelp(rest[1])) return help(cmd);
    if (!rest.empty() && rest[0].starts_with("-")) return refused(cmd, rest[0]);
    result = routerCmd(rest, std::cout);
  } else if (cmd == "settings") {
    if (auto done = check_flags({})) return *done;
    result = settingsCmd(std::cout);
  } else if (cmd == "version" || cmd == "--version") {
    if (cmd == "version") {
      if (auto done = check_flags({})) return *done;
    }
    std::cout << version::Version << "\n";
    return 0;
  } else {
    return usage();
  }
  if (!result) {
    std::cerr << "ruvo: " << result.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace ruvo::cli
