#include "RuvoClient/RuvoClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/sync.h"

namespace ruvo::client {
namespace {

using ::testing::ElementsAre;

// Feeds `bytes` to `feed` whole and one byte at a time; both must give the same output.
template <typename F>
std::pair<std::string, std::string> WholeAndByByte(F make_and_feed, const std::string& bytes) {
  std::string whole = make_and_feed(std::vector<std::string>{bytes});
  std::vector<std::string> bytewise;
  for (char c : bytes) bytewise.emplace_back(1, c);
  return {whole, make_and_feed(bytewise)};
}

TEST(ChunkedDecoder, DecodesAtAnySplit) {
  struct Case {
    std::string in;
    std::string want;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", true},
      {"1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n", "abcdefghijklmnopqrstuvwxyz", true},
      {"3\r\nabc\r\nzz\r\nmore", "abc", true},      // an unreadable size ends the body
      {"3\r\nabc\r\n-1\r\n", "abc", true},           // so does a negative one
      {"4\r\nab", "ab", false},                      // data continues in a later read
      {"A\r\n0123456789\r\n", "0123456789", false},  // a size line without its LF waits
  };
  for (const Case& c : cases) {
    auto [whole, bytewise] = WholeAndByByte(
        [](const std::vector<std::string>& pieces) {
          ChunkedDecoder d;
          std::string out;
          for (const auto& p : pieces) out += d.feed(p);
          return out + (d.finished ? "|end" : "");
        },
        c.in);
    EXPECT_EQ(whole, c.want + (c.finished ? "|end" : "")) << c.in;
    EXPECT_EQ(bytewise, whole) << c.in;
  }
  ChunkedDecoder d;
  d.feed("0\r\n\r\n");
  EXPECT_EQ(d.feed("5\r\nhello\r\n"), "");  // nothing after the last chunk
}

TEST(ResponseReader, HeadsAndBodies) {
  struct Case {
    std::string in;
    int status;
    std::string body;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc", 404, "abc", true},
      {"HTTP/1.1\r\n\r\nrest", 0, "rest", false},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: gzip, Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 200, "hi",
       true},
      {"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nabcdef", 200, "abcdef", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabc", 200, "abc", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\na", 200, "a", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345678", 200, "12345678", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n",
       200, "x", true},
  };
  for (const Case& c : cases) {
    auto [whole, bytewise] = WholeAndByByte(
        [](const std::vector<std::string>& pieces) {
          ResponseReader r;
          std::string out;
          for (const auto& p : pieces) out += r.feed(p);
          return std::to_string(r.status.value_or(-1)) + "|" + out + (r.bodyFinished ? "|end" : "");
        },
        c.in);
    EXPECT_EQ(whole, std::to_string(c.status) + "|" + c.body + (c.finished ? "|end" : "")) << c.in;
    EXPECT_EQ(bytewise, whole) << c.in;
  }
}

TEST(SSEParser, SplitsLinesAndMessages) {
  const std::string stream =
      "event: token\ndata: {\"text\":\"a\"}\n\r\n"
      ": a comment\rdata: a\r\ndata: b\n\n"
      "id: 7\n\n"
      "data:  two spaces\n\n"
      "event: done\n\n"
      "data\n\n";
  auto parse = [](const std::vector<std::string>& pieces) {
    SSEParser p;
    std::vector<SSEMessage> all;
    for (const auto& piece : pieces) {
      for (auto& m : p.feed(piece)) all.push_back(std::move(m));
    }
    return all;
  };
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  auto whole = parse({stream});
  EXPECT_EQ(parse(bytes), whole);
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[0], (SSEMessage{"token", R"({"text":"a"})", std::nullopt}));
  EXPECT_EQ(whole[1], (SSEMessage{std::nullopt, "a\nb", std::nullopt}));
  EXPECT_EQ(whole[2], (SSEMessage{std::nullopt, " two spaces", "7"}));  // the id carries over
  EXPECT_EQ(whole[3], (SSEMessage{"done", "", "7"}));
  EXPECT_EQ(whole[4], (SSEMessage{std::nullopt, "", "7"}));
}

