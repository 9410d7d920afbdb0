// A stand-in for the service on a unix socket in a temporary data home, for the panel's tests:
// GET /context, POST /approvals/{id} and POST /query answered from a script per question text.
#ifndef RUVO_MAC_TESTDATA_FAKE_SERVICE_H_
#define RUVO_MAC_TESTDATA_FAKE_SERVICE_H_

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/sync.h"

namespace ruvo::mac::testing {

// The handler runs on the server's threads while the test scripts and reads from its own, so mu_
// guards the scripts and both records. The two status fields are plain ints outside the lock: set
// them before sending the request that should see them.
class FakeService {
 public:
  // One step of a question's stream: an event's JSON data (its type inside), or a wait.
  struct Step {
    // A step's wait comes before its data; a step with empty data only waits.
    std::string data;
    enum Wait { none, forApproval, forever } wait = none;
  };

  // The token file and the socket are in place before the serving thread starts, so a client can
  // be pointed at home() once the constructor returns.
  FakeService() {
    (void)base::WriteFile(home_.Join("token"), "tok\n");
    auto l = base::http::ListenUnix(home_.Join("ruvod.sock"), 0600);
    listener_ = std::move(*l);
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::ServerRequest& r) { Handle(w, r); });
    thread_ = std::thread([this] { static_cast<void>(server_->Serve(*listener_)); });
  }
  ~FakeService() { Stop(); }
  // stopping_ is fired first to release a handler that waits for an approval; only then is the
  // server closed and its thread joined. A later call, such as the destructor's, finds nothing to
  // join and returns.
  void Stop() {
    if (!thread_.joinable()) return;
    stopping_.Notify();
    server_->Close();
    thread_.join();
  }

  std::string home() const { return home_.path(); }
  std::map<std::string, std::string> environment() const { return {{"RUVO_HOME", home()}}; }

  void Script(const std::string& question, std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    scripts_[question] = std::move(steps);
  }
  int contextStatus = 200;
  int queryStatus = 200;
  std::atomic<int> contexts{0};
  std::atomic<int> streamsEnded{0};  // query handlers that returned
  std::vector<std::string> approvals() {
    std::lock_guard lock(mu_);
    return approvals_;
  }
  std::vector<std::string> questions() {
    std::lock_guard lock(mu_);
    return questions_;
  }

 private:
  void Handle(base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    if (r.path() == "/context") {
      contexts++;
      w.WriteHeader(contextStatus);
      static_cast<void>(w.Write(contextStatus == 200 ? R"({"summary":"Files"})" : "nope\n"));
      return;
    }
    if (r.path().starts_with("/approvals/")) {
      {
        std::lock_guard lock(mu_);
        // Kept as the request target, a space and the body, in order of arrival.
        approvals_.push_back(r.target() + " " + r.ReadBody().value_or(""));
      }
      w.WriteHeader(204);
      return;
    }
    if (r.path() != "/query") return base::http::NotFound(w, r);
    // A refused query is neither recorded in questions_ nor counted in streamsEnded.
    if (queryStatus == 404) return base::http::NotFound(w, r);
    if (queryStatus != 200) return base::http::WriteError(w, "mode not supported yet: x", queryStatus);
    auto body = base::json::Parse(r.ReadBody().value_or(""));
    const std::string text = body ? (*body)["text"].get<std::string>() : "";
    std::vector<Step> steps;
    {
      std::lock_guard lock(mu_);
      questions_.push_back(text);
      // The steps are copied so that mu_ is free while streaming; an approval could not be
      // recorded otherwise. A question without a script gets an empty stream.
      steps = scripts_[text];
    }
    // With one approval already recorded, a forApproval step waits for the second. The count is
    // taken once per stream, so one new approval releases every later forApproval step too.
    const size_t seenApprovals = approvals().size();
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    for (const Step& s : steps) {
      // Waits for an approval answer sent after this stream began.
      while (s.wait == Step::forApproval && approvals().size() <= seenApprovals &&
             !stopping_.Notified() && !r.context().WaitFor(std::chrono::milliseconds(5))) {
      }
      // Bounded at 60 seconds, or less when the request's context ends first.
      if (s.wait == Step::forever) r.context().WaitFor(std::chrono::seconds(60));
      if (r.context().Done()) break;
      if (s.data.empty()) continue;
      auto parsed = base::json::Parse(s.data);
      std::string type = parsed ? (*parsed)["type"].get<std::string>() : "";
      static_cast<void>(w.Write("event: " + type + "\ndata: " + s.data + "\n\n"));
      static_cast<void>(w.Flush());
    }
    streamsEnded++;
  }

  // Declared first and so destroyed last: the folder outlives the listener and the server that use
  // it.
  base::TempDir home_;
  std::mutex mu_;
  std::map<std::string, std::vector<Step>> scripts_;
  std::vector<std::string> approvals_;
  std::vector<std::string> questions_;
  base::Signal stopping_;
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
};

}  // namespace ruvo::mac::testing

#endif  // RUVO_MAC_TESTDATA_FAKE_SERVICE_H_
