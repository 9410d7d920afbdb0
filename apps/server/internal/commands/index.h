// The keyword index: ranks catalogue cards for a short request with Okapi BM25 over each card's
// text (title, description, examples, id), letting a misspelt or shortened request word count at
// a lower weight through a card word that it begins or that is one edit away from it.
#ifndef RUVO_COMMANDS_INDEX_H_
#define RUVO_COMMANDS_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/commands.h"

namespace ruvo::commands {

// One search result. JSON: "card", "score".
struct Hit {
  commands::Card Card{};
  double Score = 0;
};

// The index. Empty until Set; then it holds exactly the cards of the last Set. Thread-safe: any
// number of Search, Cards and Len calls may run at once; Set builds the new content without the
// lock and swaps it in under the write lock, so a search sees the old or the new content whole.
class Index {
 public:
  Index() = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Replaces the content with `cards`, in order, leaving out cards without an id and cards whose
  // id an earlier card has.
  void Set(std::vector<Card> cards);

  // At most `limit` hits (a negative limit counts as 0), best first; equal scores keep index
  // order. A request without terms gives no hit.
  std::vector<Hit> Search(std::string_view query, int limit) const;

  // Like Search, but each hit as the card's position in index order and its score.
  std::vector<std::pair<size_t, double>> SearchPositions(std::string_view query, int limit) const;

  // A copy of the indexed cards, in index order.
  std::vector<Card> Cards() const;

  // The indexed cards themselves, in index order: a later Set replaces them with a new list and
  // leaves this one as it is, so holders share it instead of copying the cards.
  std::shared_ptr<const std::vector<Card>> SharedCards() const;

  // The number of indexed cards.
  size_t Len() const;

 private:
  // One card's terms, interned: each distinct term once, in order of first appearance, with its
  // count; `dl` is the number of terms with repeats.
  struct Doc {
    std::vector<uint32_t> terms;
    std::vector<uint32_t> tf;
    size_t dl = 0;
  };

  // The search itself; the caller holds mu_.
  std::vector<std::pair<size_t, double>> Rank(std::string_view query, int limit) const;

  // One card holding a term: the card's position, the term's count in it, and the term's rank
  // among the card's distinct terms in order of first appearance.
  struct Posting {
    uint32_t card;
    uint32_t tf;
    uint32_t rank;
  };

  // The ids of the terms near request term `q` (see near), other than `exact`.
  std::vector<uint32_t> NearTerms(std::string_view q, uint32_t exact) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::vector<Card>> cards_ = std::make_shared<const std::vector<Card>>();
  std::vector<Doc> docs_;
  std::vector<std::vector<Posting>> postings_;  // term id -> the cards that hold it, in order
  std::vector<uint32_t> sorted_;                // term ids in byte order of their terms
  std::vector<std::vector<uint32_t>> by_length_;  // byte length -> term ids
  std::unordered_map<std::string, uint32_t> term_ids_;  // term -> id
  std::vector<std::string> terms_;                      // id -> term
  std::vector<uint32_t> df_;                            // id -> document frequency
  double avg_ = 1.0;
};

// The terms of an already lower-cased text: the pieces between characters that are neither
// Unicode letters (category L) nor decimal digits (Nd), empty pieces and stop words left out.
std::vector<std::string> tokens(std::string_view text);

// Whether card term `t` may stand in for request term `q` (lengths in bytes): `t` begins with a
// `q` of at least 3 bytes, or a `q` of at least 4 bytes is one edit (lev1) from a `t` whose length
// differs by at most one.
bool near(std::string_view q, std::string_view t);

// Whether two different terms are one byte replaced, two neighbouring bytes swapped or one byte
// inserted apart.
bool lev1(std::string_view a, std::string_view b);

}  // namespace ruvo::commands

#endif  // RUVO_COMMANDS_INDEX_H_
