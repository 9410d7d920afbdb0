// A question asked with `ruvo ask` against the real `ruvo daemon`, answered by a scripted
// OpenAI-compatible model server on 127.0.0.1: the prompt the model receives, the streamed
// answer, tool calls with approvals answered at the terminal, the memory and the follow-up.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/text.h"
#include "runtime/testdata/rt_fake_llm.h"
#include "tests/integration/service.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fake = ruvo::runtime::fake;

// Every test here follows one order: queue the model's replies, write the config and any
// fake-program settings, then start the daemon and ask. The model's recorded requests and the
// folders the fake programs leave behind then show what the service did.
class AnswerTest : public ruvo::testing::ServiceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(fakes_.path(), 0700).has_value());
    ASSERT_TRUE(base::MkdirAll(home_.Join("notes"), 0700).has_value());
    llm_.SetRecording(true);
    path_prefix_ = RUVO_RUNTIME_TESTDATA;
    jux_ = std::string(RUVO_RUNTIME_TESTDATA) + "/jux";
    // A process gets its environment when it starts, so these entries must be in place before
    // StartDaemon. The key is the one the first test finds again as "Bearer test-key".
    extra_env_ = {"RUVO_FAKE_DIR=" + fakes_.path(), "RUVO_LLM_BASE_URL=" + llm_.url(),
                  "OPENROUTER_API_KEY=test-key", "USER=ada"};
  }

  void WriteConfig(const std::string& json) {
    ASSERT_TRUE(base::WriteFile(home_.Join("config.json"), json).has_value());
  }

  // `input` is what the command reads as typed at the terminal; the approval test answers its
  // prompt this way. The call returns only once the command has ended.
  base::RunResult Ask(const std::string& text, const std::string& input = "") {
    return Ruvo({"ask", text}, input);
  }

  // The text of the user message of the model request `i`.
  std::string UserPrompt(size_t i) {
    // Returns the first user message. A missing request or user message gives an empty string, so
    // a caller's substring check fails with a readable message instead of reading past the end.
    // Content that is not a plain string comes back as its JSON text.
    auto seen = llm_.requests();
    if (i >= seen.size()) return "";
    for (const auto& m : seen[i].body["messages"]) {
      if (m.value("role", "") != "user") continue;
      return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    return "";
  }

  // Each run of a fake program leaves a numbered folder here, such as zuk.1 or jux.3, with its
  // arguments in `args`; the jux runs also have their process id in `pid`.
  base::TempDir fakes_;
  fake::LLMServer llm_;
};

TEST_F(AnswerTest, StreamsTheAnswerAndRemembersIt) {
  // The three pieces are streamed separately and must come out joined, with one newline at the
  // end: "It is noon.\n".
  llm_.Add(fake::Text({"It is ", "noon", "."}));
  StartDaemon();
  // The prompt carries the desktop context, checked below as "Foreground: unknown", so the
  // question waits for the first snapshot.
  WaitForFirstSnapshot();
  auto ask = Ask("what time is it");
  EXPECT_EQ(ask.status.code, 0) << ask.stderr_data;
  EXPECT_EQ(ask.stdout_data, "It is noon.\n");

  auto seen = llm_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].authorization, "Bearer test-key");
  EXPECT_TRUE(seen[0].body.value("stream", false));
  std::string prompt = UserPrompt(0);
  EXPECT_THAT(prompt, HasSubstr("Foreground: unknown"));
  EXPECT_TRUE(prompt.ends_with("what time is it")) << prompt;

  // The log is read without polling, so the entry has to be on disk by the time the `ask` command
  // has ended.
  auto log = base::ReadFile(home_.Join("memory/qa.jsonl"));
  ASSERT_TRUE(log.has_value());
  EXPECT_THAT(*log,
              HasSubstr(R"("question":"what time is it","answer":"It is noon.","citations":null)"));
}

