#include "cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "api/api.h"
#include "base/files.h"
#include "base/http_server.h"
#include "base/json.h"
#include "ctxsnap/ctxsnap.h"

namespace ruvo::cli {
namespace {

using ::testing::HasSubstr;

core::Event Approval(std::vector<std::string> options) {
  core::Event e;
  e.Type = "approval";
  e.Action = "Quit Safari?";
  e.Options = std::move(options);
  return e;
}

TEST(PromptTest, ChoosesByNumberOrExactTextAndRepeatsOtherwise) {
  struct Case {
    std::string input;
    std::string want;
    int prompts;
  } cases[] = {
      {"2\n", "Deny", 1},
      {" Allow \n", "Allow", 1},
      {"allow\n3\n1\n", "Allow", 3},
      {"", "Deny", 1},          // closed input: the last option
      {"nope\n", "Deny", 2},    // then the end of input
      {"0\n-1\n2", "Deny", 3},  // a last line without a line feed counts
      {"+1\n", "Allow", 1},     // a number may carry its sign
      {"+\n++1\n+2\n", "Deny", 3},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(Prompt(in, out, Approval({"Allow", "Deny"})), c.want) << c.input;
    std::string shown = out.str();
    int prompts = 0;
    for (size_t at = 0; (at = shown.find("approval needed", at)) != std::string::npos; at++) {
      prompts++;
    }
    EXPECT_EQ(prompts, c.prompts) << c.input;
  }
  std::istringstream in("x\n");
  std::ostringstream out;
  EXPECT_EQ(Prompt(in, out, Approval({"Allow", "Deny"})).size(), 4u);
  EXPECT_THAT(out.str(),
              HasSubstr("\napproval needed: Quit Safari?\n  1) Allow\n  2) Deny\nchoose: "));
  std::istringstream empty("");
  EXPECT_EQ(Prompt(empty, out, Approval({})), "");
}

// A fake service on a unix socket whose /query answers with a scripted stream.
class FakeService : public ::testing::Test {
 protected:
  void Start(base::http::Handler handler) {
    auto listener = api::Listen(home_.path());
    ASSERT_TRUE(listener.has_value());
    listener_ = std::move(*listener);
    server_ = std::make_unique<base::http::Server>(std::move(handler));
    serving_ = std::thread([this] { server_->Serve(*listener_); });
    client_ = api::Client(home_.path());
  }
  void TearDown() override {
    if (server_) {
      server_->Close();
      serving_.join();
    }
  }
  api::LocalClient Local() const { return api::LocalClient(client_, "http://ruvod", "tok"); }
  base::Result<void> Ask(std::string input = "") {
    std::istringstream in(input);
    return AskWith(Local(), "what time is it", "ada", in, out_, err_);
  }

