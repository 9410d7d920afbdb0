// The approvals store: where an action that waits for the user's consent meets the user's
// answer, which arrives later on another connection.
#ifndef RUVO_APPROVALS_APPROVALS_H_
#define RUVO_APPROVALS_APPROVALS_H_

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/core.h"

namespace ruvo::approvals {

// Resolve of an id that is not pending (never made, already resolved, or abandoned).
// Text "approval not found", HTTP status 404.
extern const base::Error ErrNotFound;
// Resolve with an empty actor or an option that was not offered.
// Text "invalid option or actor", HTTP status 400.
extern const base::Error ErrInvalid;

// The pending approvals of one service. Request registers one under a fresh id, announces it
// as an "approval" event and waits; Resolve delivers the user's choice to it. Keeps nothing
// once a request has returned. Safe to use from any number of threads at once: the mutex guards
// only the map and is never held while emitting or waiting.
class Store final : public core::Approvals {
 public:
  Store();
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Registers the request under a new id (16 lower-case hex digits), emits
  // {"type":"approval","action":text,"id":id,"options":[...]} ("options" left out when empty)
  // through `emit`, and waits, without a time limit of its own, for Resolve of that id or for
  // `ctx` to end. Returns the choice, or the context's error (kCanceled, kDeadlineExceeded).
  // A request with no options can never be resolved; it returns only when `ctx` ends.
  base::Result<core::Choice> Request(const base::Context& ctx, const std::string& text,
                                     const std::vector<std::string>& options,
                                     const core::Emit& emit) override;

  // Delivers `option` chosen by `actor` to the pending request `id` and forgets the id.
  // Fails with ErrNotFound when `id` is not pending, and with ErrInvalid when `actor` is empty
  // or `option` is not exactly one of the offered options; the request then stays pending.
  // Never blocks.
  base::Result<void> Resolve(const std::string& id, const std::string& option,
                             const std::string& actor) override;

 private:
  struct Pending;

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> m_;
};

// A new, empty store.
std::shared_ptr<Store> New();

}  // namespace ruvo::approvals

#endif  // RUVO_APPROVALS_APPROVALS_H_