TEST(RuvoEvent, DecodingIsLenient) {
  auto decode = [](std::optional<std::string> name, std::string data) {
    return RuvoEvent::decode(SSEMessage{std::move(name), std::move(data), std::nullopt});
  };
  auto token = decode(std::nullopt, R"({"type":"token","text":"hi","context":{"x":1}})");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, RuvoEvent::make("token", "hi"));
  // The event name wins over the data's type.
  EXPECT_EQ(decode("answer", R"({"type":"token","text":"x"})")->type, "answer");
  EXPECT_FALSE(decode(std::nullopt, "not json"));
  EXPECT_FALSE(decode(std::nullopt, ""));
  EXPECT_EQ(*decode("approval", R"({"options":3,"id":"x"})"), RuvoEvent::make("approval"));
  EXPECT_EQ(*decode("answer", R"({"citations":[{"source":"s"}]})"), RuvoEvent::make("answer"));
  auto cited = decode("answer", R"({"text":"t","citations":[{"source":"s","quote":"q"}]})");
  ASSERT_TRUE(cited && cited->citations);
  EXPECT_THAT(*cited->citations, ElementsAre(Citation{"s", "q"}));
  EXPECT_EQ(decode("mystery", "{}")->type, "mystery");

  RuvoEvent a = *cited;
  RuvoEvent b = *cited;
  (*b.citations)[0].quote = "other";
  EXPECT_NE(a, b);
  EXPECT_EQ(RuvoEvent::make("approval", std::nullopt, "id1", std::vector<std::string>{"Allow"})
                .encode(),
            R"({"type":"approval","id":"id1","options":["Allow"]})");

  EXPECT_FALSE(ContextSnapshot::decode(R"({"apps":[]})"));
  EXPECT_FALSE(ContextSnapshot::decode("null"));
  EXPECT_EQ(ContextSnapshot::decode(R"({"summary":"s","extra":1})")->summary, "s");
  EXPECT_EQ((Query{"q", "ask", std::nullopt}).encode(), R"({"text":"q","mode":"ask"})");
  EXPECT_EQ((Query{"q", "ask", "a"}).encode(), R"({"text":"q","mode":"ask","agent":"a"})");

  EXPECT_EQ(RuvoError::http(501, "mode not supported yet: x\n").describe(),
            R"(http(501, "mode not supported yet: x\n"))");
  EXPECT_EQ(RuvoError::notServed().describe(), "notServed");
  EXPECT_EQ(RuvoError::daemonDown("say \"hi\"").describe(), R"(daemonDown("say \"hi\""))");
}

TEST(RuvoClientEnvironment, HomeAndToken) {
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir.Join("token"), "abc\n", 0600));
  auto c = RuvoClient::fromEnvironment({{"RUVO_HOME", dir.path()}});
  EXPECT_EQ(c.token, "abc");
  EXPECT_EQ(c.socketPath, dir.Join("ruvod.sock"));
  EXPECT_EQ(RuvoClient::ruvoHome({{"RUVO_HOME", ""}, {"HOME", "/home/u"}}), "/home/u/.ruvo");
  EXPECT_EQ(RuvoClient::fromEnvironment({{"RUVO_HOME", dir.Join("none")}}).token, "");
}

// A stand-in for the service on a unix socket, answering by path.
class FakeService {
 public:
  FakeService() {
    auto l = base::http::ListenUnix(dir_.Join("ruvod.sock"), 0600);
    listener_ = std::move(*l);
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::ServerRequest& r) { Handle(w, r); });
    thread_ = std::thread([this] { static_cast<void>(server_->Serve(*listener_)); });
  }
  ~FakeService() {
    release_.Notify();
    server_->Close();
    thread_.join();
  }
  RuvoClient client(std::string token = "tok") const {
    return RuvoClient(dir_.Join("ruvod.sock"), std::move(token));
  }

  std::string context_body = R"({"summary":"Safari — Example"})";
  int context_status = 200;
  std::atomic<int> approvals = 0;
  std::string last_approval_target;
  std::string last_approval_body;
  std::string last_auth;
  base::Signal release;  // lets a held question go on
  base::Signal release_;

 private:
  void Handle(base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    last_auth = r.header().Get("Authorization");
    if (r.path() == "/context") {
      w.WriteHeader(context_status);
      static_cast<void>(w.Write(context_body));
    } else if (r.path().starts_with("/approvals/")) {
      last_approval_target = r.target();
      last_approval_body = r.ReadBody().value_or("");
      ++approvals;
      if (r.path() == "/approvals/unknown") return base::http::NotFound(w, r);
      w.WriteHeader(204);
      release.Notify();
    } else if (r.path() == "/query") {
      auto body = base::json::Parse(r.ReadBody().value_or(""));
      const std::string text = body ? (*body)["text"].get<std::string>() : "";
      if (text == "bad mode") return base::http::WriteError(w, "mode not supported yet: x", 501);
      w.header().Set("Content-Type", "text/event-stream");
      auto send = [&](const std::string& event, const std::string& data) {
        static_cast<void>(w.Write("event: " + event + "\ndata: " + data + "\n\n"));
        static_cast<void>(w.Flush());
      };
      send("context", R"({"type":"context"})");
      if (text == "needs approval") {
        send("approval", R"({"type":"approval","id":"a b","action":"Quit","options":["Allow","Deny"]})");
        release.WaitFor(std::chrono::seconds(10));
      }
      send("token", R"({"type":"token","text":"Hel"})");
      send("token", R"({"type":"token","text":"lo"})");
      if (text == "fails") {
        send("error", R"({"type":"error","reason":"boom"})");
        return;
      }
      send("done", R"({"type":"done"})");
      // A service that keeps the stream open after "done": the client must not wait for it.
      release_.WaitFor(std::chrono::seconds(10));
    } else {
      base::http::NotFound(w, r);
    }
  }

  base::TempDir dir_;
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
};

