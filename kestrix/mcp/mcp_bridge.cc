// The MCP tool bridge: content conversion, elicitation, converted tools and their calls.
#include <atomic>
#include <condition_variable>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/sync.h"
#include "base/text.h"
#include "kestrix/mcp/mcp_bridge.h"
#include "kestrix/types/internal.h"

namespace kestrix {
namespace {

// Turns tools listed by an MCP server into tools this program can call, and translates content and
// elicitations between the two sides. A converted tool's Execute runs callTool, which registers a
// progress token with the router, calls the server through the client and shapes the reply into a
// ToolResult. Progress notifications travel back from the client through the router to the call's
// idle timer and push its deadline out. The two counters here are process-wide, so ids and tokens
// stay distinct across servers and threads.
std::atomic<uint64_t> elcSeq{0};
std::atomic<uint64_t> progressTokenSeq{0};

// Digits are taken from the low end and inserted at the front: 71 gives "z" (35), then "1", so
// "1z". Zero and negative numbers all give "0".
std::string base36(int64_t n) {
  if (n <= 0) return "0";
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  }
  return out;
}

// A non-object, a missing key and a value that is not a string all read as "", so callers can't
// tell them apart.
std::string str(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A key whose value is JSON null counts as absent.
bool has(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && !object[key].is_null();
}

// The input schema of a converted tool.
Json buildInputSchema(const Json& schema) {
  // Built afresh rather than copied: the type is "object" whatever the server sent, and keywords
  // not picked up below are dropped.
  Json out{{"type", "object"}};
  auto member = [&](const char* key) -> const Json* {
    if (!schema.is_object()) return nullptr;
    auto it = schema.find(key);
    return it == schema.end() ? nullptr : &*it;
  };
  const Json* props = member("properties");
  out["properties"] = props != nullptr && props->is_object() ? *props : Json::object();
  out["additionalProperties"] = false;
  if (const Json* required = member("required");
      required != nullptr && required->is_array() && !required->empty()) {
    out["required"] = *required;
  }
  // Kept because the properties may refer to these definitions.
  if (const Json* defs = member("$defs"); defs != nullptr && defs->is_object() && !defs->empty()) {
    out["$defs"] = *defs;
  }
  return out;
}

// The hints of a tool's annotations, or none when it gives none of the three.
std::optional<ToolHints> mcpHints(const std::optional<Json>& annotations) {
  if (!annotations || !annotations->is_object()) return std::nullopt;
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = annotations->find(key);
    if (it == annotations->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto readOnly = flag("readOnlyHint");
  auto destructive = flag("destructiveHint");
  auto openWorld = flag("openWorldHint");
  if (!readOnly && !destructive && !openWorld) return std::nullopt;
  // Defaults for hints left out, used once at least one is given. With only readOnlyHint true, the
  // result is read-only, not destructive and open-world.
  ToolHints h{.ReadOnly = false, .Destructive = true, .OpenWorld = true};
  if (readOnly) h.ReadOnly = *readOnly;
  if (destructive) h.Destructive = *destructive;
  if (openWorld) h.OpenWorld = *openWorld;
  // Read-only wins, even over an explicit destructiveHint of true.
  if (h.ReadOnly) h.Destructive = false;
  return h;
}

// A one-shot timer that can be pushed back: fires `onFire` once `limit` has passed since it was
// started or last reset. Its thread ends when it fires or is stopped.
class IdleTimer {
 public:
  explicit IdleTimer(std::chrono::milliseconds limit)
      : limit_(limit), deadline_(base::Clock::now() + limit) {}
  ~IdleTimer() { Stop(); }

  // Starts the timer's thread; fails when it cannot start. Called once.
  base::Result<void> Start(std::function<void()> onFire) {
    auto thread = base::StartThread([this, onFire = std::move(onFire)] {
      std::unique_lock lock(mu_);
      while (!stopped_) {
        // The clock is checked again because Reset may move the deadline between the wait timing
        // out and the lock being retaken. With a limit of 1000 ms and a reset at 800 ms, it fires
        // no earlier than 1800 ms.
        if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout &&
            base::Clock::now() >= deadline_ && !stopped_) {
          stopped_ = true;
          // onFire runs without the lock, so a Reset from another thread isn't blocked meanwhile.
          lock.unlock();
          onFire();
          return;
        }
      }
    });
    if (!thread) return base::Fail(thread.error());
    thread_ = std::move(*thread);
    return {};
  }
  // Has no effect once the timer has fired or been stopped, since stopped_ is never cleared.
  void Reset() {
    std::lock_guard lock(mu_);
    deadline_ = base::Clock::now() + limit_;
    cv_.notify_all();
  }
  // Waits for the thread, including an onFire already under way, so it must not be called from
  // onFire. The lock is released before the join because the thread needs it to wake up and leave.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  base::Clock::time_point deadline_;
  bool stopped_ = false;
  std::thread thread_;
};

// What each call of one converted tool shares; it is held as const and keeps the client and router
// alive.
struct CallState {
  std::string server;
  std::string toolName;  // as the server lists it
  std::chrono::milliseconds timeout;
  std::shared_ptr<mcp::Client> client;
  std::shared_ptr<progressRouter> router;
};

ToolResult callTool(const CallState& s, const Json& args, const ToolContext* tc) {
  ToolResult r;
  r.Metadata = Json{{"server", s.server}};
  base::Context parent = tc != nullptr && tc->Ctx ? *tc->Ctx : base::Context::Background();
  // A positive timeout in the tool context, in milliseconds, overrides the server's. Either way it
  // limits the time between progress notifications, not the length of the whole call.
  const std::chrono::milliseconds limit =
      tc != nullptr && tc->Timeout > 0 ? std::chrono::milliseconds(tc->Timeout) : s.timeout;

  auto [ctx, cancelCause] = base::WithCancelCause(parent);
  // Shared with the progress callback, which may still be running when the call is over.
  auto timer = std::make_shared<IdleTimer>(limit);
  auto timing = timer->Start([cancelCause, limit] {
    cancelCause(base::Wrapf(errMcpIdleTimeout, "{} after {}ms without progress",
                            errMcpIdleTimeout.message(), limit.count()));
  });
  if (!timing) {
    // Without its limit the call could wait on the server for good: it is not made.
    cancelCause(std::nullopt);
    r.IsError = true;
    r.Output = "mcp: " + timing.error().message();
    return r;
  }
  // fetch_add returns the old value, so the first token is "kestrix-1".
  const std::string token = "kestrix-" + std::to_string(progressTokenSeq.fetch_add(1) + 1);
  auto unregister = s.router->Register(token, [timer, ctx = ctx] {
    if (!ctx.Done()) timer->Reset();
  });
  auto result = s.client->CallTool(ctx, s.toolName, args.is_null() ? Json::object() : args,
                                   Json(token));
  // Unregistering first keeps later notifications from finding the callback. One already copied
  // out by Handle may still run; it holds its own reference to the timer, and its Reset does
  // nothing after the stop.
  unregister();
  timer->Stop();
  // Read after Stop, when the timer can no longer fire, and before the cancel below, so that
  // cancel can't be mistaken for the cause.
  std::optional<base::Error> cause = ctx.Cause();
  cancelCause(std::nullopt);

  if (!result) {
    r.IsError = true;
    // After an idle timeout the timer's message is shown instead of the client's error. A result
    // that did arrive is used even if the timer fired.
    r.Output = cause && cause->Is(errMcpIdleTimeout) ? cause->message() : result.error().message();
    return r;
  }
  r.Parts = mcpContentParts(result->content);
  if (result->isError) {
    r.IsError = true;
    r.Output = formatToolErrorContent(result->content);
    return r;
  }
  // Structured content takes precedence over text; sorted keys give equal objects the same output.
  if (result->structuredContent) {
    auto encoded = base::json::MarshalStrict(*result->structuredContent,
                                             base::json::WriteOptions{.sort_keys = true});
    if (!encoded) {
      r.Parts.clear();
      r.IsError = true;
      r.Output = encoded.error().message();
      return r;
    }
    r.Output = *encoded;
    return r;
  }
  r.Output = joinTextContent(result->content);
  // A reply holding only an image, say, would otherwise have empty output.
  if (r.Output.empty() && !r.Parts.empty()) r.Output = describeParts(r.Parts);
  return r;
}

}  // namespace

const base::Error errMcpIdleTimeout = base::Error::Sentinel("mcp tool call timed out");

// Text items are left out here, as joinTextContent collects them; items of unknown type are
// skipped.
std::vector<ContentPart> mcpContentParts(const std::vector<Json>& content) {
  std::vector<ContentPart> parts;
  for (const Json& item : content) {
    const std::string type = str(item, "type");
    ContentPart p;
    if (type == "image" || type == "audio") {
      p.Type = type;
      p.MimeType = str(item, "mimeType");
      p.Data = str(item, "data");
    } else if (type == "resource_link") {
      p.Type = "file";
      p.MimeType = str(item, "mimeType");
      p.URL = str(item, "uri");
      p.Name = str(item, "name");
    } else if (type == "resource" && item.contains("resource") &&
               has(item["resource"], "blob")) {
      const Json& res = item["resource"];
      p.Type = "file";
      p.MimeType = str(res, "mimeType");
      p.Data = str(res, "blob");
      p.Name = str(res, "uri");
    } else {
      continue;
    }
    parts.push_back(std::move(p));
  }
  return parts;
}

// An embedded resource counts as text only if it has no blob; with one, mcpContentParts makes it a
// file. Empty texts are kept, so "a", "" and "b" give a blank line between a and b.
std::string joinTextContent(const std::vector<Json>& content) {
  std::vector<std::string> texts;
  for (const Json& item : content) {
    const std::string type = str(item, "type");
    if (type == "text") {
      texts.push_back(str(item, "text"));
    } else if (type == "resource" && item.contains("resource") &&
               item["resource"].is_object() && item["resource"].contains("text") &&
               !has(item["resource"], "blob")) {
      texts.push_back(str(item["resource"], "text"));
    }
  }
  return base::Join(texts, "\n");
}

// Blank texts are dropped, the others keep their surrounding whitespace, and a fixed message
// stands in when nothing remains.
std::string formatToolErrorContent(const std::vector<Json>& content) {
  std::vector<std::string> texts;
  for (const Json& item : content) {
    if (str(item, "type") != "text") continue;
    std::string text = str(item, "text");
    if (!base::TrimSpace(text).empty()) texts.push_back(std::move(text));
  }
  if (texts.empty()) return "MCP tool returned an error";
  return base::Join(texts, "\n\n");
}

std::string describeParts(const std::vector<ContentPart>& parts) {
  std::vector<std::string> lines;
  for (const ContentPart& p : parts) lines.push_back(describePart(p));
  return base::Join(lines, "\n");
}

Request ElicitationToRequest(const Json& params) {
  Request req;
  // The sequence number separates requests made in the same millisecond: at clock value 71 the
  // first would be "elc-1z-1".
  req.ID = "elc-" + base36(internal::UnixMillis()) + "-" + std::to_string(elcSeq.fetch_add(1) + 1);
  req.Prompt = str(params, "message");
  // Any other mode, or none, is treated as a request for input.
  if (str(params, "mode") == "url") {
    req.Kind = "authorization";
    req.URL = str(params, "url");
    return req;
  }
  req.Kind = "input";
  if (has(params, "requestedSchema")) req.Data = Json{{"schema", params["requestedSchema"]}};
  return req;
}

// Only the exact reason "declined" becomes a decline; every other answer that isn't Ok is a
// cancel. Accepted data that is not an object is sent as {}.
Json AnswerToElicitResult(const Answer& answer) {
  if (answer.Ok) {
    return Json{{"action", "accept"},
                {"content", answer.Data.is_object() ? answer.Data : Json::object()}};
  }
  if (answer.Reason == "declined") return Json{{"action", "decline"}};
  return Json{{"action", "cancel"}};
}

std::shared_ptr<progressRouter> progressRouter::New(mcp::Client& client) {
  auto router = std::make_shared<progressRouter>();
  // The handler holds a weak pointer, so it doesn't keep the router alive; once the router is
  // gone, notifications are ignored.
  std::weak_ptr<progressRouter> weak = router;
  client.AddNotificationHandler([weak](const std::string& method, const Json& params) {
    if (auto r = weak.lock()) r->Handle(method, params);
  });
  return router;
}

// Registering a token again replaces its callback. The returned function uses the router directly,
// so it must be run while the router still exists.
std::function<void()> progressRouter::Register(const std::string& token,
                                               std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    pending_[token] = std::move(callback);
  }
  return [this, token] {
    std::lock_guard lock(mu_);
    pending_.erase(token);
  };
}

