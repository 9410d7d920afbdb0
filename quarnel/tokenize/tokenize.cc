#include "quarnel/tokenize/tokenize.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text.h"

namespace quarnel::tokenize {
namespace {

// Writing systems, in the order of their names; kUnknown is a code point no row covers.
enum Script : uint8_t {
  kArabic,
  kArmenian,
  kBengali,
  kCommon,
  kCyrillic,
  kDevanagari,
  kGeorgian,
  kGreek,
  kGujarati,
  kGurmukhi,
  kHan,
  kHangul,
  kHebrew,
  kHiragana,
  kKannada,
  kKatakana,
  kKhmer,
  kLao,
  kLatin,
  kMalayalam,
  kMyanmar,
  kOriya,
  kSinhala,
  kTamil,
  kTelugu,
  kThai,
  kUnknown,
  kScriptCount,
};

constexpr std::array<std::string_view, kScriptCount> kScriptNames = {
    "arabic",  "armenian", "bengali",  "common", "cyrillic", "devanagari", "georgian",
    "greek",   "gujarati", "gurmukhi", "han",    "hangul",   "hebrew",     "hiragana",
    "kannada", "katakana", "khmer",    "lao",    "latin",    "malayalam",  "myanmar",
    "oriya",   "sinhala",  "tamil",    "telugu", "thai",     "unknown",
};

struct ScriptRange {
  char32_t first;  // inclusive
  char32_t last;   // inclusive
  Script script;
};

// The writing systems the tokenizer knows, sorted by first code point, without overlaps. The
// "common" rows are combining marks: they take on the script of the run they stand in.
constexpr ScriptRange kScriptRanges[] = {
    {0x0041, 0x005A, kLatin},      {0x0061, 0x007A, kLatin},      {0x00AA, 0x00AA, kLatin},
    {0x00BA, 0x00BA, kLatin},      {0x00C0, 0x02AF, kLatin},      {0x0300, 0x036F, kCommon},
    {0x0370, 0x03FF, kGreek},      {0x0400, 0x052F, kCyrillic},   {0x0531, 0x058F, kArmenian},
    {0x0591, 0x05F4, kHebrew},     {0x0600, 0x06FF, kArabic},     {0x0750, 0x077F, kArabic},
    {0x0870, 0x08FF, kArabic},     {0x0900, 0x097F, kDevanagari}, {0x0980, 0x09FF, kBengali},
    {0x0A00, 0x0A7F, kGurmukhi},   {0x0A80, 0x0AFF, kGujarati},   {0x0B00, 0x0B7F, kOriya},
    {0x0B80, 0x0BFF, kTamil},      {0x0C00, 0x0C7F, kTelugu},     {0x0C80, 0x0CFF, kKannada},
    {0x0D00, 0x0D7F, kMalayalam},  {0x0D80, 0x0DFF, kSinhala},    {0x0E00, 0x0E7F, kThai},
    {0x0E80, 0x0EFF, kLao},        {0x1000, 0x109F, kMyanmar},    {0x10A0, 0x10FF, kGeorgian},
    {0x1100, 0x11FF, kHangul},     {0x1780, 0x17FF, kKhmer},      {0x1AB0, 0x1AFF, kCommon},
    {0x1C80, 0x1C8F, kCyrillic},   {0x1C90, 0x1CBF, kGeorgian},   {0x1D00, 0x1D25, kLatin},
    {0x1D26, 0x1D2A, kGreek},      {0x1D2B, 0x1D2B, kCyrillic},   {0x1D6B, 0x1D77, kLatin},
    {0x1D78, 0x1D78, kCyrillic},   {0x1D79, 0x1D9A, kLatin},      {0x1DC0, 0x1DFF, kCommon},
    {0x1E00, 0x1EFF, kLatin},      {0x1F00, 0x1FFF, kGreek},      {0x20D0, 0x20F0, kCommon},
    {0x2184, 0x2184, kLatin},      {0x2C60, 0x2C7F, kLatin},      {0x2D00, 0x2D2F, kGeorgian},
    {0x2DE0, 0x2DFF, kCyrillic},   {0x2E80, 0x2EFF, kHan},        {0x3005, 0x3007, kHan},
    {0x302E, 0x302F, kHangul},     {0x3040, 0x309F, kHiragana},   {0x30A0, 0x30FF, kKatakana},
    {0x3130, 0x318F, kHangul},     {0x31F0, 0x31FF, kKatakana},   {0x3400, 0x4DBF, kHan},
    {0x4E00, 0x9FFF, kHan},        {0xA640, 0xA69F, kCyrillic},   {0xA720, 0xA7FF, kLatin},
    {0xA8E0, 0xA8FF, kDevanagari}, {0xA960, 0xA97F, kHangul},     {0xA9E0, 0xA9FF, kMyanmar},
    {0xAA60, 0xAA7F, kMyanmar},    {0xAB30, 0xAB64, kLatin},      {0xAB65, 0xAB65, kGreek},
    {0xAB66, 0xAB68, kLatin},      {0xAC00, 0xD7A3, kHangul},     {0xD7B0, 0xD7FF, kHangul},
    {0xF900, 0xFAFF, kHan},        {0xFB1D, 0xFB4F, kHebrew},     {0xFB50, 0xFDFF, kArabic},
    {0xFE00, 0xFE0F, kCommon},     {0xFE20, 0xFE2F, kCommon},     {0xFE70, 0xFEFF, kArabic},
    {0xFF21, 0xFF3A, kLatin},      {0xFF41, 0xFF5A, kLatin},      {0x10140, 0x1018B, kGreek},
    {0x10EFD, 0x10EFF, kArabic},   {0x11FC0, 0x11FF1, kTamil},    {0x1AFF0, 0x1B000, kKatakana},
    {0x1B001, 0x1B11F, kHiragana}, {0x1B120, 0x1B122, kKatakana}, {0x1B132, 0x1B132, kHiragana},
    {0x1B150, 0x1B152, kHiragana}, {0x1B155, 0x1B155, kKatakana}, {0x1B164, 0x1B167, kKatakana},
    {0x1DF00, 0x1DF2A, kLatin},    {0x20000, 0x2A6DF, kHan},      {0x2A700, 0x2EBEF, kHan},
    {0x30000, 0x323AF, kHan},
};

constexpr bool SortedAndDisjoint() {
  for (size_t i = 0; i < std::size(kScriptRanges); ++i) {
    if (kScriptRanges[i].first > kScriptRanges[i].last) return false;
    if (i > 0 && kScriptRanges[i].first <= kScriptRanges[i - 1].last) return false;
  }
  return true;
}
static_assert(std::size(kScriptRanges) == 88);
static_assert(SortedAndDisjoint(), "script ranges must be sorted and must not overlap");

// The embedded script list. Only "continuous_scripts" matters to tokenizing: runs in those
// scripts are cut into pairs of characters because the scripts do not separate words.
constexpr std::string_view kScriptsJson = R"json({
  "supported_scripts": [
    "arabic",
    "bengali",
    "cyrillic",
    "devanagari",
    "greek",
    "han",
    "hangul",
    "hebrew",
    "hiragana",
    "katakana",
    "latin",
    "tamil",
    "telugu",
    "thai"
  ],
  "continuous_scripts": [
    "han",
    "hiragana",
    "katakana",
    "khmer",
    "lao",
    "myanmar",
    "thai"
  ]
}
)json";

