// Checks of the built-in catalogue and router test set as data: the card ids in their fixed
// order, the rows the quick-command layer and the router rely on, the make-up of every column,
// and the examples of each card; and how well the keyword router finds cards with them. The
// decoded lines are looked at directly, because an absent key and an empty value read the same
// once parsed into a Card.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "commands/commands.h"
#include "commands/router.h"

namespace ruvo::commands {
namespace {

using Json = nlohmann::ordered_json;
using Counts = std::map<std::string, int>;

// Cuts at each "\n" and leaves any "\r" in place. A line feed at the end of the text adds no empty
// entry, because the loop stops once start reaches data.size(): "a\nb\n" gives "a" and "b", while
// "a\n\nb" keeps the empty line in the middle.
std::vector<std::string> SplitLines(std::string_view data) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    lines.emplace_back(data.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The catalogue's lines, each decoded; a line that does not decode fails the test that asks.
const std::vector<Json>& Raw() {
  // Parsed once, at the first call, and kept until the program ends. Find() hands out pointers
  // into this vector, so it must stay constant.
  static const std::vector<Json> raw = [] {
    std::vector<Json> out;
    for (const std::string& line : SplitLines(catalogJSONL)) {
      // With exceptions off, a bad line becomes a discarded value, for which is_object() is false.
      // The vector so keeps one entry per line, and index i is always line i + 1 in the failure
      // messages.
      out.push_back(Json::parse(line, nullptr, /*allow_exceptions=*/false));
    }
    return out;
  }();
  return raw;
}

// Gives "-" for an absent key, so that it differs from a key that is there with the value "". A
// value that is no string comes back as its JSON text, so a number 5 reads "5".
std::string Text(const Json& card, const char* key) {
  if (!card.contains(key)) return "-";
  return card[key].is_string() ? card[key].get<std::string>() : card[key].dump();
}

// "-" when absent, "" when empty, else "name:type,name:type".
std::string ArgsText(const Json& card) {
  if (!card.contains("args")) return "-";
  std::string out;
  // An empty list runs this loop zero times and gives "", which is what the set-output-volume row
  // below expects; a card without the key has already returned "-".
  for (const Json& a : card["args"]) {
    if (!out.empty()) out += ",";
    out += a.value("name", "") + ":" + a.value("type", "");
  }
  return out;
}

// "-" when absent, else the values joined with ",".
std::string PlatformsText(const Json& card) {
  if (!card.contains("platforms")) return "-";
  std::string out;
  for (const Json& p : card["platforms"]) out += (out.empty() ? "" : ",") + p.get<std::string>();
  return out;
}

// Lower-case words and digits joined by single "-".
bool IdShaped(std::string_view id) {
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Reading id[i - 1] stays in range because an id that begins with "-" was refused above, so i
    // is at least 1 here. "a--b" fails at i = 2, where the character before the "-" is another
    // "-".
    if (!word && !(c == '-' && id[i - 1] != '-')) return false;
  }
  return true;
}

// Looks through the lines in order and returns the first card with this id, or null. The pointer
// leads into the static vector behind Raw(), so callers may keep it but do not own it.
const Json* Find(std::string_view id) {
  for (const Json& card : Raw()) {
    if (card.value("id", "") == id) return &card;
  }
  return nullptr;
}

// Compares the raw lines with the parsed cards. ParseJSONL drops a line it cannot use without a
// word, so only the equal counts show that none of the 1051 lines was lost. The check for
// emptiness comes first because back() on an empty view is undefined.
TEST(CatalogDataTest, EveryLineIsOneCardObject) {
  ASSERT_FALSE(catalogJSONL.empty());
  EXPECT_EQ(catalogJSONL.back(), '\n');
  ASSERT_EQ(Raw().size(), 1051u);
  for (size_t i = 0; i < Raw().size(); ++i) {
    EXPECT_TRUE(Raw()[i].is_object()) << "line " << i + 1;
  }
  std::vector<Card> cards = Catalog();
  EXPECT_EQ(cards.size(), 1051u);
}

// Holds the whole id sequence against testdata/card-ids.txt, so a card that is added, removed,
// renamed or moved in the data needs the same change in that file.
TEST(CatalogDataTest, IdsAreTheFixedListInOrder) {
  base::Result<std::string> want = base::ReadFile("testdata/card-ids.txt");
  ASSERT_TRUE(want);
  std::vector<std::string> ids;
  for (const Card& c : Catalog()) ids.push_back(c.ID);
  EXPECT_EQ(ids, SplitLines(*want));
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    EXPECT_TRUE(IdShaped(id)) << id;
    // insert() reports false in second when the id was already there. The parser does not look for
    // repeated ids, so this is the check that finds them.
    EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
  }
}

// The keys are looked at in the order in which they stand in the line, which ordered_json keeps; a
// plain nlohmann::json would sort them by name and make the order check meaningless.
TEST(CatalogDataTest, KeysComeInOrderAndOnlyTheFirstSevenLackTheirSource) {
  const std::vector<std::string> order = {"id",        "title", "desc", "category",
                                          "examples",  "args",  "platforms", "risk",
                                          "needs",     "jux",   "popularity", "source"};
  Counts absent;
  for (size_t i = 0; i < Raw().size(); ++i) {
    const Json& card = Raw()[i];
    // Position in `order`, which only moves forward across one card's keys. A card that goes from
    // args (5) to risk (7) simply steps over the absent platforms. A key that comes too late, or
    // one that is not in the list, drives the position to the end (12), and then that key and all
    // keys after it on the line are reported.
    size_t at = 0;
    for (const auto& [key, value] : card.items()) {
      while (at < order.size() && order[at] != key) ++at;
      EXPECT_LT(at, order.size()) << "line " << i + 1 << ": key " << key << " out of order";
    }
    for (const char* key : {"id", "title", "desc", "category", "examples", "risk"}) {
      EXPECT_TRUE(card.contains(key)) << "line " << i + 1 << " lacks " << key;
    }
    for (const std::string& key : order) {
      if (!card.contains(key)) ++absent[key];
    }
    // The first seven lines are a group of their own: they carry no source, platforms or
    // popularity, and every later line must carry all three.
    bool first_seven = i < 7;
    EXPECT_EQ(card.contains("source"), !first_seven) << "line " << i + 1;
    EXPECT_EQ(card.contains("platforms"), !first_seven) << "line " << i + 1;
    EXPECT_EQ(card.contains("popularity"), !first_seven) << "line " << i + 1;
    if (card.contains("source")) {
      EXPECT_TRUE(Text(card, "source").starts_with("https")) << "line " << i + 1;
    }
  }
  // A key that no card lacks gets no entry in the map, so listing it here with 0 would fail. The
  // seven leading cards account for all of these: args is absent from unread-mail and answer,
  // needs from set-volume, kill-process and timer, and jux from the five of them other than
  // set-volume and kill-process.
  EXPECT_EQ(absent, (Counts{{"args", 2}, {"needs", 3}, {"jux", 5}, {"platforms", 7},
                            {"popularity", 7}, {"source", 7}}));
}

TEST(CatalogDataTest, RowsTheRunnersAndRouterRelyOn) {
  // What one card must hold, written in the form Text, ArgsText and PlatformsText return: "-" for
  // an absent key and "" for an empty value. `examples` is the exact number of examples, and
  // `some` names a few that must be among them.
  struct Row {
    const char* id;
    const char* title;
    const char* desc;
    const char* category;
    const char* args;
    const char* platforms;
    const char* risk;
    const char* needs;
    const char* jux;
    size_t examples;
    std::vector<std::string> some;
  };
  // The first seven rows must stay in catalogue order, since the loop after the table matches them
  // to lines by index. The rows after them are found by id and may stand in any order.
  const std::vector<Row> rows = {
      {"play-youtube", "Play on YouTube", "Play a song or video on YouTube", "media", "query:text",
       "-", "undoable", "network", "-", 19, {"play lofi beats", "play despacito yt"}},
      {"web-search", "Search the web", "Google search for text", "web", "query:text", "-",
       "undoable", "network", "-", 18, {"g rust lifetimes", "google nearest hospital"}},
      {"set-volume", "Set volume", "Set output volume to a level", "media", "level:number", "-",
       "undoable", "-", "jux audio volume", 19, {"vol 70", "sound konjam kammi pannu"}},
      {"kill-process", "Kill a process", "Quit or force quit a running app or process", "system",
       "app:app", "-", "destructive", "-", "jux process kill", 17, {"kill chrome", "force quit zoom"}},
      {"timer", "Start a timer", "Count down and alert when time is up", "productivity",
       "duration:duration", "-", "undoable", "-", "-", 17, {"timer 10m", "remind me in 30 min"}},
      {"unread-mail", "Check unread mail", "Show unread primary email across accounts",
       "communication", "-", "-", "read", "account:google", "-", 19,
       {"check email", "inbox la enna unread irukku"}},
      {"answer", "Answer a question",
       "A question or request that needs a written answer, explanation, summary or advice from "
       "the AI",
       "ai", "-", "-", "read", "llm", "-", 60, {"what is the capital of france", "explain this error"}},
      {"play-music", "Play a song or playlist", "Search and play a song, album or playlist.", "media",
       "query:text", "mac,win", "change", "app:Spotify", "", 20,
       {"put on some jazz", "play discover weekly"}},
      {"volume-set", "Set the volume", "Set, raise or lower the output volume.", "media",
       "level:number", "mac,win", "undoable", "none", "jux audio volume", 20,
       {"volume up", "turn it down"}},
      {"set-output-volume", "Set Audio Device: Set Output Volume",
       "Set the volume of an output device.", "system", "", "mac,win", "change",
       "app:Set Audio Device", "", 20, {"set audio device set output volume", "speaker volume 50"}},
      {"mute", "Mute or unmute audio", "Toggle the output mute state.", "media", "", "mac,win",
       "undoable", "none", "jux audio mute", 20, {"mute", "sound off pannu"}},
      {"open-app", "Open an app", "Launch or switch to an installed application by name.", "apps",
       "app:app", "mac,win", "read", "none", "jux launch", 20, {"open slack", "opne safari"}},
  };
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(Text(Raw()[i], "id"), rows[i].id) << "line " << i + 1;
  for (const Row& row : rows) {
    const Json* card = Find(row.id);
    // An ASSERT rather than an EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(card, nullptr) << row.id;
    EXPECT_EQ(Text(*card, "title"), row.title) << row.id;
    EXPECT_EQ(Text(*card, "desc"), row.desc) << row.id;
    EXPECT_EQ(Text(*card, "category"), row.category) << row.id;
    EXPECT_EQ(ArgsText(*card), row.args) << row.id;
    EXPECT_EQ(PlatformsText(*card), row.platforms) << row.id;
    EXPECT_EQ(Text(*card, "risk"), row.risk) << row.id;
    EXPECT_EQ(Text(*card, "needs"), row.needs) << row.id;
    EXPECT_EQ(Text(*card, "jux"), row.jux) << row.id;
    std::vector<std::string> examples = (*card)["examples"].get<std::vector<std::string>>();
    EXPECT_EQ(examples.size(), row.examples) << row.id;
    for (const std::string& e : row.some) {
      EXPECT_THAT(examples, ::testing::Contains(e)) << row.id;
    }
  }
}

// Tallies each column over all cards and compares the whole map, so a misspelt value shows up as
// an extra entry and not only as a wrong count.
TEST(CatalogDataTest, ColumnsHoldTheirValueSets) {
  Counts category, risk, needs, platforms, arg_counts, arg_types, jux;
  std::set<std::string> apps;
  for (const Json& card : Raw()) {
    ++category[Text(card, "category")];
    ++risk[Text(card, "risk")];
    std::string n = Text(card, "needs");
    // The app names are gathered in a set of their own and the value is cut to "app:", so the
    // needs table has one entry for all of them: 558 cards that name 156 different apps.
    if (n.starts_with("app:")) {
      apps.insert(n);
      n = "app:";
    }
    ++needs[n];
    ++platforms[PlatformsText(card)];
    std::string args = ArgsText(card);
    size_t count = card.contains("args") ? card["args"].size() : 0;
    // Keeps a missing args key ("absent") apart from an empty list ("0"); the size alone would be
    // 0 for both.
    ++arg_counts[args == "-" ? "absent" : std::to_string(count)];
    if (card.contains("args")) {
      for (const Json& a : card["args"]) ++arg_types[a.value("type", "")];
    }
    ++jux[Text(card, "jux")];
  }
  // Every card adds one to each table except arg_types, so the figures of each of those tables add
  // up to 1051, and a new card raises one figure in each.
  EXPECT_EQ(category, (Counts{{"productivity", 277}, {"dev", 187}, {"settings", 152},
                              {"apps", 98}, {"media", 70}, {"web", 67}, {"system", 63},
                              {"communication", 38}, {"files", 23}, {"network", 19},
                              {"window", 19}, {"text", 17}, {"ai", 12}, {"math", 9}}));
  EXPECT_EQ(risk, (Counts{{"read", 752}, {"change", 232}, {"undoable", 47}, {"destructive", 20}}));
  EXPECT_EQ(needs, (Counts{{"none", 373}, {"network", 87}, {"llm", 10}, {"account:google", 9},
                           {"account:github", 4}, {"account:linear", 2}, {"account:slack", 2},
                           {"account:notion", 1}, {"account:jira", 1}, {"account:ms", 1},
                           {"app:", 558}, {"-", 3}}));
  EXPECT_EQ(apps.size(), 156u);
  EXPECT_EQ(platforms, (Counts{{"mac,win", 627}, {"mac", 275}, {"win", 142}, {"-", 7}}));
  EXPECT_EQ(arg_counts, (Counts{{"0", 705}, {"absent", 2}, {"1", 332}, {"2", 10}, {"3", 2}}));
  // Counts arguments and not cards. The sum is 358, which agrees with the table above: 332 cards
  // with one, 10 with two and 2 with three give 332 + 20 + 6.
  EXPECT_EQ(arg_types, (Counts{{"text", 297}, {"path", 16}, {"number", 11}, {"app", 10},
                               {"url", 9}, {"person", 6}, {"date", 5}, {"duration", 4}}));
  Counts want_jux = {{"", 687}, {"-", 5},
                     {"jux open", 205}, {"jux launch", 66}, {"jux exec capture", 8},
                     {"jux window move", 8}, {"jux key press", 8}, {"jux process kill", 4},
                     {"jux file list", 3}, {"jux capture screenshot", 3},
                     {"jux clipboard copy", 3}, {"jux tab open", 3}, {"jux exec shell", 3},
                     {"jux audio volume", 2}, {"jux process list", 2}, {"jux window list", 2},
                     {"jux file write", 2}, {"jux tab read", 2}, {"jux tab list", 2}};
  // The commands that exactly one card uses. These 33 and the 1018 cards counted in the table
  // above make up the 1051.
  for (const char* one :
       {"clipboard paste", "system lock", "system sleep", "system shutdown", "system restart",
        "system logout", "audio mute", "capture video start", "network wifi", "network ip",
        "battery status", "system info", "window focus", "window arrange", "window save",
        "file mkdir", "file move", "file delete", "file stat", "pkg search", "pkg install",
        "pkg upgrade", "pkg remove", "pkg list", "service list", "draw", "mouse position", "say",
        "remote share", "tab close", "font list", "window text", "webapp open"}) {
    want_jux[std::string("jux ") + one] = 1;
  }
  EXPECT_EQ(jux, want_jux);
}

// The two settings groups are recognised by their id and then must have the right title. App cards
// are recognised by the title itself, so one with a different title fails no check in the loop and
// only lowers the count at the end.
TEST(CatalogDataTest, TitlesFollowTheirPatterns) {
  int mac = 0, win = 0, app = 0;
  for (const Json& card : Raw()) {
    std::string id = Text(card, "id"), title = Text(card, "title"), needs = Text(card, "needs");
    if (id.starts_with("mac-settings-")) {
      ++mac;
      EXPECT_TRUE(title.starts_with("Open ") && title.ends_with(" settings (macOS)")) << id;
    } else if (id.starts_with("win-settings-")) {
      ++win;
      EXPECT_TRUE(title.starts_with("Open ") && title.ends_with(" settings (Windows)")) << id;
    } else if (needs.starts_with("app:") && title.starts_with(needs.substr(4) + ": ")) {
      ++app;  // an app-extension card: "App: Command"
    }
  }
  EXPECT_EQ(mac, 41);
  EXPECT_EQ(win, 81);
  EXPECT_EQ(app, 554);
}

TEST(CatalogDataTest, ExamplesAreShortDistinctRequests) {
  int with_twenty = 0;
  size_t total = 0;
  // Maps each example, in lower case, to the first card that has it. It lives across all cards,
  // while `seen` starts empty for each card.
  std::map<std::string, std::string> owner;
  for (const Json& card : Raw()) {
    std::string id = Text(card, "id");
    std::vector<std::string> examples = card["examples"].get<std::vector<std::string>>();
    EXPECT_GE(examples.size(), 10u) << id;
    EXPECT_LE(examples.size(), 60u) << id;
    if (examples.size() == 20) ++with_twenty;
    total += examples.size();
    std::set<std::string> seen;
    for (const std::string& e : examples) {
      std::string key = base::ToLowerASCII(e);
      // The test for emptiness has to come first: front() and back() are undefined on an empty
      // string.
      EXPECT_FALSE(e.empty() || e.front() == ' ' || e.back() == ' ') << id << ": '" << e << "'";
      EXPECT_EQ(e.find('\n'), std::string::npos) << id;
      EXPECT_TRUE(seen.insert(key).second) << id << " repeats '" << e << "'";
      // emplace() leaves an existing entry alone, so it->second is still the first owner. When
      // that is this same card, the repeat was already reported through `seen`, and only sharing
      // between two cards fails here.
      auto [it, fresh] = owner.emplace(key, id);
      EXPECT_TRUE(fresh || it->second == id) << "'" << e << "' is an example of both "
                                             << it->second << " and " << id;
    }
  }
  EXPECT_EQ(with_twenty, 1037);
  // 1037 cards with 20 examples make 20740, so the other 14 cards hold the remaining 292. A
  // changed example count nearly always needs both figures updated.
  EXPECT_EQ(total, 21032u);
  EXPECT_EQ((*Find("answer"))["examples"].size(), 60u);
}

TEST(EvalDataTest, FiftyRequestsByExpectedCard) {
  std::set<std::string> ids;
  for (const Card& c : Catalog()) ids.insert(c.ID);
  std::vector<std::string> order;
  for (const std::string& line : SplitLines(evalJSONL)) {
    Json row = Json::parse(line, nullptr, false);
    ASSERT_TRUE(row.is_object()) << line;
    EXPECT_FALSE(row.value("query", "").empty()) << line;
    // An expected id that the catalogue lacks could never be matched by the router and would only
    // pull the measured accuracy down.
    EXPECT_TRUE(ids.contains(row.value("id", ""))) << line;
    order.push_back(row.value("id", ""));
  }
  std::vector<std::string> want;
  for (const auto& [id, n] : std::vector<std::pair<const char*, int>>{
           {"play-youtube", 3}, {"web-search", 2}, {"set-volume", 3}, {"mute", 2},
           {"kill-process", 2}, {"quit-app", 2}, {"timer", 2}, {"read-email", 2},
           {"open-app", 2}, {"search-files", 2}, {"calculator", 2}, {"convert-units", 1},
           {"convert-currency", 1}, {"translate", 1}, {"lock-screen", 1}, {"sleep", 1},
           {"screenshot-area", 1}, {"screenshot-screen", 1}, {"clipboard-history", 1},
           {"empty-trash", 1}, {"wifi-toggle", 1}, {"bluetooth-toggle", 1}, {"dark-mode", 1},
           {"battery", 1}, {"my-ip", 1}, {"window-left-half", 1}, {"define-word", 1},
           {"color-picker", 1}, {"emoji-picker", 1}, {"wikipedia-search", 1}, {"answer", 7}}) {
    // Writes each id n times, which turns the table into the full list of 50 expected ids. The
    // comparison therefore also fixes the order of the requests and keeps those for one card
    // together.
    want.insert(want.end(), n, id);
  }
  EXPECT_EQ(order, want);
}

// How well the keyword-only router (no embedding model installed) finds the expected card: on
// the built-in test set, and on testdata/heldout.jsonl, requests written from the card ids and
// titles alone before any example was, and never tuned against. The floors sit a little under
// the measured figures, so that a data change that costs accuracy shows.
struct Quality {
  // Measure() first uses these as hit counts and then turns them into shares from 0 to 1. A hit in
  // first place counts for both, so top3 is never below top1.
  double top1 = 0, top3 = 0;
};

// Asks the router for three matches per request and notes where the expected card stands. `tests`
// must not be empty, since its size is the divisor at the end; the caller asserts both sizes
// before it calls.
Quality Measure(const Router& router, const std::vector<Example>& tests) {
  Quality q;
  for (const Example& t : tests) {
    std::vector<Match> got = router.Route(t.Query, 3);
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i].Card.ID != t.ID) continue;
      if (i == 0) q.top1 += 1;
      q.top3 += 1;
    }
  }
  q.top1 /= static_cast<double>(tests.size());
  q.top3 /= static_cast<double>(tests.size());
  return q;
}

