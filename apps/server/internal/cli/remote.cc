// The remote client of the service used by `ruvo serve --stdio`.
#include <algorithm>
#include <utility>

#include "base/log.h"

#include "api/api.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "cli/cli.h"

namespace ruvo::cli {

namespace {
// What the remote client answers an approval with, and as whom.
constexpr char kRefusal[] = "Deny";
constexpr char kActor[] = "mcp";
}

// The client is moved in, so each Remote owns its own and no caller keeps a share of it.
Remote::Remote(api::LocalClient client) : client_(std::move(client)) {}

// Failure to find the data home or to make a client for it is passed on as it came, so a Remote
// returned from here holds a client that was made without error.
base::Result<std::shared_ptr<Remote>> Remote::New() {
  auto home = api::Dir();
  if (!home) return base::Fail(home.error());
  auto client = api::LocalClient::ForHome(*home);
  if (!client) return base::Fail(client.error());
  return std::make_shared<Remote>(std::move(*client));
}

// Sends one request and hands back the open response only on status 200. Another status becomes an
// error that carries the path, query string included, so callers need not look at the status. A
// null json_body leaves the request's body unset.
base::Result<base::http::ResponseStream> Remote::Do(const base::Context& ctx,
                                                    const std::string& method,
                                                    const std::string& path,
                                                    const std::string* json_body) const {
  auto req = client_.NewRequest(method, path);
  if (json_body != nullptr) req.body = *json_body;
  auto stream = client_.Open(ctx, req);
  if (!stream) return stream;
  if (stream->status_code() == 200) return stream;
  return base::Fail(api::Refused(*stream, "ruvod " + path + ":"));
}

// Posts the query and relays the events of the reply to emit until "done" or "error" arrives. The
// snapshot argument is not used: the service's own "context" events are dropped here too.
base::Result<void> Remote::Ask(const base::Context& ctx, const core::Query& q,
                               const ctxsnap::SnapshotPtr&, const core::Emit& emit) {
  std::string body = core::Marshal(q);
  auto stream = Do(ctx, "POST", "/query", &body);
  if (!stream) return base::Fail(stream.error());
  // Set inside the callback, since the callback can only say whether to go on, not why it stopped.
  std::optional<base::Error> failed;
  auto read = api::ReadEvents(*stream, [&](const core::Event& e) {
    if (e.Type == "context") return true;
    if (e.Type == "error") {
      failed = base::Error(e.Reason);
      return false;
    }
    if (e.Type == "done") return false;
    // An MCP client cannot show an approval to the user: the step is refused at once rather
    // than left waiting.
    if (e.Type == "approval") RefuseApproval(e);
    // An approval gets here as well, after the attempt to refuse it, so the receiver of emit still
    // sees that it was asked.
    emit(e);
    return true;
  });
  // An error event comes before the result of the reading, which tells only how the stream itself
  // ended.
  if (failed) return base::Fail(*failed);
  return read;
}

// Picks an answer the approval itself offers: options "Allow", "Deny" give "Deny", while "yes",
// "no" lack it and give the last one, "no". The emptiness test must stay, as back() on an empty
// list is undefined.
void Remote::RefuseApproval(const core::Event& e) const {
  std::string option = kRefusal;
  if (std::find(e.Options.begin(), e.Options.end(), option) == e.Options.end()) {
    // Options of other approvals (an agent's permission requests) end with the refusal.
    option = e.Options.empty() ? "" : e.Options.back();
  }
  // A failed refusal is only logged; Ask goes on with the stream.
  if (auto sent = Resolve(client_, e.ID, option, kActor); !sent) {
    base::Logf("serve: refuse approval {}: {}", e.ID, sent.error().message());
  }
}

base::Result<core::Recall> Remote::Recall(const base::Context& ctx, const std::string& question,
                                          const ctxsnap::SnapshotPtr& snap) {
  base::url::QueryValues params;
  params["q"].push_back(question);
  // Without a snapshot the parameter is left out altogether.
  if (snap) params["context"].push_back(snap->Foreground.App);
  auto stream = Do(ctx, "GET", "/memory/recall?" + base::url::EncodeQuery(params), nullptr);
  if (!stream) return base::Fail(stream.error());
  std::string body;
  if (auto read = stream->ReadAll(&body, api::kMaxEventLine); !read) return base::Fail(read.error());
  auto value = base::json::ParseFirst(body);
  if (!value) return base::Fail(value.error());
  return core::DecodeRecall(*value);
}

// Reports success without sending anything to the service.
base::Result<void> Remote::Record(const base::Context&, const core::QARecord&) { return {}; }

// Every failure, from the request to the decoding, gives a null pointer, so callers must test the
// result as Recall does.
ctxsnap::SnapshotPtr Remote::Snap() const {
  auto stream = Do(base::Context::Background(), "GET", "/context", nullptr);
  if (!stream) return nullptr;
  std::string body;
  if (!stream->ReadAll(&body, api::kMaxEventLine)) return nullptr;
  auto value = base::json::ParseFirst(body);
  if (!value) return nullptr;
  auto snap = ctxsnap::DecodeSnapshot(*value);
  if (!snap) return nullptr;
  return std::make_shared<const ctxsnap::Snapshot>(std::move(*snap));
}

}  // namespace ruvo::cli
