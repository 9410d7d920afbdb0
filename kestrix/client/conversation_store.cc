#include "kestrix/conversation_store.h"

namespace kestrix {

base::Result<Messages> InMemoryConversationStore::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = msgs_.find(id);
  if (it == msgs_.end()) return Messages{};
  return it->second;
}

base::Result<void> InMemoryConversationStore::Save(const std::string& id,
                                                   const Messages& messages) {
  std::lock_guard lock(mu_);
  msgs_[id] = messages;
  updated_[id] = std::chrono::system_clock::now();
  return {};
}

std::shared_ptr<InMemoryConversationStore> NewInMemoryConversationStore() {
  return std::make_shared<InMemoryConversationStore>();
}

}  // namespace kestrix
