/*
 * Turns SKILL.md files found under folders, together with skills defined in code, into one table
 * of skills by unique name, a prompt text that lists them and a tool that loads one on request.
 * Folders are walked first and definitions appended after, and since the merge keeps the first of
 * each name, that order decides who wins. Front matter is read strictly as YAML and, if that
 * fails, line by line. Whatever cannot be used becomes a skip record with a reason instead of
 * stopping the scan. The filter applies after merging, and just when a source is loaded for use,
 * not when skills are listed.
 */
#include "kestrix/skill.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "kestrix/builtin/builtin_env.h"
#include "kestrix/builtin/files_internal.h"
#include "kestrix/types/internal.h"

namespace kestrix {
namespace {

constexpr std::string_view kSkillFile = "SKILL.md";
// The largest SKILL.md read: far more than any model's context would take in.
constexpr size_t kMaxSkillFileBytes = 1 << 20;

// ---------------------------------------------------------------------------------------------
// Lexical paths

// The last element of a path the walk made.
std::string_view nameOf(std::string_view path) {
  // Without a slash the whole path is the name. A path that ends in a slash would give an empty
  // name.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder part of a clean path: "/a/b" gives "/a", "/a" gives "/", "a" gives ".".
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return base::CleanPath(std::string_view(path).substr(0, slash));
}

// ---------------------------------------------------------------------------------------------
// Scalars of the front matter, typed by the YAML 1.2 core schema

bool allOf(std::string_view s, bool (*pred)(char)) {
  // The empty string is refused on purpose: a lone "+" leaves no digits after its sign and must
  // stay text instead of being taken for an integer.
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isCoreFloat(std::string_view s) {
  // One index moves forward through the pattern's parts, and the digit counts tell "1." and ".5",
  // which are numbers, from a lone ".", which is not.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
  size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are text.
    if (expDigits == 0) return false;
  }
  // Anything left over, as in "1.2.3", means the scalar is not a number.
  return i == s.size();
}

// A number in the generic form: the shortest text that reads back to the same value, in plain
// notation for decimal exponents from -4 to 5 and in exponent notation otherwise ("1e+06").
std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first because it shows the decimal exponent. 1000000.0 gives
  // "1e+06", whose exponent 6 is outside the plain range, so that text is returned; 0.0001 gives
  // "1e-04" and is written again as "0.0001".
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  size_t e = text.find('e');
  // to_chars writes no terminating zero, so atoi has to read from the string copy and not from
  // buf.
  int exp = std::atoi(text.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

template <typename T>
std::optional<T> parseNumber(std::string_view s, int base) {
  // from_chars takes neither a leading "+" nor blanks, and the end check refuses trailing
  // characters, so the whole view has to be one number that fits T. Callers strip the plus sign
  // first.
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The text of a plain (untagged, unquoted) scalar after core-schema typing: booleans, integers
// and floating-point numbers in their generic form, null as nullopt, anything else as written.
std::optional<std::string> resolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return std::nullopt;
  if (s == "true" || s == "True" || s == "TRUE") return "true";
  if (s == "false" || s == "False" || s == "FALSE") return "false";
  std::string_view v = s;
  // Octal and hexadecimal take no sign and are written out in decimal: 0x1F becomes "31". A value
  // too large for 64 bits, or a wrong digit, leaves the scalar as written.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'x')) {
    std::string_view digits = v.substr(2);
    bool ok = v[1] == 'o' ? allOf(digits, isOctal) : allOf(digits, isHex);
    if (ok) {
      if (auto n = parseNumber<uint64_t>(digits, v[1] == 'o' ? 8 : 16)) return std::to_string(*n);
    }
    return s;
  }
  std::string_view unsignedPart = v;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    unsignedPart = v.substr(1);
  }
  // Signed 64-bit is tried first, then unsigned for large positive values. Digits that fit neither
  // fall through to the floating-point branch, so 20000000000000000000 comes out as "2e+19".
  // Leading zeros are lost: "007" gives "7".
  if (allOf(unsignedPart, isDigit)) {
    std::string digits = negative ? "-" + std::string(unsignedPart) : std::string(unsignedPart);
    if (auto n = parseNumber<int64_t>(digits, 10)) return std::to_string(*n);
    if (!negative) {
      if (auto n = parseNumber<uint64_t>(unsignedPart, 10)) return std::to_string(*n);
    }
  }
  if (unsignedPart == ".inf" || unsignedPart == ".Inf" || unsignedPart == ".INF") {
    return negative ? "-Inf" : "+Inf";
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return "NaN";
  if (isCoreFloat(v)) {
    double d = 0;
    // The sign was split off above because from_chars refuses "+"; it is put back when formatting.
    // A value such as 1e999 is out of range here and so is kept as text.
    auto [end, ec] =
        std::from_chars(unsignedPart.data(), unsignedPart.data() + unsignedPart.size(), d);
    if (ec == std::errc() && end == unsignedPart.data() + unsignedPart.size()) {
      return formatFloat(negative ? -d : d);
    }
  }
  // Anything else, out-of-range numbers included, is text.
  return s;
}

// The name of what a non-scalar node decoded to, for the error detail.
std::string_view kindName(const YAML::Node& node) {
  if (node.IsSequence()) return "list";
  if (node.IsMap()) return "mapping";
  return "null";
}

// The text of a decoded scalar (text, boolean, integer or floating-point number), trimmed, or
// nullopt when the value is null, a list or a mapping.
std::optional<std::string> scalarString(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  // yaml-cpp gives quoted and block scalars the tag "!" and plain ones "?". That is how a quoted
  // '0x1F' stays text while a plain 0x1F becomes "31".
  const std::string& tag = node.Tag();
  std::optional<std::string> text;
  if (tag == "!" || tag == "tag:yaml.org,2002:str" ||
      (!tag.empty() && tag != "?" && tag.rfind("tag:yaml.org,2002:", 0) != 0)) {
    // Quoted and block scalars, explicit strings and unknown tags are text as written.
    text = node.Scalar();
  } else if (tag == "tag:yaml.org,2002:null") {
    return std::nullopt;
  } else {
    text = resolvePlain(node.Scalar());
    // Null is reported apart from empty text: a plain empty value is an error for the caller,
    // while a quoted "" yields an empty string and ends up as a missing name.
    if (!text) return std::nullopt;
  }
  return std::string(base::TrimSpace(*text));
}

// The strict reading of the front matter: name and description, or the text of why it failed.
struct StrictResult {
  // When detail is set the reading failed, and name and description may be half filled; the caller
  // must then ignore both.
  std::string name;
  std::string description;
  std::optional<std::string> detail;
};

std::string yamlErrorText(const YAML::Exception& e) {
  if (e.mark.is_null()) return "yaml: " + e.msg;
  return fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
}

StrictResult strictFrontmatter(const std::string& yaml) {
  StrictResult out;
  // All documents are read so that text after the first one (which this parser would otherwise
  // take for a further document) counts as the syntax error it is.
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(yaml);
  } catch (const YAML::Exception& e) {
    out.detail = yamlErrorText(e);
    return out;
  } catch (const std::exception& e) {
    out.detail = std::string("yaml: ") + e.what();
    return out;
  }
  if (docs.size() > 1) {
    out.detail = "yaml: unexpected content after the front matter's mapping";
    return out;
  }
  // Front matter that is blank or holds just comments may give no document at all; a default node
  // is null and takes the same error path as an explicit null.
  YAML::Node doc = docs.empty() ? YAML::Node() : docs.front();
  if (!doc.IsDefined() || doc.IsNull()) {
    out.detail = "frontmatter is not a YAML mapping";
    return out;
  }
  if (!doc.IsMap()) {
    out.detail = fmt::format("yaml: cannot decode a {} into a mapping",
                             doc.IsSequence() ? "list" : "scalar");
    return out;
  }
  // Read the two keys of interest; a key given twice is an error, as YAML requires unique keys.
  std::map<std::string, YAML::Node> values;
  // Remembers the line of each scalar key, not just the two of interest, so a repeat of an
  // unrelated key also fails the strict reading. Keys that are lists or mappings are passed over.
  std::map<std::string, int> lines;
  for (const auto& entry : doc) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    int line = entry.first.Mark().line + 1;
    if (auto seen = lines.find(key); seen != lines.end()) {
      out.detail = fmt::format("yaml: line {}: mapping key {} already defined at line {}", line,
                               base::Quote(key), seen->second);
      return out;
    }
    lines.emplace(key, line);
    if (key == "name" || key == "description") values.emplace(key, entry.second);
  }
  // An absent key is no error here and leaves its field empty. Name is checked first, so if both
  // values have the wrong shape the detail speaks of the name.
  for (const char* key : {"name", "description"}) {
    auto it = values.find(key);
    if (it == values.end()) continue;
    auto text = scalarString(it->second);
    if (!text) {
      out.detail = fmt::format("frontmatter key {} is {}, want a scalar", base::Quote(key),
                               kindName(it->second));
      return out;
    }
    (std::string_view(key) == "name" ? out.name : out.description) = std::move(*text);
  }
  return out;
}

