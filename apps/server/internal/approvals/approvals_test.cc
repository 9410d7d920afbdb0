/*
 * Exercises the approvals store with requests that really block on threads of their own.
 * PendingRequest starts one Request, passes its event to the test through a queue and signals when
 * the call has returned. A test first waits for the announcement, which carries the id, and then
 * resolves that id or ends the context. Every request must be ended one way or the other, since
 * the helper's destructor joins its thread.
 */
#include "approvals/approvals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace ruvo::approvals {
namespace {

using namespace std::chrono_literals;

// Generous limit for waits that should end almost at once.
constexpr auto kLong = 30s;

// Runs one Request on a thread of its own and hands over its "approval" event.
class PendingRequest {
 public:
  // The closure owns its context, options and text, but holds the store by reference, so the store
  // must be declared before the request and outlive it.
  PendingRequest(Store& store, base::Context ctx, std::vector<std::string> options,
                 std::string text = "Stop process 42?")
      : thread_([this, &store, ctx, options = std::move(options), text = std::move(text)] {
          // The callback runs on the request's thread, before Request begins to wait; the queue
          // carries the event across to the test.
          result_ =
              store.Request(ctx, text, options, [this](const core::Event& e) { events_.Push(e); });
          // Notified only after result_ is set, so whoever has waited for done_ can read the
          // result.
          done_.Notify();
        }) {}
  // Blocks until Request returns, so the request must be resolved or its context ended before this
  // object goes out of scope.
  ~PendingRequest() { thread_.join(); }

  // The event the request announced itself with.
  core::Event Announced() {
    auto ctx = base::WithTimeout(base::Context::Background(), kLong);
    std::optional<core::Event> e = events_.Pop(ctx.first);
    ctx.second();
    EXPECT_TRUE(e.has_value()) << "no approval event";
    // On a timeout the test is marked as failed and goes on with an empty event.
    return e.value_or(core::Event{});
  }
  // The request's result, once it has returned.
  const base::Result<core::Choice>& Result() {
    EXPECT_TRUE(done_.WaitFor(kLong)) << "request did not return";
    return *result_;
  }
  bool Returned() const { return done_.Notified(); }

 private:
  base::Queue<core::Event> events_;
  base::Signal done_;
  std::optional<base::Result<core::Choice>> result_;
  // Declared last: members are built in this order, and the thread uses the queue, the signal and
  // the result as soon as it starts.
  std::thread thread_;
};

TEST(StoreTest, RequestWaitsUntilResolvedFromAnotherThread) {
  Store store;
  PendingRequest req(store, base::Context::Background(), {"Allow", "Deny"});
  core::Event e = req.Announced();
  ASSERT_EQ(e.ID.size(), 16u);
  EXPECT_EQ(e.ID.find_first_not_of("0123456789abcdef"), std::string::npos) << e.ID;
  EXPECT_EQ(core::Marshal(e), R"({"type":"approval","action":"Stop process 42?","id":")" + e.ID +
                                  R"(","options":["Allow","Deny"]})");
  // Announcing a request does not end it; only an answer or the context does.
  EXPECT_FALSE(req.Returned());

  ASSERT_TRUE(store.Resolve(e.ID, "Deny", "mac-ui"));
  const auto& result = req.Result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Option, "Deny");
  EXPECT_EQ(result->Actor, "mac-ui");

  // The id is forgotten once resolved.
  auto again = store.Resolve(e.ID, "Deny", "mac-ui");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNotFound));
}

TEST(StoreTest, ResolveErrorsCarryTheirStatus) {
  Store store;
  PendingRequest req(store, base::Context::Background(), {"Allow", "Deny"});
  const std::string id = req.Announced().ID;

  struct Case {
    std::string id, option, actor;
    const base::Error* want;
    int status;
    const char* text;
  };
  // The id is looked up before the option and actor are checked. "allow" and "Allow " show that an
  // option must match exactly, and the last row fails on its empty actor alone.
  const Case cases[] = {
      {"0000000000000000", "Allow", "cli", &ErrNotFound, 404, "approval not found"},
      {"", "Allow", "cli", &ErrNotFound, 404, "approval not found"},
      {id, "allow", "cli", &ErrInvalid, 400, "invalid option or actor"},
      {id, "Allow ", "cli", &ErrInvalid, 400, "invalid option or actor"},
      {id, "", "cli", &ErrInvalid, 400, "invalid option or actor"},
      {id, "Allow", "", &ErrInvalid, 400, "invalid option or actor"},
  };
  for (const Case& c : cases) {
    auto r = store.Resolve(c.id, c.option, c.actor);
    ASSERT_FALSE(r) << c.id << " " << c.option << " " << c.actor;
    EXPECT_TRUE(base::Is(r.error(), *c.want));
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(r.error().status(), c.status);
    // The status is found along a chain of wrappers too.
    EXPECT_EQ(base::Prefix("resolve", r.error()).status(), c.status);
  }

  // Refused answers left the request pending.
  EXPECT_FALSE(req.Returned());
  // Resolve removes the entry only after its checks have passed, so a valid answer still finds it
  // after all the refusals.
  ASSERT_TRUE(store.Resolve(id, "Allow", "cli"));
  ASSERT_TRUE(req.Result());
  EXPECT_EQ(req.Result()->Option, "Allow");
}

