/*
 * Builds an in-memory keyword index of cards and ranks them against a request. Set cuts each
 * card's text into terms, interns them as dense ids and fills lookup tables that refer to one
 * another by term id and card position. Both search calls take the shared lock and then run Rank,
 * which cuts the request with the same tokenizer and asks NearTerms for inexact matches. Since ids
 * and positions mean something only within one Set, the tables have to be replaced together under
 * one exclusive lock.
 */
#include "commands/index.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "base/unicode.h"
#include "quarnel/bm25/bm25.h"

namespace ruvo::commands {

namespace {

// The command index ranks by BM25 with constants of its own (k1 = 1.2, b = 0.75), its own
// tokenizer and stop words, and a lower weight for near terms; the formula is the retrieval
// library's.
constexpr quarnel::bm25::Params kParams{1.2, 0.75};

bool IsStopWord(std::string_view w) {
  // Holds lower-case spellings only, so "The" passes as an ordinary term unless the caller has
  // folded case.
  static const std::unordered_set<std::string_view> stop = {
      "a",  "an", "the", "to", "of",  "my",  "me",  "please", "for", "in",
      "on", "and", "is", "it", "i",   "can", "you", "with",   "this"};
  return stop.contains(w);
}

bool IsTermRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  if (r == base::kRuneError) return false;
  // Category L is a group of categories and needs a mask test, while Nd is a single one: "٣" is
  // kept, but "½" (category No) cuts.
  int8_t type = u_charType(static_cast<UChar32>(r));
  return (U_MASK(type) & U_GC_L_MASK) != 0 || type == U_DECIMAL_DIGIT_NUMBER;
}

}  // namespace

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  size_t i = 0;
  // Emits [start, end). Two separators in a row leave end equal to start, so no empty term comes
  // out.
  auto flush = [&](size_t end) {
    if (end > start) {
      std::string_view piece = text.substr(start, end - start);
      if (!IsStopWord(piece)) out.emplace_back(piece);
    }
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t r;
    size_t size;
    if (c < 0x80) {
      r = c;
      size = 1;
    } else {
      base::DecodedRune d = base::DecodeRune(text.substr(i));
      r = d.rune;
      size = d.size;
    }
    if (!IsTermRune(r)) {
      flush(i);
      // In "lofi-beats" the hyphen at 4 flushes [0, 4) and moves start to 5.
      start = i + size;
    }
    i += size;
  }
  // The last term has no separator behind it to flush it.
  flush(text.size());
  return out;
}

bool lev1(std::string_view a, std::string_view b) {
  std::string_view s = a;
  std::string_view l = b;
  if (s.size() > l.size()) std::swap(s, l);
  if (l.size() - s.size() > 1) return false;
  // i ends at the first differing byte, and a single edit must explain everything from there.
  // "voluem" and "volume" part at 4, where "em" against "me" is a swap; "volme" and "volume" part
  // at 3, and skipping the longer one's "u" leaves "me" in both.
  size_t i = 0;
  while (i < s.size() && s[i] == l[i]) i++;
  if (s.size() == l.size()) {
    if (i == s.size()) return false;  // equal: not one edit apart
    if (s.substr(i + 1) == l.substr(i + 1)) return true;
    return i + 1 < s.size() && s[i] == l[i + 1] && s[i + 1] == l[i] &&
           s.substr(i + 2) == l.substr(i + 2);
  }
  return s.substr(i) == l.substr(i + 1);
}

// NearTerms applies this same rule through the lookup tables, so a changed length limit must be
// changed in both.
bool near(std::string_view q, std::string_view t) {
  if (q.size() >= 3 && t.starts_with(q)) return true;
  size_t diff = q.size() > t.size() ? q.size() - t.size() : t.size() - q.size();
  return q.size() >= 4 && diff <= 1 && lev1(q, t);
}