// The line-by-line reading of a front matter that is not valid YAML: the first plain
// "name: value" and "description: value" lines, with one pair of matching quotes removed.
std::pair<std::string, std::string> lenientFrontmatter(std::string_view yaml) {
  std::optional<std::string> name;
  std::optional<std::string> description;
  for (std::string& line : base::Split(yaml, "\n")) {
    // Splitting at "\n" leaves the carriage return of CRLF text on each line; it would otherwise
    // hide a closing quote from the check further down.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#') continue;
    // key: [A-Za-z0-9_][A-Za-z0-9_.-]*, then ":", blanks and tabs, then the value.
    auto keyChar = [](char c, bool first) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' ||
             (!first && (c == '.' || c == '-'));
    };
    // The first colon ends the key, so "description: Use when: asked" keeps "Use when: asked" as
    // its value. A blank before the colon fails the key check and the line is ignored.
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) continue;
    bool ok = true;
    for (size_t i = 0; i < colon && ok; ++i) ok = keyChar(line[i], i == 0);
    if (!ok) continue;
    std::string_view key = std::string_view(line).substr(0, colon);
    std::optional<std::string>* slot = key == "name"          ? &name
                                       : key == "description" ? &description
                                                              : nullptr;
    // The first usable line wins. A line whose value is refused below does not fill the slot:
    // after "name: [y" and "name: |", a later "name: z" still counts.
    if (slot == nullptr || slot->has_value()) continue;
    std::string_view value = base::TrimSpace(std::string_view(line).substr(colon + 1));
    if (value.empty() ||
        std::string_view("|>&*[{!").find(value.front()) != std::string_view::npos) {
      continue;
    }
    // Quotes go just when the same one stands at both ends. A lone opening quote, or text such as
    // "d" # c, stays whole, and escapes inside the quotes are not decoded.
    if (value.size() >= 2 && value.front() == value.back() &&
        (value.front() == '"' || value.front() == '\'')) {
      value = value.substr(1, value.size() - 2);
    }
    *slot = std::string(value);
  }
  return {name.value_or(""), description.value_or("")};
}

