// The usage counter: the outermost layer of the answering chain behind the local socket. It
// passes every question on unchanged, watches the events that come back, and, when reporting is
// on, sends one anonymous usage event per question: how it was answered (quick command or
// agent), which tools ran, whether it succeeded, how long it took, the platform and the version.
// The event never carries the question, the answer, tool arguments, the desktop context or
// anything that identifies the user or the machine.
#ifndef RUVO_USAGE_USAGE_H_
#define RUVO_USAGE_USAGE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/core.h"

namespace ruvo::usage {

// One usage event. JSON keys in sorted order: "event", "mode", "ms", "ok", "os", "t", "tools"
// (null when no tool ran), "v"; for example
// {"event":"ask","mode":"agent","ms":950,"ok":true,"os":"darwin","t":"app","tools":null,"v":"dev"}.
struct Event {
  std::string event = "ask";
  std::string mode{};  // "quick" or "agent"
  int64_t ms = 0;      // whole milliseconds the question took
  bool ok = false;
  std::string os{};  // the platform's name: "linux", "darwin"
  std::string t = "app";
  std::optional<std::vector<std::string>> tools{};  // distinct tool names in order of first use
  std::string v{};                                  // the service's version text
};

// The event's JSON bytes, compact.
std::string Marshal(const Event& e);

// Where usage events go: RUVO_USAGE_URL when set and not empty, else the built-in endpoint.
std::string Endpoint();

// Whether `endpoint`'s host lies under the reserved ".invalid" domain (the built-in placeholder
// does), which no name server answers for: nothing is sent there and nothing looked up.
bool Unreachable(std::string_view endpoint);

// Posts `e` as JSON (Content-Type "application/json") to Endpoint() with a 5-second limit, or
// less when `ctx` ends first; does nothing at all when the endpoint is Unreachable. Returns
// nothing: every failure (a malformed address, the network, the time limit, any HTTP status) is
// dropped silently. The response body is never read.
void Send(const base::Context& ctx, const Event& e);
void Send(const Event& e);

// A core::Asker that counts the questions passing through it. Safe to call from several threads
// at once; the emit function it hands on may be called from several threads of one question.
class Counter final : public core::Asker {
 public:
  // Receives a usage event on the answering thread instead of it being sent. For tests.
  using PostFunc = std::function<void(const Event&)>;

  // `next` answers the questions; it must not be null. Reporting starts off (see On).
  explicit Counter(std::shared_ptr<core::Asker> next, PostFunc post = nullptr);
  // Stops the sends still in flight and waits for their threads.
  ~Counter() override;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // Whether usage events are sent; read once per question, after the answer. The service sets
  // it from the configuration at start and after each settings save.
  std::atomic<bool> On{false};

  // Passes the question to the next layer unchanged, relays every event unchanged, and returns
  // exactly what the next layer returns. When On, builds the usage event after the answer and
  // hands it to the post function, or else to a background sender, without waiting for it.
  base::Result<void> Ask(const base::Context& ctx, const core::Query& q,
                         const ctxsnap::SnapshotPtr& snap, const core::Emit& emit) override;

 private:
  struct Sender {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  // Starts a background thread that sends `e`; joins the senders that have finished.
  void StartSend(Event e);

  std::shared_ptr<core::Asker> next_;
  PostFunc post_;
  base::Context ctx_;  // ends when the counter is destroyed, cutting sends short
  base::CancelFunc cancel_;
  std::mutex senders_mu_;
  std::list<Sender> senders_;
};

}  // namespace ruvo::usage

#endif  // RUVO_USAGE_USAGE_H_
