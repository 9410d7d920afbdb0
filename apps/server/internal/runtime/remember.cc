// The remember tool: one small Markdown note per remembered text, in <data home>/notes, where
// the recall's notes search reads.
#include <cstdlib>
#include <string>
#include <utility>

#include "api/api.h"
#include "base/files.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "runtime/steps.h"
#include "runtime/tools.h"

namespace ruvo::runtime {

namespace {

constexpr size_t kMaxNoteBytes = 2000;
constexpr size_t kMaxSlug = 40;

std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// The file-name form of a text: lower-cased, every run of characters other than a-z and 0-9
// turned into one "-", no "-" at either end, at most 40 characters.
std::string Slug(std::string_view text) {
  std::string slug;
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text.substr(i));
    i += d.size;
    char32_t r = d.rune;
    // The two letters outside ASCII whose lower-case form is an ASCII letter.
    if (r == U'\u0130') r = U'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    if (r == U'\u212A') r = U'k';  // KELVIN SIGN
    if (r >= U'A' && r <= U'Z') r = r - U'A' + U'a';
    if ((r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9')) {
      if (gap) slug.push_back('-');
      gap = false;
      slug.push_back(static_cast<char>(r));
    } else {
      gap = true;
    }
  }
  // A run at the very start becomes a leading "-" and is trimmed away anyway; one at the end
  // never gets written.
  std::string_view s = TrimDashes(slug);
  if (s.size() > kMaxSlug) s = TrimDashes(s.substr(0, kMaxSlug));
  return std::string(s);
}

}  // namespace

std::string NotesDir() {
  base::Result<std::string> home = api::Dir();
  if (!home) return std::string(api::kHomeName) + "/notes";
  return *home + "/notes";
}

base::Result<std::string> Remember(const std::string& dir, const std::string& text,
                                   base::Time now) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.size() > kMaxNoteBytes) {
    return base::Fail(base::Error("remember takes a short text"));
  }
  if (base::Result<void> r = base::MkdirAll(dir, 0700); !r) return base::Fail(r.error());
  base::Time local = now.Local();
  std::string path = dir + "/" + local.Format("20060102-150405") + "-" + Slug(t) + ".md";
  std::string content = "# Remembered " + local.Format("2006-01-02") + "\n\n";
  content += t;
  content += '\n';
  if (base::Result<void> r = base::WriteFile(path, content, 0600); !r) return base::Fail(r.error());
  return path;
}

kestrix::Tool RememberTool() {
  kestrix::Tool tool;
  tool.Name = "remember";
  tool.Description =
      "Save something the person wants Ruvo to remember (a preference, a fact about them, a "
      "favourite). It is used in every later answer. value: one or two clear sentences, e.g. "
      "\"My favourite song is Mayanginen Solla Thayanginen.\"";
  tool.InputSchema = {
      {"type", "object"},
      {"properties", {{"value", {{"type", "string"}}}}},
      {"required", {"value"}},
  };
  tool.Source = "native";
  tool.Hints = kestrix::ToolHints{};
  tool.Execute = [](const kestrix::Json& args,
                    const kestrix::ToolContext*) -> base::Result<kestrix::ToolResult> {
    base::Result<std::string> path =
        Remember(NotesDir(), stringArg(args, "value"), base::Time::Now());
    if (!path) return kestrix::ToolResult{path.error().message(), true, {}, {}};
    return kestrix::ToolResult{"remembered in " + *path, false, {}, {}};
  };
  return tool;
}

}  // namespace ruvo::runtime