void progressRouter::Handle(const std::string& method, const Json& params) {
  if (method != mcp::kNotificationProgress || !params.is_object()) return;
  auto it = params.find("progressToken");
  if (it == params.end() || !it->is_string()) return;
  std::function<void()> callback;
  {
    std::lock_guard lock(mu_);
    auto found = pending_.find(it->get<std::string>());
    if (found == pending_.end()) return;
    // Copied so it can run after the lock is released; a callback that registers or unregisters
    // would otherwise deadlock.
    callback = found->second;
  }
  callback();
}

Tool convertTool(const std::string& server, std::shared_ptr<mcp::Client> client,
                 std::chrono::milliseconds timeout, std::shared_ptr<progressRouter> router,
                 const mcp::Tool& def) {
  Tool t;
  t.Name = Sanitize(server) + "_" + Sanitize(def.name);
  t.Description = def.description;
  t.InputSchema = buildInputSchema(def.inputSchema);
  t.Source = "mcp";
  t.Hints = mcpHints(def.annotations);
  // The server's own tool name is stored because the call must use it, not the sanitized t.Name.
  // Copies of Execute share this one state.
  auto state = std::make_shared<const CallState>(
      CallState{server, def.name, timeout, std::move(client), std::move(router)});
  t.Execute = [state](const Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
    return callTool(*state, args, tc);
  };
  return t;
}

}  // namespace kestrix
