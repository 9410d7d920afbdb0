#include "agents/handlers.h"

#include <string>
#include <utility>

#include "api/api.h"
#include "base/json.h"
#include "core/core.h"

namespace ruvo::agents {

namespace http = base::http;

http::Handler ListHandler(std::shared_ptr<Registry> r) {
  return [r = std::move(r)](http::ResponseWriter& w, http::ServerRequest&) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    if (r) {
      for (const AgentPtr& a : r->List()) list.push_back(ToJSON(*a));
    }
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["agents"] = std::move(list);
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(base::json::Marshal(body) + "\n");
  };
}

http::Handler RunHandler(std::shared_ptr<Registry> r, std::function<ctxsnap::SnapshotPtr()> snap,
                         std::shared_ptr<Runner> run) {
  return [r = std::move(r), snap = std::move(snap), run = std::move(run)](
             http::ResponseWriter& w, http::ServerRequest& req) {
    std::string name = req.PathValue("name");
    if (name.empty()) {
      std::string_view p = req.path();
      if (p.starts_with("/agents/")) p.remove_prefix(8);
      if (p.ends_with("/run")) p.remove_suffix(4);
      name = std::string(p);
    }
    AgentPtr agent = r ? r->Get(name) : nullptr;
    if (!agent) {
      http::WriteError(w, "unknown agent", 404);
      return;
    }
    std::string text;
    if (req.content_length() != 0) {
      bool ok = false;
      auto body = http::ReadFirstJSONValue(w, req, api::kMaxBody);
      if (!body && base::Is(body.error(), http::kRequestBodyTooLarge)) {
        http::WriteError(w, "request body too large", 413);
        return;
      }
      if (body) {
        if (auto value = base::json::ParseFirst(*body)) {
          base::json::Fields f(*value, "agents.runBody");
          f.Get("text", &text);
          ok = f.ok();
        }
      }
      if (!ok) {
        http::WriteError(w, "bad json", 400);
        return;
      }
    }

    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    auto stream = std::make_shared<api::EventStream>(&w);
    core::Emit emit = [stream](const core::Event& e) { stream->Emit(e); };
    ctxsnap::SnapshotPtr current = snap ? snap() : nullptr;

    base::Result<void> ran = run ? run->Run(req.context(), *agent, text, current, emit)
                                 : base::Fail(base::Error("agents: no runner"));
    if (!ran) {
      core::Event failed;
      failed.Type = "error";
      failed.Reason = ran.error().message();
      emit(failed);
    }
    core::Event done;
    done.Type = "done";
    emit(done);
    stream->Close();
  };
}

}  // namespace ruvo::agents
