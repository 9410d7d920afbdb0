#include "commands/index.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "base/unicode.h"

namespace ruvo::commands {

namespace {

bool IsStopWord(std::string_view w) {
  static const std::unordered_set<std::string_view> stop = {
      "a",  "an", "the", "to", "of",  "my",  "me",  "please", "for", "in",
      "on", "and", "is", "it", "i",   "can", "you", "with",   "this"};
  return stop.contains(w);
}

bool IsTermRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  if (r == base::kRuneError) return false;
  int8_t type = u_charType(static_cast<UChar32>(r));
  return (U_MASK(type) & U_GC_L_MASK) != 0 || type == U_DECIMAL_DIGIT_NUMBER;
}

}  // namespace

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  size_t i = 0;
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
      start = i + size;
    }
    i += size;
  }
  flush(text.size());
  return out;
}

bool lev1(std::string_view a, std::string_view b) {
  std::string_view s = a;
  std::string_view l = b;
  if (s.size() > l.size()) std::swap(s, l);
  if (l.size() - s.size() > 1) return false;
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
        df[id]++;
      }
      doc.tf[pos->second]++;
      doc.dl++;
    }
    total += doc.dl;
    docs.push_back(std::move(doc));
    kept.push_back(std::move(card));
  }
  double avg = kept.empty() ? 1.0 : static_cast<double>(total) / static_cast<double>(kept.size());

  std::unique_lock lock(mu_);
  cards_ = std::move(kept);
  docs_ = std::move(docs);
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
  for (const auto& [c, score] : scored) hits.push_back(Hit{cards_[c], score});
  return hits;
}

std::vector<std::pair<size_t, double>> Index::SearchPositions(std::string_view query,
                                                              int limit) const {
  std::shared_lock lock(mu_);
  return Rank(query, limit);
}

std::vector<std::pair<size_t, double>> Index::Rank(std::string_view query, int limit) const {
  std::vector<std::string> q = tokens(base::ToLower(query));
  if (q.empty()) return {};
  const double n = static_cast<double>(cards_.size());
  // Per request term: its id when some card has it exactly, and the terms near it (a flag per
  // term id), looked up once for all cards.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> exact(q.size(), kNone);
  std::vector<std::vector<bool>> near_terms(q.size());
  for (size_t j = 0; j < q.size(); j++) {
    if (auto it = term_ids_.find(q[j]); it != term_ids_.end()) exact[j] = it->second;
    std::vector<bool>& flags = near_terms[j];
    flags.assign(terms_.size(), false);
    for (size_t id = 0; id < terms_.size(); id++) {
      if (id != exact[j] && near(q[j], terms_[id])) flags[id] = true;
    }
  }
  auto idf = [&](uint32_t id) {
    double d = df_[id];
    return std::log(1 + (n - d + 0.5) / (d + 0.5));
  };

  std::vector<std::pair<size_t, double>> scored;  // card position, score
  for (size_t c = 0; c < docs_.size(); c++) {
    const Doc& doc = docs_[c];
    double score = 0;
    for (size_t j = 0; j < q.size(); j++) {
      double w = 1.0;
      size_t at = doc.terms.size();
      if (exact[j] != kNone) {
        at = std::find(doc.terms.begin(), doc.terms.end(), exact[j]) - doc.terms.begin();
      }
      if (at == doc.terms.size()) {
        // Not in the card: the first of its terms (in text order) that is near the request term.
        w = 0.6;
        const std::vector<bool>& flags = near_terms[j];
        for (at = 0; at < doc.terms.size() && !flags[doc.terms[at]]; at++) {
        }
        if (at == doc.terms.size()) continue;
      }
      double f = doc.tf[at];
      double dl = static_cast<double>(doc.dl);
      score += w * idf(doc.terms[at]) * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * dl / avg_));
    }
    if (score > 0) scored.emplace_back(c, score);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  size_t keep = limit < 0 ? 0 : static_cast<size_t>(limit);
  if (scored.size() > keep) scored.resize(keep);
  return scored;
}

std::vector<Card> Index::Cards() const {
  std::shared_lock lock(mu_);
  return cards_;
}

size_t Index::Len() const {
  std::shared_lock lock(mu_);
  return cards_.size();
}

}  // namespace ruvo::commands
