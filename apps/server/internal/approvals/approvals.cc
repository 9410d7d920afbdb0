#include "approvals/approvals.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/random.h"
#include "base/sync.h"

namespace ruvo::approvals {

const base::Error ErrNotFound = base::Error::Sentinel("approval not found", 404);
const base::Error ErrInvalid = base::Error::Sentinel("invalid option or actor", 400);

namespace {}  // namespace

// One waiting request: the options offered and a one-slot queue, so that delivering a choice
// never blocks.
struct Store::Pending {
  std::vector<std::string> options;
  base::Queue<core::Choice> ch{1};
};

Store::Store() = default;
Store::~Store() = default;

std::shared_ptr<Store> New() { return std::make_shared<Store>(); }

base::Result<core::Choice> Store::Request(const base::Context& ctx, const std::string& text,
                                          const std::vector<std::string>& options,
                                          const core::Emit& emit) {
  auto pending = std::make_shared<Pending>();
  pending->options = options;
  std::string id;
  {
    std::lock_guard lock(mu_);
    // A repeated id would take the place of a waiting request; draw again in that case.
    do {
      id = base::RandomHex(8);
    } while (m_.contains(id));
    m_.emplace(id, pending);
  }
  // However the wait ends, the id is forgotten.
  struct Forget {
    Store* store;
    const std::string& id;
    ~Forget() {
      std::lock_guard lock(store->mu_);
      store->m_.erase(id);
    }
  } forget{this, id};

  if (emit) {
    core::Event event;
    event.Type = "approval";
    event.Action = text;
    event.ID = id;
    event.Options = options;
    emit(event);
  }

  if (std::optional<core::Choice> choice = pending->ch.Pop(ctx)) return std::move(*choice);
  return base::Fail(ctx.Err().value_or(base::kCanceled));
}

base::Result<void> Store::Resolve(const std::string& id, const std::string& option,
                                  const std::string& actor) {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return base::Fail(ErrNotFound);
  const std::vector<std::string>& offered = it->second->options;
  if (actor.empty() || std::find(offered.begin(), offered.end(), option) == offered.end()) {
    return base::Fail(ErrInvalid);
  }
  std::shared_ptr<Pending> pending = std::move(it->second);
  m_.erase(it);
  // Only the call that removed the entry delivers, so the one slot is free.
  pending->ch.TryPush(core::Choice{option, actor});
  return {};
}

}  // namespace ruvo::approvals
