// The Anthropic messages wire: decoding a whole response and reading a streamed one into the
// turn's reply. The turn loops themselves are shared with the chat-completions wire.
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "kestrix/client.h"
#include "kestrix/client/client_internal.h"

namespace kestrix {
namespace {

int64_t IndexOf(const Json& chunk) {
  // An event without an index belongs to block 0.
  auto ix = chunk.find("index");
  return ix == chunk.end() ? 0 : streamIndex(*ix);
}

std::string StringAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A streamed Anthropic reply, assembled from its events.
class MessagesStream : public ReplyStream {
 public:
  // Both arguments are kept by reference, so the usage record and the sink must outlive the
  // stream.
  MessagesStream(kestrix::Usage& usage, const std::function<void(StreamEvent)>& sink)
      : usage_(usage), sink_(sink) {}

  bool onData(std::string_view payload) override {
    auto chunk = parseChunk(base::TrimSpace(payload));
    // A payload that does not parse to an object is skipped and reading goes on. False is returned
    // only after message_stop or an error event, when there is nothing more to read.
    if (!chunk || !chunk->is_object()) return true;
    std::string type = StringAt(*chunk, "type");
    if (type == "message_start") {
      if (auto m = chunk->find("message"); m != chunk->end() && m->is_object()) {
        if (auto u = m->find("usage"); u != m->end()) keepUsage(*u);
      }
    } else if (type == "content_block_start") {
      int64_t index = IndexOf(*chunk);
      Block b;
      if (auto cb = chunk->find("content_block"); cb != chunk->end() && cb->is_object()) {
        b.type = StringAt(*cb, "type");
        b.id = StringAt(*cb, "id");
        b.name = StringAt(*cb, "name");
      }
      // A second start for the same index replaces the block but keeps its place in order_.
      // Pushing the index again would make reply() send that block twice.
      auto [it, fresh] = blocks_.insert_or_assign(index, std::move(b));
      if (fresh) order_.push_back(index);
    } else if (type == "content_block_delta") {
      auto it = blocks_.find(IndexOf(*chunk));
      auto d = chunk->find("delta");
      // A delta for a block that was never started is dropped, since its kind is unknown.
      if (it == blocks_.end() || d == chunk->end() || !d->is_object()) return true;
      std::string dt = StringAt(*d, "type");
      if (dt == "text_delta") {
        auto t = d->find("text");
        if (t == d->end() || !t->is_string()) return true;
        const std::string& piece = t->get_ref<const std::string&>();
        // The piece is stored as well as sent on, because reply() rebuilds the full text for the
        // transcript from the stored blocks.
        it->second.text += piece;
        StreamEvent e;
        e.Type = "text";
        e.Delta = piece;
        sink_(std::move(e));
      } else if (dt == "input_json_delta") {
        auto p = d->find("partial_json");
        // The pieces are fragments that need not be valid JSON alone, such as {"a" followed by
        // :1}. They are only joined here and are parsed in reply().
        if (p != d->end() && p->is_string()) it->second.json += p->get_ref<const std::string&>();
      }
    } else if (type == "message_delta") {
      if (auto d = chunk->find("delta"); d != chunk->end() && d->is_object()) {
        // An empty or missing reason does not overwrite one that came earlier.
        if (std::string reason = StringAt(*d, "stop_reason"); !reason.empty()) stop_ = reason;
      }
      if (auto u = chunk->find("usage"); u != chunk->end()) keepUsage(*u);
    } else if (type == "message_stop") {
      // The message is complete: its usage counts once, whatever events repeated it.
      addUsage(usage_, messageUsage_, "anthropic");
      stopped_ = true;
      return false;
    } else if (type == "error") {
      auto e = chunk->find("error");
      // Usage gathered so far is not added to the run's sums on this path, as that happens only at
      // message_stop.
      err_ = base::Error("kestrix: model stream error: " +
                         streamErrorText(e == chunk->end() ? Json(nullptr) : *e));
      return false;
    }
    return true;
  }

  bool sawEnd() const override { return stopped_; }

  std::optional<base::Error> failure() const override {
    // The error event is checked first: it leaves stopped_ false, so the message below would
    // otherwise hide the real cause.
    if (err_) return err_;
    if (!stopped_)
      return base::Error("kestrix: model stream ended before its end (no message_stop)");
    return std::nullopt;
  }