// ---------------------------------------------------------------------------------------------
// Candidates

struct RawCandidate {
  // Each candidate made below sets exactly one of the two. Keeping both kinds in one list
  // preserves the order of discovery, which the merge turns into precedence and into the order of
  // the skip records.
  std::optional<SkillInfo> skill;
  std::optional<SkillSkip> skip;
};

void candidatesFromDir(const std::string& dir, std::vector<RawCandidate>& out) {
  auto info = base::Stat(dir);
  if (!info || !info->IsDir()) {
    // A missing folder is logged but gives no skip record, and the other folders are still read.
    internal::Warn("skills dir not found: " + dir);
    return;
  }
  for (const std::string& path : walkSkillFiles(dir)) {
    // Only a regular file of bounded size: a FIFO put in place of the file would block the scan.
    auto text = base::ReadRegularFile(path, kMaxSkillFileBytes);
    if (!text) {
      internal::Warn("skill unreadable: " + text.error().message());
      out.push_back({std::nullopt, SkillSkip{path, kSkillSkipUnreadable, ""}});
      continue;
    }
    Frontmatter fm = parseFrontmatter(*text);
    if (fm.malformed) {
      out.push_back(
          {std::nullopt, SkillSkip{path, kSkillSkipMalformedFrontmatter, std::move(fm.detail)}});
      continue;
    }
    // Reached by valid front matter without a name, by an empty one, and by files with no front
    // matter at all, since parseFrontmatter leaves the name empty for them without calling them
    // malformed.
    if (fm.name.empty()) {
      out.push_back({std::nullopt, SkillSkip{path, kSkillSkipMissingName, ""}});
      continue;
    }
    SkillInfo skill;
    skill.Name = std::move(fm.name);
    skill.Description = std::move(fm.description);
    // The location is made absolute while the working directory is still that of the scan; if that
    // fails, the path from the walk is used. Base stays empty, because renderSkill derives the
    // folder from Location.
    skill.Location = absolutePath(path).value_or(path);
    skill.Content = std::move(fm.body);
    skill.Origin = "fs";
    out.push_back({std::move(skill), std::nullopt});
  }
}

