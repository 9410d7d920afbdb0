// Skills: named pieces of Markdown instructions that an agent loads on demand.
//
// Skills come from skill folders, where every file named exactly SKILL.md (at any depth) is one
// skill with a YAML front matter naming it, and from definitions handed over in code. ListSkills
// gives the whole inventory with the entries that could not become a skill and why;
// LoadSkillsWith gives a toolkit's SkillSource: the filtered skills, the `skill` tool that loads
// one of them into the conversation, and the skills section of the system prompt.
//
// Nothing here fails: unreadable or malformed input becomes a skipped entry or a log line. Every
// call rescans the folders. All functions are safe to call from several threads at once; a
// SkillSource is read-only after construction and its tool may run on several threads at once.
#ifndef RUVO_KESTRIX_SKILL_H_
#define RUVO_KESTRIX_SKILL_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/types.h"

namespace kestrix {

// One loaded skill. A plain value.
struct SkillInfo {
  std::string Name{};         // never empty; unique within one source
  std::string Description{};  // one-line summary for the prompt listing; may be empty
  // Folder skill: absolute path of its SKILL.md. Defined skill: its base.
  std::string Location{};
  std::string Content{};  // the Markdown body (or the definition's content), untrimmed
  std::string Origin{};   // "fs" for a folder skill, "logical" for a defined skill
  // Defined skill: its resource names or paths. Folder skill: empty (its files are listed when
  // the skill is loaded).
  std::vector<std::string> Resources{};
  // Defined skill: its base location ("skill://<name>/" when the definition gave none). Folder
  // skill: empty.
  std::string Base{};
};

// A skill given in code.
struct SkillDef {
  std::string Name{};
  std::string Description{};
  std::string Content{};
  std::vector<std::string> Resources{};  // shown to the model as the skill's files
  std::string Base{};                    // shown to the model; empty means "skill://<name>/"
};

// Why an entry did not become a skill.
using SkillSkipReason = std::string;
inline const SkillSkipReason kSkillSkipUnreadable = "unreadable";
inline const SkillSkipReason kSkillSkipMissingName = "missing-name";
inline const SkillSkipReason kSkillSkipMalformedFrontmatter = "malformed-frontmatter";
inline const SkillSkipReason kSkillSkipDuplicateName = "duplicate-name";

// One file or definition that did not become a skill.
struct SkillSkip {
  // The SKILL.md path as found during the walk; for a definition its base, or "skill://" when
  // that is empty; for "duplicate-name" the Location of the dropped skill.
  std::string Location{};
  SkillSkipReason Reason{};
  std::string Detail{};  // only for "malformed-frontmatter": why the front matter did not parse
};

// The options of ListSkills and LoadSkillsWith.
struct SkillListOptions {
  std::vector<std::string> Dirs{};  // skill folders, searched in this order
  std::vector<SkillDef> Skills{};   // definitions, considered after all folders
  // Name filter (LoadSkillsWith only). Empty: no filtering. When any name maps to true it is an
  // allow list (only those names load); otherwise the names mapped to false are left out.
  std::map<std::string, bool> Filter{};
  // How many of a folder skill's files the skill tool lists (LoadSkillsWith only): 0 means 10,
  // -1 no file list at all, any other negative number all files, a positive number the cap.
  int SampleLimit = 0;
};

// Everything ListSkills found.
struct SkillInventory {
  std::vector<SkillInfo> Skills{};   // in no particular order
  std::vector<SkillSkip> Skipped{};  // folders in order, then definitions
};

// The skills of one toolkit with their `skill` tool. Not changed after construction.
struct SkillSource {
  std::map<std::string, SkillInfo> Skills{};  // by name, after filtering
  kestrix::Tool Tool{};                       // the `skill` tool over Skills
  std::vector<SkillSkip> Skipped{};

  // The skills section of the system prompt: the skills that have a description, sorted by
  // name, under a short instruction; "No skills are currently available." when none has one.
  std::string Prompt() const;
};

// Collects the skills of opts.Dirs and opts.Skills and merges them by name (the first wins).
// Filter and SampleLimit are ignored. Never fails.
SkillInventory ListSkills(const SkillListOptions& opts);

// Collects and merges as ListSkills does, applies opts.Filter (a filter name that matches no
// skill is logged) and builds the `skill` tool over the result. Never fails.
std::shared_ptr<const SkillSource> LoadSkillsWith(const SkillListOptions& opts);

// ---------------------------------------------------------------------------------------------
// The steps of loading, exposed for tests.

// What the front matter of a SKILL.md says.
struct Frontmatter {
  std::string name;
  std::string description;
  std::string body;  // the text after the front matter, or the whole text when it has none
  bool malformed = false;
  std::string detail;  // why the front matter did not parse, when malformed
};

// Splits a SKILL.md into front matter and body and reads "name" and "description": strictly as
// YAML first, then, when that fails, line by line.
Frontmatter parseFrontmatter(std::string_view text);

// The SKILL.md files under `root`, shallower first, then by relative path. Folders named
// "node_modules" or ".git" are not entered; links are followed, each real folder once.
std::vector<std::string> walkSkillFiles(const std::string& root);

// Every regular file under `folder` other than SKILL.md files, by relative path; only the first
// `limit` of them when `limit` is zero or more.
std::vector<std::string> sampleSiblingFiles(const std::string& folder, int limit);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_SKILL_H_