TEST_F(AnswerTest, FollowUpSeesThePreviousAnswerAndMatchingNotes) {
  ASSERT_TRUE(base::WriteFile(home_.Join("notes/paris.md"),
                              "# Trips\n\nParis weather in spring is mild and rainy.\n")
                  .has_value());
  WriteConfig(R"({"memory":{"enabled":true,"dirs":[")" + home_.Join("notes") + R"("]}})");
  llm_.Add(fake::Text({"Sunny in Paris today."}));
  llm_.Add(fake::Text({"Rain tomorrow."}));
  StartDaemon();
  EXPECT_EQ(Ask("what is the weather in Paris").stdout_data, "Sunny in Paris today.\n");
  EXPECT_EQ(Ask("and tomorrow?").stdout_data, "Rain tomorrow.\n");
  // Each question takes one model request here, so request 1 belongs to the second question. That
  // question does not mention Paris, and the note says nothing of sun, so the sentence can only
  // come from the first answer.
  std::string follow_up = UserPrompt(1);
  EXPECT_THAT(follow_up, HasSubstr("Sunny in Paris today."));
  EXPECT_THAT(UserPrompt(0), HasSubstr("Paris weather in spring is mild and rainy."));
}

TEST_F(AnswerTest, OffersTheToolkitAndRunsTheSkillTool) {
  std::string skills = home_.Join("skills");
  ASSERT_TRUE(base::MkdirAll(skills + "/packing", 0700).has_value());
  ASSERT_TRUE(base::WriteFile(skills + "/packing/SKILL.md",
                              "---\nname: packing\ndescription: Packs a suitcase\n---\n\n"
                              "Roll the shirts; shoes go at the bottom.\n")
                  .has_value());
  // The second folder does not exist; it must not keep the skill in the first one from being
  // offered.
  WriteConfig(R"({"machine":{"enabled":true},"skills":{"enabled":true,"dirs":[")" + skills +
              R"(","/no/such/folder"],"enabled_names":["packing"]}})");
  // A tool call costs two requests: the model asks for the tool, then gets its result in a second
  // request and answers that with text.
  llm_.Add(fake::ToolCall("s1", "skill", R"({"name":"packing"})"));
  llm_.Add(fake::Text({"Roll your shirts."}));
  StartDaemon();
  auto ask = Ask("how do I pack");
  EXPECT_EQ(ask.status.code, 0) << ask.stderr_data;
  EXPECT_EQ(ask.stdout_data, "Roll your shirts.\n");

  auto seen = llm_.requests();
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> offered;
  for (const auto& t : seen[0].body["tools"]) offered.push_back(t["function"]["name"]);
  // The match is exact apart from the order, so a tool added to the toolkit fails this test until
  // it is listed here.
  EXPECT_THAT(offered,
              ::testing::UnorderedElementsAre("machine", "act", "zuk", "remember", "skill"));
  // The first request is checked for the skill's name and description only; its instructions are
  // looked for in the second, after the model has called the tool.
  std::string first = base::json::Marshal(seen[0].body["messages"]);
  EXPECT_THAT(first, HasSubstr("## Available Skills"));
  EXPECT_THAT(first, HasSubstr("**packing**: Packs a suitcase"));
  std::string second = base::json::Marshal(seen[1].body["messages"]);
  EXPECT_THAT(second, HasSubstr("Roll the shirts; shoes go at the bottom."));
}