// The script list, parsed once.
struct ScriptTable {
  std::array<bool, kScriptCount> continuous{};
};

[[noreturn]] void Fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

ScriptTable ParseScriptTable() {
  ScriptTable table;
  try {
    const nlohmann::json doc = nlohmann::json::parse(kScriptsJson);
    for (const std::string& name : doc.at("continuous_scripts").get<std::vector<std::string>>()) {
      auto it = std::find(kScriptNames.begin(), kScriptNames.end(), name);
      if (it != kScriptNames.end()) table.continuous[it - kScriptNames.begin()] = true;
    }
  } catch (const nlohmann::json::exception& e) {
    Fatal(std::string("tokenize: unmarshal scripts.json: ") + e.what());
  }
  return table;
}

// The script list is parsed on first use; concurrent first calls wait for one parse.
const ScriptTable& LoadScriptTable() {
  static const ScriptTable table = ParseScriptTable();
  return table;
}

// ICU's NFKC instance is owned by ICU, immutable and safe to share between threads.
const icu::Normalizer2& Nfkc() {
  static const icu::Normalizer2* const nfkc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status) || n == nullptr) {
      Fatal(std::string("tokenize: load NFKC data: ") + u_errorName(status));
    }
    return n;
  }();
  return *nfkc;
}

Script LookupScript(char32_t c) {
  const ScriptRange* begin = std::begin(kScriptRanges);
  const ScriptRange* end = std::end(kScriptRanges);
  const ScriptRange* it =
      std::upper_bound(begin, end, c, [](char32_t v, const ScriptRange& r) { return v < r.first; });
  if (it == begin) return kUnknown;
  --it;
  return c <= it->last ? it->script : kUnknown;
}

