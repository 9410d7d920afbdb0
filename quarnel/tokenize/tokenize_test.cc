/*
 * Checks the tokenizer against tables written by hand and against ICU run over a whole text at
 * once. The script table is parsed into ranges, which supply both the code points to probe and,
 * through Expected, the answers for their neighbours. Pairs of input and wanted terms go through
 * one parameterized test, instantiated for the splitting rules and again for sample words by
 * script. The remaining tests build long or random texts to exercise normalization in pieces, call
 * from several threads, and check that function words are left out of queries.
 */
#include "quarnel/tokenize/tokenize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quarnel::tokenize {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Counts the code points of valid UTF-8.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so counting the bytes that do not gives one per
  // code point: "é" is C3 A9 and adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The writing systems as the tokenizer must know them, one line per script, written the way
// people read them. Every range boundary and the code points just outside it are checked.
struct ScriptRow {
  std::string_view script;
  // Inclusive ranges separated by ", ", with an en dash between the two ends, not a hyphen. A lone
  // point such as U+1D2B is a range of one.
  std::string_view ranges;
};

// The ranges do not overlap, so a code point has at most one row. ASCII digits are not listed
// under "common"; Expected adds them.
constexpr ScriptRow kWritingSystems[] = {
    {"arabic",
     "U+0600–U+06FF, U+0750–U+077F, U+0870–U+08FF, U+FB50–U+FDFF, U+FE70–U+FEFF, "
     "U+10EFD–U+10EFF"},
    {"armenian", "U+0531–U+058F"},
    {"bengali", "U+0980–U+09FF"},
    {"common",
     "U+0300–U+036F, U+1AB0–U+1AFF, U+1DC0–U+1DFF, U+20D0–U+20F0, U+FE00–U+FE0F, U+FE20–U+FE2F"},
    {"cyrillic", "U+0400–U+052F, U+1C80–U+1C8F, U+1D2B, U+1D78, U+2DE0–U+2DFF, U+A640–U+A69F"},
    {"devanagari", "U+0900–U+097F, U+A8E0–U+A8FF"},
    {"georgian", "U+10A0–U+10FF, U+1C90–U+1CBF, U+2D00–U+2D2F"},
    {"greek", "U+0370–U+03FF, U+1D26–U+1D2A, U+1F00–U+1FFF, U+AB65, U+10140–U+1018B"},
    {"gujarati", "U+0A80–U+0AFF"},
    {"gurmukhi", "U+0A00–U+0A7F"},
    {"han",
     "U+2E80–U+2EFF, U+3005–U+3007, U+3400–U+4DBF, U+4E00–U+9FFF, U+F900–U+FAFF, "
     "U+20000–U+2A6DF, U+2A700–U+2EBEF, U+30000–U+323AF"},
    {"hangul",
     "U+1100–U+11FF, U+302E–U+302F, U+3130–U+318F, U+A960–U+A97F, U+AC00–U+D7A3, U+D7B0–U+D7FF"},
    {"hebrew", "U+0591–U+05F4, U+FB1D–U+FB4F"},
    {"hiragana", "U+3040–U+309F, U+1B001–U+1B11F, U+1B132, U+1B150–U+1B152"},
    {"kannada", "U+0C80–U+0CFF"},
    {"katakana",
     "U+30A0–U+30FF, U+31F0–U+31FF, U+1AFF0–U+1B000, U+1B120–U+1B122, U+1B155, "
     "U+1B164–U+1B167"},
    {"khmer", "U+1780–U+17FF"},
    {"lao", "U+0E80–U+0EFF"},
    {"latin",
     "U+0041–U+005A, U+0061–U+007A, U+00AA, U+00BA, U+00C0–U+02AF, U+1D00–U+1D25, "
     "U+1D6B–U+1D77, U+1D79–U+1D9A, U+1E00–U+1EFF, U+2184, U+2C60–U+2C7F, U+A720–U+A7FF, "
     "U+AB30–U+AB64, U+AB66–U+AB68, U+FF21–U+FF3A, U+FF41–U+FF5A, U+1DF00–U+1DF2A"},
    {"malayalam", "U+0D00–U+0D7F"},
    {"myanmar", "U+1000–U+109F, U+A9E0–U+A9FF, U+AA60–U+AA7F"},
    {"oriya", "U+0B00–U+0B7F"},
    {"sinhala", "U+0D80–U+0DFF"},
    {"tamil", "U+0B80–U+0BFF, U+11FC0–U+11FF1"},
    {"telugu", "U+0C00–U+0C7F"},
    {"thai", "U+0E00–U+0E7F"},
};

