#include "quarnel/bm25/bm25.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace quarnel::bm25 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Scores are rounded to six places; this only absorbs the last bit of the division.
constexpr double kTolerance = 1e-12;

MATCHER_P2(IsResult, id, score, "") {
  return arg.EuID == id && std::abs(arg.Score - score) < kTolerance;
}

TEST(RankTest, WorkedScores) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* query;
    std::vector<Result> want;
  };
  const std::vector<Case> cases = {
      {"one matching row of two",
       {{"a", "apple banana"}, {"b", "cherry"}},
       "apple",
       {{"a", 0.602737}}},
      {"one row at the average length", {{"only", "apple"}}, "apple", {{"only", 0.287682}}},
      {"term in every row keeps a small idf",
       {{"1", "apple x"}, {"2", "apple y"}, {"3", "apple z"}},
       "apple",
       {{"1", 0.133531}, {"2", 0.133531}, {"3", 0.133531}}},
      {"two query terms add up",
       {{"1", "apple banana"}, {"2", "banana cherry"}, {"3", "cherry"}},
       "apple banana",
       {{"1", 1.331039}, {"2", 0.431196}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Result> got = Rank(c.rows, c.query);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_THAT(got[i], IsResult(c.want[i].EuID, c.want[i].Score)) << i;
    }
  }
}

TEST(RankTest, NothingToRank) {
  const std::vector<Row> rows = {{"1", "apple"}};
  EXPECT_THAT(Rank({}, "apple"), IsEmpty());
  EXPECT_THAT(Rank(rows, ""), IsEmpty());
  EXPECT_THAT(Rank(rows, " ?!, ... "), IsEmpty());
  EXPECT_THAT(Rank(rows, "banana"), IsEmpty());
  // Every row empty: the average length falls back to 1 and nothing matches.
  EXPECT_THAT(Rank(std::vector<Row>{{"1", ""}, {"2", "  "}}, "apple"), IsEmpty());
}

TEST(RankTest, EmptyRowIsNeverReturnedButCountsInTheStatistics) {
  const std::vector<Result> got = Rank(std::vector<Row>{{"e", ""}, {"a", "apple"}}, "apple");
  // N = 2, avgdl = 0.5: ln(1 + 1.5 / 1.5) * 2.5 / (1 + 1.5 * (0.25 + 1.5))
  EXPECT_THAT(got, ElementsAre(IsResult("a", 0.478033)));
}

TEST(RankTest, RepeatedQueryTermCountsOnce) {
  const std::vector<Row> rows = {
      {"1", "apple pie with apple"}, {"2", "banana bread"}, {"3", "apple banana smoothie"}};
  EXPECT_EQ(Rank(rows, "apple apple banana APPLE"), Rank(rows, "apple banana"));
}

TEST(RankTest, EqualScoresKeepInputOrder) {
  const std::vector<Row> rows = {
      {"z", "red apple"}, {"other", "green pear"}, {"a", "red apple"}, {"m", "Red, APPLE!"}};
  const std::vector<Result> got = Rank(rows, "apple");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].EuID, "z");
  EXPECT_EQ(got[1].EuID, "a");
  EXPECT_EQ(got[2].EuID, "m");
  EXPECT_EQ(got[0].Score, got[1].Score);
  EXPECT_EQ(got[1].Score, got[2].Score);
}

TEST(RankTest, TermFrequencyAndLength) {
  // Same length, the term twice beats the term once.
  std::vector<Result> got =
      Rank(std::vector<Row>{{"once", "apple pear plum"}, {"twice", "apple apple plum"}}, "apple");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].EuID, "twice");
  EXPECT_GT(got[0].Score, got[1].Score);

  // The term once each, the shorter row wins.
  got = Rank(std::vector<Row>{{"long", "apple pear plum fig"}, {"short", "apple pear"}}, "apple");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].EuID, "short");
  EXPECT_GT(got[0].Score, got[1].Score);
}

TEST(RankTest, TermsAreTokenizerTerms) {
  // Case, compatibility forms and writing systems meet through the tokenizer.
  const std::vector<Row> rows = {
      {"de", "Die STRASSE ist lang"}, {"ja", "東京タワーに行く"}, {"en", "the street"}};
  EXPECT_THAT(Rank(rows, "straße"), ElementsAre(testing::Field(&Result::EuID, "de")));
  EXPECT_THAT(Rank(rows, "東京"), ElementsAre(testing::Field(&Result::EuID, "ja")));
}