std::string defaultBase(const std::string& name) { return "skill://" + name + "/"; }

void candidatesFromDefs(const std::vector<SkillDef>& defs, std::vector<RawCandidate>& out) {
  for (const SkillDef& def : defs) {
    if (def.Name.empty()) {
      out.push_back({std::nullopt, SkillSkip{def.Base.empty() ? "skill://" : def.Base,
                                             kSkillSkipMissingName, ""}});
      continue;
    }
    SkillInfo skill;
    skill.Name = def.Name;
    skill.Description = def.Description;
    skill.Content = def.Content;
    skill.Base = def.Base.empty() ? defaultBase(def.Name) : def.Base;
    skill.Location = skill.Base;
    skill.Origin = "logical";
    skill.Resources = def.Resources;
    out.push_back({std::move(skill), std::nullopt});
  }
}

struct Merged {
  std::map<std::string, SkillInfo> skills;
  std::vector<SkillSkip> skipped;
};

// The order of the two loops is the precedence rule: earlier folders beat later ones, and any
// folder beats a definition of the same name. Changing it changes which skill a name refers to.
Merged collectAndMerge(const SkillListOptions& opts) {
  std::vector<RawCandidate> candidates;
  for (const std::string& dir : opts.Dirs) candidatesFromDir(dir, candidates);
  candidatesFromDefs(opts.Skills, candidates);
  Merged merged;
  for (RawCandidate& c : candidates) {
    if (c.skip) {
      merged.skipped.push_back(std::move(*c.skip));
      continue;
    }
    if (merged.skills.contains(c.skill->Name)) {
      internal::Warn("duplicate skill name " + base::Quote(c.skill->Name) + " (" +
                     c.skill->Location + ") — keeping first");
      merged.skipped.push_back(SkillSkip{c.skill->Location, kSkillSkipDuplicateName, ""});
      continue;
    }
    // The key is copied before the record moves, so the two do not depend on each other, and the
    // stored skill keeps its Name for renderSkill.
    std::string name = c.skill->Name;
    merged.skills.emplace(std::move(name), std::move(*c.skill));
  }
  return merged;
}