// A word character is a letter (L*), a number (Nd, Nl, No) or a mark (Mn, Mc, Me).
bool IsWordChar(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

// The character at s[i] (i < s.size()) with its size, or size 0 when that byte does not start a
// valid UTF-8 sequence (base::DecodeRune's rules: no overlong forms, no surrogates, nothing
// above U+10FFFF).
base::DecodedRune DecodeValid(std::string_view s, size_t i) {
  const base::DecodedRune d = base::DecodeRune(std::string_view(s.data() + i, s.size() - i));
  if (d.size == 1 && d.rune == base::kRuneError) return {d.rune, 0};
  return d;
}

// The length of the character a lead byte starts, for text already known to be valid (a run
// holds only characters the scanner decoded), where the lead byte alone tells it.
size_t SequenceLength(unsigned char b0) {
  if (b0 < 0x80) return 1;
  if (b0 < 0xE0) return 2;
  if (b0 < 0xF0) return 3;
  return 4;
}

// ASCII classes: what the whole pipeline makes of an ASCII byte. NFKC leaves ASCII alone and
// case folding only lowers A-Z, so ASCII text needs no library call.
enum AsciiClass : uint8_t { kSeparator, kLetter, kDigit };

constexpr std::array<AsciiClass, 128> kAsciiClass = [] {
  std::array<AsciiClass, 128> classes{};
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = kLetter;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kLetter;
  for (int c = '0'; c <= '9'; ++c) classes[c] = kDigit;
  return classes;
}();

constexpr char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Returns the position of the first byte at or after i that is not ASCII, or text.size().
size_t FindNonAscii(std::string_view text, size_t i) {
  const size_t n = text.size();
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

size_t FindAscii(std::string_view text, size_t i) {
  while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80) ++i;
  return i;
}

void AppendFoldedAscii(std::string_view ascii, std::string& out) {
  const size_t at = out.size();
  out.resize(at + ascii.size());
  char* dst = out.data() + at;
  for (char c : ascii) *dst++ = FoldAscii(c);
}

// A slow segment needs at least this long a stretch of ASCII to end; shorter stretches stay
// inside it, so text that mixes scripts does not pay a library call per word.
constexpr size_t kMinAsciiGap = 64;
// Slow segments longer than this are cut where that is safe, to keep the buffers small.
constexpr size_t kMaxSlowSegment = 64 * 1024;
// Past this, a slow segment with no safe cut is cut anyway, at a character boundary: the
// library counts lengths in 32 bits, and normalization and folding can grow text about 30-fold.
constexpr size_t kHardSegmentLimit = size_t{16} << 20;

// Normalizes text as NFKC, full case folding (default, not Turkic), NFKC. The pipeline runs
// only on the stretches that hold non-ASCII bytes; everything is cut only before a character
// that no normalization step joins to what precedes it, so the result equals normalizing the
// whole text at once.
class Normalizer {
 public:
  void Normalize(std::string_view text, std::string& out) {
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
      const size_t j = FindNonAscii(text, i);
      if (j == n) {
        AppendFoldedAscii(text.substr(i), out);
        return;
      }
      // The ASCII character just before a non-ASCII one may compose with it (e + U+0301, or
      // < + U+0338), so it goes with the slow segment.
      const size_t slow_begin = j > i ? j - 1 : i;
      AppendFoldedAscii(text.substr(i, slow_begin - i), out);
      size_t k = j;
      while (true) {
        k = FindAscii(text, k);
        const size_t a = FindNonAscii(text, k);
        if (a == n || a - k >= kMinAsciiGap) break;
        k = a;
      }
      NormalizeSlow(text.substr(slow_begin, k - slow_begin), out);
      i = k;
    }
  }

 private:
  // True when text may be cut just before c: c is ASCII (every ASCII character starts a new
  // normalization segment), or c is normalization-inert and unchanged by case folding.
  static bool SafeCutBefore(char32_t c) {
    if (c < 0x80) return true;
    const UChar32 u = static_cast<UChar32>(c);
    return Nfkc().isInert(u) && !u_hasBinaryProperty(u, UCHAR_CHANGES_WHEN_CASEFOLDED);
  }

  // Returns a safe cut point in (0, seg.size()) close to kMaxSlowSegment, or seg.size().
  static size_t FindCut(std::string_view seg) {
    const auto* p = reinterpret_cast<const unsigned char*>(seg.data());
    auto safe_at = [&](size_t pos) {
      if ((p[pos] & 0xC0) == 0x80) return false;  // inside a sequence
      const base::DecodedRune d = DecodeValid(seg, pos);
      return d.size != 0 && SafeCutBefore(d.rune);
    };
    for (size_t pos = kMaxSlowSegment; pos > kMaxSlowSegment / 2; --pos) {
      if (safe_at(pos)) return pos;
    }
    for (size_t pos = kMaxSlowSegment + 1; pos < seg.size(); ++pos) {
      if (safe_at(pos)) return pos;
      if (pos >= kHardSegmentLimit && (p[pos] & 0xC0) != 0x80) return pos;
    }
    return seg.size();
  }

  void NormalizeSlow(std::string_view seg, std::string& out) {
    while (seg.size() > kMaxSlowSegment) {
      const size_t cut = FindCut(seg);
      if (cut == seg.size()) break;
      NormalizePiece(seg.substr(0, cut), out);
      seg.remove_prefix(cut);
    }
    NormalizePiece(seg, out);
  }

  void NormalizePiece(std::string_view seg, std::string& out) {
    // Bytes that are not valid UTF-8 become spaces: both separate terms, and neither takes
    // part in normalization, so the library never sees ill-formed input.
    seg = Sanitize(seg);
    const icu::Normalizer2& nfkc = Nfkc();
    UErrorCode status = U_ZERO_ERROR;
    nfkc_.clear();
    {
      icu::StringByteSink<std::string> sink(&nfkc_, static_cast<int32_t>(seg.size()));
      nfkc.normalizeUTF8(0, icu::StringPiece(seg.data(), static_cast<int32_t>(seg.size())), sink,
                         nullptr, status);
    }
    folded_.clear();
    {
      icu::StringByteSink<std::string> sink(&folded_, static_cast<int32_t>(nfkc_.size()));
      icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, nfkc_, sink, nullptr, status);
    }
    if (U_FAILURE(status)) {
      // Only when out of memory: keep the text as it is rather than fail.
      out += seg;
      return;
    }
    if (folded_ == nfkc_) {
      // NFKC is idempotent: folding changed nothing, so the second pass would not either.
      out += nfkc_;
      return;
    }
    const size_t at = out.size();
    {
      icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(folded_.size()));
      nfkc.normalizeUTF8(0, folded_, sink, nullptr, status);
    }
    if (U_FAILURE(status)) {
      out.resize(at);
      out += folded_;
    }
  }

  std::string_view Sanitize(std::string_view seg) {
    size_t i = 0;
    size_t len = 0;
    while (i < seg.size() && (len = DecodeValid(seg, i).size) != 0) i += len;
    if (i == seg.size()) return seg;
    clean_.assign(seg.substr(0, i));
    while (i < seg.size()) {
      len = DecodeValid(seg, i).size;
      if (len == 0) {
        clean_ += ' ';
        ++i;
      } else {
        clean_.append(seg.substr(i, len));
        i += len;
      }
    }
    return clean_;
  }

  std::string clean_;
  std::string nfkc_;
  std::string folded_;
};

