/*
 * Answers a client's chat requests with a model function in the same process instead of a server.
 * RoundTrip parses the request body, calls the function and dresses its result as an OpenAI
 * chat-completions reply. A plain request is answered in full on the calling thread. A streamed
 * one returns as soon as a task has started, and that task writes server-sent events into a Pipe
 * while the client reads from the other end. The two threads meet only in the pipe and the
 * context, and closing the response ends both before the task is joined.
 */
#include "kestrix/inprocess.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/http_client.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/sse.h"
#include "base/sync.h"
#include "base/text.h"
#include "kestrix/client/client_impl.h"

namespace kestrix {
namespace {

const base::Error kPipeClosed("io: read/write on closed pipe");

// The body of an in-process response, read from a byte source in pieces or as a whole.
class Body {
 public:
  explicit Body(base::ByteSource source) : source_(std::move(source)) {}

  base::Result<size_t> Read(char* buf, size_t n) { return source_(buf, n); }

  // Appends the rest of the body; fails with kBodyTooLarge once `*out` would pass `maxBytes`.
  base::Result<void> ReadAll(std::string* out, size_t maxBytes) {
    char buf[16 * 1024];
    for (;;) {
      auto got = source_(buf, sizeof buf);
      if (!got) return base::Fail(got.error());
      if (*got == 0) return {};
      // A body of exactly maxBytes passes. On overflow the output is first filled to the limit:
      // with a limit of 10, 8 bytes held and 5 read, 2 more are kept and the call fails.
      if (out->size() + *got > maxBytes) {
        // The min keeps the unsigned subtraction from wrapping when the output was already longer
        // than the limit.
        out->append(buf, maxBytes - std::min(maxBytes, out->size()));
        return base::Fail(base::http::kBodyTooLarge);
      }
      out->append(buf, *got);
    }
  }

 private:
  base::ByteSource source_;
};

// A complete answer held in memory.
class WholeResponse : public HTTPResponse {
 public:
  WholeResponse(std::string contentType, std::string body)
      : contentType_(std::move(contentType)), body_(base::StringSource(std::move(body))) {}
  // A constant will do, because a failing model function makes RoundTrip return an error and no
  // response is built.
  int Status() const override { return 200; }
  std::string Header(std::string_view name) const override {
    return base::ToLowerASCII(name) == "content-type" ? contentType_ : "";
  }
  base::Result<size_t> Read(char* buf, size_t n) override { return body_.Read(buf, n); }
  base::Result<void> ReadAll(std::string* out, size_t maxBytes) override {
    return body_.ReadAll(out, maxBytes);
  }
  void Close() override {}

 private:
  std::string contentType_;
  Body body_;
};

// An in-memory pipe with a small buffer: a write waits while the reader has more than the
// buffer's worth of bytes to take, so the model runs at most that far ahead of the loop's
// reading; it fails once the reader has gone.
class Pipe {
 public:
  static constexpr size_t kBuffer = 64 * 1024;

