/*
 * Turns JSON-RPC messages into lines and back, carries them over descriptors or a child process,
 * and pairs calls with their responses. Bytes from a transport's Read pass through Parse or
 * DecodeLenient to Conn::Route, which completes a waiting call, runs the notification handler or
 * queues a job for a worker. Outgoing messages pass through Encode to WriteWithin, where
 * LineWrites lets out one line at a time. Conn::mu_ guards the waiters, the job queue and the
 * worker counts; it is released while handlers run, messages are written and threads are joined.
 */
#include "kestrix/jsonrpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/json.h"
#include "base/sync.h"

namespace kestrix::jsonrpc {

// These are compared by identity through base::Is, so a wrapped one, such as the kTooLong to which
// ProcessTransport adds its limit, still matches.
const base::Error kEOF = base::Error::Sentinel("EOF");
const base::Error kClosed = base::Error::Sentinel("jsonrpc: transport closed");
const base::Error kTooLong = base::Error::Sentinel("jsonrpc: message too long");
const base::Error kNoReply = base::Error::Sentinel("jsonrpc: no reply");

// ---------------------------------------------------------------------------------------------
// Ids and errors

base::Result<ID> ID::FromJSON(const Json& value) {
  if (value.is_null()) return ID();
  if (value.is_string()) return ID(value.get<std::string>());
  if (value.is_number()) {
    ID id;
    // The number is kept as the JSON value rather than converted to int64_t, so an id of 1.5 is
    // echoed as 1.5 and not as 1.
    id.value_ = value;
    return id;
  }
  return base::Fail(Errorf(kInvalidRequest, "invalid id"));
}

// The prefix keeps the types apart: the string "1" gives s1 and the number 1 gives n1, while the
// string "null" gives snull and the null id nnull.
std::string ID::Key() const {
  if (value_.is_string()) return "s" + value_.get<std::string>();
  return "n" + base::json::Marshal(value_);
}

std::string ID::String() const { return base::json::Marshal(value_); }

Json ToJSON(const ErrorObject& e) {
  Json j = Json::object();
  j["code"] = e.code;
  j["message"] = e.message;
  if (e.data) j["data"] = *e.data;
  return j;
}

base::Error AsError(const ErrorObject& e) {
  return base::Error(e.message).WithDetail(std::make_shared<const ErrorObject>(e));
}

ErrorObject ToErrorObject(const base::Error& err) {
  if (const auto* e = err.Detail<ErrorObject>()) return *e;
  // A handler's plain error comes through here on its way to Reply, so its text becomes the
  // message that the peer reads.
  return ErrorObject{kInternalError, err.message(), std::nullopt};
}

base::Error Errorf(int code, std::string message, std::optional<Json> data) {
  return AsError(ErrorObject{code, std::move(message), std::move(data)});
}

// ---------------------------------------------------------------------------------------------
// Messages

Message MakeRequest(ID id, std::string method, std::optional<Json> params) {
  Message m;
  m.kind = Message::kRequest;
  m.id = std::move(id);
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message MakeNotification(std::string method, std::optional<Json> params) {
  Message m;
  m.kind = Message::kNotification;
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message MakeResult(ID id, Json result) {
  Message m;
  m.kind = Message::kResponse;
  m.id = std::move(id);
  m.result = std::move(result);
  return m;
}

Message MakeError(ID id, ErrorObject error) {
  Message m;
  m.kind = Message::kError;
  m.id = std::move(id);
  m.error = std::move(error);
  return m;
}

Json ToJSON(const Message& m) {
  // Json keeps insertion order, so the order of the assignments below is the order of the members
  // on the wire.
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  switch (m.kind) {
    case Message::kRequest:
      j["id"] = m.id.json();
      j["method"] = m.method;
      if (m.params) j["params"] = *m.params;
      break;
    case Message::kNotification:
      j["method"] = m.method;
      if (m.params) j["params"] = *m.params;
      break;
    case Message::kResponse:
      j["id"] = m.id.json();
      // Written even when the result is null: Decode recognises a success by the presence of this
      // member, not by its value.
      j["result"] = m.result;
      break;
    case Message::kError:
      j["id"] = m.id.json();
      j["error"] = ToJSON(m.error);
      break;
  }
  return j;
}

std::string Encode(const Message& m) {
  // HTML characters stay as they are: peers compare texts, not markup. U+2028 and U+2029 are
  // still escaped, so a message never spans lines.
  base::json::WriteOptions options;
  options.escape_html = false;
  return base::json::Marshal(ToJSON(m), options);
}

namespace {

// The id is attached as a second detail beside the ErrorObject, which lets Parse and Run answer
// under the id of the message that failed; where none could be read it is the null id.
base::Error Invalid(std::string message, const ID& id) {
  return Errorf(kInvalidRequest, std::move(message)).WithDetail(std::make_shared<const ID>(id));
}

// One line read the lenient way (Conn::Options::lenient): nullopt for what is dropped.
std::optional<Message> DecodeLenient(std::string_view text) {
  // Repairs the parsed object in place until the strict Decode accepts it, so both ways of reading
  // share one set of final checks. What Decode still rejects is dropped.
  auto parsed = base::json::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json& v = *parsed;
  v["jsonrpc"] = "2.0";
  // A null or empty method counts as absent. With an id the message is then taken as a response;
  // without one Decode rejects it.
  if (auto m = v.find("method"); m != v.end() && (m->is_null() || *m == "")) v.erase(m);
  if (auto p = v.find("params"); p != v.end() && !p->is_object() && !p->is_array()) v.erase(p);
  if (!v.contains("method")) {
    // Makes {"id":1,"result":7,"error":null} a success: the null error would otherwise count as
    // present beside the result.
    if (auto e = v.find("error"); e != v.end() && e->is_null()) v.erase(e);
    // Looked up afresh because an erase invalidates iterators into an ordered_json object.
    if (auto e = v.find("error"); e != v.end()) {
      if (!e->is_object()) return std::nullopt;
      // Only an absent or null code or message is filled in. A code such as "12" stays as it is,
      // fails in Decode and drops the line.
      if (auto c = e->find("code"); c == e->end() || c->is_null()) (*e)["code"] = 0;
      if (auto m = e->find("message"); m == e->end() || m->is_null()) (*e)["message"] = "";
      // Decode wants exactly one of result and error, so the error wins when both are given.
      v.erase("result");
    } else if (!v.contains("result")) {
      v["result"] = nullptr;
    }
  }
  auto m = Decode(v);
  if (!m) return std::nullopt;
  return std::move(*m);
}

}  // namespace

// Reads the id before the other members, so that each later failure can carry it. A method then
// makes the message a request or a notification; without one it must be a response.
base::Result<Message> Decode(const Json& value) {
  if (!value.is_object()) return base::Fail(Invalid("invalid request: not an object", ID()));
  ID id;
  auto id_member = value.find("id");
  bool has_id = id_member != value.end();
  if (has_id) {
    auto read = ID::FromJSON(*id_member);
    if (!read) return base::Fail(Invalid("invalid request: invalid id", ID()));
    id = *read;
  }
  auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() || version->get<std::string>() != "2.0") {
    return base::Fail(Invalid("invalid request: jsonrpc must be \"2.0\"", id));
  }
  Message m;
  m.id = id;
  if (auto method = value.find("method"); method != value.end()) {
    if (!method->is_string()) return base::Fail(Invalid("invalid request: method not a string", id));
    m.method = method->get<std::string>();
    // Presence of the member decides, not its value: {"id":null,"method":"x"} is a request with
    // the null id, while the same object without "id" is a notification.
    m.kind = has_id ? Message::kRequest : Message::kNotification;
    // A null params reads as no params at all, whereas a value such as 5 is refused.
    if (auto params = value.find("params"); params != value.end() && !params->is_null()) {
      if (!params->is_object() && !params->is_array()) {
        return base::Fail(Invalid("invalid request: params must be an object or an array", id));
      }
      m.params = *params;
    }
    return m;
  }
  auto result = value.find("result");
  auto error = value.find("error");
  // The comparison is true when result and error are both absent or both present: {"id":1} gives
  // true == true and is refused, while {"id":1,"result":null} gives false == true and passes.
  if (!has_id || (result == value.end()) == (error == value.end())) {
    return base::Fail(Invalid("invalid request: neither a request nor a response", id));
  }
  if (result != value.end()) {
    m.kind = Message::kResponse;
    m.result = *result;
    return m;
  }
  m.kind = Message::kError;
  // For an error that is not an object both iterators are mere placeholders; the test below checks
  // is_object() first and so does not read through them.
  auto code = error->is_object() ? error->find("code") : error->end();
  auto message = error->is_object() ? error->find("message") : error->end();
  if (!error->is_object() || code == error->end() || !code->is_number_integer() ||
      message == error->end() || !message->is_string()) {
    return base::Fail(Invalid("invalid response: malformed error object", id));
  }
  m.error.code = code->get<int>();
  m.error.message = message->get<std::string>();
  // A "data" of null is kept as a JSON null, which differs from a missing member, where data stays
  // nullopt.
  if (auto data = error->find("data"); data != error->end()) m.error.data = *data;
  return m;
}

base::Result<Batch> Parse(std::string_view text) {
  auto value = base::json::Parse(text);
  if (!value) return base::Fail(Errorf(kParseError, "parse error: " + value.error().message()));
  Batch batch;
  if (value->is_array()) {
    batch.is_batch = true;
    // Fails as a whole, so that the peer gets one error back; an empty Batch would make Run answer
    // nothing.
    if (value->empty()) return base::Fail(Errorf(kInvalidRequest, "invalid request: empty batch"));
    for (const auto& element : *value) {
      auto m = Decode(element);
      if (m) {
        batch.messages.push_back(std::move(*m));
        continue;
      }
      // A bad element does not fail its neighbours: a batch of one valid request and the number 5
      // yields one message and one error with the null id.
      const ID* id = m.error().Detail<ID>();
      batch.errors.push_back(MakeError(id ? *id : ID(), ToErrorObject(m.error())));
    }
    return batch;
  }
  auto m = Decode(*value);
  // Passed on unchanged, because Run takes the id for its answer from this error's detail.
  if (!m) return base::Fail(m.error());
  batch.messages.push_back(std::move(*m));
  return batch;
}

// ---------------------------------------------------------------------------------------------
// Line transport

namespace {

// A pipe whose reading end wakes a waiting read; {-1, -1} when none can be made.
std::array<int, 2> WakePipe() {
  // Both ends are non-blocking. Poke can then drop its byte when the pipe is full, since the bytes
  // already there wake the poller, and Drain stops once the pipe is empty instead of waiting for
  // more.
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) fds = {-1, -1};
  return fds;
}

// Puts a byte in the wake pipe `fds`, waking whoever polls its reading end.
void Poke(const std::array<int, 2>& fds) {
  char c = 'w';
  if (fds[1] >= 0) (void)!::write(fds[1], &c, 1);
}

// Empties the wake pipe `fds`.
void Drain(const std::array<int, 2>& fds) {
  char drain[64];
  while (fds[0] >= 0 && ::read(fds[0], drain, sizeof drain) > 0) {
  }
}

// A descriptor that cannot be examined counts as no socket, so WriteOut uses plain write on it.
bool IsSocket(int fd) {
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// lines_ is built from wake_[0], and members are initialised in the order of their declaration, so
// wake_ has to stay declared before lines_. The callback captures this, which is why the transport
// can be neither copied nor assigned.
LineTransport::LineTransport(int in_fd, int out_fd, size_t max_line)
    : out_fd_(out_fd),
      out_is_socket_(IsSocket(out_fd)),
      wake_(WakePipe()),
      lines_(base::FdSource(in_fd, wake_[0], [this] { return OnWake(); }), max_line,
             base::LineReader::Limit::kLine),
      write_wake_(WakePipe()) {}

// Closes the two wake pipes only. No Read or Write may still be running, as both wait on these
// descriptors.
LineTransport::~LineTransport() {
  for (int fd : {wake_[0], wake_[1], write_wake_[0], write_wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void LineTransport::Wake() { Poke(wake_); }

void LineTransport::Close() {
  // Set before anything is woken, so that a woken thread finds it. The three wakes reach different
  // waiters: writes waiting for their turn, the waiting Read, and the write waiting for room.
  closed_.store(true);
  writes_.Close();
  Wake();
  Poke(write_wake_);
}

base::Result<bool> LineTransport::OnWake() {
  // Drained before the checks: a wake that comes after them leaves its byte in the pipe and is
  // seen next time. Draining last could swallow the wake of a Close that the checks had just
  // missed.
  Drain(wake_);
  if (closed_.load()) return base::Fail(kClosed);
  if (auto err = ctx_->Err()) return base::Fail(*err);
  return false;
}

base::Result<std::string> LineTransport::Read(const base::Context& ctx) {
  // Borrowed for the length of this call so that OnWake can look at it; this is one reason why two
  // Reads must not overlap.
  ctx_ = &ctx;
  auto wake = ctx.AfterDone([this] { Wake(); });
  for (;;) {
    if (closed_.load()) return base::Fail(kClosed);
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (!lines_.Scan()) {
      if (!lines_.err()) return base::Fail(kEOF);
      // Unlike the errors below, this one is not cleared, so later Reads keep failing with it.
      if (base::Is(*lines_.err(), base::kLineTooLong)) return base::Fail(kTooLong);
      // A stop or a read error ends this Read only; the next one goes on with the same line.
      base::Error err = *lines_.err();
      lines_.ClearError();
      return base::Fail(std::move(err));
    }
    if (lines_.line().find_first_not_of(" \t\r") != std::string_view::npos) {
      return std::string(lines_.line());
    }
  }
}

base::Result<void> LineTransport::Write(std::string_view message) {
  return WriteWithin(base::Context::Background(), message);
}

base::Result<void> LineTransport::WriteWithin(const base::Context& ctx, std::string_view message) {
  // A write waiting for room wakes when its context ends.
  auto wake = ctx.AfterDone([this] { Poke(write_wake_); });
  // WriteOut runs only while this write holds the turn, so two lines cannot mix. The context needs
  // two wakes: the poke above for a write waiting for room, and the one in LineWrites::Write for a
  // write waiting for its turn.
  return writes_.Write(ctx, message, [&](std::string_view bytes, bool* partial) {
    size_t done = 0;
    auto written = WriteOut(ctx, bytes, &done);
    *partial = done > 0;
    return written;
  });
}

base::Result<void> LineTransport::WriteOut(const base::Context& ctx, std::string_view bytes,
                                           size_t* done) {
  // poll ignores a negative descriptor, so without this check the loop would wait for room that
  // never comes.
  if (out_fd_ < 0) return base::Failf("write: {}", std::strerror(EBADF));
  while (*done < bytes.size()) {
    if (closed_.load()) return base::Fail(kClosed);
    if (auto err = ctx.Err()) return base::Fail(*err);
    // Without a wake pipe only the first entry is polled; p[1].revents then keeps its initial 0
    // and the test below stays false.
    pollfd p[2] = {{out_fd_, POLLOUT, 0}, {write_wake_[0], POLLIN, 0}};
    if (::poll(p, write_wake_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Failf("write: poll: {}", std::strerror(errno));
    }
    if (p[1].revents != 0) {
      // Possibly left by an earlier writer's context: the checks above tell whether it is ours.
      Drain(write_wake_);
      continue;
    }
    if (p[0].revents == 0) continue;
    const char* from = bytes.data() + *done;
    // On Linux, where PIPE_BUF is 4096, a line of 10000 bytes goes to a pipe as 4096, 4096 and
    // 1808 bytes, with the closed and context checks made again before each piece.
    const size_t rest = bytes.size() - *done;
    // There is room for at least a pipe buffer's worth: a blocking descriptor takes that much
    // without waiting, and a socket is written without waiting at all.
    ssize_t n = out_is_socket_ ? ::send(out_fd_, from, rest, MSG_DONTWAIT | MSG_NOSIGNAL)
                               : ::write(out_fd_, from, std::min<size_t>(rest, PIPE_BUF));
    if (n < 0) {
      // Nothing went out in these cases, so the loop polls again from the same offset.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::Failf("write: {}", std::strerror(errno));
    }
    *done += static_cast<size_t>(n);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Line writes

base::Result<void> LineWrites::Write(const base::Context& ctx, std::string_view message,
                                     const Out& out) {
  // The empty lock closes a gap: a writer that has just found its context alive but does not sleep
  // yet still holds mu_, so the notification cannot fall between its check and its sleep. Push,
  // Pop and Run use the same pattern.
  auto wake = ctx.AfterDone([this] {
    { std::lock_guard lock(mu_); }
    turn_.notify_all();
  });
  std::unique_lock lock(mu_);
  turn_.wait(lock, [&] { return !writing_ || closed_ || ctx.Done(); });
  // Being woken is not the same as having the turn: both ways of giving up are ruled out before
  // writing_ is claimed, and nothing has been written by then.
  if (closed_) return base::Fail(kClosed);
  if (auto err = ctx.Err()) return base::Fail(*err);
  writing_ = true;
  // Copied under the lock, which is then released for the write itself, so that Close and writers
  // whose contexts end are not held up by a slow peer.
  const bool torn = torn_;
  lock.unlock();
  std::string line;
  // Room for the message, its line feed and the line feed that may have to end a torn line.
  line.reserve(message.size() + 2);
  // A line cut short by an earlier write is ended first, so this message arrives whole.
  if (torn) line.push_back('\n');
  line.append(message);
  line.push_back('\n');
  bool partial = false;
  auto written = out(line, &partial);
  lock.lock();
  writing_ = false;
  // A success clears the mark. A failure that put nothing out keeps the earlier state, because the
  // line feed meant to end the old line did not go out either. If only that line feed got out, the
  // next write costs the peer one blank line.
  torn_ = written ? false : (partial || torn);
  lock.unlock();
  // Wakes all waiters: a single one chosen might have an ended context and would leave without
  // passing the turn on.
  turn_.notify_all();
  return written;
}

void LineWrites::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  turn_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Message queue

MessageQueue::MessageQueue(std::string name, size_t max_bytes)
    : name_(std::move(name)), max_bytes_(max_bytes) {}

bool MessageQueue::Push(std::string message, const base::Context* ctx) {
  base::AfterDoneHandle wake;
  if (ctx != nullptr) {
    wake = ctx->AfterDone([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  // The new message's size is not counted, so the queue can pass its bound by one message: with a
  // bound of 4194304 and 4000000 bytes queued, a message of 1000000 still goes in, and the next
  // Push waits at 5000000.
  auto room = [&] { return items_.empty() || bytes_ < max_bytes_; };
  if (!closed_ && !end_ && !room() && !warned_) {
    warned_ = true;
    base::Logf("jsonrpc: {} sends faster than its messages are handled; reading it waits until "
               "{} queued bytes are taken",
               name_, max_bytes_);
  }
  cv_.wait(lock, [&] { return closed_ || end_ || (ctx && ctx->Done()) || room(); });
  // A close, an end or an ended context wins over room, so no message is added behind the end that
  // Pop will report.
  if (closed_ || end_ || (ctx && ctx->Done())) return false;
  bytes_ += message.size();
  items_.push_back(std::move(message));
  // Pushers and poppers wait on the same condition variable, so waking just one might pick the
  // wrong kind.
  cv_.notify_all();
  return true;
}

void MessageQueue::End(std::optional<base::Error> err) {
  {
    std::lock_guard lock(mu_);
    // The first end stands; a later one does not replace its error.
    if (!end_) end_ = err.value_or(kEOF);
  }
  cv_.notify_all();
}

void MessageQueue::Close() {
  // Declared outside the locked block so that the dropped strings are freed after mu_ is released.
  std::deque<std::string> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(items_);
    bytes_ = 0;
  }
  cv_.notify_all();
}

base::Result<std::string> MessageQueue::Pop(const base::Context& ctx) {
  auto wake = ctx.AfterDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty() || end_ || ctx.Done(); });
  // The order of the checks is the rule: Close beats queued messages, a queued message is handed
  // out even when the context has ended, and the context beats the end of the input. At the last
  // line only end_ can have ended the wait, so it is set.
  if (closed_) return base::Fail(kClosed);
  if (!items_.empty()) {
    std::string m = std::move(items_.front());
    items_.pop_front();
    bytes_ -= m.size();
    cv_.notify_all();
    return m;
  }
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::kCanceled));
  return base::Fail(*end_);
}

// ---------------------------------------------------------------------------------------------
// Process transport

base::Result<std::shared_ptr<ProcessTransport>> ProcessTransport::Start(base::Command cmd,
                                                                        size_t max_line,
                                                                        std::string name) {
  // Shared with the two callbacks below, so the queue lives as long as either they or the
  // transport need it.
  auto queue = std::make_shared<MessageQueue>(std::move(name));
  cmd.stdin_mode = base::StdinMode::kPipe;
  // Lines are handed over on the process's reader task; a full queue holds it there.
  cmd.stdout_sink = base::Sink::Lines(
      [queue](std::string line) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) return;  // blank
        // No context is given, so on a full queue only a Pop, an End or a Close lets the reader
        // task go on. After Close the result is false and the line is gone.
        queue->Push(std::move(line));
      },
      max_line);
  cmd.stdout_sink.on_end = [queue, max_line](std::optional<base::Error> err) {
    if (!err) return queue->End();
    // The overlong line is recognised by the text of the error, so this branch depends on that
    // wording.
    if (err->message().find("too long") != std::string::npos) {
      // A limit of 67108864 is a whole multiple of 1 << 20 and reads "64 MiB"; 1500000 is not and
      // reads "1500000 bytes".
      std::string limit = max_line % (1 << 20) == 0 ? fmt::format("{} MiB", max_line >> 20)
                                                    : fmt::format("{} bytes", max_line);
      return queue->End(
          base::Wrapf(kTooLong, "{}: a line over {}", kTooLong.message(), limit));
    }
    queue->End(*err);
  };
  auto p = base::Process::Start(cmd);
  if (!p) return base::Fail(p.error());
  return std::shared_ptr<ProcessTransport>(new ProcessTransport(queue, std::move(*p)));
}

ProcessTransport::ProcessTransport(std::shared_ptr<MessageQueue> queue, base::Process process)
    : queue_(std::move(queue)), process_(std::move(process)) {}

// The body runs before process_ is destroyed, so a reader task held in Push by a full queue is let
// go first.
ProcessTransport::~ProcessTransport() { Close(); }

base::Result<std::string> ProcessTransport::Read(const base::Context& ctx) {
  return queue_->Pop(ctx);
}

base::Result<void> ProcessTransport::Write(std::string_view message) {
  return WriteWithin(base::Context::Background(), message);
}

base::Result<void> ProcessTransport::WriteWithin(const base::Context& ctx,
                                                 std::string_view message) {
  return writes_.Write(ctx, message, [&](std::string_view bytes, bool* partial) {
    auto written = process_.Write(ctx, bytes);
    // The process does not say how much went out: a write ended by its context may have
    // left part of the line.
    *partial = ctx.Done();
    return written;
  });
}

void ProcessTransport::Close() {
  writes_.Close();
  queue_->Close();
}

// ---------------------------------------------------------------------------------------------
// Connection

struct Conn::Pending {
  std::string key;  // the request's ID::Key
  // Fired by whoever took the entry out of waiters_, Route or FailWaiters. The removal happens
  // under mu_, so only one of them gets it, and outcome can be written before the signal and read
  // after it without a lock.
  base::Signal done;
  std::optional<base::Result<Json>> outcome;  // set before done fires
};

struct Conn::Incoming {
  // Reachable through incoming_ from the moment the request is accepted until its handler returns,
  // so a request still waiting for a worker can be cancelled too.
  base::CancelFunc cancel;
};

Conn::Conn(std::shared_ptr<Transport> transport, Options options)
    : transport_(std::move(transport)),
      options_(std::move(options)),
      logger_(options_.logger ? *options_.logger : base::Logger()) {
  std::tie(life_, end_life_) = base::WithCancel(base::Context::Background());
  // With no workers allowed, accepted requests would wait in queue_ with no thread to take them.
  if (options_.max_workers == 0) options_.max_workers = 1;
}

Conn::~Conn() {
  Close();
  std::unique_lock lock(mu_);
  // A worker enters its number in finished_ as its last step, so equal sizes mean that none is
  // still handling a request.
  idle_.wait(lock, [&] { return threads_.size() == finished_.size(); });
  JoinFinished(lock);
}

void Conn::Close() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ before the notification, so that Run, when it waits for requests to finish
    // after the end of the input, cannot miss it.
    closing_ = true;
  }
  idle_.notify_all();
  transport_->Close();
  end_life_();
}

ID Conn::NextID() { return ID(next_id_.fetch_add(1)); }

// Takes the ended threads out under the lock but joins them without it, so others are not held up.
// The lock is held again on return, yet guarded state may have changed meanwhile: callers must
// read it afterwards, not before.
void Conn::JoinFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  for (uint64_t n : finished_) {
    auto it = threads_.find(n);
    if (it == threads_.end()) continue;
    done.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void Conn::Send(const base::Context& ctx, const Message& m) {
  if (auto written = transport_->WriteWithin(ctx, Encode(m)); !written) {
    // A write given up because the run or the connection ended is no news.
    if (!base::Is(written.error(), kClosed) && !ctx.Done()) {
      logger_.Logf("jsonrpc: write: {}", written.error().message());
    }
  }
}

// Run sets stopped_ before calling this, and StartCall checks stopped_ under the same lock with
// which it adds a waiter, so none can slip in after the swap and wait for ever.
void Conn::FailWaiters(const base::Error& err) {
  std::map<std::string, std::shared_ptr<Pending>> waiters;
  {
    std::lock_guard lock(mu_);
    waiters.swap(waiters_);
  }
  for (auto& [key, w] : waiters) {
    w->outcome = base::Fail(err);
    w->done.Notify();
  }
}

base::Result<void> Conn::Run(const base::Context& ctx) {
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  // Close ends the run too, and with it every write of the run that a peer holds up.
  auto closed = life_.AfterDone(cancel);
  base::Result<void> outcome;
  for (;;) {
    auto bytes = transport_->Read(run_ctx);
    if (!bytes) {
      if (base::Is(bytes.error(), kEOF) && options_.finish_requests_at_eof) {
        auto wake = run_ctx.AfterDone([this] {
          { std::lock_guard lock(mu_); }
          idle_.notify_all();
        });
        std::unique_lock lock(mu_);
        // A worker ends only when queue_ is empty, so once all threads have finished, the requests
        // that were still waiting have been handled as well.
        idle_.wait(lock, [&] {
          return threads_.size() == finished_.size() || closing_ || run_ctx.Done();
        });
      }
      // Close may end the read through the run's context before the transport says so.
      const bool closed = base::Is(bytes.error(), kClosed) || (life_.Done() && !ctx.Done());
      // The end of the input and a Close leave outcome a success; the caller's context ending or a
      // failed transport is returned as an error.
      if (!base::Is(bytes.error(), kEOF) && !closed) outcome = base::Fail(bytes.error());
      break;
    }
    if (options_.lenient) {
      if (auto m = DecodeLenient(*bytes)) Route(run_ctx, std::move(*m), bytes->size());
      continue;
    }
    auto batch = Parse(*bytes);
    if (!batch) {
      // Answer what can be answered: a line that is not JSON, or not a message at all.
      const ID* id = batch.error().Detail<ID>();
      Send(run_ctx, MakeError(id ? *id : ID(), ToErrorObject(batch.error())));
      continue;
    }
    // A batch's responses go back one message at a time: every peer reads single messages, and
    // batches are gone from the newer protocol revisions.
    for (auto& e : batch->errors) Send(run_ctx, e);
    // A line of 900 bytes with three messages counts 300 for each towards max_queued_bytes. The
    // max avoids a division by zero when no element could be read.
    const size_t share = bytes->size() / std::max<size_t>(batch->messages.size(), 1);
    for (auto& m : batch->messages) Route(run_ctx, std::move(m), share);
  }
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = outcome ? kClosed : outcome.error();
    // Requests nobody has started on are not answered any more.
    for (Job& job : queue_) incoming_.erase(job.key);
    dropped.swap(queue_);
    queued_bytes_ = 0;
  }
  for (Job& job : dropped) job.cancel();
  cancel();
  // Comes before the wait for the workers, because a handler may itself be waiting in a Call on
  // this connection and is released here.
  FailWaiters(outcome ? kClosed : outcome.error());
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return threads_.size() == finished_.size(); });
  JoinFinished(lock);
  return outcome;
}

void Conn::Route(const base::Context& ctx, Message m, size_t size) {
  if (m.is_response()) {
    std::shared_ptr<Pending> w;
    {
      std::lock_guard lock(mu_);
      auto it = waiters_.find(m.id.Key());
      if (it != waiters_.end()) {
        w = it->second;
        // The first response uses up the waiter; a second one with the same id is treated as
        // unknown.
        waiters_.erase(it);
      }
    }
    if (!w) {
      if (!options_.lenient) logger_.Logf("jsonrpc: response to unknown id {}", m.id.String());
      return;
    }
    if (m.kind == Message::kResponse) {
      w->outcome = std::move(m.result);
    } else {
      w->outcome = base::Fail(AsError(m.error));
    }
    w->done.Notify();
    return;
  }
  if (m.is_notification()) {
    // Nothing more is read until the handler returns, so it must not wait for a Call on this
    // connection: only this thread could read the response. The same holds for requests answered
    // on the reader below.
    if (options_.on_notification) options_.on_notification(m);
    return;
  }
  if (options_.requests_on_reader) return Reply(ctx, m, Handle(ctx, m));
  StartRequest(ctx, std::move(m), size);
}

base::Result<Json> Conn::Handle(const base::Context& ctx, const Message& m) {
  if (options_.on_request) return options_.on_request(ctx, m);
  return base::Fail(Errorf(kMethodNotFound, "method not found: " + m.method));
}

void Conn::Reply(const base::Context& ctx, const Message& m, base::Result<Json> result) {
  if (result) {
    Send(ctx, MakeResult(m.id, std::move(*result)));
  } else if (!base::Is(result.error(), kNoReply)) {
    Send(ctx, MakeError(m.id, ToErrorObject(result.error())));
  }
}

void Conn::StartRequest(const base::Context& ctx, Message m, size_t size) {
  std::unique_lock lock(mu_);
  // Done first because it releases the lock for a while; the id and the counts checked below must
  // be read after that.
  JoinFinished(lock);
  std::string key = m.id.Key();
  // An id stays taken until its handler returns. A second entry under the same key would replace
  // the first, and CancelIncoming could no longer reach it.
  if (incoming_.count(key) != 0) {
    lock.unlock();
    Send(ctx,
         MakeError(m.id, ErrorObject{kInvalidRequest, "request id already in use", std::nullopt}));
    return;
  }
  // With the defaults this is 4 + 32 = 36: four running and 32 waiting make 36 < 36 false, and the
  // next request is refused. Bytes count separately: with 10 MiB waiting, a request of 7 MiB
  // exceeds the 16 MiB, although an empty queue would take it.
  const size_t limit = options_.max_workers + options_.max_queued;
  const bool room = busy_ + queue_.size() < limit &&
                    (queue_.empty() || queued_bytes_ + size <= options_.max_queued_bytes);
  if (!room) {
    const bool first = !warned_busy_;
    warned_busy_ = true;
    lock.unlock();
    if (first) {
      logger_.Logf("jsonrpc: the peer sends more requests than are answered at once; those past "
                   "{} are refused",
                   limit);
    }
    Send(ctx, MakeError(m.id, ErrorObject{kServerBusy,
                                          fmt::format("too many requests: at most {} are "
                                                      "taken at once",
                                                      limit),
                                          std::nullopt}));
    if (options_.on_refused) options_.on_refused(m);
    return;
  }
  auto [req_ctx, cancel] = base::WithCancel(ctx);
  auto incoming = std::make_shared<Incoming>();
  incoming->cancel = cancel;
  incoming_[key] = incoming;
  // m is moved away here, so the failure path below takes the id from the job.
  queue_.push_back(Job{std::move(m), key, req_ctx, cancel, ctx, size});
  queued_bytes_ += size;
  // A worker is started when the waiting requests outnumber the workers free to take them.
  if (workers_ >= options_.max_workers || queue_.size() <= workers_ - busy_) return;
  // With two workers of which one is busy, a single waiting request starts no thread (1 <= 1),
  // while a second one does (2 > 1).
  const uint64_t n = next_thread_;
  // mu_ stays held, so the new thread stops at its first lock until it is entered in threads_ and
  // counted in workers_.
  auto worker = base::StartThread([this, n] { Work(n); });
  if (worker) {
    threads_.emplace(n, std::move(*worker));
    ++next_thread_;
    ++workers_;
    return;
  }
  {
    const std::string why = worker.error().message();
    const bool first = !warned_thread_;
    warned_thread_ = true;
    if (first) logger_.Logf("jsonrpc: cannot start a thread for a request: {}", why);
    // A running worker takes the request when it is free; without one it is refused.
    if (workers_ > 0) return;
    // Still the request added above, since mu_ has been held from then on.
    Job job = std::move(queue_.back());
    queue_.pop_back();
    queued_bytes_ -= job.size;
    incoming_.erase(key);
    lock.unlock();
    job.cancel();
    Send(ctx, MakeError(job.request.id,
                        ErrorObject{kInternalError, "cannot start a thread for the request: " + why,
                                    std::nullopt}));
  }
}

void Conn::Work(uint64_t n) {
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= job.size;
    ++busy_;
    lock.unlock();
    // Runs without the lock, so a handler may use the connection, for example to send a Call of
    // its own.
    base::Result<Json> result = Handle(job.ctx, job.request);
    {
      std::lock_guard erase(mu_);
      // Freed before the response goes out: a peer may reuse the id as soon as it has its answer,
      // and would otherwise be told that it is in use.
      incoming_.erase(job.key);
    }
    job.cancel();
    // Written within the run's context rather than the request's, which has just been cancelled.
    Reply(job.run, job.request, std::move(result));
    lock.lock();
    // Lowered only after the response was written, so a worker held up by a slow peer still counts
    // towards the limit in StartRequest.
    --busy_;
  }
  // Under the same lock as the last look at queue_, so StartRequest cannot count on a worker that
  // has already decided to leave.
  --workers_;
  finished_.push_back(n);
  idle_.notify_all();
}