std::map<std::string, SkillInfo> applySkillsFilter(std::map<std::string, SkillInfo> skills,
                                                   const std::map<std::string, bool>& filter) {
  if (filter.empty()) return skills;
  // A single true entry turns the filter into an allow list: {a: true, b: false} keeps just a.
  // With no true entry it is a deny list: {b: false} keeps all but b.
  bool allow = std::any_of(filter.begin(), filter.end(), [](const auto& e) { return e.second; });
  for (const auto& [name, on] : filter) {
    // This runs before anything is erased, so a name is checked against the full set and not
    // against what the filter left.
    if (!skills.contains(name)) {
      internal::Warn("skill filter name " + base::Quote(name) + " matched no skill");
    }
  }
  std::erase_if(skills, [&](const auto& entry) {
    auto it = filter.find(entry.first);
    if (allow) return it == filter.end() || !it->second;
    return it != filter.end() && !it->second;
  });
  return skills;
}

// ---------------------------------------------------------------------------------------------
// The skill tool

constexpr std::string_view kSkillToolDescription =
    "Load a specialized skill when the task at hand matches one of the skills listed in the "
    "system prompt.\n\n"
    "Use this tool to inject the skill's instructions and resources into current conversation. "
    "The output may contain detailed workflow guidance as well as references to scripts, files, "
    "etc in the same directory as the skill.\n\n"
    "The skill name must match one of the skills listed in your system prompt.";