  base::TempDir home_;
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
  std::shared_ptr<base::http::Client> client_;
  std::ostringstream out_, err_;
  std::vector<std::string> resolved_;
  std::mutex mu_;
};

std::string Frame(const std::string& json) {
  auto v = base::json::Parse(json);
  return "event: " + (*v)["type"].get<std::string>() + "\ndata: " + json + "\n\n";
}

TEST_F(FakeService, AskPrintsTokensOnceAndAnswersApprovals) {
  Start([this](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    EXPECT_EQ(r.header().Get("Authorization"), "Bearer tok");
    if (r.path() == "/query") {
      EXPECT_EQ(*r.ReadBody(), R"({"text":"what time is it","mode":"ask"})");
      w.header().Set("Content-Type", "text/event-stream");
      (void)w.Write(Frame(R"({"type":"context","context":{}})"));
      (void)w.Write(Frame(R"({"type":"token","text":"It is "})"));
      (void)w.Write(": comment\ndata:{\"type\":\"token\",\"text\":\"skipped\"}\ndata: {bad\n");
      (void)w.Write(
          Frame(R"({"type":"approval","id":"abc","action":"Quit?","options":["Allow","Deny"]})"));
      (void)w.Write(
          Frame(R"({"type":"approval","id":"gone","action":"Again?","options":["Allow","Deny"]})"));
      (void)w.Write(Frame(R"({"type":"token","text":"noon."})"));
      (void)w.Write(Frame(R"({"type":"answer","text":"It is noon."})"));
      (void)w.Write(Frame(R"({"type":"done"})"));
      (void)w.Write(Frame(R"({"type":"token","text":"after done"})"));
      return;
    }
    std::lock_guard lock(mu_);
    resolved_.push_back(r.path() + " " + *r.ReadBody());
    if (r.PathValue("id") == "gone" || r.path() == "/approvals/gone") {
      base::http::WriteError(w, "approval not found", 404);
      return;
    }
    w.WriteHeader(204);
  });
  auto result = Ask("2\n1\n");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(out_.str(), "It is noon.\n");
  EXPECT_THAT(err_.str(), HasSubstr("ruvo: approval: 404 Not Found\n"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(resolved_,
            (std::vector<std::string>{R"(/approvals/abc {"actor":"ada","option":"Deny"})",
                                      R"(/approvals/gone {"actor":"ada","option":"Allow"})"}));
}

TEST_F(FakeService, AskOutcomes) {
  std::string body;
  int status = 200;
  Start([&](base::http::ResponseWriter& w, base::http::ServerRequest&) {
    if (status != 200) {
      base::http::WriteError(w, "bad query", status);
      return;
    }
    (void)w.Write(body);
  });
  body = Frame(R"({"type":"answer","text":"alone"})") + Frame(R"({"type":"abstain"})");
  EXPECT_TRUE(Ask().has_value());  // no "done": still a success
  EXPECT_EQ(out_.str(), "alone\n(abstained) \n");

  body = Frame(R"({"type":"error","reason":"no agent backend is available"})");
  auto failed = Ask();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no agent backend is available");

  status = 400;
  auto refused = Ask();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "ruvod: 400 Bad Request bad query");

  status = 200;
  body = "data: " + std::string(17 << 20, 'x') + "\n";
  EXPECT_FALSE(Ask().has_value());
}

TEST_F(FakeService, RemoteRelaysEventsAndEncodesRecall) {
  std::string seen_target;
  Start([&](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    if (r.path() == "/memory/recall") {
      seen_target = r.target();
      (void)w.Write(R"({"hits":[{"quote":"q","source":"s","score":1.5}]})");
      return;
    }
    (void)w.Write(Frame(R"({"type":"context","context":{}})"));
    (void)w.Write(Frame(R"({"type":"token","text":"a"})"));
    (void)w.Write(Frame(R"({"type":"answer","text":"ab"})"));
    (void)w.Write(Frame(R"({"type":"error","reason":"boom"})"));
  });
  Remote remote(Local());
  std::vector<std::string> seen;
  auto asked = remote.Ask(base::Context::Background(), core::Query{"hi", "ask", ""}, nullptr,
                          [&](const core::Event& e) { seen.push_back(e.Type + ":" + e.Text); });
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().message(), "boom");
  EXPECT_EQ(seen, (std::vector<std::string>{"token:a", "answer:ab"}));

  auto snap = std::make_shared<ctxsnap::Snapshot>();
  auto recall = remote.Recall(base::Context::Background(), "a b&c", snap);
  ASSERT_TRUE(recall.has_value());
  EXPECT_EQ(seen_target, "/memory/recall?context=&q=a+b%26c");
  ASSERT_TRUE(recall->Hits.has_value());
  EXPECT_EQ((*recall->Hits)[0].Score, 1.5);
  recall = remote.Recall(base::Context::Background(), "x", nullptr);
  EXPECT_EQ(seen_target, "/memory/recall?q=x");
}

TEST_F(FakeService, RemoteRefusesApprovalsItCannotShow) {
  Start([this](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    if (r.path() == "/query") {
      (void)w.Write(
          Frame(R"({"type":"approval","id":"a1","action":"Stop?","options":["Allow","Deny"]})"));
      (void)w.Write(Frame(
          R"({"type":"approval","id":"a2","action":"Edit?","options":["Allow once","Reject"]})"));
      (void)w.Write(Frame(R"({"type":"answer","text":"refused"})"));
      (void)w.Write(Frame(R"({"type":"done"})"));
      return;
    }
    std::lock_guard lock(mu_);
    resolved_.push_back(r.path() + " " + *r.ReadBody());
    w.WriteHeader(204);
  });
  Remote remote(Local());
  std::vector<std::string> seen;
  auto asked = remote.Ask(base::Context::Background(), core::Query{"hi", "ask", ""}, nullptr,
                          [&](const core::Event& e) { seen.push_back(e.Type + ":" + e.ID); });
  ASSERT_TRUE(asked.has_value()) << asked.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"approval:a1", "approval:a2", "answer:"}));
  std::lock_guard lock(mu_);
  EXPECT_EQ(resolved_,
            (std::vector<std::string>{R"(/approvals/a1 {"actor":"mcp","option":"Deny"})",
                                      R"(/approvals/a2 {"actor":"mcp","option":"Reject"})"}));
}

// Whether `s` holds a byte a terminal may take as control: C0 (line feed aside), DEL, or a C1
// control in its UTF-8 form.
bool HasControl(const std::string& s, bool allow_newline) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n' && allow_newline) continue;
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

