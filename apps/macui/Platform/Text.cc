/*
 * Keeps attribute runs aligned with byte ranges of UTF-8 text, turns inline Markdown into plain
 * text with its own runs, and cuts text into graphemes with ICU. Editing attributes splits runs at
 * the edges of the range, applies the change and merges equal neighbours again. Markdown goes
 * through three steps: a scan into tokens, a pairing of delimiters that uses up their counts, and
 * an output pass that appends text and runs. Link text repeats all three steps with the intent and
 * link handed down, so the pieces land in one shared result.
 */
#include "Platform/Text.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace ruvo::platform {

// ---------------------------------------------------------------------------------------------
// AttributedString

AttributedString::AttributedString(std::string text, Attributes attributes)
    : text_(std::move(text)) {
  // An empty text gets no run at all, so its attributes are dropped and no run ever has zero
  // length here.
  if (!text_.empty()) runs_.push_back(Run{0, text_.size(), std::move(attributes)});
}

// A range past the end is clamped, and an empty one changes nothing. With one run over 10 bytes,
// update(3, 4) splits it into [0,3), [3,7) and [7,10) and edits only the middle one. Offsets are
// bytes, so the caller has to keep them on character boundaries.
void AttributedString::update(size_t start, size_t length,
                              const std::function<void(Attributes&)>& edit) {
  const size_t end = std::min(text_.size(), start + length);
  if (start >= end) return;
  auto splitAt = [&](size_t pos) {
    for (size_t i = 0; i < runs_.size(); i++) {
      Run& r = runs_[i];
      // Strict comparisons: a position already on a run's edge needs no split, which avoids
      // zero-length runs.
      if (pos > r.start && pos < r.start + r.length) {
        // The tail copies its attributes and takes its length before the head is shortened. The
        // insert may reallocate the vector and leave `r` dangling, so the lambda returns right
        // after it.
        Run tail{pos, r.start + r.length - pos, r.attributes};
        r.length = pos - r.start;
        runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(tail));
        return;
      }
    }
  };
  splitAt(start);
  splitAt(end);
  for (Run& r : runs_) {
    // After both splits a run lies either wholly inside or wholly outside the range, so no partly
    // covered run can be missed.
    if (r.start >= start && r.start + r.length <= end) edit(r.attributes);
  }
  // Merge neighbours that became equal.
  std::vector<Run> merged;
  for (Run& r : runs_) {
    if (!merged.empty() && merged.back().attributes == r.attributes) {
      merged.back().length += r.length;
    } else {
      merged.push_back(std::move(r));
    }
  }
  runs_ = std::move(merged);
}