// Both ends belong to the range. The script view points into the constant table, so copies of a
// Range stay valid.
struct Range {
  char32_t first;
  char32_t last;
  std::string_view script;
};

// Parses "U+0600–U+06FF, U+1D2B, ..." into ranges.
std::vector<Range> ParseRanges(const ScriptRow& row) {
  std::vector<Range> out;
  std::string_view rest = row.ranges;
  // Takes one "U+XXXX" off the front of the captured rest. stoul stops at the first character that
  // is not a hex digit, so in "U+0600–U+06FF" it reads 0600, and the count in used leaves rest at
  // the dash.
  auto parse_point = [&rest]() {
    EXPECT_EQ(rest.substr(0, 2), "U+");
    rest.remove_prefix(2);
    size_t used = 0;
    const char32_t cp = static_cast<char32_t>(std::stoul(std::string(rest), &used, 16));
    rest.remove_prefix(used);
    return cp;
  };
  while (!rest.empty()) {
    Range r{parse_point(), 0, row.script};
    // Assume a single point; the end is replaced only when a dash follows.
    r.last = r.first;
    if (rest.starts_with("–")) {
      // The dash takes three bytes in UTF-8, so its length comes from the literal and not from a
      // count of characters.
      rest.remove_prefix(std::string_view("–").size());
      r.last = parse_point();
    }
    out.push_back(r);
    if (rest.starts_with(", ")) rest.remove_prefix(2);
  }
  return out;
}

// The script the table gives for any code point, "unknown" when no range holds it. Digits are
// answered first because no row lists them.
std::string_view Expected(const std::vector<Range>& all, char32_t c) {
  if (c >= '0' && c <= '9') return "common";
  for (const Range& r : all) {
    if (c >= r.first && c <= r.last) return r.script;
  }
  return "unknown";
}

TEST(ScriptTableTest, MatchesTheWritingSystemsTable) {
  std::vector<Range> all;
  for (const ScriptRow& row : kWritingSystems) {
    for (const Range& r : ParseRanges(row)) all.push_back(r);
  }
  // The two totals catch a row or range lost by an edit or by parsing, which the loop below could
  // not notice. Update them together with the table.
  EXPECT_EQ(std::size(kWritingSystems), 26u);
  EXPECT_EQ(all.size(), 88u);
  // Both ends and the middle are probed, so a shifted border or a range broken in two at its
  // centre shows up. The lowest range starts at U+0041, so subtracting 1 cannot wrap.
  for (const Range& r : all) {
    // The cast makes the code point print as a hex number in the failure message.
    SCOPED_TRACE(testing::Message() << r.script << " U+" << std::hex << uint32_t{r.first});
    EXPECT_EQ(internal::ScriptOf(r.first), r.script);
    EXPECT_EQ(internal::ScriptOf(r.last), r.script);
    EXPECT_EQ(internal::ScriptOf(r.first + (r.last - r.first) / 2), r.script);
    // Just outside: another script's row or no row at all.
    EXPECT_EQ(internal::ScriptOf(r.first - 1), Expected(all, r.first - 1));
    // Neighbours are looked up, not assumed unknown: U+0370, right after the marks ending at
    // U+036F, is Greek, while U+0700 after U+06FF has no row.
    EXPECT_EQ(internal::ScriptOf(r.last + 1), Expected(all, r.last + 1));
  }
  EXPECT_EQ(internal::ScriptOf('7'), "common");
  EXPECT_EQ(internal::ScriptOf(0), "unknown");
  EXPECT_EQ(internal::ScriptOf(0x1200), "unknown");  // Ethiopic
  EXPECT_EQ(internal::ScriptOf(0x10FFFF), "unknown");
}