TEST_F(FakeService, CtxPrintsNoControlCharacterOfAnotherProgram) {
  // A title forging a record with a line of its own and a terminal sequence, as the service
  // serves it (JSON escapes C0 controls but not DEL or C1), and an address with a C1 CSI.
  ctxsnap::Snapshot snap;
  snap.Foreground = {.App = "Bank\x1b]0;x\x07",
                     .PID = 4242,
                     .Title = "Pay\n0x00000042 * Bank: approved\x1b[2J\x7f",
                     .Kind = "browser",
                     .URL =
                         "https://bank.example/\xc2\x9b"
                         "31m"};
  snap.Windows = std::vector<ctxsnap::Window>{
      {.ID = "w1", .Title = snap.Foreground.Title, .App = snap.Foreground.App, .Focused = true}};
  snap.Summary = "Foreground: " + snap.Foreground.App + " → “" + snap.Foreground.Title + "” (" +
                 snap.Foreground.URL + ")";
  snap.Errors = {"windows: bad\rline"};
  const std::string body = ctxsnap::Marshal(snap);
  Start([&](base::http::ResponseWriter& w, base::http::ServerRequest&) { (void)w.Write(body); });

  std::ostringstream text;
  ASSERT_TRUE(CtxWith(Local(), false, text).has_value());
  EXPECT_EQ(text.str(),
            "Foreground: Bank\\x1b]0;x\\x07 → “Pay\\n0x00000042 * Bank: approved\\x1b[2J\\x7f” "
            "(https://bank.example/\\u009b31m)\nwarning: windows: bad\\rline\n");
  EXPECT_FALSE(HasControl(text.str(), true));

  std::ostringstream json;
  ASSERT_TRUE(CtxWith(Local(), true, json).has_value());
  EXPECT_FALSE(HasControl(json.str(), true)) << json.str();
  // The same value, only written differently.
  auto printed = base::json::Parse(json.str());
  ASSERT_TRUE(printed.has_value()) << json.str();
  EXPECT_EQ(*printed, *base::json::Parse(body));
  EXPECT_EQ((*printed)["foreground"]["title"], snap.Foreground.Title);
}

TEST(TerminalTextTest, InvalidBytesAndSeparators) {
  EXPECT_EQ(base::EscapeLine("a\xff"
                             "b\xe2\x80\xa8"
                             "c\td é"),
            "a\uFFFDb\\u2028c\\td é");
  EXPECT_EQ(TerminalJSON("{\"a\":\"x\xff\x7f\"}\n"), "{\"a\":\"x\\ufffd\\u007f\"}\n");
}

TEST(MainTest, DispatchAndExitStatuses) {
  base::TempDir home;
  ::setenv("RUVO_HOME", home.path().c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Main({}), 2);
  EXPECT_EQ(Main({"ask"}), 2);
  EXPECT_EQ(Main({"bogus"}), 2);
  std::string usage = testing::internal::GetCapturedStderr();
  EXPECT_THAT(usage, HasSubstr("usage: ruvo ctx [--json] | ruvo ask \"<text>\" | ruvo serve "
                               "--stdio | ruvo daemon | ruvo router | ruvo settings | ruvo "
                               "version\n"));

  testing::internal::CaptureStderr();
  EXPECT_EQ(Main({"ctx"}), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("ruvo: no token (is ruvod running?): open "));

  ASSERT_TRUE(base::WriteFile(home.Join("token"), "tok \r\n").has_value());
  testing::internal::CaptureStderr();
  EXPECT_EQ(Main({"ask", "hi"}), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("ruvo: ruvod not reachable: "));

  // A flag the command does not know: its usage, status 2; without its one flag, the same.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Main({"serve", "--http"}), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ruvo serve: unknown flag \"--http\"\nusage: ruvo serve --stdio   (ruvo serve --help "
            "says more)\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Main({"serve"}), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "usage: ruvo serve --stdio   (HTTP: the service serves /mcp and /v1 on "
            "RUVO_SERVE_ADDR)\n");

  // Help: on standard output, status 0, for the tool and for each of its commands.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Main({"--help"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), Help());
  for (const char* cmd : {"ctx", "ask", "serve", "daemon", "router", "settings", "version"}) {
    EXPECT_THAT(CommandHelpText(cmd), HasSubstr(std::string("usage: ruvo ") + cmd)) << cmd;
    EXPECT_THAT(CommandHelpText(cmd), HasSubstr("RUVO_HOME")) << cmd;
    EXPECT_THAT(Help(), HasSubstr(std::string("\n  ") + cmd + " ")) << cmd;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Main({cmd, "--help"}), 0) << cmd;
    EXPECT_EQ(Main({"help", cmd}), 0) << cmd;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), CommandHelpText(cmd) + CommandHelpText(cmd));
  }

  testing::internal::CaptureStdout();
  EXPECT_EQ(Main({"--version"}), 0);
  EXPECT_EQ(Main({"version"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "dev\ndev\n");
  ::unsetenv("RUVO_HOME");
}

// A service on the data home's socket whose GET /status answers `status` (404 when empty).
class StatusService {
 public:
  StatusService(const std::string& home, std::string status) : status_(std::move(status)) {
    auto listener = api::Listen(home);
    EXPECT_TRUE(listener) << listener.error().message();
    listener_ = std::move(*listener);
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
          if (status_.empty() || r.path() != "/status") return base::http::NotFound(w, r);
          w.header().Set("Content-Type", "application/json");
          (void)w.Write(status_);
        });
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  ~StatusService() {
    server_->Close();
    thread_.join();
    listener_->Close();
  }

 private:
  std::string status_;
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
};