TEST_F(AnswerTest, AccountWriteWaitsForApprovalAtTheTerminal) {
  WriteConfig(R"({"machine":{"enabled":true,"approve":"ask"}})");
  const std::string send = R"({"args":["mail","send","--to","bob@example.com"],"body":"hi"})";
  // Replies are used in order, two for each question: a tool call, then the text that follows its
  // outcome. That makes four requests in all, and request 1 is the one sent after the denial.
  llm_.Add(fake::ToolCall("c1", "zuk", send));
  llm_.Add(fake::Text({"Not sent."}));
  llm_.Add(fake::ToolCall("c2", "zuk", send));
  llm_.Add(fake::Text({"Sent."}));
  StartDaemon();

  // Denied: the step never runs, and the model reads the refusal.
  auto denied = Ask("mail bob", "2\n");
  EXPECT_EQ(denied.status.code, 0) << denied.stderr_data;
  EXPECT_EQ(denied.stdout_data, "Not sent.\n");
  EXPECT_THAT(denied.stderr_data, HasSubstr("approval needed: "));
  EXPECT_THAT(denied.stderr_data, HasSubstr("  1) Allow\n  2) Deny\nchoose: "));
  EXPECT_FALSE(base::Exists(fakes_.Join("zuk.1")));

  // Allowed: the program runs with the arguments and body the model gave.
  auto allowed = Ask("mail bob again", "Allow\n");
  // The first question was answered with the option's number, this one with its label; both forms
  // have to work.
  EXPECT_EQ(allowed.status.code, 0) << allowed.stderr_data;
  EXPECT_EQ(allowed.stdout_data, "Sent.\n");
  // The allowed run is number 1, which also shows that the denied one never started the program.
  auto args = base::ReadFile(fakes_.Join("zuk.1/args"));
  ASSERT_TRUE(args.has_value());
  // Each argument ends with a NUL byte, so the length is given: 5 + 5 + 5 + 16 = 31. Without it
  // the string would stop after "mail".
  EXPECT_EQ(*args, std::string("mail\0send\0--to\0bob@example.com\0", 31));

  auto seen = llm_.requests();
  ASSERT_EQ(seen.size(), 4u);
  std::string refusal = base::json::Marshal(seen[1].body["messages"]);
  EXPECT_THAT(refusal, HasSubstr("\"role\":\"tool\""));
  EXPECT_THAT(refusal, HasSubstr("c1"));
}

