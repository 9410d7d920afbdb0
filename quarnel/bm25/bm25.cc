#include "quarnel/bm25/bm25.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarnel/tokenize/tokenize.h"

namespace quarnel::bm25 {
namespace {

constexpr Params kParams = kRetrievalParams;
constexpr double kEmptyAverageLength = 1.0;  // when no row has a term
constexpr double kRoundingScale = 1e6;       // six decimal places

// The distinct terms of a query, numbered in the order they first occur. Repeating a term in
// the query does not change the ranking.
class QueryTerms {
 public:
  explicit QueryTerms(std::string_view query) : tokens_(tokenize::TokenizeV2(query)) {
    // tokens_ never changes again, so the views into it stay valid.
    for (const std::string& token : tokens_) {
      if (index_.emplace(token, distinct_.size()).second) distinct_.push_back(&token);
    }
  }
  QueryTerms(const QueryTerms&) = delete;
  QueryTerms& operator=(const QueryTerms&) = delete;

  size_t size() const { return distinct_.size(); }
  const std::string& operator[](size_t t) const { return *distinct_[t]; }
  // The number of `term`, or -1 when the query does not hold it.
  ptrdiff_t Find(std::string_view term) const {
    auto it = index_.find(term);
    return it == index_.end() ? -1 : static_cast<ptrdiff_t>(it->second);
  }

 private:
  const std::vector<std::string> tokens_;
  std::vector<const std::string*> distinct_;
  std::unordered_map<std::string_view, size_t> index_;
};

// How often one query term occurs in one row.
struct Hit {
  size_t term;
  size_t tf;
};

// What a ranking needs to know of the rows: each row's length and, per row, the query terms
// it holds with their frequencies (ordered by term number, so every way of counting adds the
// contributions up in the same order), plus the document frequency of each term.
struct Counts {
  explicit Counts(size_t terms) : df(terms) {}

  void BeginRow(size_t row_length) {
    length.push_back(row_length);
    start.push_back(hits.size());
  }
  void Add(size_t term, size_t tf) {
    hits.push_back({term, tf});
    ++df[term];
  }

