/*
 * Checks the card parser, the JSON form, the index text and the line scanner on small hand-written
 * inputs, and the built-in tables against the files they are joined from. The parser tests pass
 * text to ParseJSONL and look at the cards that come back, because skipped lines leave no other
 * trace. Files are read by relative path, so the tests must run in the directory that holds data
 * and testdata.
 */
#include "commands/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace ruvo::commands {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> IDs(const std::vector<Card>& cards) {
  std::vector<std::string> ids;
  for (const Card& c : cards) ids.push_back(c.ID);
  return ids;
}

TEST(ParseJSONLTest, SkipsWhatIsNotACard) {
  // Four of these thirteen lines give a card. The array and the comment line fail because they do
  // not begin with "{"; the one with " x" after its object does begin with it and fails only in
  // decoding.
  const std::string data =
      "   {\"id\":\"lead-spaces\",\"title\":\"T\"}\n"
      "[{\"id\":\"array\"}]\n"
      "// {\"id\":\"comment\"}\n"
      "\n"
      "   \t \n"
      "{\"id\":\"bad json\"\n"
      "{\"id\":\"\",\"title\":\"empty id\"}\n"
      "{\"title\":\"no id\"}\n"
      "{\"id\":\"crlf\",\"title\":\"x\"}\r\n"
      "{\"id\":\"wrong-type\",\"examples\":\"not a list\"}\n"
      "{\"id\":\"trailing\"} x\n"
      "{\"ID\":\"Upper-Key\",\"Title\":\"keys match without case\"}\n"
      "{\"id\":\"last-without-newline\"}";
  std::vector<Card> cards = ParseJSONL(data, "test");
  EXPECT_THAT(IDs(cards),
              ElementsAre("lead-spaces", "crlf", "Upper-Key", "last-without-newline"));
  EXPECT_EQ(cards[2].Title, "keys match without case");
}

// Card b keeps its own source, and the other three get the name passed in. The popularity key in d
// is no field of Card and must not cost the card.
TEST(ParseJSONLTest, SourceAndRiskDefaults) {
  const std::string data =
      "{\"id\":\"a\",\"risk\":\"read\",\"source\":\"https://example.invalid/a\"}\n"
      "{\"id\":\"b\",\"source\":\"mine\"}\n"
      "{\"id\":\"c\",\"source\":\"\",\"risk\":\"\"}\n"
      "{\"id\":\"d\",\"source\":\"httpish\",\"popularity\":\"123\"}\n";
  std::vector<Card> cards = ParseJSONL(data, "catalog");
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0].Source, "catalog");
  EXPECT_EQ(cards[0].Risk, "read");
  EXPECT_EQ(cards[1].Source, "mine");
  EXPECT_EQ(cards[1].Risk, "change");
  EXPECT_EQ(cards[2].Source, "catalog");
  EXPECT_EQ(cards[2].Risk, "change");
  EXPECT_EQ(cards[3].Source, "catalog");  // any source beginning with "http"
}

TEST(ParseJSONLTest, ReadsEveryField) {
  const std::string data =
      R"({"id":"open-app","title":"Open an app","desc":"Launch it.","category":"apps",)"
      R"("examples":["open slack","opne safari"],"args":[{"name":"app","type":"app"}],)"
      R"("platforms":["mac","win"],"risk":"read","needs":"none","jux":"jux launch",)"
      R"("popularity":"","source":"https://example.invalid"})";
  std::vector<Card> cards = ParseJSONL(data, "catalog");
  ASSERT_EQ(cards.size(), 1u);
  const Card& c = cards[0];
  EXPECT_EQ(c.Title, "Open an app");
  EXPECT_EQ(c.Desc, "Launch it.");
  EXPECT_EQ(c.Category, "apps");
  EXPECT_THAT(c.Examples, ElementsAre("open slack", "opne safari"));
  ASSERT_EQ(c.Args.size(), 1u);
  EXPECT_EQ(c.Args[0].Name, "app");
  EXPECT_EQ(c.Args[0].Type, "app");
  EXPECT_THAT(c.Platforms, ElementsAre("mac", "win"));
  EXPECT_EQ(c.Needs, "none");
  EXPECT_EQ(c.JUX, "jux launch");
  // The JSON form keeps the card's key order and leaves out what is empty.
  EXPECT_EQ(base::json::Marshal(ToJSON(c)),
            R"({"id":"open-app","title":"Open an app","desc":"Launch it.","category":"apps",)"
            R"("examples":["open slack","opne safari"],"args":[{"name":"app","type":"app"}],)"
            R"("platforms":["mac","win"],"risk":"read","needs":"none","jux":"jux launch",)"
            R"("source":"catalog"})");
  // Title and Desc are left empty here and still appear in the JSON, unlike the other empty
  // fields, which are left out.
  Card bare{.ID = "x", .Risk = "read", .Source = "s"};
  EXPECT_EQ(base::json::Marshal(ToJSON(bare)),
            R"({"id":"x","title":"","desc":"","risk":"read","source":"s"})");
}

