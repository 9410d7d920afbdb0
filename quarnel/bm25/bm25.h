// Okapi BM25 ranking of a caller's rows against a query, over the terms of the retrieval
// tokenizer. Rank and its variants keep nothing between calls: the caller passes all of its rows
// every time. Index keeps the terms of a growing set of documents for callers who rank the same
// documents again and again.
#ifndef QUARNEL_BM25_BM25_H_
#define QUARNEL_BM25_BM25_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::bm25 {

// The formula, shared by every BM25 ranking in the program (this one and the command index, whose
// constants and tokenizer are its own). A document's score is the sum, over the query terms it
// holds, of TermPart(params, Idf(n, df), tf, Norm(params, dl, avgdl)); a caller may weight a
// term by multiplying its idf first.
struct Params {
  double k1;
  double b;
};

// The constants of the retrieval ranking below.
inline constexpr Params kRetrievalParams{1.5, 0.75};

// The inverse document frequency of a term held by `df` of `n` documents, smoothed by 0.5 on both
// sides of the ratio; always above 0, since df never exceeds n.
inline double Idf(double n, double df) { return std::log(1.0 + (n - df + 0.5) / (df + 0.5)); }

// The length normalisation of a document of `dl` terms, where documents average `avgdl`.
inline double Norm(Params p, double dl, double avgdl) {
  return p.k1 * ((1.0 - p.b) + p.b * dl / avgdl);
}

// One term's part of a score: weight × tf × (k1 + 1) / (tf + norm), evaluated left to right.
inline double TermPart(Params p, double weight, double tf, double norm) {
  return weight * tf * (p.k1 + 1.0) / (tf + norm);
}

// One text to rank, with the caller's identifier for it (never interpreted by the ranking).
struct Row {
  std::string EuID;
  std::string Text;
};

// One ranked row: the caller's identifier and its BM25 score rounded to six decimal places.
struct Result {
  std::string EuID;
  double Score = 0;

  friend bool operator==(const Result&, const Result&) = default;
};

// Rank scores every row against `query` with BM25 (kRetrievalParams: k1 = 1.5, b = 0.75) and returns the rows
// that share at least one term with the query, best first; rows with equal scores keep their
// input order. Sorting uses the unrounded scores. There is no limit on the number of results.
//
// Returns an empty vector when there are no rows, when the query has no term or when no row
// matches. Never fails. Thread-safe: calls share no state.
std::vector<Result> Rank(std::span<const Row> rows, std::string_view query);

// RankEach ranks `n` rows whose texts are handed over one at a time, so that a caller with many
// long rows need not keep a second copy of them: `text_of(i, &buf)` puts the text of row i into
// `buf` (a buffer reused from row to row, cleared before each call). The identifiers of the
// results are the row positions in decimal ("0", "1", ...); otherwise it returns exactly what
// Rank returns for those rows in that order. `text_of` is called once per row, in order, on the
// calling thread.
std::vector<Result> RankEach(size_t n, const std::function<void(size_t, std::string*)>& text_of,
                             std::string_view query);

struct CountedRow;

// The terms of one text (the tokens of tokenize::TokenizeV2), counted once so that a caller who
// ranks the same rows many times need not tokenize them on every call. Immutable after
// construction; safe to read from any number of threads.
class TermCounts {
 public:
  // The counts of a text without terms.
  TermCounts() = default;
  // Tokenizes `text` and counts its terms.
  explicit TermCounts(std::string_view text);

  // The number of terms of the text, repeats counted.
  size_t Length() const { return length_; }
  // How many times `term` occurs among the terms of the text; 0 when it does not.
  size_t Count(std::string_view term) const;

 private:
  friend std::vector<Result> RankCounted(std::span<const CountedRow> rows, std::string_view query);

  struct Entry {
    size_t offset;  // into terms_
    size_t size;
    size_t count;
  };

  std::string_view TermOf(const Entry& e) const;

  std::string terms_;           // the distinct terms, concatenated in sorted order
  std::vector<Entry> entries_;  // one per distinct term, in the same order
  size_t length_ = 0;
};

// A row whose terms were counted in advance.
struct CountedRow {
  std::string EuID;
  TermCounts Counts;
};

// RankCounted ranks rows whose terms were counted in advance, with the same rules as Rank: when
// each row's Counts is TermCounts(text), it returns exactly what Rank returns for the rows
// {EuID, text} in the same order, scores included.
std::vector<Result> RankCounted(std::span<const CountedRow> rows, std::string_view query);

// A score as the rankings return it: rounded to six decimal places, halves away from zero.
double RoundScore(double score);

// An inverted index of numbered documents for BM25 ranking, for a caller whose documents are
// only ever appended: each term maps to the documents that hold it and how often, so a query
// looks at the documents of its own terms only instead of tokenizing every document again.
// Terms are kept once each, numbered; a term's postings are packed as variable-length
// integers (the gap to the previous document and the count).
//
// Not safe for concurrent use on its own: calls of the const methods may run together, Add
// needs the index to itself.
class Index {
 public:
  // A document that shares at least one term with a query, and its unrounded score.
  struct Match {
    uint32_t doc;
    double score;
  };

  Index();
  ~Index();
  Index(Index&&) noexcept;
  Index& operator=(Index&&) noexcept;

  // The terms of one document, counted: what Add needs of it. Made from the text on any
  // thread, so that tokenizing need not happen where the index is held.
  class Doc {
   public:
    // Throws std::length_error when the text has 2^32 terms or more.
    explicit Doc(std::string_view text);
    // The number of terms, repeats counted.
    uint64_t Length() const { return length_; }

   private:
    friend class Index;
    struct Term {
      uint64_t hash;
      uint32_t end;  // in bytes_
      uint32_t count;
    };
    std::string_view TermAt(size_t i) const;

    std::string bytes_;         // the distinct terms, concatenated in the order first met
    std::vector<Term> terms_;
    uint64_t length_ = 0;
  };

  // Appends the document `doc`; its number is size() before the call. Throws
  // std::length_error past 2^32 - 1 documents or terms (Doc throws it for a document of 2^32
  // terms or more).
  void Add(const Doc& doc);
  // Appends the document `text`.
  void Add(std::string_view text) { Add(Doc(text)); }

  // The number of documents.
  size_t size() const { return lengths_.size(); }

  // Scores every document against `query` as Rank does with the documents as its rows, and
  // returns those with a score above 0, in document order, with their scores not rounded:
  // sorting them by score (stable) and rounding the scores with RoundScore gives exactly
  // Rank's results. Empty when there is no document, the query has no term or nothing
  // matches.
  std::vector<Match> Score(std::string_view query) const;

 private:
  class Postings;
  // The number of `term`, or -1 when no document holds it.
  int64_t Find(std::string_view term) const;
  // The number of `term`, whose hash is `hash`, added when it is new.
  uint32_t Intern(std::string_view term, uint64_t hash);
  std::string_view TermAt(uint32_t id) const;
  void Grow();

  std::string term_bytes_;          // every distinct term, concatenated
  std::vector<size_t> term_end_;    // term number -> its end in term_bytes_
  std::vector<uint64_t> slots_;     // open-addressed table: term hash and number (see .cc)
  std::vector<Postings> postings_;  // term number -> the documents that hold it
  std::vector<uint32_t> lengths_;   // document -> its number of terms, repeats counted
  uint64_t total_length_ = 0;
};

}  // namespace quarnel::bm25

#endif  // QUARNEL_BM25_BM25_H_