  std::vector<size_t> length;
  std::vector<size_t> start;  // of each row's hits
  std::vector<Hit> hits;
  std::vector<size_t> df;
};

struct Scored {
  double score;  // not rounded
  size_t idx;    // position of the row in the input
};

// Scores every row and returns the positive ones, best first, equal scores in input order.
std::vector<Scored> Score(const Counts& counts) {
  const size_t n = counts.length.size();
  size_t total = 0;
  for (size_t len : counts.length) total += len;
  const double avgdl =
      total == 0 ? kEmptyAverageLength : static_cast<double>(total) / static_cast<double>(n);

  std::vector<double> idf(counts.df.size());
  for (size_t t = 0; t < idf.size(); ++t) {
    const double df = static_cast<double>(counts.df[t]);
    idf[t] = Idf(static_cast<double>(n), df);
  }

  std::vector<Scored> kept;
  for (size_t r = 0; r < n; ++r) {
    const size_t end = r + 1 < n ? counts.start[r + 1] : counts.hits.size();
    if (counts.start[r] == end) continue;
    const double norm = Norm(kParams, static_cast<double>(counts.length[r]), avgdl);
    double score = 0;
    for (size_t h = counts.start[r]; h < end; ++h) {
      const double tf = static_cast<double>(counts.hits[h].tf);
      score += TermPart(kParams, idf[counts.hits[h].term], tf, norm);
    }
    if (score > 0) kept.push_back({score, r});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  return kept;
}

double Round6(double score) { return std::round(score * kRoundingScale) / kRoundingScale; }

template <typename RowT>
std::vector<Result> ToResults(const std::vector<Scored>& kept, std::span<const RowT> rows) {
  std::vector<Result> results;
  results.reserve(kept.size());
  for (const Scored& s : kept) results.push_back({rows[s.idx].EuID, Round6(s.score)});
  return results;
}

// Adds the hits of one row given the query-term numbers of its tokens, in any order.
void AddRow(Counts& counts, size_t length, std::vector<size_t>& terms) {
  counts.BeginRow(length);
  std::sort(terms.begin(), terms.end());
  for (size_t i = 0; i < terms.size();) {
    size_t j = i + 1;
    while (j < terms.size() && terms[j] == terms[i]) ++j;
    counts.Add(terms[i], j - i);
    i = j;
  }
}

}  // namespace

std::vector<Result> Rank(std::span<const Row> rows, std::string_view query) {
  if (rows.empty()) return {};
  const QueryTerms terms(query);
  if (terms.size() == 0) return {};

  Counts counts(terms.size());
  std::vector<size_t> found;
  for (const Row& row : rows) {
    const std::vector<std::string> tokens = tokenize::TokenizeV2(row.Text);
    found.clear();
    for (const std::string& token : tokens) {
      const ptrdiff_t t = terms.Find(token);
      if (t >= 0) found.push_back(static_cast<size_t>(t));
    }
    AddRow(counts, tokens.size(), found);
  }
  return ToResults(Score(counts), rows);
}

std::vector<Result> RankEach(size_t n, const std::function<void(size_t, std::string*)>& text_of,
                             std::string_view query) {
  if (n == 0) return {};
  const QueryTerms terms(query);
  if (terms.size() == 0) return {};

  Counts counts(terms.size());
  std::vector<size_t> found;
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text.clear();
    text_of(i, &text);
    const std::vector<std::string> tokens = tokenize::TokenizeV2(text);
    found.clear();
    for (const std::string& token : tokens) {
      const ptrdiff_t t = terms.Find(token);
      if (t >= 0) found.push_back(static_cast<size_t>(t));
    }
    AddRow(counts, tokens.size(), found);
  }
  const std::vector<Scored> kept = Score(counts);
  std::vector<Result> results;
  results.reserve(kept.size());
  for (const Scored& s : kept) results.push_back({std::to_string(s.idx), Round6(s.score)});
  return results;
}

std::vector<Result> RankCounted(std::span<const CountedRow> rows, std::string_view query) {
  if (rows.empty()) return {};
  const QueryTerms terms(query);
  if (terms.size() == 0) return {};

  Counts counts(terms.size());
  std::vector<Hit> found;
  for (const CountedRow& row : rows) {
    const TermCounts& c = row.Counts;
    if (terms.size() <= c.entries_.size()) {
      // Look each query term up in the row.
      counts.BeginRow(c.Length());
      for (size_t t = 0; t < terms.size(); ++t) {
        if (const size_t tf = c.Count(terms[t]); tf > 0) counts.Add(t, tf);
      }
    } else {
      // A long query: look each of the row's terms up in the query instead.
      found.clear();
      for (const TermCounts::Entry& e : c.entries_) {
        const ptrdiff_t t = terms.Find(c.TermOf(e));
        if (t >= 0) found.push_back({static_cast<size_t>(t), e.count});
      }
      std::sort(found.begin(), found.end(),
                [](const Hit& a, const Hit& b) { return a.term < b.term; });
      counts.BeginRow(c.Length());
      for (const Hit& hit : found) counts.Add(hit.term, hit.tf);
    }
  }
  return ToResults(Score(counts), rows);
}

TermCounts::TermCounts(std::string_view text) {
  std::vector<std::string> tokens = tokenize::TokenizeV2(text);
  length_ = tokens.size();
  std::sort(tokens.begin(), tokens.end());
  for (size_t i = 0; i < tokens.size();) {
    size_t j = i + 1;
    while (j < tokens.size() && tokens[j] == tokens[i]) ++j;
    entries_.push_back({terms_.size(), tokens[i].size(), j - i});
    terms_ += tokens[i];
    i = j;
  }
  terms_.shrink_to_fit();
  entries_.shrink_to_fit();
}

std::string_view TermCounts::TermOf(const Entry& e) const {
  return std::string_view(terms_).substr(e.offset, e.size);
}

size_t TermCounts::Count(std::string_view term) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), term,
                             [this](const Entry& e, std::string_view t) { return TermOf(e) < t; });
  if (it == entries_.end() || TermOf(*it) != term) return 0;
  return it->count;
}

double RoundScore(double score) { return Round6(score); }

// The postings of one term: for each document that holds it, in document order, the gap to the
// previous document (for the first: the document's number) shifted left by one, with the low
// bit set when the term occurs more than once there, and then, only in that case, the count
// minus 2; each a little-endian base-128 integer. Most terms are rare, so short lists stay
// inside the object.
class Index::Postings {
 public:
  Postings() = default;
  Postings(const Postings&) = delete;
  Postings& operator=(const Postings&) = delete;
  Postings(Postings&& other) noexcept
      : df_(other.df_), last_(other.last_), size_(other.size_), cap_(other.cap_) {
    if (other.OnHeap()) {
      heap_ = other.heap_;
      other.cap_ = kInline;
      other.size_ = 0;
    } else {
      std::memcpy(inline_, other.inline_, size_);
    }
  }
  Postings& operator=(Postings&&) = delete;
  ~Postings() {
    if (OnHeap()) delete[] heap_;
  }

