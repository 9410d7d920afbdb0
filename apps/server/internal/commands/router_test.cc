#include "commands/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "commands/testmodel.h"

namespace ruvo::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string TestCatalog() {
  base::Result<std::string> data = base::ReadFile("testdata/catalog.jsonl");
  EXPECT_TRUE(data) << data.error().message();
  return data ? *data : "";
}

// Every lower-case word of the test catalogue, and a few stop words, as pieces of a vocabulary.
std::vector<std::string> CatalogWords() {
  std::set<std::string> words = {"the", "to", "of"};
  std::string word;
  for (char c : TestCatalog() + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (!word.empty()) {
      words.insert(word);
      word.clear();
    }
  }
  std::vector<std::string> pieces = {"[UNK]"};
  pieces.insert(pieces.end(), words.begin(), words.end());
  return pieces;
}

// Installs a model over the catalogue's words in <home>/models/<name>.
void InstallModel(const std::string& home, const std::string& name) {
  std::vector<std::string> pieces = CatalogWords();
  ASSERT_TRUE(testmodel::WriteModel(home + "/models/" + name,
                                    testmodel::TokenizerJSON(pieces, "[UNK]"),
                                    testmodel::SafetensorsF32(testmodel::Random(pieces, 16, 3))));
}

std::vector<std::string> IDs(const std::vector<Match>& ms) {
  std::vector<std::string> ids;
  for (const Match& m : ms) ids.push_back(m.Card.ID);
  return ids;
}

TEST(RouterTest, KeywordOnlyWithoutAModel) {
  base::TempDir home;
  Loaded l = internal::Load(home.path(), TestCatalog());
  ASSERT_TRUE(l.router);
  EXPECT_FALSE(l.error);
  EXPECT_EQ(l.router->ModelName(), "none");
  EXPECT_EQ(l.router->model(), nullptr);
  EXPECT_EQ(l.router->VectorCount(), 0u);

  std::vector<Match> ms = l.router->Route("vol 30", 3);
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms[0].Card.ID, "set-volume");
  EXPECT_DOUBLE_EQ(ms[0].Score, 1.0 / 60);
  for (size_t i = 0; i < ms.size(); i++) {
    EXPECT_DOUBLE_EQ(ms[i].Score, 1.0 / (60 + static_cast<double>(i)));
    EXPECT_EQ(ms[i].Semantic, 0);
  }
  EXPECT_THAT(IDs(l.router->Route("play lofi beats", 1)), ElementsAre("play-youtube"));
  EXPECT_THAT(IDs(l.router->Route("mute", 1)), ElementsAre("mute"));
  EXPECT_THAT(l.router->Route("mute", 0), IsEmpty());
  EXPECT_THAT(l.router->Route("the, to of!", 5), IsEmpty());
}

TEST(RouterTest, FusesKeywordAndSemanticRanks) {
  base::TempDir home;
  InstallModel(home.path(), "potion-base-8M");
  Loaded l = internal::Load(home.path(), TestCatalog());
  ASSERT_FALSE(l.error) << l.error->message();
  ASSERT_NE(l.router->model(), nullptr);
  EXPECT_EQ(l.router->ModelName(), "potion-base-8M");
  // One vector per title-and-description and per example of the 13 cards.
  size_t texts = 0;
  for (const Card& c : ParseJSONL(TestCatalog(), "catalog")) texts += 1 + c.Examples.size();
  EXPECT_EQ(l.router->VectorCount(), texts);
  // Each vector: 16 floats, a byte copy of 16 bytes, its scale and its error bound.
  EXPECT_EQ(l.router->VectorBytes(), texts * (16 * sizeof(float) + 16 + 2 * sizeof(float)));

  // An example's own text is first in both rankings: 1/60 + 1/60, similarity 1.
  std::vector<Match> ms = l.router->Route("vol 70", 100);
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms[0].Card.ID, "set-volume");
  EXPECT_DOUBLE_EQ(ms[0].Score, 2.0 / 60);
  EXPECT_NEAR(ms[0].Semantic, 1.0, 1e-5);
  // The semantic ranking brings in every card (13 < 50), each with its own similarity.
  EXPECT_EQ(ms.size(), 13u);
  for (const Match& m : ms) EXPECT_NE(m.Semantic, 0) << m.Card.ID;

  // Only stop words: no keyword hit, the semantic ranking alone (top scores 1/60).
  std::vector<Match> stop = l.router->Route("the to of", 100);
  ASSERT_EQ(stop.size(), 13u);
  EXPECT_DOUBLE_EQ(stop[0].Score, 1.0 / 60);
  for (size_t j = 0; j < stop.size(); j++) {
    EXPECT_DOUBLE_EQ(stop[j].Score, 1.0 / (60 + static_cast<double>(j)));
    if (j > 0) {
      EXPECT_GE(stop[j - 1].Semantic, stop[j].Semantic);
    }
  }
  // A request with no known piece: keyword ranking alone.
  std::vector<Match> kw = l.router->Route("qqqq volum", 3);
  ASSERT_FALSE(kw.empty());
  EXPECT_DOUBLE_EQ(kw[0].Score, 1.0 / 60);
  EXPECT_EQ(kw[0].Semantic, 0);
  EXPECT_THAT(IDs(l.router->Route("vol 70", 1)), ElementsAre("set-volume"));
}