void Index::Set(std::vector<Card> cards) {
  std::vector<Card> kept;
  std::vector<Doc> docs;
  std::unordered_map<std::string, uint32_t> term_ids;
  std::vector<std::string> terms;
  std::vector<uint32_t> df;
  std::unordered_set<std::string> seen;
  size_t total = 0;
  for (Card& card : cards) {
    if (card.ID.empty() || !seen.insert(card.ID).second) continue;
    Doc doc;
    std::unordered_map<uint32_t, size_t> slot;  // term id -> position in doc.terms
    for (std::string& term : tokens(card.text())) {
      // The next free id is the current size of terms, which keeps terms, df and the ids in step.
      // The map copies the key, so the string can still be moved into terms.
      auto [it, added] = term_ids.try_emplace(term, static_cast<uint32_t>(terms.size()));
      if (added) {
        terms.push_back(std::move(term));
        df.push_back(0);
      }
      uint32_t id = it->second;
      auto [pos, first] = slot.try_emplace(id, doc.terms.size());
      if (first) {
        doc.terms.push_back(id);
        doc.tf.push_back(0);
        // Runs on a term's first appearance in a card, so df counts cards, whereas tf and dl count
        // repeats too.
        df[id]++;
      }
      doc.tf[pos->second]++;
      doc.dl++;
    }
    total += doc.dl;
    docs.push_back(std::move(doc));
    kept.push_back(std::move(card));
  }
  // An empty index would otherwise divide 0 by 0.
  double avg = kept.empty() ? 1.0 : static_cast<double>(total) / static_cast<double>(kept.size());

  // Lookup tables of the same content: which cards hold each term, and the terms by spelling and
  // by length (for near terms).
  std::vector<std::vector<Posting>> postings(terms.size());
  for (size_t c = 0; c < docs.size(); c++) {
    const Doc& doc = docs[c];
    for (size_t r = 0; r < doc.terms.size(); r++) {
      postings[doc.terms[r]].push_back(
          Posting{static_cast<uint32_t>(c), doc.tf[r], static_cast<uint32_t>(r)});
    }
  }
  std::vector<uint32_t> sorted(terms.size());
  std::vector<std::vector<uint32_t>> by_length;
  for (uint32_t id = 0; id < terms.size(); id++) {
    sorted[id] = id;
    size_t len = terms[id].size();
    if (by_length.size() <= len) by_length.resize(len + 1);
    by_length[len].push_back(id);
  }
  std::sort(sorted.begin(), sorted.end(),
            [&](uint32_t a, uint32_t b) { return terms[a] < terms[b]; });

  auto shared = std::make_shared<const std::vector<Card>>(std::move(kept));
  std::unique_lock lock(mu_);
  cards_ = std::move(shared);
  docs_ = std::move(docs);
  postings_ = std::move(postings);
  sorted_ = std::move(sorted);
  by_length_ = std::move(by_length);
  term_ids_ = std::move(term_ids);
  terms_ = std::move(terms);
  df_ = std::move(df);
  avg_ = avg;
}

std::vector<Hit> Index::Search(std::string_view query, int limit) const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<size_t, double>> scored = Rank(query, limit);
  std::vector<Hit> hits;
  hits.reserve(scored.size());
  for (const auto& [c, score] : scored) hits.push_back(Hit{(*cards_)[c], score});
  return hits;
}

// A position is valid only for the card list held during this call; after another Set it may name
// a different card.
std::vector<std::pair<size_t, double>> Index::SearchPositions(std::string_view query,
                                                              int limit) const {
  std::shared_lock lock(mu_);
  return Rank(query, limit);
}

std::vector<uint32_t> Index::NearTerms(std::string_view q, uint32_t exact) const {
  std::vector<uint32_t> ids;
  // Terms that begin with q: a range of the sorted terms.
  if (q.size() >= 3) {
    // In byte order the terms beginning with q form one unbroken run: for "vol" it starts at "vol"
    // itself, if present, and goes on through "volume" and "volumes".
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), q,
                               [&](uint32_t id, std::string_view v) { return terms_[id] < v; });
    for (; it != sorted_.end() && std::string_view(terms_[*it]).starts_with(q); ++it) {
      if (*it != exact) ids.push_back(*it);
    }
  }
  // Terms one edit away: their length differs from q's by at most one.
  if (q.size() >= 4) {
    for (size_t len = q.size() - 1; len <= q.size() + 1 && len < by_length_.size(); len++) {
      for (uint32_t id : by_length_[len]) {
        const std::string& t = terms_[id];
        // Terms beginning with q were collected above; skipping them here keeps each id in the
        // result once.
        if (id != exact && !std::string_view(t).starts_with(q) && lev1(q, t)) ids.push_back(id);
      }
    }
  }
  return ids;
}