  // False when the reading end is closed.
  bool Write(std::string_view data) {
    std::unique_lock lock(mu_);
    // The size is tested before the append, so one write may overshoot: with 65,535 bytes held, a
    // 1,000 byte chunk still goes in whole. A chunk larger than the buffer can therefore never
    // block forever.
    cv_.wait(lock, [&] { return data_.size() < kBuffer || readClosed_; });
    if (readClosed_) return false;
    // A reader sleeps only while the pipe is empty, so a write to a pipe that already holds data
    // has nobody to wake.
    bool wake = data_.empty();
    data_.append(data);
    if (wake) cv_.notify_all();
    return true;
  }
  // Ends the writing side: the reader gets `err` in place of the end of the body.
  void CloseWrite(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    writeClosed_ = true;
    writeErr_ = std::move(err);
    cv_.notify_all();
  }
  // Ends the reading side; a reader still waiting gets `why`.
  void CloseRead(base::Error why) {
    std::lock_guard lock(mu_);
    // The first close wins, so a context error set by the watcher is not overwritten when the
    // response is closed later.
    if (readClosed_) return;
    readClosed_ = true;
    readErr_ = std::move(why);
    cv_.notify_all();
  }
  // Reads up to `n` bytes into `buf`, waiting for some: the number read, 0 at the end, or the
  // error.
  base::Result<size_t> Read(char* buf, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !data_.empty() || writeClosed_ || readClosed_; });
    // Tested before the data: once the reading end is closed, bytes still buffered are not
    // delivered.
    if (readClosed_) return base::Fail(readErr_.value_or(kPipeClosed));
    if (!data_.empty()) {
      // A writer can be waiting only if the buffer was full, so it is woken just when this read
      // takes the size from kBuffer or more to below it.
      bool wake = data_.size() >= kBuffer;
      size_t k = std::min(n, data_.size());
      std::memcpy(buf, data_.data(), k);
      data_.erase(0, k);
      if (wake && data_.size() < kBuffer) cv_.notify_all();
      return k;
    }
    // Reached only when the data is used up, so the reader gets everything written before the
    // failure and then the error.
    if (writeErr_) return base::Fail(*writeErr_);
    return 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool writeClosed_ = false;
  bool readClosed_ = false;
  std::optional<base::Error> writeErr_;
  std::optional<base::Error> readErr_;
};

// A streamed answer: the body is the reading end of a pipe that a task of the response's own
// writes. Closing the response (or the request's context ending) closes the pipe and ends the
// stream function's context; the destructor waits for the task.
class PipeResponse : public HTTPResponse {
 public:
  // Starts the task that runs `write`; fails when it cannot start.
  static base::Result<std::unique_ptr<HTTPResponse>> Start(
      const base::Context& ctx, std::function<void(const base::Context&, Pipe&)> write) {
    std::unique_ptr<PipeResponse> resp(new PipeResponse(ctx));
    // The task holds its own reference to the pipe and its own copy of the context, not a pointer
    // to the response.
    auto task = base::StartThread([pipe = resp->pipe_, streamCtx = resp->streamCtx_,
                                   write = std::move(write)] { write(streamCtx, *pipe); });
    // Returning here destroys the response, whose destructor skips the join because no thread was
    // stored.
    if (!task) return base::Fail(base::Prefix("kestrix: in-process stream", task.error()));
    resp->task_ = std::move(*task);
    return std::unique_ptr<HTTPResponse>(std::move(resp));
  }
  ~PipeResponse() override {
    // Must come before the join: a writer waiting on a full buffer would otherwise never wake. The
    // join still lasts until the stream function returns, so a function that ignores its context
    // holds up the destructor.
    Close();
    if (task_.joinable()) task_.join();
  }
  int Status() const override { return 200; }
  std::string Header(std::string_view name) const override {
    return base::ToLowerASCII(name) == "content-type" ? "text/event-stream" : "";
  }
  base::Result<size_t> Read(char* buf, size_t n) override { return body_.Read(buf, n); }
  base::Result<void> ReadAll(std::string* out, size_t maxBytes) override {
    return body_.ReadAll(out, maxBytes);
  }
  void Close() override {
    pipe_->CloseRead(kPipeClosed);
    cancel_();
  }

 private:
  explicit PipeResponse(const base::Context& ctx)
      : pipe_(std::make_shared<Pipe>()),
        body_([pipe = pipe_](char* buf, size_t n) { return pipe->Read(buf, n); }) {
    std::tie(streamCtx_, cancel_) = base::WithCancel(ctx);
    // Gives a waiting reader the context's own error instead of kPipeClosed. The callback owns a
    // reference to the pipe and does not touch the response.
    watch_ =
        ctx.AfterDone([pipe = pipe_, ctx] { pipe->CloseRead(ctx.Err().value_or(kPipeClosed)); });
  }

