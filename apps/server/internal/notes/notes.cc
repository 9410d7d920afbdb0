#include "notes/notes.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "quarnel/tokenize/tokenize.h"

namespace ruvo::notes {
namespace {

constexpr size_t kMaxFiles = 5000;         // files read per rebuild, all folders together
constexpr int64_t kMaxFileBytes = 524288;  // larger notes are skipped whole
constexpr size_t kMaxChunkBytes = 1200;    // per chunk, and per paragraph within one
constexpr auto kMaxAge = std::chrono::seconds(60);

// Folders never walked (names compared exactly).
bool Skipped(std::string_view name) {
  return name == "vault" || name == ".git" || name == "node_modules" || name == ".build" ||
         name == "vendor";
}

// The last element of a path, trailing slashes ignored.
std::string_view Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path;
}

// Whether a file name is a note: extension ".md" in any letter case, but not "*.env.md".
bool IsNote(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  if (base::ToLowerASCII(name.substr(dot)) != ".md") return false;
  return !name.ends_with(".env.md");
}

// One rebuild's walk over the folders.
class Walker {
 public:
  explicit Walker(std::vector<std::pair<std::string, std::string>>* out) : out_(out) {}

  // A configured folder: followed when it is a link, since the user named it.
  void Root(const std::string& root) {
    auto info = base::Stat(root);
    if (!info) return;
    if (info->IsDir()) {
      if (!Skipped(Base(root))) Folder(root);
      return;
    }
    File(root, Base(root), *info);
  }

 private:
  void Folder(const std::string& dir) {
    auto names = base::ReadDirNames(dir);
    if (!names) return;
    for (const std::string& name : *names) {
      const std::string path = base::CleanPath(dir + "/" + name);
      auto info = base::Lstat(path);
      if (!info) continue;
      if (info->IsDir()) {
        if (!Skipped(name)) Folder(path);
        continue;
      }
      if (info->IsSymlink()) {
        // A link is read as the file it points to, never entered as a folder.
        info = base::Stat(path);
        if (!info || info->IsDir()) continue;
      }
      File(path, name, *info);
    }
  }

  void File(const std::string& path, std::string_view name, const base::FileInfo& info) {
    if (files_ >= kMaxFiles) return;
    if (!IsNote(name)) return;
    // Only plain files: reading a pipe or a device could block the search for good.
    if (!info.IsRegular() || info.size > kMaxFileBytes) return;
    auto content = base::ReadFile(path, static_cast<size_t>(kMaxFileBytes));
    if (!content) return;
    ++files_;
    for (std::string& text : split(*content)) out_->emplace_back(path, std::move(text));
  }

  std::vector<std::pair<std::string, std::string>>* out_;
  size_t files_ = 0;
};

}  // namespace

std::vector<std::string> split(std::string_view text) {
  const std::string normalized = base::ReplaceAll(text, "\r\n", "\n");
  std::vector<std::string> chunks;
  std::string buf;
  auto close = [&] {
    std::string_view trimmed = base::TrimSpace(buf);
    if (!trimmed.empty()) chunks.emplace_back(trimmed);
    buf.clear();
  };
  for (const std::string& para : base::Split(normalized, "\n\n")) {
    const bool heading = base::TrimSpace(para).starts_with("#");
    if (heading || buf.size() + para.size() > kMaxChunkBytes) close();
    // A cut falls on a character boundary, so no chunk carries a broken character.
    buf += base::TruncateBytes(para, kMaxChunkBytes);
    buf += "\n\n";
  }
  close();
  return chunks;
}

Index::Index() : Index(nullptr) {}

Index::Index(Clock now) : now_(now ? std::move(now) : Clock([] { return base::Time::Now(); })) {}

void Index::SetDirs(std::vector<std::string> dirs) {
  std::lock_guard lock(mu_);
  dirs_ = std::move(dirs);
}

std::string Index::Signature() const {
  std::string sig;
  for (size_t i = 0; i < dirs_.size(); ++i) {
    if (i > 0) sig.push_back('\0');
    sig += dirs_[i];
  }
  for (size_t i = 0; i < dirs_.size(); ++i) {
    auto info = base::Stat(dirs_[i]);
    if (!info) continue;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(info->mod_time.time_since_epoch())
            .count();
    sig += '\n';
    sig += std::to_string(i);
    sig += ':';
    sig += std::to_string(ns);
  }
  return sig;
}

void Index::load(const std::vector<std::string>& dirs) {
  std::vector<std::pair<std::string, std::string>> found;
  Walker walker(&found);
  for (const std::string& dir : dirs) walker.Root(dir);
  docs_.clear();
  rows_.clear();
  docs_.reserve(found.size());
  rows_.reserve(found.size());
  for (auto& [path, text] : found) {
    rows_.push_back({std::to_string(docs_.size()), quarnel::bm25::TermCounts(text)});
    docs_.push_back({std::move(path), std::move(text)});
  }
}

std::vector<core::Hit> Index::Search(std::string_view question, int k) {
  std::lock_guard lock(mu_);
  const std::string sig = Signature();
  const base::Time now = now_();
  if (sig != key_ || built_.IsZero() || now.Sub(built_) > kMaxAge) {
    load(dirs_);
    built_ = now;
    key_ = sig;
  }

  const std::string query = quarnel::tokenize::ContentQuery(question);
  if (query.empty() || docs_.empty() || k <= 0) return {};

  std::vector<core::Hit> hits;
  for (const quarnel::bm25::Result& res : quarnel::bm25::RankCounted(rows_, query)) {
    size_t index = 0;
    std::from_chars(res.EuID.data(), res.EuID.data() + res.EuID.size(), index);
    const chunk& c = docs_[index];
    hits.push_back({c.text, c.path, res.Score});
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const core::Hit& a, const core::Hit& b) { return a.Score > b.Score; });
  if (hits.size() > static_cast<size_t>(k)) hits.resize(static_cast<size_t>(k));
  return hits;
}

}  // namespace ruvo::notes