TEST(RouterQualityTest, KeywordRouterFindsTheExpectedCards) {
  // A new temporary directory as home, so that nothing from the home of whoever runs the test
  // takes part in the result.
  base::TempDir home;
  Loaded loaded = Load(home.path());
  ASSERT_NE(loaded.router, nullptr);
  std::vector<Example> builtin = internal::parseExamples(evalJSONL);
  base::Result<std::string> held = base::ReadFile("testdata/heldout.jsonl");
  ASSERT_TRUE(held);
  std::vector<Example> heldout = internal::parseExamples(*held);
  ASSERT_EQ(builtin.size(), 50u);
  ASSERT_GE(heldout.size(), 300u);
  Quality b = Measure(*loaded.router, builtin);
  Quality h = Measure(*loaded.router, heldout);
  // Recorded before the floors are checked, so the figures reach the test report also when a check
  // fails, and can be used to set new floors.
  RecordProperty("builtin_top1", std::to_string(b.top1));
  RecordProperty("builtin_top3", std::to_string(b.top3));
  RecordProperty("heldout_top1", std::to_string(h.top1));
  RecordProperty("heldout_top3", std::to_string(h.top3));
  // With 50 requests each one is worth 0.02, so these floors ask for at least 45 right in first
  // place and 47 within the first three.
  EXPECT_GE(b.top1, 0.9);
  EXPECT_GE(b.top3, 0.94);
  // For a set of 300 requests, the smallest the assertion above lets through, this means at least
  // 258 in first place and 285 within the first three.
  EXPECT_GE(h.top1, 0.86);
  EXPECT_GE(h.top3, 0.95);
}

}  // namespace
}  // namespace ruvo::commands
