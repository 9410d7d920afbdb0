// The retrieval tokenizer: turns free text in any writing system into the normalized terms that
// BM25 ranking counts.
#ifndef QUARNEL_TOKENIZE_TOKENIZE_H_
#define QUARNEL_TOKENIZE_TOKENIZE_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::tokenize {

// TokenizeV2 returns the terms of `text`, in text order, repeats included.
//
// The text is normalized (NFKC, full Unicode case folding, NFKC again) so that compatibility
// forms and letter case meet, then cut into runs of word characters (letters, numbers, marks).
// A run is split where its writing system changes; ASCII digits and combining marks join the
// run they stand in. Runs of writing systems written without spaces (Han, Hiragana, Katakana,
// Khmer, Lao, Myanmar, Thai) give each pair of neighbouring characters as a term; other runs
// give one term each; runs of writing systems the tokenizer does not know are dropped.
//
// Never fails: bytes that are not valid UTF-8 separate terms like white space does. Returns an
// empty vector when the text has no term. Every returned term is valid UTF-8.
//
// Thread-safe: any number of threads may call it at once.
std::vector<std::string> TokenizeV2(std::string_view text);

// ForEachTerm calls `each` with every term of `text`, in text order and with repeats: the terms
// TokenizeV2 returns, for a caller that only looks at them once (no string is made per term).
// A view is valid only during its call. Thread-safe.
void ForEachTerm(std::string_view text, const std::function<void(std::string_view)>& each);

// ContentQuery returns the terms of `text` (TokenizeV2) that are not common English function
// words ("a", "the", "is", "what", "how", ... 66 in all, compared with the normalized terms, so
// in any letter case), joined by single blanks, in text order and with repeats: a ranking query
// that leaves out the words almost every text has. Tokenizing the result again gives the same
// terms. Empty when no term is left. Thread-safe.
std::string ContentQuery(std::string_view text);

namespace internal {

// The name of the writing system the tokenizer assigns to the word character `c` ("latin",
// "han", "common" for combining marks and ASCII digits, ...), or "unknown" when its table has
// no row for `c`. Exposed for tests.
std::string_view ScriptOf(char32_t c);

}  // namespace internal
}  // namespace quarnel::tokenize

#endif  // QUARNEL_TOKENIZE_TOKENIZE_H_