void Conn::CancelIncoming(const ID& id) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = incoming_.find(id.Key());
    // A cancellation that arrives after the handler has returned, or for an id never seen, does
    // nothing.
    if (it == incoming_.end()) return;
    cancel = it->second->cancel;
  }
  cancel();
}

base::Result<Json> Conn::Call(const base::Context& ctx, const std::string& method,
                              std::optional<Json> params) {
  return CallWithID(ctx, NextID(), method, std::move(params));
}

base::Result<Json> Conn::CallWithID(const base::Context& ctx, const ID& id,
                                    const std::string& method, std::optional<Json> params) {
  auto call = Start(ctx, id, method, std::move(params));
  if (!call) return base::Fail(call.error());
  auto outcome = Await(*call, ctx);
  if (!outcome) {
    // Keeps waiters_ from holding on to an abandoned call; a late response then finds no waiter in
    // Route.
    Forget(*call);
    return base::Fail(ctx.Err().value_or(base::kCanceled));
  }
  return std::move(*outcome);
}

base::Result<std::shared_ptr<Conn::Pending>> Conn::Start(const ID& id, const std::string& method,
                                                         std::optional<Json> params) {
  return StartCall(nullptr, id, method, std::move(params));
}

base::Result<std::shared_ptr<Conn::Pending>> Conn::Start(const base::Context& ctx, const ID& id,
                                                         const std::string& method,
                                                         std::optional<Json> params) {
  return StartCall(&ctx, id, method, std::move(params));
}

