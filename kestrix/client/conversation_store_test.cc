#include "kestrix/conversation_store.h"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(ConversationStoreTest, GetSaveCopies) {
  auto store = NewInMemoryConversationStore();
  auto none = store->Get("c");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  Messages m = {Json{{"role", "user"}, {"content", "a"}},
                Json{{"role", "assistant"}, {"content", "b"}}};
  ASSERT_TRUE(store->Save("c", m));
  auto got = store->Get("c");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, m);
  got->push_back(Json{{"role", "user"}});
  EXPECT_EQ(store->Get("c")->size(), 2u);
  ASSERT_TRUE(store->Save("c", {}));
  EXPECT_TRUE(store->Get("c")->empty());
}

}  // namespace
}  // namespace kestrix
