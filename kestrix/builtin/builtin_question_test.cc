/*
 * Runs both tools through Execute with well-formed and malformed arguments and no host behind
 * them. The question test calls one tool first without and then with an answer in the ToolContext,
 * the order a suspended call goes through. The to-do test checks the rendered checklist and the
 * list handed back as metadata.
 */
#include "kestrix/builtin/builtin_question.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(QuestionToolTest, RaisesThenReturnsTheAnswer) {
  Tool q = questionTool();
  // The last entry is no object and renders as an empty line, which is why the expected prompt
  // ends in a line feed.
  Json args = {{"questions",
                Json::array({Json{{"question", "Which one?"}, {"header", "H"}, {"multiple", true}},
                             Json{{"question", "Go on?"}, {"options", Json::array({"Yes", "No"})}},
                             Json{{"question", "Pick"}, {"options", Json::array({1, 2.5, true})}},
                             Json{{"question", "None"}, {"options", Json::array()}},
                             Json("not an object")})}};
  auto first = q.Execute(args, nullptr);
  ASSERT_TRUE(first);
  // A pending question is flagged as an error as well; PendingOf is what identifies it as waiting.
  EXPECT_TRUE(first->IsError);
  EXPECT_EQ(first->Output, "Which one?\nGo on? (options: Yes, No)\nPick (options: 1, 2.5, true)\nNone\n");
  auto pending = PendingOf(*first);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Kind, "question");
  EXPECT_THAT(pending->ID, ::testing::StartsWith("pnd-"));
  EXPECT_EQ(pending->Data, (Json{{"questions", args["questions"]}}));

  ToolContext tc;
  auto answer = std::make_shared<Answer>();
  answer->Ok = true;
  answer->Data = Json{{"z", "<b>"}, {"a", Json::array({1, 2})}};
  tc.Answer = answer;
  auto second = q.Execute(args, &tc);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->IsError);
  EXPECT_EQ(second->Output, R"({"a":[1,2],"z":"\u003cb\u003e"})");
  // tc shares this Answer, so the next call sees the change.
  answer->Data = Json();
  EXPECT_EQ(q.Execute(args, &tc)->Output, "{}");

  auto none = q.Execute(Json::object(), nullptr);
  EXPECT_EQ(none->Output, "");
  EXPECT_EQ(PendingOf(*none)->Data, (Json{{"questions", Json::array()}}));
}

TEST(TodowriteToolTest, RendersTheList) {
  Tool t = todowriteTool();
  // Only the first item is ticked: the second has the string "true", the third has neither text
  // nor state, and the last is a bare number.
  Json todos = Json::array({Json{{"id", "1"}, {"text", "first"}, {"completed", true}},
                            Json{{"id", "2"}, {"text", "second"}, {"completed", "true"}},
                            Json{{"id", "3"}},
                            Json(7)});
  auto r = t.Execute(Json{{"todos", todos}}, nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(r->Output, "[x] first\n[ ] second\n[ ] \n[ ] ");
  EXPECT_EQ(r->Metadata, (Json{{"todos", todos}}));
  // A missing list, an empty one and a value that is no list all count as empty.
  for (const Json& args : {Json::object(), Json{{"todos", Json::array()}}, Json{{"todos", "x"}}}) {
    auto empty = t.Execute(args, nullptr);
    EXPECT_EQ(empty->Output, "(no todos)");
    EXPECT_EQ(empty->Metadata, (Json{{"todos", Json::array()}}));
  }
  // One item with empty text is still an item, so the placeholder must not appear.
  auto single = t.Execute(Json{{"todos", Json::array({Json{{"text", ""}}})}}, nullptr);
  EXPECT_EQ(single->Output, "[ ] ");
}

}  // namespace
}  // namespace kestrix