// The folder as a "file" URL: file://<path>, with the bytes a URL path may not hold escaped.
std::string fileURL(std::string_view path) {
  static constexpr std::string_view kKeep = "-_.~$&+,/:;=@";
  std::string out = "file://";
  // The loop variable is unsigned so that bytes of 0x80 and above format as two hex digits instead
  // of a negative number. "%" is not in the kept set and is escaped too, which keeps the result
  // unambiguous.
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

ToolResult renderSkill(const std::map<std::string, SkillInfo>& skills, int sampleLimit,
                       const Json& args) {
  // Arguments that are no object, or whose name is missing or not a string, leave this empty. Both
  // candidate builders refuse empty names, so the lookup then fails and the caller gets the list
  // of available skills.
  std::string name;
  if (args.is_object()) {
    auto it = args.find("name");
    if (it != args.end() && it->is_string()) name = it->get<std::string>();
  }
  auto found = skills.find(name);
  if (found == skills.end()) {
    std::vector<std::string> names;
    for (const auto& entry : skills) names.push_back(entry.first);  // a sorted map: byte order
    ToolResult r;
    r.IsError = true;
    r.Output = "Skill " + base::Quote(name) + " not found. Available skills: " +
               (names.empty() ? "none" : base::Join(names, ", "));
    return r;
  }
  const SkillInfo& skill = found->second;
  // Zero means the default of 10, -1 means no file list, and any other negative value lists all
  // files.
  const int limit = sampleLimit == 0 ? 10 : sampleLimit;
  bool showFiles = limit != -1;
  std::string base;
  std::string dir;
  std::vector<std::string> files;
  if (skill.Origin == "logical") {
    base = skill.Base.empty() ? defaultBase(skill.Name) : skill.Base;
    dir = base;
    files = skill.Resources;
    // The cut needs a positive limit; with a negative one the cast to size_t is avoided and the
    // list stays whole.
    if (limit > 0 && static_cast<size_t>(limit) < files.size()) files.resize(limit);
    if (skill.Resources.empty()) showFiles = false;
  } else {
    dir = dirOf(skill.Location);
    base = fileURL(dir);
    // The folder is walked at each call, while Content dates from the scan. Files added later show
    // up here, but an edited SKILL.md does not.
    if (showFiles) files = sampleSiblingFiles(dir, limit);
  }

  std::string out = "<skill_content name=" + base::Quote(skill.Name) + ">\n";
  out += "# Skill: " + skill.Name + "\n\n";
  out += base::TrimSpace(skill.Content);
  out += "\n\nBase directory for this skill: " + base + "\n";
  out +=
      "Relative paths in this skill (e.g., scripts/, reference/) are relative to this base "
      "directory.\n";
  // A folder skill with no other files still gets the note and an empty list; a defined skill
  // without resources gets neither, since showFiles was cleared above.
  if (showFiles) {
    out += "Note: file list is sampled.\n\n<skill_files>\n";
    std::vector<std::string> lines;
    for (const std::string& f : files) lines.push_back("<file>" + f + "</file>");
    out += base::Join(lines, "\n");
    out += "\n</skill_files>\n";
  }
  out += "</skill_content>";

  ToolResult r;
  r.Output = std::move(out);
  r.Metadata = Json::object();
  r.Metadata["name"] = skill.Name;
  // For a folder skill this is the plain path, unlike the escaped URL in the text; for a defined
  // skill both are the base.
  r.Metadata["dir"] = dir;
  return r;
}

Tool skillTool(std::shared_ptr<const std::map<std::string, SkillInfo>> skills, int sampleLimit) {
  Tool tool;
  tool.Name = "skill";
  tool.Description = std::string(kSkillToolDescription);
  tool.Source = "skill";
  // Keys in byte order, as a schema held in a plain map goes out on the wire.
  tool.InputSchema = Json{
      {"additionalProperties", false},
      {"properties",
       {{"name", {{"description", "The name of the skill to load"}, {"type", "string"}}}}},
      {"required", Json::array({"name"})},
      {"type", "object"},
  };
  // The closure shares ownership of the table, so the tool keeps working after the SkillSource
  // that carried it is gone. An unknown skill comes back as a ToolResult with IsError set, not as
  // a failed Result.
  tool.Execute = [skills = std::move(skills), sampleLimit](
                     const Json& args, const ToolContext*) -> base::Result<ToolResult> {
    return renderSkill(*skills, sampleLimit, args);
  };
  return tool;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Frontmatter parseFrontmatter(std::string_view text) {
  Frontmatter out;
  // The opening line is exactly "---"; the front matter runs to the first line break followed
  // by "---" (so a line starting with "---" closes it), and the body starts after that closing
  // line's optional line break.
  size_t open = 0;
  if (text.starts_with("---\n")) {
    open = 4;
  } else if (text.starts_with("---\r\n")) {
    open = 5;
  }
  // The search starts after the opening line's break, so "---\n---\nbody" has no closing line and
  // is all body. An open of 0 marks that no opening line was found.
  size_t close = open == 0 ? std::string_view::npos : text.find("\n---", open);
  if (close == std::string_view::npos) {
    out.body = std::string(text);
    return out;
  }
  // Drops the carriage return before the closing line. The comparison with open keeps the end from
  // falling before the start, which would wrap the length below.
  size_t yamlEnd = close > open && text[close - 1] == '\r' ? close - 1 : close;
  std::string yaml(text.substr(open, yamlEnd - open));
  // Skips the line break and three hyphens. In "---\nname: a\n---x\ny" close is 11, so the body
  // starts at 15 with "x". At the end of the text this equals its size, which substr accepts.
  size_t bodyStart = close + 4;
  if (bodyStart < text.size() && text[bodyStart] == '\r') ++bodyStart;
  if (bodyStart < text.size() && text[bodyStart] == '\n') ++bodyStart;
  out.body = std::string(text.substr(bodyStart));

  StrictResult strict = strictFrontmatter(yaml);
  if (!strict.detail) {
    out.name = std::move(strict.name);
    out.description = std::move(strict.description);
    return out;
  }
  auto [name, description] = lenientFrontmatter(yaml);
  // Set before the name is checked, so even a malformed result can carry a description.
  out.description = std::move(description);
  if (!name.empty()) {
    out.name = std::move(name);
    return out;
  }
  // Both readings have to fail for this. The detail kept is that of the strict one, since the
  // lenient reading gives no reason.
  out.malformed = true;
  out.detail = std::move(*strict.detail);
  return out;
}

std::vector<std::string> walkSkillFiles(const std::string& root) {
  struct Found {
    size_t depth;
    std::string rel;
    std::string path;
  };
  std::vector<Found> found;
  internal::walkFiles(root, [&](std::string path) {
    if (nameOf(path) != kSkillFile) return;
    std::string rel = internal::relTo(root, path);
    // The count of slashes in the relative path is the depth: SKILL.md is 0, b/SKILL.md is 1 and
    // a/z/SKILL.md is 2. Sorting by it first lets a shallower file win a duplicate name, whatever
    // order the walk had.
    size_t depth = static_cast<size_t>(std::count(rel.begin(), rel.end(), '/'));
    found.push_back({depth, std::move(rel), std::move(path)});
  }, internal::Links::kFollow);
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.depth, a.rel, a.path) < std::tie(b.depth, b.rel, b.path);
  });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (Found& f : found) out.push_back(std::move(f.path));
  return out;
}