  TurnReply reply() override {
    TurnReply out;
    Json content = Json::array();
    std::vector<TurnCall> uses;
    // Blocks go out in the order they were started, which the map cannot give because it sorts by
    // index: starts of 1 and then 0 yield 1, 0.
    for (int64_t index : order_) {
      Block& b = blocks_[index];
      if (b.type == "tool_use") {
        // The joined fragments become one value, used both in the transcript and in the call to
        // run. The transcript takes a copy first because the call then moves the value away.
        Json input = safeJSONArgs(b.json);
        content.push_back(
            Json{{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", input}});
        uses.push_back(TurnCall{b.id, b.name, "", std::move(input), true});
      } else if (b.type == "text") {
        content.push_back(Json{{"type", "text"}, {"text", b.text}});
        out.text += b.text;
      }
      // Blocks of other kinds (thinking and the like) are not sent back.
    }
    out.assistant = Json{{"role", "assistant"}, {"content", std::move(content)}};
    // Only a reply that stopped to use tools has its tools run; tool uses that came with another
    // stop reason stay in the transcript unanswered.
    if (stop_ == "tool_use") out.calls = std::move(uses);
    return out;
  }

 private:
  struct Block {
    std::string type;
    std::string text;
    std::string id;
    std::string name;
    std::string json;
  };

  // The message's usage so far: each count as last reported (the events repeat running totals).
  void keepUsage(const Json& u) {
    if (!u.is_object()) return;
    // Merging by key keeps counts that a later event omits. If message_start reports 25 input and
    // 1 output tokens and message_delta reports 15 output, the result is 25 and 15, so the run's
    // total grows by 40 and not 41.
    for (const auto& [key, value] : u.items()) messageUsage_[key] = value;
  }

  kestrix::Usage& usage_;
  const std::function<void(StreamEvent)>& sink_;
  std::map<int64_t, Block> blocks_;
  // Holds each index in blocks_ exactly once, in order of first start.
  std::vector<int64_t> order_;
  std::string stop_;
  // Starts as an object so that a message without any usage event adds zeros.
  Json messageUsage_ = Json::object();
  bool stopped_ = false;
  std::optional<base::Error> err_;
};

}  // namespace

// Keeps the order of the tools and passes each schema through unchanged under this wire's key,
// input_schema.
std::vector<Json> ToAnthropic(const std::vector<Tool>& tools) {
  std::vector<Json> out;
  out.reserve(tools.size());
  for (const Tool& t : tools) {
    out.push_back(
        Json{{"name", t.Name}, {"description", t.Description}, {"input_schema", t.InputSchema}});
  }
  return out;
}

base::Result<TurnReply> decodeMessages(std::string_view bytes) {
  auto parsed = base::json::Parse(bytes);
  if (!parsed) return base::Fail(parsed.error());
  TurnReply reply;
  // A response that is not an object leaves raw as it was made, which AfterLLMEvent describes as
  // null.
  if (parsed->is_object()) reply.raw = *parsed;
  base::json::Fields f(*parsed, "kestrix.anthropicResponse");
  Json content = Json::array();
  // The callback cannot return an error from this function, so the first bad block is remembered
  // here and reported once all blocks have been read.
  std::optional<base::Error> bad;
  f.Records("content", "kestrix.anthropicBlock", [&](base::json::Fields& b) {
    std::string type, text, id, name;
    b.Get("type", &type);
    b.Get("text", &text);
    b.Get("id", &id);
    b.Get("name", &name);
    Json input;  // null when absent
    // An input of null is treated like a missing one. Any other value that is not an object, such
    // as "x" or 3, fails the whole response, whatever the block's type.
    if (const Json* in = b.Find("input"); in != nullptr && !in->is_null()) {
      if (!in->is_object()) {
        if (!bad) {
          bad = base::Errorf(
              "json: cannot unmarshal {} into Go struct field anthropicBlock.content.input of type "
              "map[string]interface {{}}",
              jsonKind(*in));
        }
        return;
      }
      input = *in;
    }
    if (type == "text") {
      content.push_back(Json{{"type", "text"}, {"text", text}});
      reply.text += text;
    } else if (type == "tool_use") {
      // The transcript copies the input before the next line moves it into the call; in the other
      // order the transcript would lose the arguments.
      content.push_back(Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}});
      reply.calls.push_back(TurnCall{id, name, "", std::move(input), true});
    }
  });
  // An error from the field reader takes precedence over a bad input found in a block.
  if (auto err = f.error()) return base::Fail(*err);
  if (bad) return base::Fail(*bad);
  // Missing or null usage is accepted and leaves reply.usage untouched; any other value that is
  // not an object is an error.
  if (const Json* u = f.Find("usage"); u != nullptr && !u->is_null()) {
    if (!u->is_object()) {
      return base::Failf(
          "json: cannot unmarshal {} into Go struct field anthropicResponse.usage of type "
          "map[string]interface {{}}",
          jsonKind(*u));
    }
    reply.usage = *u;
  }
  reply.assistant = Json{{"role", "assistant"}, {"content", std::move(content)}};
  return reply;
}

std::unique_ptr<ReplyStream> newMessagesStream(kestrix::Usage& usage,
                                               const std::function<void(StreamEvent)>& sink) {
  // The stream holds on to both references, so the caller must keep usage and sink alive until it
  // is done with the stream.
  return std::make_unique<MessagesStream>(usage, sink);
}

}  // namespace kestrix