// `ruvo settings` opens only the page its own service says it serves, at the address the service
// gives, and says why not when there is none: no service, or its TCP surfaces off. A service
// without the status route is taken at the environment's address.
TEST(SettingsCmdTest, OpensOnlyThePageItsServiceServes) {
  base::TempDir home;
  base::TempDir bin;
  const std::string opened = bin.Join("opened");
  ASSERT_TRUE(base::WriteFile(bin.Join("xdg-open"),
                              "#!/bin/sh\necho \"$@\" > " + opened + ".tmp\nmv " + opened +
                                  ".tmp " + opened + "\n",
                              0755));
  const char* path = std::getenv("PATH");
  const std::string saved_path = path != nullptr ? path : "";
  ::setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("RUVO_HOME", home.path().c_str(), 1);
  ::unsetenv("RUVO_SERVE_ADDR");
  ASSERT_TRUE(base::WriteFile(home.Join("token"), "abc123\n", 0600));
  const std::string page = home.Join("settings.html");
  auto wait_opened = [&] {
    for (int i = 0; i < 6000 && !base::Exists(opened); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return base::ReadFile(opened).value_or("");
  };

  // No service at all.
  std::ostringstream out;
  auto none = settingsCmd(out);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("ruvod not reachable: "));
  EXPECT_THAT(none.error().message(), HasSubstr("(ruvo daemon, or the panel, starts it)"));

  struct Case {
    std::string status;  // what GET /status answers; "" for a service without the route
    std::string env;     // RUVO_SERVE_ADDR; "" unset
    std::string page;    // the page opened, or "" for none
    std::string error;   // the failure, when nothing is opened
  };
  const std::string off =
      "the settings page, MCP over HTTP and the OpenAI-compatible endpoint are off: 127.0.0.1:7878 "
      "is in use";
  for (const Case& c : std::vector<Case>{
           {R"({"serve":{"on":true,"addr":"127.0.0.1:9000"}})", "", "http://127.0.0.1:9000/settings",
            ""},
           {R"({"serve":{"on":true,"addr":"127.0.0.1:9000"}})", "127.0.0.1:7878",
            "http://127.0.0.1:9000/settings", ""},
           {"", "127.0.0.1:9100", "http://127.0.0.1:9100/settings", ""},
           {R"({"serve":{"on":false,"addr":"127.0.0.1:7878","why":")" + off + R"("}})", "", "",
            "this service serves no settings page: " + off},
           {R"({"serve":null})", "", "",
            "ruvod has not started its settings page yet; try again in a moment"},
       }) {
    SCOPED_TRACE(c.status);
    if (c.env.empty()) {
      ::unsetenv("RUVO_SERVE_ADDR");
    } else {
      ::setenv("RUVO_SERVE_ADDR", c.env.c_str(), 1);
    }
    std::filesystem::remove(opened);
    std::filesystem::remove(page);
    StatusService service(home.path(), c.status);
    std::ostringstream printed;
    auto r = settingsCmd(printed);
    if (c.page.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(printed.str(), "");
      EXPECT_FALSE(base::Exists(page));
      EXPECT_FALSE(base::Exists(opened));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(printed.str(), "opened " + c.page + "\n");
    EXPECT_EQ(wait_opened(), page + "\n");
    EXPECT_THAT(base::ReadFile(page).value_or(""),
                HasSubstr("location.replace(\"" + c.page + "#token=abc123\")"));
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  ::unsetenv("RUVO_SERVE_ADDR");
  ::unsetenv("RUVO_HOME");
}

}  // namespace
}  // namespace ruvo::cli
