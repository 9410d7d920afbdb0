#include "runtime/acp.h"

#include <utility>
#include <vector>

#include "base/text.h"

namespace ruvo::runtime {
namespace {

constexpr auto kPermissionTimeout = std::chrono::seconds(600);

// A member that must be a string when present; "" when absent or null, nullopt for another type.
std::optional<std::string> StringMember(const kestrix::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An object member, or an empty object when absent or null; nullopt for another type.
std::optional<kestrix::Json> ObjectMember(const kestrix::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return kestrix::Json::object();
  if (!it->is_object()) return std::nullopt;
  return *it;
}

struct Option {
  std::string id;
  std::string name;
};

}  // namespace

std::shared_ptr<ACPAgent> NewACPAgent(kestrix::ACPOptions opts) {
  auto agent = std::make_shared<ACPAgent>();
  opts.PermissionTimeout = kPermissionTimeout;
  // The client may still be answering a permission request after the agent was dropped; the
  // callbacks then find no agent and the request is rejected.
  std::weak_ptr<ACPAgent> weak = agent;
  opts.OnUpdate = [weak](const kestrix::Json& params) {
    if (auto a = weak.lock()) a->onUpdate(params);
  };
  opts.OnPermission = [weak](const base::Context& ctx,
                             const kestrix::Json& params) -> base::Result<std::string> {
    if (auto a = weak.lock()) return a->onPermission(ctx, params);
    return base::Failf("no approver for this turn");
  };
  agent->Opts = std::move(opts);
  return agent;
}

base::Result<std::string> ACPAgent::PromptStream(const base::Context& ctx,
                                                 const std::string& prompt,
                                                 const TokenFunc& on_token,
                                                 const Approver& approve) {
  std::lock_guard turn(turn_);
  {
    std::lock_guard lock(hmu_);
    chunk_ = on_token;
    permit_ = approve;
  }
  auto answer = Prompt(ctx, prompt);
  {
    std::lock_guard lock(hmu_);
    chunk_ = nullptr;
    permit_ = nullptr;
  }
  return answer;
}

base::Result<std::string> ACPAgent::Prompt(const base::Context& ctx, const std::string& prompt) {
  std::shared_ptr<kestrix::ACPClient> client;
  {
    std::lock_guard lock(mu_);
    if (!client_) {
      auto loaded = kestrix::LoadACP(ctx, Opts);
      if (!loaded) return base::Fail(loaded.error());
      client_ = std::move(*loaded);
    }
    client = client_;
  }
  kestrix::InProcessRequest req;
  req.Messages.push_back(kestrix::Json{{"role", "user"}, {"content", prompt}});
  auto resp = client->GenerateCtx(ctx, req);
  if (!resp) {
    {
      std::lock_guard lock(mu_);
      if (client_ == client) client_.reset();
    }
    static_cast<void>(client->Close());
    return base::Fail(resp.error());
  }
  return std::move(resp->Content);
}

base::Result<void> ACPAgent::Close() {
  std::lock_guard lock(mu_);
  if (!client_) return {};
  auto closed = client_->Close();
  client_.reset();
  return closed;
}

void ACPAgent::onUpdate(const kestrix::Json& params) {
  if (!params.is_object()) return;
  auto update = ObjectMember(params, "update");
  if (!update) return;
  auto kind = StringMember(*update, "sessionUpdate");
  auto content = ObjectMember(*update, "content");
  if (!kind || !content) return;
  auto type = StringMember(*content, "type");
  auto text = StringMember(*content, "text");
  if (!type || !text) return;
  if (*kind != "agent_message_chunk" || *type != "text") return;
  TokenFunc chunk;
  {
    std::lock_guard lock(hmu_);
    chunk = chunk_;
  }
  if (chunk) chunk(*text);
}

base::Result<std::string> ACPAgent::onPermission(const base::Context& ctx,
                                                 const kestrix::Json& params) {
  const auto bad = [] { return base::Failf("acp: permission request does not decode"); };
  if (!params.is_object()) return bad();
  auto call = ObjectMember(params, "toolCall");
  if (!call) return bad();
  auto title = StringMember(*call, "title");
  auto kind = StringMember(*call, "kind");
  if (!title || !kind) return bad();
  std::vector<Option> options;
  if (auto it = params.find("options"); it != params.end() && !it->is_null()) {
    if (!it->is_array()) return bad();
    for (const kestrix::Json& o : *it) {
      if (o.is_null()) {
        options.emplace_back();
        continue;
      }
      if (!o.is_object()) return bad();
      auto id = StringMember(o, "optionId");
      auto name = StringMember(o, "name");
      if (!id || !name) return bad();
      options.push_back({*id, *name});
    }
  }

  Approver permit;
  {
    std::lock_guard lock(hmu_);
    permit = permit_;
  }
  if (!permit) return base::Failf("no approver for this turn");

  std::vector<std::string> names;
  names.reserve(options.size());
  for (const Option& o : options) names.push_back(o.name);
  // The wait for the answer ends with the request: the client ends it with the turn.
  auto answer = permit(ctx, title->empty() ? *kind : *title, names);
  if (!answer) return base::Fail(answer.error());
  for (const Option& o : options) {
    if (o.name == *answer || o.id == *answer) return o.id;
  }
  return base::Failf("unknown option {}", base::Quote(*answer));
}

}  // namespace ruvo::runtime