  // Adds document `doc` (after every earlier one) holding the term `tf` (≥ 1) times.
  void Append(uint32_t doc, uint64_t tf) {
    uint8_t buf[2 * kMaxVarint];
    size_t n = PutVarint(buf, (static_cast<uint64_t>(doc - last_) << 1) | (tf > 1 ? 1 : 0));
    if (tf > 1) n += PutVarint(buf + n, tf - 2);
    Reserve(size_ + n);
    std::memcpy(Data() + size_, buf, n);
    size_ += static_cast<uint32_t>(n);
    last_ = doc;
    ++df_;
  }

  // The number of documents that hold the term.
  uint32_t df() const { return df_; }

  // Calls `each(doc, tf)` for every document, in order.
  template <typename F>
  void ForEach(F&& each) const {
    const uint8_t* p = Data();
    const uint8_t* const end = p + size_;
    uint32_t doc = 0;
    while (p < end) {
      const uint64_t head = GetVarint(p);
      doc += static_cast<uint32_t>(head >> 1);
      const uint64_t tf = (head & 1) != 0 ? GetVarint(p) + 2 : 1;
      each(doc, tf);
    }
  }

 private:
  static constexpr uint32_t kInline = 16;
  static constexpr size_t kMaxVarint = 10;

  static size_t PutVarint(uint8_t* out, uint64_t v) {
    size_t n = 0;
    while (v >= 0x80) {
      out[n++] = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    out[n++] = static_cast<uint8_t>(v);
    return n;
  }
  static uint64_t GetVarint(const uint8_t*& p) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = *p++;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
  }

  bool OnHeap() const { return cap_ > kInline; }
  uint8_t* Data() { return OnHeap() ? heap_ : inline_; }
  const uint8_t* Data() const { return OnHeap() ? heap_ : inline_; }

  void Reserve(size_t need) {
    if (need <= cap_) return;
    if (need > UINT32_MAX) throw std::length_error("bm25: postings of one term over 4 GiB");
    // Half again as much each time: long lists grow in few steps and without much slack.
    const size_t cap = std::min<size_t>(
        std::max<size_t>(need, static_cast<size_t>(cap_) + cap_ / 2), UINT32_MAX);
    auto* grown = new uint8_t[cap];
    std::memcpy(grown, Data(), size_);
    if (OnHeap()) delete[] heap_;
    heap_ = grown;
    cap_ = static_cast<uint32_t>(cap);
  }

  uint32_t df_ = 0;
  uint32_t last_ = 0;
  uint32_t size_ = 0;       // bytes used
  uint32_t cap_ = kInline;  // bytes available; above kInline they are on the heap
  union {
    uint8_t inline_[kInline];
    uint8_t* heap_;
  };
};

Index::Index() = default;
Index::~Index() = default;
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;

namespace {

// A slot of the term table: the term's hash in the high half (so most mismatches and every
// regrowth need no look at the term itself), its number + 1 in the low half; 0 is free.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}
// Terms are short: eight bytes at a time, mixed as splitmix64 mixes.
uint64_t HashOf(std::string_view term) {
  const char* p = term.data();
  size_t n = term.size();
  uint64_t h = 0x9E3779B97F4A7C15ULL * (n + 1);
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = Mix(h ^ w);
  }
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return Mix(h ^ w);
}
uint64_t SlotOf(uint64_t hash, uint32_t id) { return (hash & 0xFFFFFFFF00000000ULL) | (id + 1ULL); }
bool SameHash(uint64_t slot, uint64_t hash) {
  return (slot & 0xFFFFFFFF00000000ULL) == (hash & 0xFFFFFFFF00000000ULL);
}
uint32_t IdOf(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }

}  // namespace

std::string_view Index::TermAt(uint32_t id) const {
  const size_t begin = id == 0 ? 0 : term_end_[id - 1];
  return std::string_view(term_bytes_).substr(begin, term_end_[id] - begin);
}

int64_t Index::Find(std::string_view term) const {
  if (slots_.empty()) return -1;
  const uint64_t hash = HashOf(term);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return -1;
    if (SameHash(slot, hash) && TermAt(IdOf(slot)) == term) return IdOf(slot);
  }
}

