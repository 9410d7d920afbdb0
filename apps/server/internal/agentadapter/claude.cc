// The claude executor: one long-lived process in stream-json mode.
#include "agentadapter/agentadapter.h"
#include "agentadapter/proc.h"
#include "base/json.h"
#include "base/text.h"

namespace ruvo::agentadapter {

const std::vector<std::string> ClaudeStreamArgs = {
    "-p",      "--input-format",           "stream-json",          "--output-format",
    "stream-json", "--verbose",             "--tools",              "",
    "--disable-slash-commands", "--strict-mcp-config", "--setting-sources", "",
    "--no-session-persistence"};

ClaudeStream::ClaudeStream() : bo_(std::make_unique<backoff>()) {}

ClaudeStream::~ClaudeStream() {
  std::lock_guard lock(mu_);
  if (cur_) cur_->kill();
}

bool ClaudeStream::running() {
  std::lock_guard lock(mu_);
  return cur_ && cur_->alive();
}

base::Result<std::shared_ptr<proc>> ClaudeStream::start(const std::string& model) {
  std::vector<std::string> args = ClaudeStreamArgs;
  if (!model.empty()) {
    args.push_back("--model");
    args.push_back(model);
  }
  args.insert(args.end(), ExtraArgs.begin(), ExtraArgs.end());
  return proc::start(Bin.empty() ? "claude" : Bin, args, Env, Workdir, model);
}

base::Result<std::shared_ptr<proc>> ClaudeStream::ready(const base::Context& ctx,
                                                        const std::string& model) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  if (cur_ && cur_->alive() && cur_->tag == model) return cur_;
  if (cur_) {
    cur_->kill();
    cur_.reset();
  }
  if (auto waited = bo_->wait(ctx); !waited) return base::Fail(waited.error());
  auto p = start(model);
  if (!p) {
    bo_->failed();
    return base::Fail(p.error());
  }
  cur_ = *p;
  return cur_;
}

base::Result<std::string> claudeTurn(const base::Context& ctx, proc& p, const std::string& prompt) {
  Json msg = {{"message", {{"content", Json::array({{{"text", prompt}, {"type", "text"}}})},
                           {"role", "user"}}},
              {"type", "user"}};
  // A program that does not read its input (a login prompt, a stuck start) holds the write only
  // until the turn's time limit or cancel.
  if (auto w = p.write(ctx, base::json::Marshal(msg)); !w) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return base::Fail(p.exitErr("claude"));
  }
  for (;;) {
    auto line = p.lines->Pop(ctx);
    if (!line) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      return base::Fail(p.exitErr("claude"));
    }
    auto decoded = base::json::Parse(*line);
    if (!decoded || !decoded->is_object()) continue;
    const Json& r = *decoded;
    auto str = [&](const char* key) {
      auto it = r.find(key);
      return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (str("type") != "result") continue;
    auto is_error = r.find("is_error");
    const bool err = is_error != r.end() && is_error->is_boolean() && is_error->get<bool>();
    const std::string subtype = str("subtype");
    const std::string text(base::TrimSpace(str("result")));
    if (!err && subtype == "success") {
      if (text.empty()) return base::Fail(ErrEmptyTurn);
      return text;
    }
    return base::Failf("claude: {}: {}", subtype, text);
  }
}

base::Result<std::string> ClaudeStream::run(const base::Context& ctx, const std::string& model,
                                            const std::string& prompt) {
  auto p = ready(ctx, model);
  if (!p) return base::Fail(p.error());
  auto text = claudeTurn(ctx, **p, prompt);

  std::lock_guard lock(mu_);
  if (text) {
    bo_->ok();
    if (Reuse) return text;
  } else if (!(*p)->alive()) {
    bo_->failed();
  }
  (*p)->kill();
  if (cur_ == *p) cur_.reset();
  if (!closed_ && bo_->fails == 0) {
    if (auto next = start(model); next) cur_ = *next;
  }
  return text;
}

base::Result<void> ClaudeStream::prepare(const base::Context& ctx) {
  auto p = ready(ctx, Model);
  if (!p) return base::Fail(p.error());
  return {};
}

base::Result<void> ClaudeStream::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (cur_) {
    cur_->kill();
    cur_.reset();
  }
  return {};
}

}  // namespace ruvo::agentadapter
