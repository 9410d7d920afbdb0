// JSON-RPC 2.0: messages, ids, error objects, a newline-delimited transport over file
// descriptors, and a connection that correlates calls with their responses by id and hands
// incoming requests and notifications to handlers. Both ends of MCP are built on it: the server
// reads requests and answers them, the client sends calls and waits for their responses, and
// either side may do both on one connection.
//
// Messages and ids are plain values. A Conn is safe to use from any thread; a Transport's Write
// may be called from several threads at once, its Read from one thread at a time.
#ifndef RUVO_KESTRIX_JSONRPC_H_
#define RUVO_KESTRIX_JSONRPC_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/line_reader.h"
#include "base/log.h"
#include "base/process.h"

namespace kestrix::jsonrpc {

using Json = nlohmann::ordered_json;

// Error codes of JSON-RPC 2.0.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// A request refused at once because its connection already holds as many of the peer's requests
// as it takes (Conn::Options::max_workers running and max_queued waiting).
inline constexpr int kServerBusy = -32000;

// The id of a request: a string, a number or null (a response to a message whose id could not
// be read carries null). Kept as the JSON value it arrived as, so a response echoes it exactly.
class ID {
 public:
  // The null id.
  ID() = default;
  explicit ID(int64_t n) : value_(n) {}
  explicit ID(std::string s) : value_(std::move(s)) {}
  explicit ID(const char* s) : value_(std::string(s)) {}

  // The id held by `value`; fails ("invalid id") for anything but a string, a number or null.
  static base::Result<ID> FromJSON(const Json& value);

  const Json& json() const { return value_; }
  bool is_null() const { return value_.is_null(); }
  bool is_string() const { return value_.is_string(); }
  bool is_number() const { return value_.is_number(); }
  // A text that identifies the id: equal ids have equal keys, and 1 differs from "1".
  std::string Key() const;
  // The id as a reader would write it: 7, "abc", null.
  std::string String() const;

  friend bool operator==(const ID& a, const ID& b) { return a.Key() == b.Key(); }
  friend bool operator<(const ID& a, const ID& b) { return a.Key() < b.Key(); }

 private:
  Json value_;
};

// The error member of a response.
struct ErrorObject {
  int code = kInternalError;
  std::string message;
  std::optional<Json> data;  // absent when not given
};
Json ToJSON(const ErrorObject& e);

// The error a failed call returns: its text is the error object's message and it carries the
// object itself, read back with Detail<ErrorObject>().
base::Error AsError(const ErrorObject& e);
// The error object for `err`: the one it carries (AsError), else an internal error whose message
// is the error's text.
ErrorObject ToErrorObject(const base::Error& err);
// An error carrying an error object with `code` and `message`: what a request handler returns
// to answer with that code.
base::Error Errorf(int code, std::string message, std::optional<Json> data = std::nullopt);

// One message. Which members count depends on the kind:
//   kRequest:      id, method, params
//   kNotification: method, params
//   kResponse:     id, result
//   kError:        id, error
struct Message {
  enum Kind { kRequest, kNotification, kResponse, kError };
  Kind kind = kNotification;
  jsonrpc::ID id;
  std::string method;
  std::optional<Json> params;  // absent when the message has none
  Json result;
  ErrorObject error;