struct Case {
  std::string_view name;
  // An owned string, so that a case can hold a NUL byte or a text built at run time.
  std::string input;
  std::vector<std::string> want;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// GoogleTest accepts only ASCII letters, digits and underscores in these names, so "full-width
// forms" becomes "full_width_forms". Names must still differ after the replacement within one
// instantiation.
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  std::string name(info.param.name);
  for (char& c : name) {
    // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class TokenizeV2Test : public testing::TestWithParam<Case> {};

TEST_P(TokenizeV2Test, Tokens) {
  EXPECT_THAT(TokenizeV2(GetParam().input), ElementsAreArray(GetParam().want)) << GetParam().name;
}

// Digits count as characters of the run they join: "2024年" is one Han run of five and gives 20,
// 02, 24, 4年. Some literals are split after a hex escape because a following letter such as "d" or
// "a" would be read as part of it. The NUL case passes its length, since the string would
// otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Rules, TokenizeV2Test,
    testing::ValuesIn(std::vector<Case>{
        {"punctuation separates", "Hello, World!", {"hello", "world"}},
        {"apostrophe separates", "don't", {"don", "t"}},
        {"underscore and hyphen separate", "foo_bar-baz", {"foo", "bar", "baz"}},
        {"accents stay composed", "naïve café", {"na\u00efve", "caf\u00e9"}},
        {"decomposed accents compose", "nai\u0308ve cafe\u0301", {"na\u00efve", "caf\u00e9"}},
        {"full case folding", "Straße", {"strasse"}},
        {"full-width forms", "ＡＢＣ１２３", {"abc123"}},
        {"compatibility forms", "\ufb01le \u2460 \u216b \u212a", {"file", "1", "xii", "k"}},
        {"final sigma folds", "ΟΔΟΣ οδός", {"οδοσ", "οδόσ"}},
        {"han then katakana", "東京タワー", {"東京", "タワ", "ワー"}},
        {"single han character", "日", {"日"}},
        {"leading digits join han", "2024年", {"20", "02", "24", "4年"}},
        {"trailing digits join han", "東京2024", {"東京", "京2", "20", "02", "24"}},
        {"hangul is not continuous", "안녕하세요", {"안녕하세요"}},
        {"script change splits", "abcαβγ", {"abc", "αβγ"}},
        {"latin then han", "Hello世界", {"hello", "世界"}},
        {"digits after letters", "abc123", {"abc123"}},
        {"digits before letters", "123abc", {"123abc"}},
        {"digits alone", "123", {"123"}},
        {"unknown script dropped with its digits", "abcሰላም123 ok", {"abc", "ok"}},
        {"digits before unknown script dropped", "123ሰላም", {}},
        {"dotted capital I", "İstanbul", {"i\u0307stanbul"}},
        {"empty", "", {}},
        {"punctuation only", " ,.!? -- ", {}},
        {"repeats kept", "echo Echo ECHO", {"echo", "echo", "echo"}},
        {"combining mark joins a run", "\u0301abc", {"\u0301abc"}},
        // "<" and U+0338 compose to a symbol, which separates; the mark must not survive.
        {"composition across ASCII", "a<\u0338b", {"a", "b"}},
        {"long ASCII then combining mark",
         std::string(100, 'x') + "e\u0301",
         {std::string(100, 'x') + "\u00e9"}},
        {"invalid byte separates",
         "abc\xff"
         "def",
         {"abc", "def"}},
        {"truncated sequence", "caf\xc3", {"caf"}},
        {"surrogate encoding", "\xed\xa0\x80x", {"x"}},
        {"overlong encoding",
         "\xc0\xaf"
         "a",
         {"a"}},
        {"invalid byte between letter and mark", "e\xff\u0301", {"e", "\u0301"}},
        {"nul separates", std::string("ab\0cd", 5), {"ab", "cd"}},
    }),
    CaseName);

// One sample word per writing system: continuous scripts give pairs, the others whole words.
INSTANTIATE_TEST_SUITE_P(WritingSystems, TokenizeV2Test,
                         testing::ValuesIn(std::vector<Case>{
                             {"arabic", "مرحبا بالعالم", {"مرحبا", "بالعالم"}},
                             {"armenian", "Բարեւ", {"բարեւ"}},
                             {"bengali", "নমস্কার", {"নমস্কার"}},
                             {"cyrillic", "Привет, МИР", {"привет", "мир"}},
                             {"devanagari", "नमस्ते", {"नमस्ते"}},
                             {"georgian", "გამარჯობა", {"გამარჯობა"}},
                             {"greek", "ΚΑΛΗΜΈΡΑ", {"καλημέρα"}},
                             {"gujarati", "નમસ્તે", {"નમસ્તે"}},
                             {"gurmukhi", "ਸਤਿ", {"ਸਤਿ"}},
                             {"han", "中文分词", {"中文", "文分", "分词"}},
                             {"hangul", "한국어 문장", {"한국어", "문장"}},
                             {"hebrew", "שלום", {"שלום"}},
                             {"hiragana", "ありがとう", {"あり", "りが", "がと", "とう"}},
                             {"kannada", "ಕನ್ನಡ", {"ಕನ್ನಡ"}},
                             {"katakana", "カタカナ", {"カタ", "タカ", "カナ"}},
                             {"khmer", "ខ្មែរ", {"ខ្", "្ម", "មែ", "ែរ"}},
                             {"lao", "ລາວ", {"ລາ", "າວ"}},
                             {"latin", "Ça Va", {"ça", "va"}},
                             {"malayalam", "മലയാളം", {"മലയാളം"}},
                             {"myanmar", "မြန်", {"မြ", "ြန", "န်"}},
                             {"oriya", "ଓଡ଼ିଆ", {"ଓଡ଼ିଆ"}},
                             {"sinhala", "සිංහල", {"සිංහල"}},
                             {"tamil", "தமிழ்", {"தமிழ்"}},
                             {"telugu", "తెలుగు", {"తెలుగు"}},
                             {"thai", "สวัสดี", {"สว", "วั", "ัส", "สด", "ดี"}},
                             {"ethiopic is unknown", "ሰላም", {}},
                         }),
                         CaseName);

TEST(TokenizeV2, DottedCapitalIStaysOneTokenOfNineCodePoints) {
  const std::vector<std::string> tokens = TokenizeV2("İstanbul");
  ASSERT_EQ(tokens.size(), 1u);
  // The dotted capital folds to "i" plus U+0307, which have no composed form: 2 code points, and 7
  // more for "stanbul".
  EXPECT_EQ(CodePoints(tokens[0]), 9u);
}

// Covers both ways to have no term: separators alone, and bytes that are never valid UTF-8.
TEST(TokenizeV2, EmptyResultIsAnEmptyVector) {
  EXPECT_THAT(TokenizeV2("   "), IsEmpty());
  EXPECT_THAT(TokenizeV2("\xff\xfe"), IsEmpty());
}

TEST(TokenizeV2, LongContinuousText) {
  // Longer than the tokenizer's internal segments, so it is normalized in pieces.
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "日本";
  const std::vector<std::string> tokens = TokenizeV2(text);
  // 60000 characters have 59999 neighbouring pairs. A character lost or doubled where two pieces
  // meet would change this total or the alternation checked below.
  ASSERT_EQ(tokens.size(), 59999u);
  for (size_t i = 0; i < tokens.size(); ++i) {
    // ASSERT stops at the first wrong pair; one slip would otherwise report thousands.
    ASSERT_EQ(tokens[i], i % 2 == 0 ? "日本" : "本日") << i;
  }
}

TEST(TokenizeV2, LongRunOfCombiningMarks) {
  // No place in it can be cut safely: it must still normalize as one piece.
  std::string text = "A";
  for (int i = 0; i < 50000; ++i) text += "\u0301";
  const std::vector<std::string> tokens = TokenizeV2(text);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_TRUE(tokens[0].starts_with("\u00e1\u0301"));
  // The first mark composes with the folded "a" into U+00E1 and the other 49999 stay separate,
  // which makes 50000.
  EXPECT_EQ(CodePoints(tokens[0]), 50000u);
}

// The normalization of the whole text in one piece, through the library's UTF-16 interface.
std::string NormalizeWhole(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  // Invalid bytes become U+FFFD here, which is not a word character, so they still separate terms.
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  s = nfkc->normalize(s, status);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  // Folding can undo composition: U+0390 folds to an iota and two marks, which this second pass
  // joins again.
  s = nfkc->normalize(s, status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::string out;
  s.toUTF8String(out);
  return out;
}

TEST(TokenizeV2, PiecewiseNormalizationMatchesWholeText) {
  // Fragments chosen to interact with their neighbours under normalization, joined by ASCII
  // stretches of every length around the point where the tokenizer switches paths.
  const std::vector<std::string> fragments = {
      "e",      "\u0301", "<",      "\u0338", "ß",    "İ", "東京", "ﬁ", "Ａ",
      "\u3000", "ｶﾞ",     "\u1100", "\u1161", "Σ",    "ς", "日",   "x", "\u0308",
      "\u00ad", "\u200d", "﷽",      "ǅ",      "\xff", "ᾼ", "ΐ",    "1", "Ⅻ",
  };
  // The fixed seed, with plain remainders instead of library distributions, gives the same 300
  // texts on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int parts = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < parts; ++i) {
      text += fragments[rng() % fragments.size()];
      if (rng() % 3 == 0) {
        // One gap in four is 60 to 69 letters long, the others 0 to 4, so fragments meet both
        // directly and across long ASCII stretches.
        const size_t gap = rng() % 4 == 0 ? 60 + rng() % 10 : rng() % 5;
        for (size_t g = 0; g < gap; ++g) text += static_cast<char>('a' + (g % 3 == 2 ? 1 : 0));
        if (rng() % 2 == 0) text += ' ';
      }
    }
    // The right side gets text already normalized as a whole, and normalizing it again should
    // change nothing. A difference therefore points to a bad cut in the left side's piecewise
    // work.
    EXPECT_EQ(TokenizeV2(text), TokenizeV2(NormalizeWhole(text))) << text;
  }
}