// With many cards the semantic ranking first rules cards out through a byte copy of the vectors;
// the result must be exactly that of computing every similarity.
TEST(RouterTest, TheFastScanAgreesWithTheExactOne) {
  std::vector<std::string> words = {"[UNK]"};
  for (int i = 0; i < 300; i++) words.push_back("w" + std::to_string(i));
  uint64_t x = 12345;
  auto next = [&x](uint64_t mod) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % mod;
  };
  // Phrases of 1 to 4 different words, no two of the same words (a text's vector does not
  // depend on word order): equal vectors would tie, and the order of ties is left open.
  std::set<std::set<std::string>> used;
  auto phrase = [&] {
    std::set<std::string> bag;
    do {
      bag.clear();
      for (uint64_t k = 0, n = 1 + next(4); k < n; k++) bag.insert(words[1 + next(300)]);
    } while (!used.insert(bag).second);
    std::string p;
    for (const std::string& w : bag) p += w + " ";
    return p;
  };
  std::vector<Card> cards;
  for (int c = 0; c < 400; c++) {
    Card card{.ID = "card-" + std::to_string(c), .Title = phrase(), .Desc = "d"};
    for (uint64_t e = 0, n = next(8); e < n; e++) card.Examples.push_back(phrase());
    cards.push_back(std::move(card));
  }
  for (size_t dim : {37, 64}) {
    testmodel::Model m = testmodel::Random(words, dim, dim);
    // Rows of very different sizes, so that the byte copy's rounding differs from vector to vector.
    for (size_t i = 0; i < m.values.size(); i++) m.values[i] *= static_cast<float>(1 + i % 7);
    base::TempDir dir;
    ASSERT_TRUE(testmodel::WriteModel(dir.path(), testmodel::TokenizerJSON(words, "[UNK]"),
                                      testmodel::SafetensorsF32(m)));
    base::Result<std::shared_ptr<const Static>> model = LoadStaticFS(DirFS(dir.path()));
    ASSERT_TRUE(model);
    auto index = std::make_shared<Index>();
    index->Set(cards);
    std::shared_ptr<Router> router = NewRouter(index, *model);
    EXPECT_EQ(router->ModelName(), "static");  // a model without a folder name
    for (int i = 0; i < 60; i++) {
      std::string q = phrase();
      std::vector<Match> fast = router->Route(q, 200);
      std::vector<Match> exact = internal::RouteExact(*router, q, 200);
      ASSERT_EQ(fast.size(), exact.size()) << q;
      for (size_t j = 0; j < fast.size(); j++) {
        EXPECT_EQ(fast[j].Card.ID, exact[j].Card.ID) << q << " #" << j;
        EXPECT_EQ(fast[j].Score, exact[j].Score) << q << " #" << j;
        EXPECT_EQ(fast[j].Semantic, exact[j].Semantic) << q << " #" << j;
      }
    }
  }
}

TEST(RouterTest, ChoosesTheModelFolder) {
  base::TempDir home;
  EXPECT_EQ(ModelDir(home.path()), "");
  InstallModel(home.path(), "potion-base-8M");
  EXPECT_EQ(ModelDir(home.path()), home.path() + "/models/potion-base-8M");
  InstallModel(home.path(), "ruvo-router");
  EXPECT_EQ(ModelDir(home.path()), home.path() + "/models/ruvo-router");
  Loaded l = internal::Load(home.path(), TestCatalog());
  EXPECT_EQ(l.router->ModelName(), "ruvo-router");

  // A broken model: a keyword-only router and the load error.
  ASSERT_TRUE(base::RemoveAll(home.path() + "/models/ruvo-router/tokenizer.json"));
  l = internal::Load(home.path(), TestCatalog());
  ASSERT_TRUE(l.router);
  ASSERT_TRUE(l.error);
  EXPECT_EQ(l.error->message(), "open " + home.path() +
                                    "/models/ruvo-router/tokenizer.json: no such file or directory");
  EXPECT_EQ(l.router->ModelName(), "none");
  EXPECT_THAT(IDs(l.router->Route("mute", 1)), ElementsAre("mute"));
}

