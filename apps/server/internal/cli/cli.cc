#include "cli/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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

base::Result<void> ServeCmd(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "--stdio") {
    return base::Failf(
        "usage: ruvo serve --stdio   (HTTP: ruvod serves http://127.0.0.1:7878/mcp and /v1)");
  }
  auto remote = Remote::New();
  if (!remote) return base::Fail(remote.error());
  // Standard output carries only the protocol; the server logs on standard error.
  std::shared_ptr<Remote> r = *remote;
  serve::Deps deps{r, r, [r] { return r->Snap(); }, {}};
  return serve::ServeStdio(base::Context::Background(), STDIN_FILENO, STDOUT_FILENO, deps);
}

}  // namespace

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
    std::cerr << Usage() << "\n";
    return 2;
  };
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  base::Result<void> result;
  if (cmd == "ctx") {
    result = Ctx(args.size() > 1 && args[1] == "--json", std::cout);
  } else if (cmd == "serve") {
    result = ServeCmd(std::vector<std::string>(args.begin() + 1, args.end()));
  } else if (cmd == "ask" && args.size() > 1) {
    std::string text;
    for (size_t i = 1; i < args.size(); i++) {
      if (i > 1) text += " ";
      text += args[i];
    }
    result = Ask(text);
  } else if (cmd == "daemon") {
    result = RunDaemon();
  } else if (cmd == "router") {
    result = routerCmd(std::vector<std::string>(args.begin() + 1, args.end()), std::cout);
  } else if (cmd == "settings") {
    result = settingsCmd(std::cout);
  } else if (cmd == "version" || cmd == "--version") {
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