TEST(RuvoClientCalls, Context) {
  FakeService svc;
  auto ok = svc.client().context();
  ASSERT_TRUE(ok) << ok.error().describe();
  EXPECT_EQ(ok->summary, "Safari — Example");
  EXPECT_EQ(svc.last_auth, "Bearer tok");
  svc.context_body = "null";
  EXPECT_EQ(svc.client().context().error(), RuvoError::protocolError("bad /context json"));
  svc.context_status = 401;
  svc.context_body = "unauthorized\n";
  EXPECT_EQ(svc.client().context().error(), RuvoError::http(401, "unauthorized\n"));
  svc.context_status = 404;
  EXPECT_EQ(svc.client().context().error(), RuvoError::notServed());
}

TEST(RuvoClientCalls, QueryStreamsAndApprovalsGoAlongside) {
  FakeService svc;
  RuvoClient client = svc.client();
  std::vector<std::string> seen;
  auto r = client.query(Query{"hello", "ask", std::nullopt}, [] { return false; },
                        [&](const RuvoEvent& e) { seen.push_back(e.type + ":" + e.text.value_or("")); });
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_THAT(seen, ElementsAre("context:", "token:Hel", "token:lo", "done:"));

  // An approval answered on its own connection while the stream waits for it.
  seen.clear();
  r = client.query(Query{"needs approval", "ask", std::nullopt}, [] { return false; },
                   [&](const RuvoEvent& e) {
                     seen.push_back(e.type);
                     if (e.type == "approval") {
                       EXPECT_TRUE(client.resolveApproval(*e.id, "Allow", "mac-ui"));
                     }
                   });
  ASSERT_TRUE(r);
  EXPECT_THAT(seen, ElementsAre("context", "approval", "token", "token", "done"));
  EXPECT_EQ(svc.last_approval_target, "/approvals/a%20b");
  EXPECT_EQ(*base::json::Parse(svc.last_approval_body),
            (nlohmann::ordered_json{{"option", "Allow"}, {"actor", "mac-ui"}}));
  EXPECT_EQ(client.resolveApproval("unknown", "Allow", "mac-ui").error(), RuvoError::notServed());

  seen.clear();
  ASSERT_TRUE(client.query(Query{"fails", "ask", std::nullopt}, nullptr,
                           [&](const RuvoEvent& e) { seen.push_back(e.type); }));
  EXPECT_THAT(seen, ElementsAre("context", "token", "token", "error"));

  auto refused = client.query(Query{"bad mode", "ask", std::nullopt}, nullptr, nullptr);
  EXPECT_EQ(refused.error(), RuvoError::http(501, "mode not supported yet: x\n"));

  // Cancelled from the start: sent, nothing read.
  int events = 0;
  ASSERT_TRUE(client.query(Query{"hello", "ask", std::nullopt}, [] { return true; },
                           [&](const RuvoEvent&) { ++events; }));
  EXPECT_EQ(events, 0);
}

TEST(RuvoClientCalls, Failures) {
  base::TempDir dir;
  RuvoClient missing(dir.Join("ruvod.sock"), "t");
  EXPECT_EQ(missing.context().error(), RuvoError::daemonDown("No such file or directory"));
  std::string long_path = dir.path() + "/";
  long_path += std::string(104 - long_path.size(), 'x');
  EXPECT_EQ(RuvoClient(long_path, "t").context().error(),
            RuvoError::daemonDown("socket path too long"));
  EXPECT_EQ(RuvoClient(long_path.substr(0, 103), "t").context().error(),
            RuvoError::daemonDown("No such file or directory"));

  // A service that closes the connection before answering.
  const std::string path = dir.Join("closer.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  std::thread closer([fd] {
    for (int i = 0; i < 2; i++) {
      int c = ::accept(fd, nullptr, nullptr);
      char buf[4096];
      static_cast<void>(::read(c, buf, sizeof buf));
      ::close(c);
    }
  });
  RuvoClient c(path, "t");
  EXPECT_EQ(c.context().error(), RuvoError::protocolError("no response"));
  EXPECT_TRUE(c.query(Query{"x", "ask", std::nullopt}, nullptr, nullptr));
  closer.join();
  ::close(fd);
}

}  // namespace
}  // namespace ruvo::client