// A valid model whose dimension would make the catalogue's vectors take gigabytes is refused
// before anything is reserved for them; the router ranks by keywords and says why.
TEST(RouterTest, AModelTooLargeForTheCatalogueIsNotUsed) {
  base::TempDir home;
  const size_t dim = 2000000;  // 67 texts of the test catalogue: 670 MB of vectors
  ASSERT_TRUE(testmodel::WriteModel(
      home.path() + "/models/ruvo-router", testmodel::TokenizerJSON({"[UNK]", "mute"}, "[UNK]"),
      testmodel::SafetensorsF32(
          testmodel::Model{.dim = dim, .values = std::vector<float>(dim, 1)})));
  Loaded l = internal::Load(home.path(), TestCatalog());
  ASSERT_TRUE(l.router);
  ASSERT_TRUE(l.error);
  EXPECT_EQ(l.error->message(),
            "model.safetensors: dimension 2000000 is too large: 67 texts would take 639 MiB of "
            "vectors (at most 256 MiB)");
  EXPECT_EQ(ModelProblem(l), "the model in " + home.path() +
                                 "/models/ruvo-router is not used: " + l.error->message());
  EXPECT_EQ(l.router->ModelName(), "none");
  EXPECT_EQ(l.router->VectorCount(), 0u);
  EXPECT_THAT(IDs(l.router->Route("mute", 1)), ElementsAre("mute"));

  // Built directly over such a model, the router leaves it out too.
  base::Result<std::shared_ptr<const Static>> m =
      LoadStaticFS(DirFS(home.path() + "/models/ruvo-router"));
  ASSERT_TRUE(m) << m.error().message();
  auto index = std::make_shared<Index>();
  index->Set(ParseJSONL(TestCatalog(), "test"));
  EXPECT_EQ(NewRouter(index, *m)->model(), nullptr);
  EXPECT_EQ(ModelProblem(internal::Load(home.path() + "/none", TestCatalog())), "");
}

TEST(RouterTest, UserExamplesTeachTheRouter) {
  base::TempDir home;
  InstallModel(home.path(), "ruvo-router");
  size_t before = internal::Load(home.path(), TestCatalog()).router->VectorCount();
  std::vector<Match> untaught =
      internal::Load(home.path(), TestCatalog()).router->Route("crank speakers", 1);
  ASSERT_FALSE(untaught.empty());  // "speakers" is near "speaker" of set-output-volume
  EXPECT_NE(untaught[0].Card.ID, "set-volume");

  ASSERT_TRUE(base::MkdirAll(home.path() + "/router"));
  ASSERT_TRUE(base::WriteFile(UserExamplesFile(home.path()),
                              "{\"id\":\"set-volume\",\"query\":\"crank speakers\"}\n"
                              "{\"id\":\"no-such-card\",\"query\":\"crank speakers\"}\n"
                              "{\"id\":\"mute\",\"query\":\"\"}\n"
                              "not json\n"));
  Loaded l = internal::Load(home.path(), TestCatalog());
  // "crank" and "speakers" are unknown to the model: the new phrase adds no vector...
  EXPECT_EQ(l.router->VectorCount(), before);
  // ...but it is part of the card's text for the keyword index.
  std::vector<Match> ms = l.router->Route("crank speakers", 3);
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms[0].Card.ID, "set-volume");

  // A phrase of known words adds exactly one vector to its card.
  ASSERT_TRUE(base::AppendLine(UserExamplesFile(home.path()),
                               "{\"query\":\"play lofi beats\",\"id\":\"set-volume\"}"));
  EXPECT_EQ(internal::Load(home.path(), TestCatalog()).router->VectorCount(), before + 1);
}

TEST(RouterTest, ExampleFiles) {
  std::string long_line = "{\"query\":\"" + std::string(65535, 'x') + "\",\"id\":\"a\"}";
  std::vector<Example> ex = internal::parseExamples(
      "{\"query\":\"q1\",\"id\":\"a\",\"extra\":1}\r\n"
      "\n"
      "   \n"
      "{\"query\":\"no id\"}\n"
      "{\"id\":\"no query\"}\n"
      "{\"query\":1,\"id\":\"a\"}\n"
      "[\"q\",\"a\"]\n"
      "{\"Query\":\"q2\",\"ID\":\"b\"}\n" +
      long_line + "\n{\"query\":\"after\",\"id\":\"a\"}\n");
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].Query, "q1");
  EXPECT_EQ(ex[1].ID, "b");
  EXPECT_THAT(internal::readExamples("/nonexistent/x.jsonl"), IsEmpty());

  base::TempDir home;
  size_t builtin = Tests(home.path()).size();
  EXPECT_EQ(builtin, internal::parseExamples(evalJSONL).size());
  ASSERT_TRUE(base::MkdirAll(home.path() + "/router"));
  ASSERT_TRUE(base::WriteFile(UserTestsFile(home.path()), "{\"query\":\"hush\",\"id\":\"mute\"}\n"));
  std::vector<Example> tests = Tests(home.path());
  ASSERT_EQ(tests.size(), builtin + 1);
  EXPECT_EQ(tests.back().Query, "hush");
  EXPECT_EQ(UserExamplesFile("/h"), "/h/router/examples.jsonl");
  EXPECT_EQ(UserTestsFile("/h"), "/h/router/tests.jsonl");
}

}  // namespace
}  // namespace ruvo::commands