  // Declared before body_, whose initializer copies this pointer.
  std::shared_ptr<Pipe> pipe_;
  Body body_;
  base::Context streamCtx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::AfterDoneHandle watch_;
  std::thread task_;
};

// A missing key or a value that is no array gives an empty list. The elements are copied, so the
// body stays whole.
std::vector<Json> ListOf(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return {};
  return std::vector<Json>(it->begin(), it->end());
}

// A call without an ID is named by its position: the first becomes "call_0".
std::string CallID(const InProcessToolCall& call, size_t i) {
  return call.ID.empty() ? "call_" + std::to_string(i) : call.ID;
}

// A total of 0 counts as not given: 12 prompt and 5 completion tokens yield 17. Any other total is
// passed on, even if it differs from the sum.
Json UsageJSON(const InProcessUsage& u) {
  int total = u.TotalTokens != 0 ? u.TotalTokens : u.PromptTokens + u.CompletionTokens;
  return Json{{"prompt_tokens", u.PromptTokens},
              {"completion_tokens", u.CompletionTokens},
              {"total_tokens", total}};
}

std::string Chunk(const Json& object) {
  std::string out;
  base::sse::AppendFrame(out, "", base::json::Marshal(object));
  return out;
}

Json ContentChunk(const std::string& text) {
  return Json{{"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", text}}}}})}};
}

}  // namespace

// Gives the text of a call's "arguments". A string is taken to be encoded already and is not
// quoted again, while an object such as {"a":1} is marshalled and null becomes an empty object.
std::string encodeArgs(const Json& value) {
  if (value.is_null()) return "{}";
  if (value.is_string()) return value.get<std::string>();
  return base::json::Marshal(value);
}

std::shared_ptr<Client> CreateInProcessClient(InProcessOptions opts) {
  // Checked here, before both functions are moved away, because RoundTrip would otherwise call an
  // empty function on the first request.
  if (!opts.Generate && !opts.GenerateStream) {
    std::fputs("kestrix: CreateInProcessClient requires a Generate (or GenerateStream) function\n",
               stderr);
    std::abort();
  }
  ClientOptions o;
  o.BaseURL = std::string(kInProcessBaseURL);
  // Has to match the replies built below, which use the chat-completions shapes.
  o.Style = "openai";
  o.Model = opts.Model;
  o.APIKey = std::string(kInProcessKey);
  o.Headers = std::move(opts.Headers);
  o.SystemPrompt = std::move(opts.SystemPrompt);
  o.MaxTurns = opts.MaxTurns;
  o.MaxToolConcurrency = opts.MaxToolConcurrency;
  o.Hooks = std::move(opts.Hooks);
  o.Retries = -1;
  o.TimeoutMs = opts.TimeoutMs;
  o.Store = std::move(opts.Store);
  o.OnMetric = std::move(opts.OnMetric);
  o.WaitFor = std::move(opts.WaitFor);
  o.WaitForCtx = std::move(opts.WaitForCtx);
  o.RequestParams = std::move(opts.RequestParams);
  o.BodyTransform = std::move(opts.BodyTransform);
  o.OnError = std::move(opts.OnError);
  o.HTTPClient = std::make_shared<inProcessRoundTripper>(std::move(opts.Generate),
                                                         std::move(opts.GenerateStream));
  return CreateClient(std::move(o));
}