TEST(StoreTest, ContextEndWhileWaiting) {
  Store store;
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    PendingRequest req(store, ctx, {"Allow"});
    const std::string id = req.Announced().ID;
    cancel();
    // Waiting for the result comes first: the id is forgotten as Request returns, so a Resolve
    // sent earlier could still find it.
    const auto& result = req.Result();
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), base::kCanceled));
    EXPECT_EQ(result.error().message(), "context canceled");
    auto late = store.Resolve(id, "Allow", "cli");
    ASSERT_FALSE(late);
    EXPECT_TRUE(base::Is(late.error(), ErrNotFound));
  }
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
    PendingRequest req(store, ctx, {"Allow"});
    // The event is emitted before the wait begins, so it arrives even if the 20 ms have already
    // run out.
    req.Announced();
    const auto& result = req.Result();
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), base::kDeadlineExceeded));
    cancel();
  }
}

TEST(StoreTest, RequestWithoutOptionsCanOnlyEndWithItsContext) {
  Store store;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  PendingRequest req(store, ctx, {});
  core::Event e = req.Announced();
  EXPECT_EQ(core::Marshal(e),
            R"({"type":"approval","action":"Stop process 42?","id":")" + e.ID + R"("})");
  // With nothing offered, no option can match, not even the empty one.
  for (const char* option : {"", "Allow"}) {
    auto r = store.Resolve(e.ID, option, "cli");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalid));
  }
  EXPECT_FALSE(req.Returned());
  // Needed for the test to finish, as nothing else can end this request.
  cancel();
  EXPECT_FALSE(req.Result());
}

TEST(StoreTest, EmitRunsOutsideTheLock) {
  // An emit function that answers at once, from inside the announcement, must not deadlock.
  Store store;
  // Emit runs on this same thread. Resolve takes the store's mutex, removes the entry and fills
  // the one-slot queue before Request starts to wait, so the wait finds the choice already there.
  auto result = store.Request(
      base::Context::Background(), "Send mail?", {"Yes", "No"},
      [&store](const core::Event& e) { EXPECT_TRUE(store.Resolve(e.ID, "Yes", "test")); });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Option, "Yes");
  EXPECT_EQ(result->Actor, "test");
}

TEST(StoreTest, ConcurrentRequestsAreEachWokenByTheirOwnID) {
  Store store;
  constexpr int kRequests = 64;
  std::vector<std::unique_ptr<PendingRequest>> reqs;
  for (int i = 0; i < kRequests; ++i) {
    // "keep" is offered by every request but "opt-7" only by number 7, so an answer that reached
    // the wrong request would be refused.
    reqs.push_back(std::make_unique<PendingRequest>(
        store, base::Context::Background(),
        std::vector<std::string>{"keep", "opt-" + std::to_string(i)}, "req " + std::to_string(i)));
  }
  std::vector<std::string> ids(kRequests);
  std::set<std::string> distinct;
  for (int i = 0; i < kRequests; ++i) {
    // Each request has its own event queue, so the order in which the threads run does not matter
    // here.
    core::Event e = reqs[i]->Announced();
    EXPECT_EQ(e.Action, "req " + std::to_string(i));
    ids[i] = e.ID;
    distinct.insert(e.ID);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kRequests));

  // Resolve the odd ones from several threads at once; the even ones keep waiting.
  std::vector<std::thread> resolvers;
  for (int i = 1; i < kRequests; i += 2) {
    // The index is captured by value because the loop goes on changing it; ids is only read until
    // the threads are joined.
    resolvers.emplace_back([&store, &ids, i] {
      EXPECT_TRUE(store.Resolve(ids[i], "opt-" + std::to_string(i), "r" + std::to_string(i)));
    });
  }
  for (auto& t : resolvers) t.join();
  for (int i = 1; i < kRequests; i += 2) {
    const auto& result = reqs[i]->Result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Option, "opt-" + std::to_string(i));
    EXPECT_EQ(result->Actor, "r" + std::to_string(i));
  }
  // 32 answers have been delivered by now, and none of them may have woken a neighbour.
  for (int i = 0; i < kRequests; i += 2) EXPECT_FALSE(reqs[i]->Returned()) << i;
  // Ends the remaining requests, without which their destructors would wait for ever.
  for (int i = 0; i < kRequests; i += 2) ASSERT_TRUE(store.Resolve(ids[i], "keep", "late"));
  for (int i = 0; i < kRequests; i += 2) EXPECT_TRUE(reqs[i]->Result());
}

}  // namespace
}  // namespace ruvo::approvals