TEST_F(AnswerTest, StoppingEndsTheQuestionAndTheProgramsItStarted) {
  WriteConfig(R"({"machine":{"enabled":true}})");
  // The desktop program never finishes by itself (far beyond the act tool's own time limit).
  ASSERT_TRUE(base::WriteFile(fakes_.Join("jux.launch.sleep"), "300").has_value());
  llm_.Add(fake::ToolCall("c1", "act", R"({"action":"launch_app","value":"Calculator"})"));
  // A default instead of a queued reply, because the test does not fix whether the model is asked
  // again once the program is stopped.
  llm_.SetDefault(fake::Text({"Started."}));
  StartDaemon();

  // Started in the background, since Ask would block until the question ends, and here it ends
  // only when the service is stopped.
  base::Command cmd{
      .path = RUVO_EXE, .args = {"ask", "open the calculator"}, .env = Env(), .clear_env = true};
  cmd.stdout_sink = base::Sink::Discard();
  cmd.stderr_sink = base::Sink::Discard();
  auto ask = base::Process::Start(cmd);
  ASSERT_TRUE(ask.has_value()) << ask.error().message();

  // The question is inside the program: find its run (the one whose first argument is launch).
  int pgid = 0;
  // Polls for up to 60 s (1200 rounds of 50 ms). Other jux runs may come first, so each round goes
  // through the folders from 1 up to the first missing number.
  for (int i = 0; i < 1200 && pgid == 0; i++) {
    for (int n = 1; n < 100; n++) {
      const std::string run = fakes_.Join("jux." + std::to_string(n));
      if (!base::Exists(run)) break;
      auto args = base::ReadFile(run + "/args");
      auto pid = base::ReadFile(run + "/pid");
      // The seven bytes include the NUL, so the whole first argument must be "launch". A run whose
      // files are not there yet is looked at again in the next round.
      if (args && pid && args->starts_with(std::string("launch\0", 7))) pgid = std::stoi(*pid);
    }
    if (pgid == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(pgid, 0) << "the act tool never ran jux launch";

  const auto stop = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon_->Signal(SIGTERM).has_value());
  auto status = daemon_->WaitFor(60s);
  ASSERT_TRUE(status.has_value()) << "the service did not stop";
  const auto took = std::chrono::steady_clock::now() - stop;
  EXPECT_EQ(status->code, 0) << Log();
  // Not a speed check: the act tool's own limit is 10 s, and a stop that left the program to it
  // would wait that long (it takes a fraction of a second).
  EXPECT_LT(took, std::chrono::seconds(10));
  std::cout << "service stopped "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after SIGTERM\n";

  // The program and everything it started are gone, and the question has ended.
  bool gone = false;
  for (int i = 0; i < 1200 && !gone; i++) {
    // Signal 0 to a negative id sends nothing and only asks whether the process group still has a
    // member. ESRCH alone means it is empty; any other result keeps the loop waiting.
    gone = ::kill(-pgid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "process group " << pgid << " still runs";
  EXPECT_TRUE(ask->WaitFor(60s).has_value());
}

// A model server on 127.0.0.1 that takes one connection, reads the request and never answers; it
// notes when the other side closes that connection.
class SilentModel {
 public:
  // Binds to port 0, so the kernel picks a free port, which getsockname reads back. The socket
  // listens before the constructor returns, so url() can be handed out at once.
  SilentModel() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      // Published so that the destructor can wake the thread while it is blocked in recv.
      conn_.store(conn);
      std::string got;
      char buf[65536];
      for (;;) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // the other side going away.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        // The blank line ends the HTTP headers, so `asked` may fire before the whole body has
        // arrived.
        if (got.find("\r\n\r\n") != std::string::npos) asked.Notify();
      }
      // Set before the notification, so a test reads it only after waiting for `closed`.
      closed_at = std::chrono::steady_clock::now();
      closed.Notify();
    });
  }
  ~SilentModel() {
    ::shutdown(fd_, SHUT_RDWR);
    if (int conn = conn_.load(); conn >= 0) ::shutdown(conn, SHUT_RDWR);
    ::close(fd_);
    // The shutdowns above end a blocked accept or recv, without which this join could wait
    // forever. The connection is closed only after the join, so its descriptor number cannot be
    // reused while the thread still reads from it.
    if (thread_.joinable()) thread_.join();
    if (int conn = conn_.load(); conn >= 0) ::close(conn);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  base::Signal asked, closed;
  std::chrono::steady_clock::time_point closed_at;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

// A client that sends its question and one stray byte more, then goes away while the model is
// silent: the service notices, cancels the question and closes its connection to the model.
TEST_F(AnswerTest, ClientLeavingAfterStrayBytesCancelsTheQuestion) {
  SilentModel model;
  // Replaces the whole list from SetUp, so the entries still needed are repeated, with the model's
  // address now that of the silent one.
  extra_env_ = {"RUVO_FAKE_DIR=" + fakes_.path(), "RUVO_LLM_BASE_URL=" + model.url(),
                "OPENROUTER_API_KEY=test-key"};
  StartDaemon();
  auto token = base::ReadFile(home_.Join("token"));
  ASSERT_TRUE(token.has_value());
  // The token file ends with a newline, which would break the header line if it were kept.
  std::string bearer(base::TrimSpace(*token));

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string sock = home_.Join("ruvod.sock");
  std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string body = R"({"text":"are you there"})";
  // Content-Length counts the 24 bytes of the JSON body, so the "x" is a 25th byte outside the
  // request. While it lies unread, a peek at the socket finds data and not the end of the stream.
  const std::string request = "POST /query HTTP/1.1\r\nHost: ruvod\r\nAuthorization: Bearer " +
                              bearer + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body + "x";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The client leaves only once the model has been asked, so there is a question under way to
  // cancel.
  ASSERT_TRUE(model.asked.WaitFor(60s)) << Log();

  const auto left = std::chrono::steady_clock::now();
  ::close(fd);
  // The model never closes the connection itself, so this can only fire when the service's side of
  // it ends.
  ASSERT_TRUE(model.closed.WaitFor(60s)) << "the model connection stayed open";
  std::cout << "model connection closed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(model.closed_at - left).count()
            << " ms after the client left\n";
}

}  // namespace