base::Result<std::unique_ptr<HTTPResponse>> inProcessRoundTripper::RoundTrip(
    const base::Context& ctx, const base::http::Request& req) {
  // A body that doesn't parse, or is no object, is treated as an empty one, so the function is
  // still called, with no messages.
  Json body = Json::object();
  if (auto parsed = base::json::Parse(req.body); parsed && parsed->is_object()) {
    body = std::move(*parsed);
  }
  bool stream = false;
  // Only a JSON boolean counts; "stream": "true" is handled as a plain request.
  if (auto s = body.find("stream"); s != body.end() && s->is_boolean()) stream = s->get<bool>();
  // A failed request reads as the HTTP client's failed POST, with the model's error as cause.
  auto failed = [&](const base::Error& err) {
    return base::Wrapf(err, "{} {}: {}", "Post", base::Quote(req.url), err.message());
  };
  if (stream && !generateStream_) {
    return base::Fail(failed(base::Error(
        "kestrix: CreateInProcessClient does not support streaming — Generate returns a "
        "complete answer. Use Run, or supply an HTTPClient that streams")));
  }
  InProcessRequest request;
  request.Messages = ListOf(body, "messages");
  request.Tools = ListOf(body, "tools");
  if (auto m = body.find("model"); m != body.end() && m->is_string()) {
    request.Model = m->get<std::string>();
  }
  // Moved last, since the lists and the model name above are read from it.
  request.Body = std::move(body);
  if (stream) return roundTripStream(ctx, std::move(request));

  // Generate is preferred. When GenerateStream stands in for it, its events are dropped and only
  // the returned answer counts.
  base::Result<InProcessResponse> answer =
      generate_ ? generate_(request) : generateStream_(ctx, request, [](const StreamEvent&) {});
  if (!answer) return base::Fail(failed(answer.error()));
  Json message = Json::object();
  message["role"] = "assistant";
  // The message carries either content or tool calls; with any call present, the answer's text is
  // left out.
  if (answer->ToolCalls.empty()) {
    message["content"] = answer->Content;
  } else {
    Json calls = Json::array();
    for (size_t i = 0; i < answer->ToolCalls.size(); ++i) {
      const InProcessToolCall& c = answer->ToolCalls[i];
      calls.push_back(
          Json{{"id", CallID(c, i)},
               {"type", "function"},
               {"function", Json{{"name", c.Name}, {"arguments", encodeArgs(c.Arguments)}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  // Usage is present here even when the model gave none, with zero counts; a stream leaves it out
  // in that case.
  Json out{
      {"choices",
       Json::array({Json{{"index", 0},
                         {"message", std::move(message)},
                         {"finish_reason", answer->ToolCalls.empty() ? "stop" : "tool_calls"}}})},
      {"usage", UsageJSON(answer->Usage.value_or(InProcessUsage{}))}};
  return std::unique_ptr<HTTPResponse>(
      new WholeResponse("application/json", base::json::Marshal(out)));
}

base::Result<std::unique_ptr<HTTPResponse>> inProcessRoundTripper::roundTripStream(
    const base::Context& ctx, InProcessRequest request) {
  // Copied out of the context, so the task needs no pointer into it. It stays empty when no side
  // function was set.
  StreamSide side;
  if (const StreamSide* s = ctx.Value(streamSideKey); s != nullptr && *s) side = *s;
  auto write = [generate = generateStream_, request = std::move(request), side = std::move(side)](
                   const base::Context& streamCtx, Pipe& pipe) {
    // Remembers whether any text went out as deltas, so the returned content isn't sent a second
    // time.
    bool streamed = false;
    auto onEvent = [&](const StreamEvent& e) {
      if (e.Type == "text") {
        if (e.Delta.empty()) return;
        streamed = true;
        (void)pipe.Write(Chunk(ContentChunk(e.Delta)));
        return;
      }
      // Events other than text bypass the pipe and reach the side function on the thread that
      // raised them.
      if (side) side(e);
    };
    auto answer = generate(streamCtx, request, onEvent);
    if (!answer) {
      // The response was returned long before, so the error reaches the client through its next
      // read, after any chunks already written.
      pipe.CloseWrite(answer.error());
      return;
    }
    std::string reason = "stop";
    if (!answer->ToolCalls.empty()) {
      // Each call is sent complete in a single delta, with its index, rather than as fragments of
      // arguments.
      Json calls = Json::array();
      for (size_t i = 0; i < answer->ToolCalls.size(); ++i) {
        const InProcessToolCall& c = answer->ToolCalls[i];
        calls.push_back(
            Json{{"index", i},
                 {"id", CallID(c, i)},
                 {"type", "function"},
                 {"function", Json{{"name", c.Name}, {"arguments", encodeArgs(c.Arguments)}}}});
      }
      (void)pipe.Write(Chunk(Json{
          {"choices",
           Json::array({Json{{"index", 0}, {"delta", Json{{"tool_calls", std::move(calls)}}}}})}}));
      reason = "tool_calls";
    } else if (!streamed && !answer->Content.empty()) {
      (void)pipe.Write(Chunk(ContentChunk(answer->Content)));
    }
    (void)pipe.Write(Chunk(Json{
        {"choices", Json::array({Json{
                        {"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}})}}));
    // Comes after the finish reason, in a chunk of its own with no choices.
    if (answer->Usage) {
      (void)pipe.Write(
          Chunk(Json{{"choices", Json::array()}, {"usage", UsageJSON(*answer->Usage)}}));
    }
    (void)pipe.Write("data: [DONE]\n\n");
    // Without this, a reader going on past the last frame would wait forever.
    pipe.CloseWrite(std::nullopt);
  };
  return PipeResponse::Start(ctx, std::move(write));
}

}  // namespace kestrix