  bool is_request() const { return kind == kRequest; }
  bool is_notification() const { return kind == kNotification; }
  // A response, with a result or an error.
  bool is_response() const { return kind == kResponse || kind == kError; }
};

Message MakeRequest(ID id, std::string method, std::optional<Json> params = std::nullopt);
Message MakeNotification(std::string method, std::optional<Json> params = std::nullopt);
Message MakeResult(ID id, Json result);
Message MakeError(ID id, ErrorObject error);

// The JSON form of `m`, "jsonrpc" first.
Json ToJSON(const Message& m);
// The compact bytes of `m` on one line (no line feed inside, none at the end).
std::string Encode(const Message& m);

// Reads one message from a decoded JSON value. Fails with an error carrying the error object
// to answer with: kInvalidRequest when it is not an object, "jsonrpc" is not "2.0", the id is
// neither a string, a number nor null, the method is not a string, params is neither an object
// nor an array, or it is neither a request, a notification nor a response.
base::Result<Message> Decode(const Json& value);

// What one read of the wire holds: one message, or a batch (a JSON array) of them.
struct Batch {
  // The messages in order; an element that does not read as a message is left out and its
  // error answered in `errors` (id null, or its id when that could be read).
  std::vector<Message> messages;
  std::vector<Message> errors;
  bool is_batch = false;
};
// Parses the bytes of one read. Fails with a kParseError error for bytes that are not JSON, and
// with kInvalidRequest for an empty batch or a value that is neither an object nor an array; a
// single object that does not read as a message fails with Decode's error.
base::Result<Batch> Parse(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Transports

// The turns of whole-line writes to one peer, shared by the transports that write lines. A
// write waits for its turn (or its context's end, or Close); a line given up part way is torn,
// and the next write first ends it, so the peer reads one line that is not a message and every
// later message whole.
class LineWrites {
 public:
  // What writes the bytes of a line: fails with its error, and says in `*partial` whether some
  // of them may have reached the peer.
  using Out = std::function<base::Result<void>(std::string_view bytes, bool* partial)>;

  // Writes `message` and a line end through `out` once it is this write's turn. Fails with
  // kClosed after Close, with the context's error, or with out's error.
  base::Result<void> Write(const base::Context& ctx, std::string_view message, const Out& out);
  // Makes waiting and later writes fail with kClosed; one under way ends as its `out` ends.
  void Close();

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable turn_;
  bool closed_ = false;
  bool writing_ = false;  // a write holds its turn
  bool torn_ = false;     // the last write was given up, perhaps in the middle of its line
};

// Where the messages of one connection travel. Read is called from one thread at a time, Write
// from any thread (each call writes one whole message), Close from any thread.
class Transport {
 public:
  virtual ~Transport() = default;
  // The bytes of the next message (or batch). Fails with kEOF at the end of the input, with the
  // context's error when `ctx` ends, and with kClosed after Close.
  virtual base::Result<std::string> Read(const base::Context& ctx) = 0;
  // Writes one message's bytes.
  virtual base::Result<void> Write(std::string_view message) = 0;
  // Writes one message's bytes, giving up when `ctx` ends; the peer's input may then hold part
  // of the message, and its owner must stop it. Transports that cannot give up write as Write.
  virtual base::Result<void> WriteWithin(const base::Context& ctx, std::string_view message) {
    (void)ctx;
    return Write(message);
  }
  // Ends the transport: a waiting Read returns kClosed; later Writes fail.
  virtual void Close() = 0;
};

// The end of the input: "EOF".
extern const base::Error kEOF;
// A transport that was closed: "jsonrpc: transport closed".
extern const base::Error kClosed;
// A line longer than the transport's limit: "jsonrpc: message too long".
extern const base::Error kTooLong;
// What a request handler returns to leave a request unanswered: "jsonrpc: no reply".
extern const base::Error kNoReply;

// The messages a transport has read from its peer and the connection has not yet taken, bounded
// in bytes: while they fill the bound, Push waits, so a peer that sends faster than its messages
// are handled is read no further until they are (its own writes then block) instead of growing
// this process's memory. The first such wait is logged once. Safe across threads.
class MessageQueue {
 public:
  // `max_bytes`: the bytes the queue holds before Push waits; an empty queue takes one message
  // of any size. `name` names the peer in the log line.
  explicit MessageQueue(std::string name, size_t max_bytes = kDefaultMaxBytes);

  // Adds a message, waiting while the queue is full. False when the queue has been closed or
  // `ctx` (when given) ended first: the message is dropped.
  bool Push(std::string message, const base::Context* ctx = nullptr);
  // The input has ended: Pop hands out what is queued, then fails with `err` (kEOF when nullopt).
  void End(std::optional<base::Error> err = std::nullopt);
  // Stops the queue: what is queued is dropped, Push fails and Pop fails with kClosed.
  void Close();
  // The next message. Fails with the context's error when `ctx` ends first, with the end's error
  // once the input has ended and nothing is left, and with kClosed after Close.
  base::Result<std::string> Pop(const base::Context& ctx);

  static constexpr size_t kDefaultMaxBytes = size_t{4} << 20;

 private:
  const std::string name_;
  const size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  size_t bytes_ = 0;
  bool closed_ = false;
  std::optional<base::Error> end_;  // set once the input ended
  bool warned_ = false;
};

// Newline-delimited JSON over a child process's standard input and output (the stdio transport
// of MCP, and ACP). The child's output is read as lines on the process's reader task into a
// MessageQueue, so a child that writes faster than the connection reads is held on its pipe.
// Writes take turns; a write given up by its context may have left part of its line in the
// child's input, so the next write first ends that line: the child reads one line that is not a
// message (which it drops or answers with a parse error) and every later message whole.
// Close stops the transport only (a write waiting for its turn then fails with kClosed; one
// under way ends with its context or the process's input): stopping the process is the
// owner's (see process()).
class ProcessTransport final : public Transport {
 public:
  // Starts `cmd` with pipes on its standard input and output (the command's stdin mode and
  // standard output sink are replaced). A line longer than `max_line` ends the input: Read then
  // fails with an error wrapping kTooLong that names the limit. Fails with the start's error.
  static base::Result<std::shared_ptr<ProcessTransport>> Start(base::Command cmd, size_t max_line,
                                                               std::string name);
  ~ProcessTransport() override;

  // Fails with kEOF once the child's output has ended and every line was read.
  base::Result<std::string> Read(const base::Context& ctx) override;
  base::Result<void> Write(std::string_view message) override;
  base::Result<void> WriteWithin(const base::Context& ctx, std::string_view message) override;
  // Drops the unread lines and ends Read with kClosed; later lines of the child are dropped.
  void Close() override;

  base::Process& process() { return process_; }

 private:
  ProcessTransport(std::shared_ptr<MessageQueue> queue, base::Process process);
  std::shared_ptr<MessageQueue> queue_;
  base::Process process_;
  LineWrites writes_;
};

// Newline-delimited JSON over two file descriptors (the stdio transport of MCP): each message is
// one line; a carriage return before the line feed is dropped and blank lines are skipped. The
// descriptors stay open and are owned by the caller; reading waits with poll and wakes up when
// the context ends or the transport is closed. Writes take turns and wait for room the same
// way, so a peer that stops reading holds a write only until its context ends or the transport
// is closed; a write given up part way leaves a torn line, and the next write first ends it (the
// peer reads one line that is not a message, then every later message whole). The output
// descriptor may be blocking: it is written, once poll says it has room, a pipe buffer at a time
// (or, for a socket, without blocking).
class LineTransport final : public Transport {
 public:
  // `max_line`: the longest line accepted, its line end excluded (a longer one fails Read with
  // kTooLong, and so does every later Read).
  LineTransport(int in_fd, int out_fd, size_t max_line = kDefaultMaxLine);
  ~LineTransport() override;
  LineTransport(const LineTransport&) = delete;
  LineTransport& operator=(const LineTransport&) = delete;

  base::Result<std::string> Read(const base::Context& ctx) override;
  // Writes within no context: until the line is out, the transport is closed or writing fails.
  base::Result<void> Write(std::string_view message) override;
  base::Result<void> WriteWithin(const base::Context& ctx, std::string_view message) override;
  void Close() override;

  static constexpr size_t kDefaultMaxLine = size_t{64} << 20;

 private:
  void Wake();
  // Writes `bytes` whole, waiting for room; fails with the context's error, kClosed or the
  // write's error. `*done` counts the bytes written.
  base::Result<void> WriteOut(const base::Context& ctx, std::string_view bytes, size_t* done);
  // What a wake of a waiting Read means: kClosed, the context's end, or nothing (an earlier
  // Read's wake, now drained).
  base::Result<bool> OnWake();
  const int out_fd_;
  const bool out_is_socket_;
  std::array<int, 2> wake_;  // a pipe: a byte in it wakes a waiting Read
  std::atomic<bool> closed_{false};
  const base::Context* ctx_ = nullptr;  // the context of the Read under way
  base::LineReader lines_;
  std::array<int, 2> write_wake_;  // a pipe: a byte in it wakes a write waiting for room
  LineWrites writes_;
};

// ---------------------------------------------------------------------------------------------
// Connection

// One JSON-RPC peer over a transport. Run reads messages and routes them: a response goes to
// the Call waiting for its id, a request to the request handler, and a notification to the
// notification handler (on the reading thread, in order).
//
// The peer's requests are answered by a small pool of worker threads of the connection, so slow
// requests do not hold up others: at most Options::max_workers run at once (a worker is started
// when a request finds none free and ends when none waits, so an idle connection keeps none),
// and up to Options::max_queued more wait for a worker, in order. A request past both is
// answered at once with kServerBusy: a peer that floods requests costs a bounded number of
// threads and bytes, never more. A request for which no thread can be started while no worker
// runs is answered with kInternalError. Every response and every message of the connection's
// own is written within a context (the running Run's, Close, or the caller's), so a peer that
// stops reading holds at most the workers and the reading thread, and only until they end.
class Conn {
 public:
  // Answers one request: the result, or an error (its error object, see ToErrorObject); the
  // error kNoReply sends no response at all. The context ends when the connection stops or the
  // request is cancelled (CancelIncoming).
  using RequestHandler =
      std::function<base::Result<Json>(const base::Context& ctx, const Message& request)>;
  // Takes one notification. Runs on the reading thread: keep it short.
  using NotificationHandler = std::function<void(const Message& notification)>;

  struct Options {
    RequestHandler on_request;            // absent: every request gets kMethodNotFound
    NotificationHandler on_notification;  // absent: notifications are dropped
    // Where read and write problems that no caller sees are logged (lines that are not
    // JSON-RPC, responses to unknown ids). Absent: the process-wide logger.
    std::optional<base::Logger> logger;
    // Read the peer leniently, as agent programs of ACP write: the "jsonrpc" member is not
    // checked, a response with neither result nor error has a null result, an error without
    // code or message has 0 and "", and lines that are not messages as well as responses to
    // unknown ids are dropped without an answer or a log line.
    bool lenient = false;
    // When the input ends, let the requests still running finish and send their responses
    // before Run returns (a server whose client wrote its requests and closed its end of the
    // pipe still gets its answers). Otherwise they are cancelled at once.
    bool finish_requests_at_eof = false;
    // Answer each request on the reading thread, before anything read after it is routed, so
    // that its response goes out ahead of whatever the peer's later messages lead to. For
    // handlers that answer at once (a client that refuses every request); such requests cannot
    // be cancelled.
    bool requests_on_reader = false;
    // The peer's requests handled at once (each on a worker thread), and how many more wait for
    // a worker, in number and in the bytes of the lines they came in (a queue that holds none
    // takes one request of any size). A request past these is answered at once with kServerBusy.
    size_t max_workers = 4;
    size_t max_queued = 32;
    size_t max_queued_bytes = size_t{16} << 20;
    // Told, on the reading thread, of each request refused that way, after its answer was sent.
    std::function<void(const Message& request)> on_refused;
  };

  Conn(std::shared_ptr<Transport> transport, Options options);
  // Closes the transport and waits for the request threads to finish. Run, when it was
  // called, must have returned before.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads and routes messages until the input ends (returns success), `ctx` ends, Close is
  // called or the transport fails (returns that error). Before it returns, the requests still
  // waiting for a worker are dropped, those running are cancelled (see
  // Options::finish_requests_at_eof) and waited for, and every waiting Call fails. Responses
  // are written within this run: one not written when it ends is dropped. Call it once.
  base::Result<void> Run(const base::Context& ctx);

  // Sends a request with a fresh numeric id and waits for its response: its result, or an error
  // carrying its error object. The request is written within `ctx` (see Start(ctx, ...)). Fails
  // with the context's error when `ctx` ends first (the request stays answered by nobody), and
  // with kClosed when the connection stops.
  base::Result<Json> Call(const base::Context& ctx, const std::string& method,
                          std::optional<Json> params = std::nullopt);
  // Like Call, with a request id chosen by the caller (for protocols that refer to it, such as
  // cancellation). The id must not be in use.
  base::Result<Json> CallWithID(const base::Context& ctx, const ID& id, const std::string& method,
                                std::optional<Json> params = std::nullopt);
  // A fresh id for CallWithID.
  ID NextID();

  // A request sent by Start whose response is awaited apart from sending it.
  struct Pending;
  // Sends a request with `id` and returns at once. The write is bounded only by Close. Fails
  // with the write's error, or with the connection's end when it has stopped.
  base::Result<std::shared_ptr<Pending>> Start(const ID& id, const std::string& method,
                                               std::optional<Json> params = std::nullopt);
  // Waits for the response to `call` until `ctx` ends: nullopt then (the call stays pending and
  // may be awaited again); otherwise its result or error, as Call returns them.
  std::optional<base::Result<Json>> Await(const std::shared_ptr<Pending>& call,
                                          const base::Context& ctx);
  // Gives up on `call`: a later response to it is dropped.
  void Forget(const std::shared_ptr<Pending>& call);
  // Like Start, with the request written within `ctx` (Transport::WriteWithin): a peer that
  // stops reading holds the write only until ctx ends, which fails it with ctx's error. The
  // peer's input may then hold part of the request: close the connection and stop the peer.
  base::Result<std::shared_ptr<Pending>> Start(const base::Context& ctx, const ID& id,
                                               const std::string& method,
                                               std::optional<Json> params = std::nullopt);

  // Sends a notification; the write is bounded only by Close.
  base::Result<void> Notify(const std::string& method, std::optional<Json> params = std::nullopt);
  // Like Notify, written within `ctx` as Start(ctx, ...) writes its request.
  base::Result<void> Notify(const base::Context& ctx, const std::string& method,
                            std::optional<Json> params = std::nullopt);

  // Ends the context of the incoming request `id`, if it is still running. Its response is
  // still sent when its handler returns.
  void CancelIncoming(const ID& id);

  // Stops the connection: closes the transport and gives up every write under way, which ends
  // Run.
  void Close();

 private:
  struct Incoming;
  // A request accepted for the pool.
  struct Job {
    Message request;
    std::string key;          // its ID::Key
    base::Context ctx;        // the handler's: ends when the run ends or the request is cancelled
    base::CancelFunc cancel;  // ends ctx
    base::Context run;        // the run's: bounds the writing of the response
    size_t size = 0;          // the bytes it came in
  };
  // `size`: the bytes of the line the message came in (its share of a batch's).
  void Route(const base::Context& ctx, Message m, size_t size);
  void StartRequest(const base::Context& ctx, Message m, size_t size);
  // A worker's body: handles waiting requests until none is left.
  void Work(uint64_t n);
  // The handler's answer to request m, and sending it within `ctx`.
  base::Result<Json> Handle(const base::Context& ctx, const Message& m);
  void Reply(const base::Context& ctx, const Message& m, base::Result<Json> result);
  void Send(const base::Context& ctx, const Message& m);
  // Writes one message of the connection's own within *ctx (when given) and Close; an end by
  // Close fails with kClosed.
  base::Result<void> Write(const base::Context* ctx, const std::string& message);
  void FailWaiters(const base::Error& err);
  void JoinFinished(std::unique_lock<std::mutex>& lock);
  // Start, writing within *ctx when given.
  base::Result<std::shared_ptr<Pending>> StartCall(const base::Context* ctx, const ID& id,
                                                   const std::string& method,
                                                   std::optional<Json> params);

  std::shared_ptr<Transport> transport_;
  Options options_;
  base::Logger logger_;
  std::atomic<int64_t> next_id_{1};
  // Ends with Close: bounds every write, and ends Run.
  base::Context life_ = base::Context::Background();
  base::CancelFunc end_life_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Pending>> waiters_;   // by ID::Key
  std::map<std::string, std::shared_ptr<Incoming>> incoming_;  // by ID::Key
  std::optional<base::Error> stopped_;                         // set when Run has ended
  bool closing_ = false;                                       // Close was called
  std::deque<Job> queue_;    // requests waiting for a worker, in order
  size_t queued_bytes_ = 0;  // the bytes of their lines
  size_t workers_ = 0;       // worker threads running
  size_t busy_ = 0;          // workers handling a request
  bool warned_busy_ = false;    // the first refusal was logged
  bool warned_thread_ = false;  // the first failure to start a worker was logged
  uint64_t next_thread_ = 0;
  std::map<uint64_t, std::thread> threads_;  // worker threads, by number
  std::vector<uint64_t> finished_;           // threads that have ended and wait to be joined
  std::condition_variable idle_;             // a worker ended
};

}  // namespace kestrix::jsonrpc

#endif  // RUVO_KESTRIX_JSONRPC_H_
