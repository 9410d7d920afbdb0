// Conversation stores: where a client keeps the message list of a conversation id between runs.
#ifndef RUVO_KESTRIX_CONVERSATION_STORE_H_
#define RUVO_KESTRIX_CONVERSATION_STORE_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "kestrix/types.h"

namespace kestrix {

// Keeps message lists by conversation id. Implementations must be safe for concurrent use: runs
// of one client share its store.
class ConversationStore {
 public:
  virtual ~ConversationStore() = default;
  // The stored message list of `id` (empty when the id was never saved), or an error.
  virtual base::Result<Messages> Get(const std::string& id) = 0;
  // Stores `messages` as the whole message list of `id`.
  virtual base::Result<void> Save(const std::string& id, const Messages& messages) = 0;
};

// A ConversationStore in memory, living as long as its owner. Thread-safe: every operation holds
// the store's mutex from its first step to its last. Get returns a copy, so a caller may change
// the returned list without changing what is stored.
class InMemoryConversationStore : public ConversationStore {
 public:
  base::Result<Messages> Get(const std::string& id) override;
  // Never fails.
  base::Result<void> Save(const std::string& id, const Messages& messages) override;

 private:
  std::mutex mu_;
  std::map<std::string, Messages> msgs_;
  std::map<std::string, std::chrono::system_clock::time_point> updated_;
};

// A new, empty in-memory store.
std::shared_ptr<InMemoryConversationStore> NewInMemoryConversationStore();

}  // namespace kestrix

#endif  // RUVO_KESTRIX_CONVERSATION_STORE_H_
