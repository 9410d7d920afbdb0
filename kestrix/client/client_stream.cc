// Streamed runs: the frame around a streamed run (event queue, deadline, conversation saving,
// side entrance), the server-sent-event scan, the reading of a streamed chat-completions
// reply, and the streamed turn loop of both wire styles.
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/sse.h"
#include "base/sync.h"
#include "base/text.h"
#include "kestrix/client.h"
#include "kestrix/client/client_internal.h"

namespace kestrix {
namespace {

// How long the rest of a body after its end marker may take to arrive, and how many reads it
// may take; reading it lets the connection be reused, but a server that keeps the stream open
// must not hold the run.
constexpr auto kDrainLimit = std::chrono::milliseconds(200);
constexpr int kDrainReads = 64;

// A streamed chat-completions reply: text deltas, tool-call fragments grouped by their index,
// the finish reason and the usage chunk, up to "[DONE]".
class ChatStream : public ReplyStream {
 public:
  ChatStream(kestrix::Usage& usage, const EventSink& sink) : usage_(usage), sink_(sink) {}

  bool onData(std::string_view data) override {
    std::string_view payload = base::TrimSpace(data);
    if (payload == "[DONE]") {
      sawDone_ = true;
      return false;
    }
    auto chunk = parseChunk(payload);
    if (!chunk || !chunk->is_object()) return true;
    if (auto e = chunk->find("error"); e != chunk->end() && !e->is_null()) {
      err_ = base::Error("kestrix: model stream error: " + streamErrorText(*e));
      return false;
    }
    if (auto u = chunk->find("usage"); u != chunk->end() && u->is_object()) {
      addUsage(usage_, *u, "openai");
    }
    auto choices = chunk->find("choices");
    if (choices == chunk->end() || !choices->is_array() || choices->empty() ||
        !(*choices)[0].is_object()) {
      return true;
    }
    const Json& choice = (*choices)[0];
    if (auto fr = choice.find("finish_reason");
        fr != choice.end() && fr->is_string() && !fr->get_ref<const std::string&>().empty()) {
      sawFinish_ = true;
    }
    auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) return true;
    if (auto c = delta->find("content");
        c != delta->end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
      const std::string& piece = c->get_ref<const std::string&>();
      text_ += piece;
      StreamEvent e;
      e.Type = "text";
      e.Delta = piece;
      sink_(std::move(e));
    }
    if (auto tcs = delta->find("tool_calls"); tcs != delta->end() && tcs->is_array()) {
      for (const Json& frag : *tcs) {
        if (!frag.is_object()) continue;
        int64_t index = 0;
        if (auto ix = frag.find("index"); ix != frag.end()) index = streamIndex(*ix);
        auto [it, fresh] = table_.try_emplace(index);
        if (fresh) order_.push_back(index);
        TurnCall& call = it->second;
        if (auto id = frag.find("id");
            id != frag.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
          call.id = id->get<std::string>();
        }
        if (auto fn = frag.find("function"); fn != frag.end() && fn->is_object()) {
          if (auto n = fn->find("name"); n != fn->end() && n->is_string()) {
            call.name += n->get_ref<const std::string&>();
          }
          if (auto a = fn->find("arguments"); a != fn->end() && a->is_string()) {
            call.argsText += a->get_ref<const std::string&>();
          }
        }
      }
    }
    return true;
  }

  bool sawEnd() const override { return sawDone_; }

  std::optional<base::Error> failure() const override {
    if (err_) return err_;
    // A stream that broke off before its end is no answer, though its text stays streamed.
    if (!sawDone_ && !sawFinish_) {
      return base::Error(
          "kestrix: model stream ended before its end (no [DONE] and no finish reason)");
    }
    return std::nullopt;
  }

  TurnReply reply() override {
    TurnReply out;
    out.text = std::move(text_);
    if (order_.empty()) {
      out.assistant = Json{{"role", "assistant"}, {"content", out.text}};
      return out;
    }
    Json list = Json::array();
    for (int64_t index : order_) {
      out.calls.push_back(std::move(table_[index]));
      list.push_back(out.calls.back().wire());
    }
    Json assistant = Json::object();
    assistant["role"] = "assistant";
    assistant["tool_calls"] = std::move(list);
    assistant["content"] = out.text.empty() ? Json(nullptr) : Json(out.text);
    out.assistant = std::move(assistant);
    return out;
  }

 private:
  kestrix::Usage& usage_;
  const EventSink& sink_;
  std::string text_;
  std::map<int64_t, TurnCall> table_;  // the calls being assembled from their fragments
  std::vector<int64_t> order_;
  bool sawDone_ = false;
  bool sawFinish_ = false;
  std::optional<base::Error> err_;
};

}  // namespace

int64_t streamIndex(const Json& value) {
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_number_float()) return 0;
  double d = std::trunc(value.get<double>());
  if (!(d == d)) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

std::optional<Json> parseChunk(std::string_view payload) {
  auto fast = Json::parse(payload, nullptr, false);
  if (!fast.is_discarded()) return fast;
  // The Go-rules parser also takes text with invalid UTF-8 (replaced by U+FFFD).
  auto slow = base::json::Parse(payload);
  if (!slow) return std::nullopt;
  return std::move(*slow);
}