void Index::Grow() {
  std::vector<uint64_t> slots(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (const uint64_t slot : slots_) {
    if (slot == 0) continue;
    // The low half of the hash picks the slot; keep it by hashing the term again.
    size_t i = HashOf(TermAt(IdOf(slot))) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
  slots_ = std::move(slots);
}

uint32_t Index::Intern(std::string_view term, uint64_t hash) {
  // At most half full, so probes stay short.
  if ((term_end_.size() + 1) * 2 > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) break;
    if (SameHash(slot, hash) && TermAt(IdOf(slot)) == term) return IdOf(slot);
  }
  if (term_end_.size() >= UINT32_MAX - 1) throw std::length_error("bm25: too many terms");
  const auto id = static_cast<uint32_t>(term_end_.size());
  term_bytes_ += term;
  term_end_.push_back(term_bytes_.size());
  postings_.emplace_back();
  slots_[i] = SlotOf(hash, id);
  return id;
}

Index::Doc::Doc(std::string_view text) {
  // Distinct terms found through an open-addressed table of their positions + 1, sized at
  // the start for the terms a text of this length usually has.
  size_t slots = 64;
  while (slots < text.size() / 2 && slots < (size_t{1} << 20)) slots *= 2;
  std::vector<uint32_t> table(slots, 0);
  terms_.reserve(slots / 4);
  bytes_.reserve(slots);
  tokenize::ForEachTerm(text, [&](std::string_view term) {
    if (++length_ > UINT32_MAX) throw std::length_error("bm25: document of too many terms");
    const uint64_t hash = HashOf(term);
    size_t mask = table.size() - 1;
    size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
      if (table[i] == 0) break;
      Term& t = terms_[table[i] - 1];
      if (t.hash == hash && TermAt(table[i] - 1) == term) {
        ++t.count;
        return;
      }
    }
    if (terms_.size() >= UINT32_MAX - 1 || bytes_.size() + term.size() > UINT32_MAX) {
      throw std::length_error("bm25: document of too many terms");
    }
    bytes_ += term;
    terms_.push_back({hash, static_cast<uint32_t>(bytes_.size()), 1});
    if (terms_.size() * 2 > table.size()) {
      table.assign(table.size() * 2, 0);
      mask = table.size() - 1;
      for (uint32_t k = 0; k < terms_.size(); ++k) {
        size_t j = terms_[k].hash & mask;
        while (table[j] != 0) j = (j + 1) & mask;
        table[j] = k + 1;
      }
    } else {
      table[i] = static_cast<uint32_t>(terms_.size());
    }
  });
}

std::string_view Index::Doc::TermAt(size_t i) const {
  const size_t begin = i == 0 ? 0 : terms_[i - 1].end;
  return std::string_view(bytes_).substr(begin, terms_[i].end - begin);
}

void Index::Add(const Doc& doc) {
  if (lengths_.size() >= UINT32_MAX) throw std::length_error("bm25: too many documents");
  const auto number = static_cast<uint32_t>(lengths_.size());
  for (size_t i = 0; i < doc.terms_.size(); ++i) {
    const Doc::Term& t = doc.terms_[i];
    postings_[Intern(doc.TermAt(i), t.hash)].Append(number, t.count);
  }
  lengths_.push_back(static_cast<uint32_t>(doc.length_));
  total_length_ += doc.length_;
}

std::vector<Index::Match> Index::Score(std::string_view query) const {
  const size_t n = lengths_.size();
  if (n == 0) return {};
  const QueryTerms terms(query);
  if (terms.size() == 0) return {};

  // The arithmetic of Score above, term by term in query order, so that every document's
  // contributions are added up in the same order and give the same bits.
  const double avgdl = total_length_ == 0
                           ? kEmptyAverageLength
                           : static_cast<double>(total_length_) / static_cast<double>(n);
  std::vector<double> acc(n, 0.0);
  for (size_t t = 0; t < terms.size(); ++t) {
    const int64_t id = Find(terms[t]);
    if (id < 0) continue;
    const Postings& list = postings_[static_cast<size_t>(id)];
    const double df = static_cast<double>(list.df());
    const double idf = Idf(static_cast<double>(n), df);
    list.ForEach([&](uint32_t doc, uint64_t count) {
      const double norm = Norm(kParams, static_cast<double>(lengths_[doc]), avgdl);
      const double tf = static_cast<double>(count);
      acc[doc] += TermPart(kParams, idf, tf, norm);
    });
  }
  std::vector<Match> matches;
  for (uint32_t doc = 0; doc < n; ++doc) {
    if (acc[doc] > 0) matches.push_back({doc, acc[doc]});
  }
  return matches;
}

}  // namespace quarnel::bm25
