#include "quarnel/bm25/bm25.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarnel/tokenize/tokenize.h"

namespace quarnel::bm25 {
namespace {

constexpr double kK1PlusOne = 2.5;           // k1 + 1
constexpr double kK1 = 1.5;                  // k1
constexpr double kOneMinusB = 0.25;          // 1 - b
constexpr double kB = 0.75;                  // b
constexpr double kIdfSmoothing = 0.5;        // added to both sides of the idf ratio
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
    idf[t] = std::log(1.0 + (static_cast<double>(n) - df + kIdfSmoothing) / (df + kIdfSmoothing));
  }

  std::vector<Scored> kept;
  for (size_t r = 0; r < n; ++r) {
    const size_t end = r + 1 < n ? counts.start[r + 1] : counts.hits.size();
    if (counts.start[r] == end) continue;
    const double norm = kK1 * (kOneMinusB + kB * static_cast<double>(counts.length[r]) / avgdl);
    double score = 0;
    for (size_t h = counts.start[r]; h < end; ++h) {
      const double tf = static_cast<double>(counts.hits[h].tf);
      score += idf[counts.hits[h].term] * tf * kK1PlusOne / (tf + norm);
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

}  // namespace quarnel::bm25
