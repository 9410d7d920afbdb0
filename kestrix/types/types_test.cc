/*
 * Covers the round trip of a pending request through a tool result, the JSON form of the value
 * types and the cleaning of names. The JSON checks compare whole dumped strings, so the order in
 * which to_json assigns its keys is part of what they fix.
 */
#include "kestrix/types.h"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(PendingTest, MakesIdsAndFindsRequest) {
  Request req;
  req.Kind = "question";
  req.Prompt = "Which one?";
  ToolResult a = Pending(req);
  // Pending works on its own copy, so `req` still has no id here and the second call generates
  // another.
  ToolResult b = Pending(req);
  EXPECT_EQ(a.Output, "Which one?");
  EXPECT_TRUE(a.IsError);
  EXPECT_TRUE(a.Parts.empty());
  auto ra = PendingOf(a);
  auto rb = PendingOf(b);
  ASSERT_TRUE(ra && rb);
  // "pnd-" + base-36 milliseconds + "-" + a decimal counter.
  auto counter = [](const std::string& id) -> long long {
    EXPECT_EQ(id.rfind("pnd-", 0), 0u) << id;
    size_t dash = id.rfind('-');
    // The dash of "pnd-" is at index 3, so a last dash beyond index 4 proves that at least one
    // timestamp character lies between them.
    EXPECT_GT(dash, 4u) << id;
    for (char c : id.substr(4, dash - 4)) EXPECT_TRUE(isdigit(c) || islower(c)) << id;
    for (char c : id.substr(dash + 1)) EXPECT_TRUE(isdigit(c)) << id;
    return std::stoll(id.substr(dash + 1));
  };
  // Only the difference is checked, because the counter belongs to the process and earlier calls
  // may have moved it.
  EXPECT_EQ(counter(rb->ID) - counter(ra->ID), 1);
  EXPECT_EQ(a.Metadata.size(), 1u);

  req.ID = "mine";
  req.URL = "https://example.test/auth";
  ToolResult c = Pending(req);
  EXPECT_EQ(c.Output, "Which one?\nhttps://example.test/auth");
  EXPECT_EQ(PendingOf(c)->ID, "mine");
}

TEST(PendingTest, OtherValuesAreNoRequest) {
  ToolResult r;
  EXPECT_FALSE(PendingOf(r));
  r.Metadata = Json{{"pending", "later"}};
  EXPECT_FALSE(PendingOf(r));
  // An object under the right key is not enough: kind and prompt are required as well.
  r.Metadata = Json{{"pending", Json{{"id", "x"}}}};
  EXPECT_FALSE(PendingOf(r));
}

TEST(TypesTest, JSONOmitsEmpty) {
  ToolResult r;
  r.Output = "ok";
  EXPECT_EQ(Json(r).dump(), R"({"output":"ok","isError":false})");
  Request q;
  q.ID = "1";
  q.Kind = "input";
  q.Prompt = "p";
  EXPECT_EQ(Json(q).dump(), R"({"id":"1","kind":"input","prompt":"p"})");
  Tool t;
  t.Name = "n";
  // Hints and Execute are set to show that neither reaches the JSON.
  t.Hints = ToolHints{true, false, false};
  t.Execute = [](const Json&, const ToolContext*) -> base::Result<ToolResult> { return {}; };
  EXPECT_EQ(Json(t).dump(), R"({"name":"n","description":"","inputSchema":null,"source":""})");
}

TEST(TypesTest, Sanitize) {
  EXPECT_EQ(Sanitize("my server.v1/x"), "my_server_v1_x");
  EXPECT_EQ(Sanitize("caf\xC3\xA9"), "caf_");
  EXPECT_EQ(Sanitize("Ok_name-2"), "Ok_name-2");
  EXPECT_EQ(Sanitize(""), "");
  // A character is what a UTF-8 decoder reads: one "_" per valid character, one per byte of a
  // cut, overlong or surrogate sequence and per stray byte.
  EXPECT_EQ(Sanitize("\xF0\x9F\x98\x80" "a\xE2\x82\xAC"), "_a_");
  // The cut sequence gives one "_" for each of its two bytes, and the "b" after it survives.
  EXPECT_EQ(Sanitize("a\xE2\x82" "b"), "a__b");
  EXPECT_EQ(Sanitize("\xE0\x80\xAF"), "___");
  EXPECT_EQ(Sanitize("\xED\xA0\x80"), "___");
  EXPECT_EQ(Sanitize("\x80\xFF"), "__");
}

}  // namespace
}  // namespace kestrix