std::vector<std::string> sampleSiblingFiles(const std::string& folder, int limit) {
  std::vector<std::pair<std::string, std::string>> found;  // relative path, full path
  internal::walkFiles(folder, [&](std::string path) {
    // SKILL.md is left out at any depth, so that of a nested skill is not listed either.
    if (nameOf(path) == kSkillFile) return;
    std::string rel = internal::relTo(folder, path);
    found.emplace_back(std::move(rel), std::move(path));
  }, internal::Links::kFollow);
  std::sort(found.begin(), found.end());
  // Cutting after the sort makes the sample the first paths in byte order, the same at each call
  // for the same files. A negative limit keeps them all.
  if (limit >= 0 && found.size() > static_cast<size_t>(limit)) found.resize(limit);
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::string SkillSource::Prompt() const {
  // Skills is a map, so the listed skills come out sorted by name, byte by byte.
  std::string lines;
  for (const auto& [name, skill] : Skills) {
    // A skill without a description is left out of the prompt, yet the tool can still load it by
    // name.
    if (skill.Description.empty()) continue;
    // The break leads each entry, so the heading needs none of its own and the prompt ends without
    // one.
    lines += "\n- **" + name + "**: " + skill.Description;
  }
  if (lines.empty()) return "No skills are currently available.";
  return "Skills provide specialized instructions and workflows for specific tasks.\n"
         "Use the skill tool to load a skill when a task matches its description.\n"
         "\n"
         "## Available Skills" +
         lines;
}

SkillInventory ListSkills(const SkillListOptions& opts) {
  // Filter and SampleLimit are not looked at here. The result is sorted by name, because it is
  // read out of the merged map.
  Merged merged = collectAndMerge(opts);
  SkillInventory inv;
  inv.Skills.reserve(merged.skills.size());
  for (auto& entry : merged.skills) inv.Skills.push_back(std::move(entry.second));
  inv.Skipped = std::move(merged.skipped);
  return inv;
}

std::shared_ptr<const SkillSource> LoadSkillsWith(const SkillListOptions& opts) {
  Merged merged = collectAndMerge(opts);
  // Prompt and tool must agree on what exists, so both are fed from this filtered table. Skills is
  // a copy of it, while the tool holds the table itself. Skip records are not filtered.
  auto table = std::make_shared<const std::map<std::string, SkillInfo>>(
      applySkillsFilter(std::move(merged.skills), opts.Filter));
  auto source = std::make_shared<SkillSource>();
  source->Skills = *table;
  source->Tool = skillTool(table, opts.SampleLimit);
  source->Skipped = std::move(merged.skipped);
  return source;
}

}  // namespace kestrix
