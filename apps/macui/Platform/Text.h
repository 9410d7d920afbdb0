// Styled text for the panel: fonts, colours, paragraph styles, an attributed string of UTF-8
// text with attribute runs, and a parser of inline Markdown into plain text with its runs.
// Values only; not shared across threads.
#ifndef RUVO_PLATFORM_TEXT_H_
#define RUVO_PLATFORM_TEXT_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::platform {

enum class Color { label, secondaryLabel, placeholder, accent, white };
enum class Weight { regular, medium, semibold };

struct Font {
  double size = 13;
  Weight weight = Weight::regular;
  bool italic = false;
  bool monospaced = false;
  static Font system(double size, Weight weight = Weight::regular) { return {size, weight}; }
  static Font monospacedSystem(double size, Weight weight = Weight::regular) {
    return {size, weight, false, true};
  }
  // The same font in its italic form.
  Font italicVariant() const {
    Font f = *this;
    f.italic = true;
    return f;
  }
  bool operator==(const Font&) const = default;
};

struct ParagraphStyle {
  double paragraphSpacing = 0;
  double lineHeightMultiple = 0;
  double headIndent = 0;
  bool wordWrapping = true;
  bool operator==(const ParagraphStyle&) const = default;
};

struct Attributes {
  std::optional<Font> font{};
  std::optional<Color> color{};
  std::optional<ParagraphStyle> paragraph{};
  std::optional<std::string> link{};
  bool operator==(const Attributes&) const = default;
};

// UTF-8 text with attributes over byte ranges. Runs cover the text without gaps.
class AttributedString {
 public:
  struct Run {
    size_t start = 0, length = 0;
    Attributes attributes;
  };

  AttributedString() = default;
  explicit AttributedString(std::string text, Attributes attributes = {});

  const std::string& string() const { return text_; }
  const std::vector<Run>& runs() const { return runs_; }
  // Changes the attributes over [start, start + length) by `edit`, splitting runs as needed.
  void update(size_t start, size_t length, const std::function<void(Attributes&)>& edit);
  // The attributes at byte `index` (empty past the end).
  Attributes attributesAt(size_t index) const;
  // Each stretch of text that carries a link, as (text, url), in order; adjacent runs with the
  // same link make one stretch.
  std::vector<std::pair<std::string, std::string>> links() const;

 private:
  std::string text_;
  std::vector<Run> runs_;
};

// Inline presentation of a parsed Markdown run: a bit set.
inline constexpr int kEmphasized = 1;
inline constexpr int kStronglyEmphasized = 2;
inline constexpr int kCode = 4;

struct MarkdownRun {
  size_t start = 0, length = 0;  // byte range in the plain text
  int intent = 0;
  std::optional<std::string> link;
  bool operator==(const MarkdownRun&) const = default;
};

struct ParsedMarkdown {
  std::string text;
  std::vector<MarkdownRun> runs;  // covers the text; adjacent runs differ
};

// Parses inline Markdown only, keeping every line break and space as written: code spans,
// emphasis and strong emphasis with "*" and "_", inline links "[text](url)", autolinks
// "<scheme:...>" and backslash escapes. Markup that is not closed stays as literal text, so any
// prefix of a text parses. Never fails.
ParsedMarkdown parseInlineMarkdown(std::string_view source);

// The user-perceived characters of a UTF-8 text (an accented letter or an emoji is one).
std::vector<std::string> graphemes(std::string_view text);

}  // namespace ruvo::platform

#endif  // RUVO_PLATFORM_TEXT_H_
