#include "commands/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ruvo::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Card C(std::string id, std::string title, std::vector<std::string> examples = {}) {
  return Card{.ID = std::move(id), .Title = std::move(title), .Examples = std::move(examples)};
}

std::vector<std::string> IDs(const std::vector<Hit>& hits) {
  std::vector<std::string> ids;
  for (const Hit& h : hits) ids.push_back(h.Card.ID);
  return ids;
}

TEST(TokensTest, CutsAtNonLettersAndDropsStopWords) {
  EXPECT_THAT(tokens("play the lofi-beats, please!"), ElementsAre("play", "lofi", "beats"));
  EXPECT_THAT(tokens("set it to 30%"), ElementsAre("set", "30"));
  // Letters and decimal digits of any script; other symbols cut.
  EXPECT_THAT(tokens("naïve ٣٤ x→y ½ 日本"), ElementsAre("naïve", "٣٤", "x", "y", "日本"));
  EXPECT_THAT(tokens("  ...  "), IsEmpty());
  EXPECT_THAT(tokens("a an the to of my me please for in on and is it i can you with this"),
              IsEmpty());
  // No case folding here: callers lower-case first.
  EXPECT_THAT(tokens("The"), ElementsAre("The"));
}

TEST(NearTest, Table) {
  struct Case {
    const char* q;
    const char* t;
    bool want;
  } cases[] = {
      {"vol", "volume", true},      // shortened, 3 bytes
      {"vo", "volume", false},      // too short to stand for a longer word
      {"volme", "volume", true},    // one byte missing
      {"voluem", "volume", true},   // neighbours swapped
      {"volumr", "volume", true},   // one byte replaced
      {"vlm", "volume", false},     // too short for an edit, begins nothing
      {"volumes", "volume", true},  // one byte extra
      {"vlme", "volume", false},    // two edits
      {"mute", "mutex", true},      // prefix
      {"tmr", "timer", false},      // 3 bytes, not a prefix, too short for an edit
      {"timr", "timer", true},
      {"abcd", "abdc", true},
      {"abcd", "badc", false},
      {"abcd", "abcdef", true},  // prefix, whatever the length
  };
  for (const Case& c : cases) EXPECT_EQ(near(c.q, c.t), c.want) << c.q << " ~ " << c.t;
  EXPECT_FALSE(lev1("same", "same"));
  EXPECT_TRUE(lev1("ab", "a"));
  EXPECT_TRUE(lev1("ba", "ab"));
  EXPECT_FALSE(lev1("abc", "a"));
}

TEST(IndexTest, ScoresWithBM25) {
  Index ix;
  ix.Set({C("a", "alpha beta"), C("b", "beta gamma gamma"), C("c", "delta")});
  // Card texts: "alpha beta  a" (3 terms: alpha, beta, a is a stop word -> 2), and so on.
  std::vector<Hit> hits = ix.Search("gamma", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Card.ID, "b");
  // N = 3; terms: a: {alpha, beta}, b: {beta, gamma, gamma, b}, c: {delta, c} -> avg 8/3.
  double n = 3, df = 1, f = 2, dl = 4, avg = 8.0 / 3;
  double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
  EXPECT_DOUBLE_EQ(hits[0].Score, idf * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * dl / avg)));

  // A near miss counts at 0.6 of the near term's part.
  std::vector<Hit> near_hits = ix.Search("gamm", 10);
  ASSERT_EQ(near_hits.size(), 1u);
  EXPECT_DOUBLE_EQ(near_hits[0].Score, 0.6 * hits[0].Score);

  // A request word given twice adds its part twice.
  EXPECT_DOUBLE_EQ(ix.Search("gamma gamma", 10)[0].Score, 2 * hits[0].Score);
}

TEST(IndexTest, ExactWordIsScoredWithoutItsNearTerms) {
  Index ix;
  // "volume" is in both; card v also has "volumes", which is near "volume" but is not used.
  ix.Set({C("v", "volume volumes"), C("w", "volume other")});
  std::vector<Hit> hits = ix.Search("volume", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_DOUBLE_EQ(hits[0].Score, hits[1].Score);
  EXPECT_THAT(IDs(hits), ElementsAre("v", "w"));  // equal scores keep index order
}

TEST(IndexTest, EdgeCases) {
  Index empty;
  empty.Set({});
  EXPECT_EQ(empty.Len(), 0u);
  EXPECT_THAT(empty.Search("anything", 5), IsEmpty());

  Index ix;
  ix.Set({C("mute", "Mute audio"), C("", "no id"), C("mute", "second mute"), C("vol", "Volume")});
  EXPECT_EQ(ix.Len(), 2u);
  std::vector<Card> cards = ix.Cards();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].Title, "Mute audio");  // the first of an id stays
  EXPECT_THAT(ix.Search("", 5), IsEmpty());
  EXPECT_THAT(ix.Search("the, to... of!", 5), IsEmpty());
  EXPECT_THAT(ix.Search("mute", 0), IsEmpty());
  EXPECT_THAT(ix.Search("mute", -1), IsEmpty());
  EXPECT_THAT(IDs(ix.Search("MUTE", 5)), ElementsAre("mute"));
  EXPECT_THAT(IDs(ix.Search("VOLUME", 5)), ElementsAre("vol"));
  EXPECT_THAT(ix.SearchPositions("volume", 5), ElementsAre(::testing::Pair(1u, ::testing::_)));
}

TEST(IndexTest, RanksTheTestCatalogue) {
  Index ix;
  ix.Set(ParseJSONL(R"({"id":"set-volume","title":"Set volume","examples":["vol 70"]}
{"id":"mute","title":"Mute or unmute audio","examples":["mute","shut up"]}
{"id":"play-youtube","title":"Play on YouTube","examples":["play lofi beats"]})",
                    "t"));
  EXPECT_THAT(IDs(ix.Search("voluem 30", 1)), ElementsAre("set-volume"));
  EXPECT_THAT(IDs(ix.Search("play some jazz", 3)), ElementsAre("play-youtube"));
  EXPECT_THAT(IDs(ix.Search("mute", 3)), ElementsAre("mute"));
}

}  // namespace
}  // namespace ruvo::commands