std::vector<std::pair<size_t, double>> Index::Rank(std::string_view query, int limit) const {
  // tokens does not fold case, so the request is lowered first.
  std::vector<std::string> q = tokens(base::ToLower(query));
  if (q.empty()) return {};
  const size_t n = cards_->size();
  const double big_n = static_cast<double>(n);
  // One term's share of one card's score. With 3 cards averaging 8/3 terms, a term found in one
  // card, twice among its 4 terms, has idf ln(1 + 2.5/1.5) ≈ 0.981 and adds about 1.182; as a near
  // term it adds 0.6 of that, about 0.709.
  auto part = [&](uint32_t term, const Posting& p, double w) {
    double idf = quarnel::bm25::Idf(big_n, df_[term]);
    double norm = quarnel::bm25::Norm(kParams, static_cast<double>(docs_[p.card].dl), avg_);
    return quarnel::bm25::TermPart(kParams, w * idf, p.tf, norm);
  };

  // Each request term, in order, adds its part to every card that holds it; a card that does not
  // hold it adds the part (at 0.6) of its first term, in text order, that is near it.
  std::vector<double> score(n, 0);
  // Marks cards that hold the current term exactly, so that its near terms add nothing to them.
  std::vector<bool> has(n, false);
  std::vector<const Posting*> best(n, nullptr);  // the near term's posting, per card
  std::vector<uint32_t> best_term(n, 0);
  std::vector<uint32_t> touched;
  for (const std::string& t : q) {
    constexpr uint32_t kNone = UINT32_MAX;
    uint32_t exact = kNone;
    if (auto it = term_ids_.find(t); it != term_ids_.end()) exact = it->second;
    if (exact != kNone) {
      for (const Posting& p : postings_[exact]) {
        score[p.card] += part(exact, p, 1.0);
        has[p.card] = true;
      }
    }
    for (uint32_t id : NearTerms(t, exact)) {
      for (const Posting& p : postings_[id]) {
        if (has[p.card]) continue;
        // A card enters touched once, when it gets its first candidate. After that the lowest rank
        // wins, and ranks within a card are distinct, so the order of ids from NearTerms does not
        // affect the result.
        if (best[p.card] == nullptr) {
          touched.push_back(p.card);
        } else if (best[p.card]->rank <= p.rank) {
          continue;
        }
        best[p.card] = &p;
        best_term[p.card] = id;
      }
    }
    // Scoring waits until all near terms are seen, so each card gets one near part per request
    // term. Clearing best here readies it for the next term without a pass over all n cards.
    for (uint32_t c : touched) {
      score[c] += part(best_term[c], *best[c], 0.6);
      best[c] = nullptr;
    }
    touched.clear();
    if (exact != kNone) {
      // A mark left set would hide this card's near matches for later request terms.
      for (const Posting& p : postings_[exact]) has[p.card] = false;
    }
  }

  std::vector<std::pair<size_t, double>> scored;  // card position, score
  for (size_t c = 0; c < n; c++) {
    if (score[c] > 0) scored.emplace_back(c, score[c]);
  }
  // scored is in index order, and a stable sort preserves that among ties.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // Casting a negative limit directly would wrap to a huge size and keep every hit.
  size_t keep = limit < 0 ? 0 : static_cast<size_t>(limit);
  if (scored.size() > keep) scored.resize(keep);
  return scored;
}

std::vector<Card> Index::Cards() const {
  std::shared_lock lock(mu_);
  return *cards_;
}

// The lock covers copying the pointer, which Set may be replacing; afterwards the caller's
// reference keeps the list alive without it.
std::shared_ptr<const std::vector<Card>> Index::SharedCards() const {
  std::shared_lock lock(mu_);
  return cards_;
}

size_t Index::Len() const {
  std::shared_lock lock(mu_);
  return cards_->size();
}

}  // namespace ruvo::commands