std::string streamErrorText(const Json& error) {
  std::string msg;
  if (error.is_string()) {
    msg = error.get<std::string>();
  } else if (error.is_object() && error.contains("message") && error["message"].is_string()) {
    msg = error["message"].get<std::string>();
  } else {
    msg = base::json::Marshal(error);
  }
  return RedactProviderBody(200, msg);
}

std::unique_ptr<ReplyStream> newChatStream(kestrix::Usage& usage, const EventSink& sink) {
  return std::make_unique<ChatStream>(usage, sink);
}

const base::ContextKey<StreamSide> streamSideKey{"kestrix.streamSide"};

base::Context withStreamSide(const base::Context& ctx, StreamSide side) {
  return base::WithValue(ctx, streamSideKey, std::move(side));
}

std::optional<base::Error> scanSSE(
    const base::Context& ctx, HTTPResponse& body,
    const std::function<base::Result<bool>(std::string_view data)>& onData) {
  base::sse::Reader events([&body](char* buf, size_t n) { return body.Read(buf, n); },
                           kMaxSSELine, {.each_data_line = true});
  while (events.Scan()) {
    if (auto ended = ctx.Err()) return ended;
    auto go = onData(events.event().data);
    if (!go) return go.error();
    if (!*go) return std::nullopt;
  }
  if (const auto& err = events.err()) {
    if (auto ended = ctx.Err()) return ended;
    return err;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Event streams

EventStreamImpl::~EventStreamImpl() {
  if (cancel_) cancel_();
  if (queue_) queue_->Close();
  if (task_.joinable()) task_.join();
}

std::optional<StreamEvent> EventStreamImpl::Next() { return queue_->Pop(); }

base::Result<std::unique_ptr<EventStream>> ClientImpl::StreamWithID(
    const base::Context& ctx, const std::string& prompt, std::shared_ptr<const Toolkit> toolkit,
    const std::string& conversationID) {
  auto history = loadHistory(conversationID);
  if (!history) return base::Fail(history.error());
  std::unique_ptr<EventStreamImpl> stream(new EventStreamImpl());
  auto [streamCtx, cancel] = base::WithCancel(ctx);
  stream->cancel_ = cancel;
  stream->queue_ = std::make_shared<base::Queue<StreamEvent>>(16);
  auto queue = stream->queue_;
  auto task = base::StartThread([self = shared_from_this(), streamCtx = streamCtx, prompt, toolkit,
                                 history = std::move(*history), conversationID, queue] {
    self->runStreamFrame(streamCtx, prompt, toolkit, history, conversationID,
                         [&queue](StreamEvent e) { queue->Push(std::move(e)); });
    queue->Close();
  });
  if (!task) return base::Fail(base::Prefix("kestrix: stream", task.error()));
  stream->task_ = std::move(*task);
  return std::unique_ptr<EventStream>(std::move(stream));
}

void ClientImpl::runStreamFrame(const base::Context& ctx, const std::string& prompt,
                                std::shared_ptr<const Toolkit> toolkit, const Messages& history,
                                const std::string& conversationID, const Sink& sink) {
  auto [runCtx, release] = withDeadline(ctx);
  base::Context loopCtx = runCtx;
  Sink out = sink;
  std::shared_ptr<partialTranscript> holder;
  if (!conversationID.empty()) {
    holder = std::make_shared<partialTranscript>();
    loopCtx = withPartialSink(runCtx, holder);
    // Relay: store what a failed run reached before its "error" goes on; save a finished run's
    // transcript before its "done" goes on, and put the store's error in its place on failure.
    auto state = std::make_shared<std::pair<std::mutex, bool>>();
    out = [this, &sink, state, holder, &history, &prompt, &conversationID,
           tk = toolkit.get()](StreamEvent e) {
      if (e.Type == "error") {
        savePartial(conversationID, history, prompt, tk, holder.get());
      } else if (e.Type == "done" && e.Result) {
        if (auto saved = store_->Save(conversationID, e.Result->Messages); !saved) {
          std::lock_guard lock(state->first);
          if (state->second) return;
          state->second = true;
          StreamEvent failed;
          failed.Type = "error";
          failed.Err = saved.error();
          sink(std::move(failed));
          return;
        }
      }
      {
        std::lock_guard lock(state->first);
        if (state->second) return;
      }
      sink(std::move(e));
    };
  }

  // The side entrance, open while the loop runs.
  struct Gate {
    std::mutex mu;
    bool open = true;
    Sink out;
  };
  auto gate = std::make_shared<Gate>();
  gate->out = out;
  loopCtx = withStreamSide(loopCtx, [gate](StreamEvent e) {
    std::lock_guard lock(gate->mu);
    if (gate->open) gate->out(std::move(e));
  });

  std::optional<base::Error> err = streamTurns(loopCtx, Json(prompt), toolkit, history, out);
  {
    std::lock_guard lock(gate->mu);
    gate->open = false;
    gate->out = nullptr;
  }
  if (err) {
    StreamEvent e;
    e.Type = "error";
    e.Err = err;
    out(std::move(e));
  }
  release();
}

// ---------------------------------------------------------------------------------------------
// The streamed turn loop

std::optional<base::Error> ClientImpl::streamTurns(const base::Context& ctx, const Json& input,
                                                   const std::shared_ptr<const Toolkit>& kit,
                                                   const Messages& history, const Sink& sink) {
  const Toolkit* toolkit = kit.get();
  auto started = startRun(input, kit, history);
  if (!started) return started.error();
  Run_& r = *started;

  auto fail = [&](const base::Error& err) -> std::optional<base::Error> {
    if (failRun(ctx, r, err)) return RunTimeoutError{opts_.TimeoutMs}.ToError();
    return err;
  };
  auto done = [&](RunResult result) {
    StreamEvent e;
    e.Type = "done";
    e.Usage = r.usage;
    e.Result = std::make_shared<const RunResult>(std::move(result));
    sink(std::move(e));
  };
  const Hooks* hooks = opts_.Hooks ? &*opts_.Hooks : nullptr;
  std::string bodyText;

  while (r.turns < maxTurns()) {
    const int turn = r.turns++;
    auto body = turnBody(ctx, r, turn, /*stream=*/true);
    if (!body) return fail(body.error());
    bodyText.clear();
    base::json::AppendMarshal(bodyText, *body);
    auto requestStart = base::Clock::now();
    const int promptBefore = r.usage.PromptTokens;
    const int completionBefore = r.usage.CompletionTokens;

    // Each request runs under a context of its own, so that reading what follows the end marker
    // can be cut short without touching the run.
    auto [requestCtx, cancelRequest] = base::WithCancel(ctx);
    auto resp = llmFetch(requestCtx, r.url, r.headers, bodyText);
    if (!resp) {
      cancelRequest();
      emitLLM(r.model, "error", requestStart, 0, 0);
      return fail(resp.error());
    }
    HTTPResponse& response = **resp;
    int status = response.Status();
    if (status < 200 || status > 299) {
      std::string bytes;
      (void)response.ReadAll(&bytes, kMaxWholeBody);
      std::string retryAfter = response.Header("Retry-After");
      response.Close();
      cancelRequest();
      emitLLM(r.model, "error", requestStart, 0, 0);
      return fail(ProviderError{status, RedactProviderBody(status, bytes), retryAfter}.ToError());
    }

    std::unique_ptr<ReplyStream> reader =
        r.anthropic ? newMessagesStream(r.usage, sink) : newChatStream(r.usage, sink);
    auto scanErr = scanSSE(ctx, response, [&](std::string_view data) -> base::Result<bool> {
      return reader->onData(data);
    });
    if (reader->sawEnd()) {
      // Read what is left of the body (usually nothing but the end of the chunked encoding), so
      // that the connection goes back to the pool; give up quickly on a server that keeps it.
      auto [limitCtx, stopLimit] = base::WithTimeout(base::Context::Background(), kDrainLimit);
      auto cut = limitCtx.AfterDone([cancelRequest] { cancelRequest(); });
      char rest[4096];
      for (int i = 0; i < kDrainReads; ++i) {
        auto more = response.Read(rest, sizeof rest);
        if (!more || *more == 0) break;
      }
      cut.Stop();
      stopLimit();
    }
    response.Close();
    cancelRequest();
    if (scanErr) {
      emitLLM(r.model, "error", requestStart, 0, 0);
      return fail(*scanErr);
    }
    if (auto broken = reader->failure()) {
      emitLLM(r.model, "error", requestStart, 0, 0);
      return fail(*broken);
    }
    emitLLM(r.model, "ok", requestStart, r.usage.PromptTokens - promptBefore,
            r.usage.CompletionTokens - completionBefore);
    if (hooks != nullptr && hooks->AfterLLM) {
      if (auto ok = hooks->AfterLLM(ctx, AfterLLMEvent{Json{{"streamed", true}}, r.model, turn});
          !ok) {
        return fail(ok.error());
      }
    }

    TurnReply reply = reader->reply();
    r.messages.push_back(std::move(reply.assistant));
    if (reply.calls.empty()) {
      StreamEvent u;
      u.Type = "usage";
      u.Usage = r.usage;
      sink(std::move(u));
      done(endRun(r, std::move(reply.text)));
      return std::nullopt;
    }
    const std::vector<TurnCall>& calls = reply.calls;
    for (const TurnCall& c : calls) sink(callEvent(c));
    TurnTools tt = runTurnTools(ctx, toolkit, calls, turn, &sink);
    std::optional<size_t> paused = r.addTurnTools(tt);
    if (tt.err) return fail(*tt.err);
    for (size_t i = 0; i < calls.size() && (!paused || i < *paused); ++i) {
      if (tt.events[i]) sink(std::move(*tt.events[i]));
    }
    if (paused) {
      done(pendingRun(r, *tt.pendings[*paused]));
      return std::nullopt;
    }
  }
  done(endRunExhausted(r));
  return std::nullopt;
}

}  // namespace kestrix