// Where a token lies in the normalized text.
struct Span {
  size_t begin;
  size_t size;
};

// Cuts normalized text into runs and emits their tokens as spans of the text.
class Scanner {
 public:
  Scanner(std::string_view text, const ScriptTable& table, std::vector<Span>& out)
      : text_(text), table_(table), out_(out) {}

  void Run() {
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
    const size_t n = text_.size();
    size_t i = 0;
    while (i < n) {
      const unsigned char b = p[i];
      Script s = kCommon;
      size_t len = 1;
      if (b < 0x80) {
        switch (kAsciiClass[b]) {
          case kSeparator:
            Flush();
            ++i;
            continue;
          case kLetter:
            s = kLatin;
            break;
          case kDigit:
            s = kCommon;
            break;
        }
      } else {
        const base::DecodedRune d = DecodeValid(text_, i);
        len = d.size;
        if (len == 0 || !IsWordChar(d.rune)) {
          Flush();
          i += len == 0 ? 1 : len;
          continue;
        }
        s = CachedLookup(d.rune);
      }
      if (run_points_ > 0 && s != kCommon && run_script_ != kCommon && s != run_script_) Flush();
      if (run_points_ == 0) run_begin_ = i;
      ++run_points_;
      run_end_ = i + len;
      if (run_script_ == kCommon) run_script_ = s;
      i += len;
    }
    Flush();
  }