Attributes AttributedString::attributesAt(size_t index) const {
  for (const Run& r : runs_) {
    if (index >= r.start && index < r.start + r.length) return r.attributes;
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> AttributedString::links() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::optional<std::string> last;
  for (const Run& r : runs_) {
    if (r.attributes.link) {
      std::string piece = text_.substr(r.start, r.length);
      if (last && *last == *r.attributes.link) {
        out.back().first += piece;
      } else {
        out.emplace_back(piece, *r.attributes.link);
      }
    }
    // Set for unlinked runs too: an empty value ends the stretch, so two links to the same URL
    // with plain text between them stay two entries.
    last = r.attributes.link;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Inline Markdown

namespace {

// Callers pass -1 for the start or end of the text, which therefore counts as whitespace.
bool IsSpace(int c) { return c < 0 || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// Bytes from 128 up, the parts of multi-byte UTF-8 characters, are neither space nor punctuation
// to the parser. The range check also keeps -1 away from `std::ispunct`.
bool IsPunct(int c) { return c >= 0 && c < 128 && std::ispunct(c); }

struct Token {
  enum Kind { text, code, link, delim } kind = text;
  std::string content;  // text: literal; code: the code; link: the inner source
  std::string url;      // link
  char ch = 0;          // delim
  int count = 0;        // delim: characters left
  // The run's length before any matching; the multiple-of-three test in `emphasis` needs it after
  // `count` has shrunk.
  int original = 0;
  bool canOpen = false, canClose = false;
};

class InlineParser {
 public:
  explicit InlineParser(ParsedMarkdown& out) : out_(out) {}

  void parse(std::string_view s, int baseIntent, const std::optional<std::string>& link) {
    std::vector<Token> tokens = tokenize(s);
    // Must run before the output loop, because it lowers each delimiter's `count` to what is left
    // as literal text.
    std::vector<int> intents = emphasis(tokens);
    for (size_t k = 0; k < tokens.size(); k++) {
      const Token& t = tokens[k];
      const int intent = baseIntent | intents[k];
      switch (t.kind) {
        case Token::text:
          emit(t.content, intent, link);
          break;
        case Token::code:
          emit(t.content, intent | kCode, link);
          break;
        case Token::link:
          // The inner source is parsed as a text of its own, so delimiters inside a link never
          // pair with those outside. Emphasis around the link still reaches it through `intent`.
          parse(t.content, intent, t.url);
          break;
        case Token::delim:
          // Unmatched delimiters come out as typed; a fully used run has count 0 and `emit`
          // ignores the empty string.
          emit(std::string(static_cast<size_t>(t.count), t.ch), intent, link);
          break;
      }
    }
  }

 private:
  void emit(const std::string& text, int intent, const std::optional<std::string>& link) {
    if (text.empty()) return;
    const size_t start = out_.text.size();
    out_.text += text;
    if (!out_.runs.empty()) {
      MarkdownRun& last = out_.runs.back();
      // Extending the last run keeps adjacent runs different: "a * b" arrives as three tokens of
      // intent 0 but leaves one run of 5 bytes.
      if (last.intent == intent && last.link == link && last.start + last.length == start) {
        last.length += text.size();
        return;
      }
    }
    out_.runs.push_back(MarkdownRun{start, text.size(), intent, link});
  }

  static void addText(std::vector<Token>& tokens, std::string_view text) {
    if (text.empty()) return;
    if (!tokens.empty() && tokens.back().kind == Token::text) {
      tokens.back().content += text;
    } else {
      Token t;
      t.content = std::string(text);
      tokens.push_back(std::move(t));
    }
  }

  // The end of the code span that opens with `n` backticks at `from`, or npos.
  static size_t codeEnd(std::string_view s, size_t from, size_t n) {
    size_t i = from;
    while (i < s.size()) {
      if (s[i] != '`') {
        i++;
        continue;
      }
      size_t j = i;
      while (j < s.size() && s[j] == '`') j++;
      // Only a backtick run of exactly `n` closes the span. For "``a`b``" with n = 2 and from = 2,
      // the single backtick at 3 is passed over and 5 is returned.
      if (j - i == n) return i;
      i = j;
    }
    return std::string_view::npos;
  }

  // The index of the "]" that closes the "[" at `open`, skipping escapes and code spans.
  static size_t closingBracket(std::string_view s, size_t open) {
    int depth = 0;
    for (size_t i = open; i < s.size(); i++) {
      char c = s[i];
      if (c == '\\' && i + 1 < s.size()) {
        // The escaped character is stepped over, so "\]" does not lower the depth.
        i++;
      } else if (c == '`') {
        size_t n = 1;
        while (i + n < s.size() && s[i + n] == '`') n++;
        size_t end = codeEnd(s, i + n, n);
        if (end != std::string_view::npos) {
          // Lands on the last closing backtick; the loop's own increment then moves past the span.
          i = end + n - 1;
        } else {
          i += n - 1;
        }
      } else if (c == '[') {
        depth++;
      } else if (c == ']') {
        if (--depth == 0) return i;
      }
    }
    return std::string_view::npos;
  }

  static std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      // A backslash escapes ASCII punctuation only. Before anything else, or at the very end, it
      // reaches the last branch and stays in the text.
      if (c == '\\' && i + 1 < s.size() && IsPunct(static_cast<unsigned char>(s[i + 1]))) {
        addText(tokens, s.substr(i + 1, 1));
        i += 2;
      } else if (c == '`') {
        size_t n = 1;
        while (i + n < s.size() && s[i + n] == '`') n++;
        size_t end = codeEnd(s, i + n, n);
        if (end == std::string_view::npos) {
          addText(tokens, s.substr(i, n));
          i += n;
          continue;
        }
        std::string code(s.substr(i + n, end - i - n));
        // One space is stripped from each side, so a code span can begin or end with a backtick;
        // code made only of spaces is kept whole.
        if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
            code.find_first_not_of(' ') != std::string::npos) {
          code = code.substr(1, code.size() - 2);
        }
        Token t;
        t.kind = Token::code;
        t.content = std::move(code);
        tokens.push_back(std::move(t));
        i = end + n;
      } else if (c == '[') {
        size_t close = closingBracket(s, i);
        // When there is no closing bracket, npos is carried through, so the bounds test on the
        // next line fails without reading `s`.
        size_t paren = close == std::string_view::npos ? close : close + 1;
        size_t end = paren < s.size() && s[paren] == '(' ? s.find(')', paren) : std::string_view::npos;
        if (end == std::string_view::npos) {
          // Only the bracket becomes text. Scanning resumes right after it, so markup inside the
          // brackets is still recognised.
          addText(tokens, "[");
          i++;
          continue;
        }
        std::string_view dest = s.substr(paren + 1, end - paren - 1);
        while (!dest.empty() && dest.front() == ' ') dest.remove_prefix(1);
        while (!dest.empty() && dest.back() == ' ') dest.remove_suffix(1);
        if (dest.starts_with('<') && dest.ends_with('>') && dest.size() >= 2) {
          dest = dest.substr(1, dest.size() - 2);
        }
        // A title after the destination is dropped.
        if (auto sp = dest.find(' '); sp != std::string_view::npos) dest = dest.substr(0, sp);
        Token t;
        t.kind = Token::link;
        t.content = std::string(s.substr(i + 1, close - i - 1));
        t.url = std::string(dest);
        tokens.push_back(std::move(t));
        i = end + 1;
      } else if (c == '<') {
        size_t end = s.find('>', i);
        std::string_view inner = end == std::string_view::npos ? "" : s.substr(i + 1, end - i - 1);
        size_t colon = inner.find(':');
        // The scheme needs at least two characters, so "<a:b>" stays literal. This also guarantees
        // that `inner[0]` exists before it is read.
        bool ok = colon != std::string_view::npos && colon >= 2 &&
                  std::isalpha(static_cast<unsigned char>(inner[0])) &&
                  std::none_of(inner.begin(), inner.end(),
                               [](char x) { return IsSpace(static_cast<unsigned char>(x)) || x == '<'; });
        for (size_t k = 0; ok && k < colon; k++) {
          char x = inner[k];
          ok = std::isalnum(static_cast<unsigned char>(x)) || x == '+' || x == '-' || x == '.';
        }
        if (!ok) {
          addText(tokens, "<");
          i++;
          continue;
        }
        Token t;
        t.kind = Token::link;
        // The shown text is the address itself, with markup characters taken literally.
        for (char x : inner) {
          // `parse` scans this content again, so without the backslashes an address holding "*" or
          // "_" could turn into emphasis.
          if (IsPunct(static_cast<unsigned char>(x))) t.content += '\\';
          t.content += x;
        }
        t.url = std::string(inner);
        tokens.push_back(std::move(t));
        i = end + 1;
      } else if (c == '*' || c == '_') {
        size_t n = 1;
        while (i + n < s.size() && s[i + n] == c) n++;
        const int before = i == 0 ? -1 : static_cast<unsigned char>(s[i - 1]);
        const int after = i + n >= s.size() ? -1 : static_cast<unsigned char>(s[i + n]);
        // A run can open when text follows it directly: in "* a" the next character is a space, so
        // it cannot. Next to punctuation, the character on the other side decides.
        const bool left = !IsSpace(after) && (!IsPunct(after) || IsSpace(before) || IsPunct(before));
        const bool right =
            !IsSpace(before) && (!IsPunct(before) || IsSpace(after) || IsPunct(after));
        Token t;
        t.kind = Token::delim;
        t.ch = c;
        t.count = t.original = static_cast<int>(n);
        if (c == '*') {
          t.canOpen = left;
          t.canClose = right;
        } else {
          // Underscores inside a word do nothing: in "snake_case" the run is both left and right
          // with no punctuation beside it, so it can neither open nor close.
          t.canOpen = left && (!right || IsPunct(before));
          t.canClose = right && (!left || IsPunct(after));
        }
        tokens.push_back(std::move(t));
        i += n;
      } else {
        // The characters that stop this scan are the ones the branches above handle; a new kind of
        // markup has to be added to both, or plain text would swallow it.
        size_t j = i;
        while (j < s.size() && std::string_view("\\`[<*_").find(s[j]) == std::string_view::npos) j++;
        if (j == i) j = i + 1;  // a lone backslash
        addText(tokens, s.substr(i, j - i));
        i = j;
      }
    }
    return tokens;
  }

  // Matches delimiter runs into emphasis; returns the intent each token sits in.
  static std::vector<int> emphasis(std::vector<Token>& tokens) {
    struct Span {
      size_t open, close;
      int intent;
    };
    std::vector<Span> spans;
    std::vector<bool> active(tokens.size(), true);
    for (size_t c = 0; c < tokens.size(); c++) {
      Token& closer = tokens[c];
      if (closer.kind != Token::delim || !closer.canClose) continue;
      while (closer.count > 0) {
        size_t found = tokens.size();
        for (size_t o = c; o-- > 0;) {
          const Token& opener = tokens[o];
          if (!active[o] || opener.kind != Token::delim || opener.ch != closer.ch ||
              !opener.canOpen || opener.count == 0) {
            continue;
          }
          // In "*a**b*" the middle run could both open and close, and 1 + 2 is a multiple of 3, so
          // it pairs with neither neighbour. The outer pair then matches and "**" stays literal
          // inside the emphasis.
          if ((opener.canClose || closer.canOpen) &&
              (opener.original + closer.original) % 3 == 0 &&
              !(opener.original % 3 == 0 && closer.original % 3 == 0)) {
            continue;
          }
          found = o;
          break;
        }
        if (found == tokens.size()) break;
        Token& opener = tokens[found];
        const int use = opener.count >= 2 && closer.count >= 2 ? 2 : 1;
        opener.count -= use;
        closer.count -= use;
        spans.push_back({found, c, use == 2 ? kStronglyEmphasized : kEmphasized});
        // Delimiters between the pair can no longer match.
        for (size_t k = found + 1; k < c; k++) {
          // Without this, a later closer could pair with an opener inside this span, and the two
          // spans would cross instead of nesting.
          if (tokens[k].kind == Token::delim) active[k] = false;
        }
      }
    }
    std::vector<int> intents(tokens.size(), 0);
    for (const Span& sp : spans) {
      // Nested spans add their bits, so in "*a **b** c*" the "b" carries both intents.
      for (size_t k = sp.open + 1; k < sp.close; k++) intents[k] |= sp.intent;
    }
    return intents;
  }

  ParsedMarkdown& out_;
};

}  // namespace

ParsedMarkdown parseInlineMarkdown(std::string_view source) {
  ParsedMarkdown out;
  InlineParser(out).parse(source, 0, std::nullopt);
  return out;
}

std::vector<std::string> graphemes(std::string_view text) {
  std::vector<std::string> out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (U_FAILURE(status) || !it) {
    // Without a break iterator the text falls apart into single bytes, so a multi-byte character
    // spans several entries.
    for (char c : text) out.emplace_back(1, c);
    return out;
  }
  // The iterator refers to `u` rather than owning it, so `u` must stay alive and unchanged during
  // the loop. Boundaries are UTF-16 offsets, which is why pieces are cut from `u` and not from
  // `text`.
  it->setText(u);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    std::string piece;
    u.tempSubStringBetween(start, end).toUTF8String(piece);
    out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace ruvo::platform