TEST(TermCountsTest, CountsTerms) {
  const TermCounts counts("The cat, the hat and THE bat 東京");
  EXPECT_EQ(counts.Length(), 8u);
  EXPECT_EQ(counts.Count("the"), 3u);
  EXPECT_EQ(counts.Count("cat"), 1u);
  EXPECT_EQ(counts.Count("東京"), 1u);
  EXPECT_EQ(counts.Count("The"), 0u);  // terms are normalized; lookups are exact
  EXPECT_EQ(counts.Count("dog"), 0u);
  EXPECT_EQ(counts.Count(""), 0u);

  const TermCounts empty;
  EXPECT_EQ(empty.Length(), 0u);
  EXPECT_EQ(empty.Count("the"), 0u);
}

TEST(RankCountedTest, SameResultsAsRank) {
  const std::vector<Row> rows = {
      {"0", "How do I rename a branch in git?\ngit branch -m old new"},
      {"1", "weather in Paris tomorrow\nSunny, 24 degrees"},
      {"2", ""},
      {"3", "Paris to Berlin by train\nAbout eight hours via Frankfurt"},
      {"4", "東京の天気\n晴れ、25度"},
      {"5", "git git git rebase"},
      {"6", "Berlin weather\nrain"},
  };
  std::vector<CountedRow> counted;
  for (const Row& row : rows) counted.push_back({row.EuID, TermCounts(row.Text)});
  const auto text_of = [&rows](size_t i, std::string* buf) { *buf += rows[i].Text; };

  for (const char* query : {"git branch", "weather Paris", "paris berlin weather train",
                            "東京 天気", "nothing", "", "git", "rain rain"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(RankCounted(counted, query), Rank(rows, query));
    // The row ids here are the positions, so RankEach must agree to the letter.
    EXPECT_EQ(RankEach(rows.size(), text_of, query), Rank(rows, query));
  }
  EXPECT_THAT(RankCounted({}, "git"), IsEmpty());
  EXPECT_THAT(RankEach(0, text_of, "git"), IsEmpty());
}

// What Rank returns, made from an index's matches: sorted by score (stable) and rounded, the
// documents named by their numbers.
std::vector<Result> Ranked(std::vector<Index::Match> matches) {
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Index::Match& a, const Index::Match& b) { return a.score > b.score; });
  std::vector<Result> out;
  for (const Index::Match& m : matches) out.push_back({std::to_string(m.doc), RoundScore(m.score)});
  return out;
}

// An index grown document by document scores exactly as Rank does over the same rows, scores to
// the last bit and ties in document order, at every size: with repeated texts (ties), terms
// repeated hundreds of times in one document, and runs of empty documents long enough that the
// gaps between a term's documents take two and three bytes.
TEST(IndexTest, ScoresExactlyAsRank) {
  const std::vector<std::string> words = {"git", "Branch", "paris", "weather", "東京タワー",
                                          "café", "CAFÉ", "straße", "rain", "the", "42", "αβγ"};
  std::mt19937 rng(11);
  auto text = [&] {
    std::string out;
    for (size_t n = rng() % 9; n > 0; --n) out += words[rng() % words.size()] + " ";
    return out;
  };
  const std::vector<std::string> queries = {"git branch", "Paris weather paris", "東京", "cafe café",
                                            "rain git 42 αβγ straße", "nothing here", "", "?!"};
  std::vector<Row> rows;
  Index index;
  auto add = [&](const std::string& t) {
    rows.push_back({std::to_string(rows.size()), t});
    index.Add(t);
  };
  auto check = [&] {
    ASSERT_EQ(index.size(), rows.size());
    for (const std::string& q : queries) {
      SCOPED_TRACE(testing::Message() << rows.size() << " rows, query " << q);
      const std::vector<Index::Match> matches = index.Score(q);
      EXPECT_TRUE(std::is_sorted(matches.begin(), matches.end(),
                                 [](const auto& a, const auto& b) { return a.doc < b.doc; }));
      EXPECT_EQ(Ranked(matches), Rank(rows, q));
    }
  };
  EXPECT_THAT(index.Score("git"), IsEmpty());
  for (int i = 0; i < 40; ++i) add(i % 5 == 0 ? "git branch paris" : text());
  check();
  std::string many;
  for (int i = 0; i < 300; ++i) many += "rain ";
  add(many + "git");
  for (int i = 0; i < 200; ++i) add("");
  add("rain weather");
  check();
  for (int i = 0; i < 20000; ++i) add(i % 7000 == 0 ? "東京タワー" : "");
  for (int i = 0; i < 30; ++i) add(text());
  check();
}

}  // namespace
}  // namespace quarnel::bm25