 private:
  // Looks c up, remembering the row (or the gap between rows) that holds it: neighbouring
  // characters are usually in the same one.
  Script CachedLookup(char32_t c) {
    if (c >= cache_first_ && c <= cache_last_) return cache_script_;
    const ScriptRange* begin = std::begin(kScriptRanges);
    const ScriptRange* end = std::end(kScriptRanges);
    const ScriptRange* it = std::upper_bound(
        begin, end, c, [](char32_t v, const ScriptRange& r) { return v < r.first; });
    if (it != begin && c <= (it - 1)->last) {
      cache_first_ = (it - 1)->first;
      cache_last_ = (it - 1)->last;
      cache_script_ = (it - 1)->script;
    } else {
      cache_first_ = it == begin ? 0 : (it - 1)->last + 1;
      cache_last_ = it == end ? 0x10FFFF : it->first - 1;
      cache_script_ = kUnknown;
    }
    return cache_script_;
  }

  // Emits the current run and starts an empty one.
  void Flush() {
    if (run_points_ > 0 && run_script_ != kUnknown) {
      if (run_points_ >= 2 && table_.continuous[run_script_]) {
        EmitPairs();
      } else {
        out_.push_back({run_begin_, run_end_ - run_begin_});
      }
    }
    run_points_ = 0;
    run_script_ = kCommon;
  }

  // Emits each pair of neighbouring code points of the run.
  void EmitPairs() {
    size_t a = run_begin_;
    size_t b = a + SequenceLength(static_cast<unsigned char>(text_[a]));
    while (b < run_end_) {
      const size_t c = b + SequenceLength(static_cast<unsigned char>(text_[b]));
      out_.push_back({a, c - a});
      a = b;
      b = c;
    }
  }

  std::string_view text_;
  const ScriptTable& table_;
  std::vector<Span>& out_;
  size_t run_begin_ = 0;
  size_t run_end_ = 0;
  size_t run_points_ = 0;
  Script run_script_ = kCommon;
  char32_t cache_first_ = 1;  // the cache is empty until the first lookup
  char32_t cache_last_ = 0;
  Script cache_script_ = kUnknown;
};

// The stop words of ContentQuery, compared with TokenizeV2's terms.
bool IsStopword(std::string_view term) {
  static const auto* const kStop = new std::unordered_set<std::string_view>{
      "a",     "an",   "the",   "is",    "are",   "was",  "were",  "be",    "been",  "am",
      "do",    "does", "did",   "how",   "what",  "why",  "when",  "where", "which", "who",
      "whom",  "i",    "me",    "my",    "we",    "our",  "you",   "your",  "it",    "its",
      "this",  "that", "these", "those", "to",    "of",   "in",    "on",    "at",    "for",
      "with",  "by",   "from",  "and",   "or",    "not",  "no",    "can",   "could", "should",
      "would", "will", "shall", "may",   "might", "must", "there", "here",  "about", "as",
      "if",    "so",   "than",  "then",  "into",  "over"};
  return kStop->contains(term);
}

// Normalizes `text` into `normalized` and finds where its terms lie in it.
void FindTerms(std::string_view text, std::string& normalized, std::vector<Span>& spans) {
  const ScriptTable& table = LoadScriptTable();
  normalized.reserve(text.size() + text.size() / 8);
  Normalizer().Normalize(text, normalized);
  spans.reserve(normalized.size() / 3 + 1);
  Scanner(normalized, table, spans).Run();
}

}  // namespace

std::vector<std::string> TokenizeV2(std::string_view text) {
  std::string normalized;
  std::vector<Span> spans;
  FindTerms(text, normalized, spans);
  // Spans first, so the strings are made once, into a vector of the right size.
  std::vector<std::string> tokens;
  tokens.reserve(spans.size());
  for (const Span& span : spans) tokens.emplace_back(normalized, span.begin, span.size);
  return tokens;
}

void ForEachTerm(std::string_view text, const std::function<void(std::string_view)>& each) {
  std::string normalized;
  std::vector<Span> spans;
  FindTerms(text, normalized, spans);
  const std::string_view view(normalized);
  for (const Span& span : spans) each(view.substr(span.begin, span.size));
}

std::string ContentQuery(std::string_view text) {
  std::string out;
  for (const std::string& term : TokenizeV2(text)) {
    if (IsStopword(term)) continue;
    if (!out.empty()) out.push_back(' ');
    out += term;
  }
  return out;
}

namespace internal {

std::string_view ScriptOf(char32_t c) {
  if (c >= '0' && c <= '9') return kScriptNames[kCommon];
  return kScriptNames[LookupScript(c)];
}

}  // namespace internal
}  // namespace quarnel::tokenize
