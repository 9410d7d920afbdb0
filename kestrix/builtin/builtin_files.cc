/*
 * Reads, writes and edits one file per call. Each handler takes its arguments from JSON, resolves
 * the path against the environment, and then does its file access through the internal helpers
 * with that one resolved value. Failures become error results that begin with the tool's name. In
 * an edit, every check on the text comes before the write, so a refused edit leaves the file as it
 * was. The functions at the end bind the handlers to their schemas.
 */
#include "kestrix/builtin/builtin_files.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "kestrix/builtin/builtin_diff.h"
#include "kestrix/builtin/files_internal.h"
#include "kestrix/content.h"

namespace kestrix {
namespace {

// The last element of a path as written.
std::string baseName(const std::string& path) {
  // "docs/spec.pdf" gives "spec.pdf"; a path without a slash is returned whole.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}


// Picks one of three forms in order: a media part chosen by extension, the whole text, or a window
// of lines. The file is read in full in each case; offset and limit only cut down what is
// returned.
base::Result<ToolResult> readFile(const builtinEnv* env, const Json& args) {
  std::string path = argText(args, "path");
  if (path.empty()) return bErr("read: path is required");
  auto resolved = builtinEnv::resolveBeneath(env, path);
  if (!resolved) return bErr("read: " + resolved.error().message());
  auto bytes = internal::readToolFile(*resolved);
  if (!bytes) return bErr("read: " + bytes.error().message());

  // Media comes before the UTF-8 check, which image bytes would usually fail. The type is looked
  // up on the resolved path, while the output and the part's name use the path as the caller wrote
  // it.
  if (auto media = lookupMedia(resolved->path)) {
    ContentPart part = encodeBytes(*bytes, media->mime, media->partType);
    if (part.Err()) return bErr("read: " + part.Err()->message());
    if (part.Type == "file") part.Name = baseName(path);
    ToolResult r;
    r.Output = fmt::format("{} ({}, {} bytes)", path, media->mime, bytes->size());
    r.Parts.push_back(std::move(part));
    return r;
  }
  if (!base::ValidUTF8(*bytes)) {
    return bErr(fmt::format(
        "read: {} is not valid UTF-8 text and its extension is not a recognised media type",
        path));
  }
  // Presence decides here, not the value: a null offset still takes the window path, where it
  // counts as not given and the joined lines come out the same.
  if (!args.contains("offset") && !args.contains("limit")) return bOk(std::move(*bytes));

  // A final newline leaves an empty last piece: "a\nb\nc\n" makes four pieces. Joining through
  // that piece gives the newline back.
  const std::vector<std::string_view> pieces = base::SplitLines(*bytes);
  const int64_t n = static_cast<int64_t>(pieces.size());
  int64_t start = 1;
  if (auto offset = argNumber(args, "offset")) start = clampInt(*offset, 1, kMaxCountArg);
  // Goes negative when the start lies past the end: offset 10 with n = 4 gives -5. The bounds
  // below turn that into an empty window.
  int64_t count = n - start + 1;
  if (auto limit = argNumber(args, "limit")) count = clampInt(*limit, 0, kMaxCountArg);
  int64_t from = std::min(start - 1, n);
  // The count is compared with what is left before it is added, so `to` can't pass n however large
  // the limit is. A negative count is raised to zero, which keeps `to` from falling below `from`.
  int64_t to = count > n - from ? n : from + std::max<int64_t>(count, 0);

  std::string out;
  for (int64_t i = from; i < to; i++) {
    if (i > from) out += '\n';
    out.append(pieces[static_cast<size_t>(i)]);
  }
  // The empty piece after a final newline is not a line of its own, so four pieces count as three
  // lines. With offset 1 and limit 2, `to` is 2, the result is marked truncated and nextOffset is
  // 3. With limit 3 nothing is marked, and the metadata stays null.
  int64_t totalLines = pieces.back().empty() ? n - 1 : n;
  Json meta;
  if (totalLines > to) {
    meta = Json::object();
    meta["truncated"] = true;
    meta["totalLines"] = totalLines;
    meta["nextOffset"] = to + 1;
  }
  return bOk(std::move(out), std::move(meta));
}

// Replaces the whole file. The old content is fetched first, because after the write it could no
// longer be shown in the diff. Content that is absent or not a string is written as empty text.
base::Result<ToolResult> writeFile(const builtinEnv* env, const Json& args) {
  std::string path = argText(args, "path");
  if (path.empty()) return bErr("write: path is required");
  std::string content = argText(args, "content");
  auto resolved = builtinEnv::resolveBeneath(env, path, /*makeBase=*/true);
  if (!resolved) return bErr("write: " + resolved.error().message());
  // The old content, read the way the new one is written (readIfExists by name could be led
  // outside the base folder, into the diff).
  auto old = internal::readToolFile(*resolved);
  // A read that fails for whatever reason counts as no old content and does not end the call; if
  // the path can't be written either, the write below reports it.
  const bool existed = old.has_value();
  std::string before = existed ? std::move(*old) : std::string();
  // Must come before the write, which can't create a file in a folder that doesn't exist. The
  // call's outcome is not looked at here.
  internal::makeParents(*resolved);
  if (auto written = internal::writeToolFile(*resolved, content); !written) {
    return bErr("write: " + written.error().message());
  }
  Json meta = Json::object();
  meta["bytes"] = content.size();
  addDiffMeta(meta, {{diffPath(env, path, resolved->path), existed ? "modified" : "added",
                      std::move(before), content}});
  return bOk(fmt::format("Wrote {} bytes to {}", content.size(), path), std::move(meta));
}

// Collects the matches first and builds the new text only once their number is accepted, so
// nothing is written for a missing or ambiguous oldString.
base::Result<ToolResult> editFile(const builtinEnv* env, const Json& args) {
  std::string path = argText(args, "path");
  if (path.empty()) return bErr("edit: path is required");
  std::string oldString = argText(args, "oldString");
  // Besides being meaningless, an empty search text would match at the same position for ever,
  // since the loop below advances by its length.
  if (oldString.empty()) return bErr("edit: oldString is required");
  std::string newString = argText(args, "newString");
  auto resolved = builtinEnv::resolveBeneath(env, path);
  if (!resolved) return bErr("edit: " + resolved.error().message());
  auto content = internal::readToolFile(*resolved);
  if (!content) return bErr("edit: " + content.error().message());

  std::vector<size_t> at;
  // Matches don't overlap, as each search starts after the previous match: "aa" in "aaa" is found
  // once, at 0, and counts as unique.
  for (size_t pos = content->find(oldString); pos != std::string::npos;
       pos = content->find(oldString, pos + oldString.size())) {
    at.push_back(pos);
  }
  if (at.empty()) return bErr(fmt::format("edit: oldString not found in {}", path));
  if (!argBool(args, "replaceAll") && at.size() > 1) {
    return bErr(fmt::format("edit: oldString is not unique in {} ({} occurrences); use replaceAll",
                            path, at.size()));
  }
  // The positions refer to the old text, so the new one is put together from slices and not
  // changed in place. For "aaa" with "aa" to "X": nothing precedes the match, X is added, `last`
  // becomes 2, and the tail "a" gives "Xa".
  std::string updated;
  updated.reserve(content->size() + at.size() * newString.size());
  size_t last = 0;
  for (size_t pos : at) {
    updated.append(*content, last, pos - last);
    updated += newString;
    last = pos + oldString.size();
  }
  updated.append(*content, last);

  if (auto written = internal::writeToolFile(*resolved, updated); !written) {
    return bErr("edit: " + written.error().message());
  }
  Json meta = Json::object();
  meta["replacements"] = at.size();
  // The old content is moved away only here, after the new text has been built and written.
  addDiffMeta(meta,
              {{diffPath(env, path, resolved->path), "modified", std::move(*content), updated}});
  return bOk(fmt::format("Edited {} ({} replacement{})", path, at.size(), at.size() == 1 ? "" : "s"),
             std::move(meta));
}

}  // namespace

// The callback holds its own shared_ptr to the environment, so the environment lives at least as
// long as the tool. The same goes for the two tools below.
Tool readTool(std::shared_ptr<const builtinEnv> env) {
  Json props = Json::object();
  props["path"] = prop("string", "Path to the file to read");
  props["offset"] = prop("number", "1-based line to start from");
  props["limit"] = prop("number", "Maximum number of lines to read");
  return builtin("read",
                 "Read a file. A recognised media file (png/jpg/jpeg/gif/webp/pdf/mp3/wav) comes "
                 "back as a content part; anything else is read as UTF-8 text, and with "
                 "offset/limit only that line window.",
                 objectSchema(std::move(props), {"path"}),
                 [env](const Json& args, const ToolContext*) { return readFile(env.get(), args); });
}

Tool writeTool(std::shared_ptr<const builtinEnv> env) {
  Json props = Json::object();
  props["path"] = prop("string", "Path to write to");
  props["content"] = prop("string", "Content to write");
  return builtin("write", "Write content to a file (create/overwrite), creating parent directories.",
                 objectSchema(std::move(props), {"path", "content"}),
                 [env](const Json& args, const ToolContext*) { return writeFile(env.get(), args); });
}

// The schema asks for newString, but editFile takes an absent one as empty text, which deletes the
// match.
Tool editTool(std::shared_ptr<const builtinEnv> env) {
  Json props = Json::object();
  props["path"] = prop("string", "Path to the file to edit");
  props["oldString"] = prop("string", "Exact string to replace");
  props["newString"] = prop("string", "Replacement string");
  props["replaceAll"] = prop("boolean", "Replace all occurrences");
  return builtin("edit",
                 "Exact-string replace in a file. Default replaces a single unique occurrence; "
                 "replaceAll replaces all.",
                 objectSchema(std::move(props), {"path", "oldString", "newString"}),
                 [env](const Json& args, const ToolContext*) { return editFile(env.get(), args); });
}

}  // namespace kestrix