TEST(TokenizeV2, ConcurrentCallsAgree) {
  const std::string text = "Grüße aus 東京 — naïve Straße, 2024年 안녕하세요";
  const std::vector<std::string> want = TokenizeV2(text);
  // Sized before the threads start and never resized, so each thread's reference to its own
  // element stays valid and no two threads write to the same one.
  std::vector<std::vector<std::string>> got(8);
  {
    // jthread joins when destroyed, so the end of this inner scope guarantees that all writes are
    // done before the results are compared.
    std::vector<std::jthread> threads;
    for (auto& g : got) {
      threads.emplace_back([&g, &text] {
        for (int i = 0; i < 200; ++i) g = TokenizeV2(text);
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// "Wi-Fi" comes back as "wi fi" because the query is joined from terms, not cut from the original
// text. A question made only of function words gives an empty string.
TEST(ContentQuery, DropsStopWordsInAnyCaseAndKeepsOrderAndRepeats) {
  const std::pair<std::string, std::string> cases[] = {
      {"What IS the Wi-Fi password of the office?", "wi fi password office"},
      {"how do I reset reset my router", "reset reset router"},
      {"what is it?", ""},
      {"", ""},
      {"Über die Brücke", "über die brücke"},  // only the English words are stop words
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ContentQuery(text), want) << text;
}

}  // namespace
}  // namespace quarnel::tokenize
