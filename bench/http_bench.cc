// The local API's hot paths over a unix socket, measured from a plain socket client:
//   BM_SseEvent:  one server-sent event, from the handler's Send to the client holding its bytes.
//   BM_RoundTrip: one GET on a kept-alive connection, request out to response in.
//   BM_RoundTripClient: the same GET through base's HTTP client (libcurl, unix-socket transport).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/http_client.h"
#include "base/http_router.h"
#include "base/http_server.h"
#include "base/sse.h"
#include "base/sync.h"

namespace {

namespace http = base::http;

// Returns a connected, blocking stream descriptor that the caller must close, or -1 when the
// connection is refused.
int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The structure was zeroed above and at most size - 1 bytes are copied, so the path always ends
  // with a zero byte.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because a stream socket may take only part of the data in one call; the view shrinks by
// what was taken. Empty data succeeds without a call. MSG_NOSIGNAL makes a closed peer show up as
// a false return instead of a SIGPIPE that would end the program.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `buf` ends with `suffix`.
bool ReadUntilSuffix(int fd, std::string* buf, std::string_view suffix) {
  char chunk[16384];
  // The whole buffer is tested, so a suffix split over two reads is still found, and a buffer that
  // already ends with it returns without reading. The suffix must be the last thing the peer sends
  // before it waits; bytes after it in the same read would keep the loop going.
  while (!buf->ends_with(suffix)) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Reads exactly `n` bytes.
bool ReadExactly(int fd, char* out, size_t n) {
  while (n > 0) {
    // Asks for no more than what is still missing, so bytes of a following event stay in the
    // socket.
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A server with the benchmark routes on a unix socket in a temporary folder.
class BenchServer {
 public:
  BenchServer() {
    std::string t = (std::filesystem::temp_directory_path() / "httpbench.XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why it gets the string's own writable buffer.
    dir_ = ::mkdtemp(t.data());
    path_ = dir_ + "/s.sock";
    mux_ = std::make_shared<http::ServeMux>();
    (void)mux_->Handle("GET /ping", [](http::ResponseWriter& w, http::ServerRequest&) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write("pong");
    });
    (void)mux_->Handle("GET /events", [this](http::ResponseWriter& w, http::ServerRequest& r) {
      base::sse::Writer events(w);
      stream_.Push(events);
      // The benchmark thread sends through the writer it took from the queue, so the handler has
      // to stay here, keeping its response open, until the request's context ends.
      r.context().Wait();
      events.Close();
    });
    listener_ = http::ListenUnix(path_, 0600).value();
    // The handler holds its own share of the mux, so the routes live as long as the server does.
    server_ = std::make_unique<http::Server>(
        [mux = mux_](http::ResponseWriter& w, http::ServerRequest& r) { mux->ServeHTTP(w, r); });
    thread_ = std::thread([this] { server_->Serve(*listener_); });
  }
  ~BenchServer() {
    // The order matters: the thread sits in Serve, so the server is closed before the join, and
    // the server and listener are freed only once the thread that uses them has ended. The folder
    // with the socket goes last.
    server_->Close();
    thread_.join();
    server_.reset();
    listener_.reset();
    std::filesystem::remove_all(dir_);
  }

  const std::string& path() const { return path_; }
  // The writer of the next /events request.
  std::optional<base::sse::Writer> NextStream() { return stream_.Pop(); }

 private:
  std::string dir_, path_;
  std::shared_ptr<http::ServeMux> mux_;
  // Carries writers from the handler's thread to the benchmark's thread.
  base::Queue<base::sse::Writer> stream_;
  std::unique_ptr<http::Listener> listener_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// Each iteration sends one event and reads it back whole before the next, so at most one event is
// under way and the figure is latency, not batched throughput. Connecting and reading the response
// header happen before the timed loop.
void BM_SseEvent(benchmark::State& state) {
  BenchServer srv;
  int fd = ConnectUnix(srv.path());
  if (fd < 0 || !SendAll(fd, "GET /events HTTP/1.1\r\nHost: ruvod\r\n\r\n")) {
    state.SkipWithError("cannot reach the server");
    return;
  }
  std::optional<base::sse::Writer> events = srv.NextStream();
  const std::string data =
      R"({"type":"token","text":"a piece of the answer, about as long as a model's token run"})";
  // The first event carries the header; after it every event is one chunk of known size.
  events->Send("token", data);
  std::string head;
  const std::string frame = "event: token\ndata: " + data + "\n\n";
  char size_line[32];
  // Builds the exact bytes of one HTTP chunk: size in hex, CRLF, frame, CRLF. Here data is 85
  // bytes and the frame 13 + 6 + 85 + 2 = 106, so the size line is "6a" and the chunk takes 4 +
  // 106 + 2 = 112 bytes.
  snprintf(size_line, sizeof size_line, "%zx\r\n", frame.size());
  const std::string chunk = size_line + frame + "\r\n";
  // Consumes the header and the first event together, leaving the socket exactly at a chunk
  // boundary. The fixed-size reads in the loop depend on that.
  if (!ReadUntilSuffix(fd, &head, chunk)) {
    state.SkipWithError("stream did not start");
    return;
  }
  std::string got(chunk.size(), '\0');
  for (auto _ : state) {
    events->Send("token", data);
    if (!ReadExactly(fd, got.data(), got.size())) {
      state.SkipWithError("stream ended");
      break;
    }
  }
  // Compares only the last event read, outside the loop, so the check costs no measured time.
  if (got != chunk) state.SkipWithError("unexpected bytes on the stream");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
  ::close(fd);
}
// Wall time is used because part of the work runs on the server's side, which the CPU time of this
// thread would leave out.
BENCHMARK(BM_SseEvent)->UseRealTime();

void BM_RoundTrip(benchmark::State& state) {
  BenchServer srv;
  int fd = ConnectUnix(srv.path());
  if (fd < 0) {
    state.SkipWithError("cannot reach the server");
    return;
  }
  const std::string request =
      "GET /ping HTTP/1.1\r\nHost: ruvod\r\nAuthorization: Bearer x\r\n\r\n";
  std::string buf;
  for (auto _ : state) {
    // Without this the previous reply would still end with the suffix, and the read would return
    // at once without waiting for the new one.
    buf.clear();
    // The blank line before the body is part of the suffix, so the match works whatever headers
    // come first. It relies on the body arriving unchunked, since a chunked reply would end with
    // its zero-size chunk instead.
    if (!SendAll(fd, request) || !ReadUntilSuffix(fd, &buf, "\r\n\r\npong")) {
      state.SkipWithError("request failed");
      break;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

void BM_RoundTripClient(benchmark::State& state) {
  BenchServer srv;
  http::ClientOptions options;
  options.unix_socket = srv.path();
  // One client serves all iterations, so its setup is not timed. The connection goes to the socket
  // path in the options; the host in the URL does not choose the destination.
  http::Client client(options);
  http::Request req;
  req.url = "http://ruvod/ping";
  req.headers.Set("Authorization", "Bearer x");
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    base::Result<http::Response> resp = client.Do(ctx, req);
    if (!resp || resp->body != "pong") {
      state.SkipWithError(resp ? "unexpected body" : resp.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_RoundTripClient)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