TEST(ParseJSONLTest, AnOverlongLineEndsTheParse) {
  // The object {"id":"a"} takes 10 bytes, so 12 less in padding leaves room for exactly the two
  // blanks added below.
  std::string pad(kMaxCatalogLine - 12, ' ');
  std::string fits = "{\"id\":\"a\"}" + pad;  // kMaxCatalogLine - 2 bytes
  fits += "  ";                               // exactly kMaxCatalogLine
  ASSERT_EQ(fits.size(), kMaxCatalogLine);
  // The second line has one blank more and is one byte over the limit. It holds the same card, so
  // a single "a" in the result shows that neither it nor the line after it was read, and that a
  // line of exactly the limit still is.
  std::string data = fits + "\n" + fits + " \n{\"id\":\"after\"}\n";
  EXPECT_THAT(IDs(ParseJSONL(data, "t")), ElementsAre("a"));
}

TEST(CardTextTest, JoinsTitleDescriptionExamplesAndIDInLowerCase) {
  Card mute{.ID = "mute",
            .Title = "Mute or unmute audio",
            .Desc = "Toggle the output mute state.",
            .Examples = {"mute", "unmute"}};
  EXPECT_EQ(mute.text(), "mute or unmute audio toggle the output mute state. mute unmute mute");

  // Simple lower-casing of every character, not only ASCII; no examples leaves two blanks.
  Card other{.ID = "cafe-ÉCLAIR", .Title = "Ölçü İSTANBUL", .Desc = "ΣΑΣ"};
  // The last letter of "ΣΑΣ" becomes "σ" and not the word-end form "ς", because each character is
  // mapped without regard to its neighbours.
  EXPECT_EQ(other.text(), "ölçü istanbul σασ  cafe-éclair");
}

TEST(CatalogTest, TestdataCatalogueParses) {
  base::Result<std::string> data = base::ReadFile("testdata/catalog.jsonl");
  ASSERT_TRUE(data) << data.error().message();
  std::vector<Card> cards = ParseJSONL(*data, "catalog");
  ASSERT_EQ(cards.size(), 13u);
  EXPECT_EQ(cards[0].ID, "play-youtube");
  for (const Card& c : cards) EXPECT_EQ(c.Source, "catalog") << c.ID;
}

// The built-in tables are exactly the data files, joined in name order.
std::string JoinedDataFiles(bool catalog) {
  std::string joined;
  base::Result<std::vector<std::string>> names = base::ReadDirNames("data");
  if (!names) return joined;
  // Plain string order, in which "catalog-10" would come before "catalog-2"; it has to agree with
  // the order used when the files are joined for the build.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    bool wanted = catalog ? (name.starts_with("catalog-") && name.ends_with(".jsonl"))
                          : name == "eval.jsonl";
    if (!wanted) continue;
    base::Result<std::string> data = base::ReadFile("data/" + name);
    EXPECT_TRUE(data) << name;
    // A file that cannot be read is reported and left out, so the comparison in the caller fails
    // as well.
    if (data) joined += *data;
  }
  return joined;
}

TEST(CatalogTest, BuiltInTablesAreTheDataFiles) {
  EXPECT_EQ(catalogJSONL, JoinedDataFiles(true));
  EXPECT_EQ(evalJSONL, JoinedDataFiles(false));
  std::vector<Card> cards = Catalog();
  for (const Card& c : cards) EXPECT_EQ(c.Source, "catalog") << c.ID;
}

TEST(ScanLinesTest, SplitsAtNewlinesAndDropsOneCarriageReturn) {
  std::vector<std::string> lines;
  // "b\r\r\n" loses only the "\r" next to the line feed, the two line feeds in a row give an empty
  // line, and "c" counts although nothing ends it.
  internal::ScanLines("a\r\nb\r\r\n\nc", 100, [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  EXPECT_THAT(lines, ElementsAre("a", "b\r", "", "c"));
}

}  // namespace
}  // namespace ruvo::commands