base::Result<std::shared_ptr<Conn::Pending>> Conn::StartCall(const base::Context* ctx,
                                                             const ID& id,
                                                             const std::string& method,
                                                             std::optional<Json> params) {
  auto w = std::make_shared<Pending>();
  w->key = id.Key();
  {
    std::lock_guard lock(mu_);
    if (stopped_) return base::Fail(*stopped_);
    // Entered before the request is written, because the response may be read by Run's thread
    // before Write returns.
    waiters_[w->key] = w;
  }
  if (auto written = Write(ctx, Encode(MakeRequest(id, method, std::move(params))));
      !written) {
    Forget(w);
    return base::Fail(written.error());
  }
  return w;
}

std::optional<base::Result<Json>> Conn::Await(const std::shared_ptr<Pending>& call,
                                              const base::Context& ctx) {
  if (!call->done.Wait(ctx)) return std::nullopt;
  // Copied rather than moved out, so the same call can be awaited again.
  return *call->outcome;
}

void Conn::Forget(const std::shared_ptr<Pending>& call) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(call->key);
  // Compares the pointer as well as the key, so giving up an old call does not remove a newer one
  // that uses the same id.
  if (it != waiters_.end() && it->second == call) waiters_.erase(it);
}

base::Result<void> Conn::Notify(const std::string& method, std::optional<Json> params) {
  return Write(nullptr, Encode(MakeNotification(method, std::move(params))));
}

base::Result<void> Conn::Notify(const base::Context& ctx, const std::string& method,
                                std::optional<Json> params) {
  return Write(&ctx, Encode(MakeNotification(method, std::move(params))));
}

base::Result<void> Conn::Write(const base::Context* ctx, const std::string& message) {
  // Ends with the caller's context or with Close, whichever comes first.
  auto [within, cancel] = base::WithCancel(ctx != nullptr ? *ctx : base::Context::Background());
  auto closed = life_.AfterDone(cancel);
  auto written = transport_->WriteWithin(within, message);
  cancel();
  // Once the connection is closed a failed write is reported as kClosed, unless the caller's own
  // context has ended too; then the write's error is kept.
  if (!written && life_.Done() && (ctx == nullptr || !ctx->Done())) return base::Fail(kClosed);
  return written;
}

}  // namespace kestrix::jsonrpc
