#include "kestrix/builtin/builtin_search.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/files.h"
#include "base/sync.h"
#include "base/text.h"
#include "kestrix/builtin/files_internal.h"

namespace kestrix {
namespace {

constexpr std::string_view kGlobEscape = "\\^$.|+()[]{}";

// A compiled glob and whether it is tested against the whole path.
struct Glob {
  std::unique_ptr<RE2> re;
  bool wholePath = false;
};

Glob compileGlob(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  Glob g;
  g.re = std::make_unique<RE2>(globToRegExp(pattern), options);
  g.wholePath = pattern.find('/') != std::string_view::npos;
  return g;
}

bool matches(const Glob& g, std::string_view path) {
  if (!g.re->ok()) return false;
  if (!g.wholePath) {
    size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  }
  return RE2::FullMatch(path, *g.re);
}

int64_t limitArg(const Json& args) {
  auto limit = argNumber(args, "limit");
  if (!limit) return 100;
  int64_t n = clampInt(*limit, -1, kMaxCountArg);
  return n < 0 ? 100 : n;
}

// ---------------------------------------------------------------------------------------------
// grep: the files are listed by one thread and searched by several; each file's bytes are
// searched in one pass and split into lines only around the matches. Every match is counted,
// but only the lines that can still reach the output (the first `limit` hits in path order and
// their context) are kept, so memory stays small whatever the tree and the context.

// The pattern as one thread uses it.
struct Matcher {
  std::unique_ptr<RE2> line;   // the pattern, tested on one line
  std::unique_ptr<RE2> multi;  // "(?m)" and the pattern, run over a whole file; null: by line
};

// Whether a match over a whole file stands for a match in one of its lines: true unless the
// pattern anchors at the ends of the text or turns multi-line mode off, which only a line-by-
// line test gets right.
bool searchableWhole(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos) return false;
  if (pattern.find("\\z") != std::string_view::npos) return false;
  static const RE2 multiLineOff(R"(\(\?[a-zA-Z]*-[a-zA-Z]*m)");
  return !RE2::PartialMatch(pattern, multiLineOff);
}

Matcher makeMatcher(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  Matcher m;
  m.line = std::make_unique<RE2>(pattern, options);
  if (searchableWhole(pattern)) {
    m.multi = std::make_unique<RE2>("(?m)" + pattern, options);
    if (!m.multi->ok()) m.multi.reset();
  }
  return m;
}

// Calls onHit(number, start, end) for each line of `text` that the pattern matches, in order;
// a line runs from start up to its "\n" (or the end of the text) and is numbered from 1. A final
// "\n" ends the last line: no empty line follows it.
template <typename OnHit>
void searchText(const Matcher& m, std::string_view text, OnHit onHit) {
  const char* data = text.data();
  const size_t size = text.size();
  auto lineEnd = [&](size_t from) {
    const void* nl = memchr(data + from, '\n', size - from);
    return nl == nullptr ? size : static_cast<size_t>(static_cast<const char*>(nl) - data);
  };
  if (!m.multi) {
    int64_t number = 1;
    for (size_t from = 0; from < size; number++) {
      size_t end = lineEnd(from);
      if (RE2::PartialMatch(text.substr(from, end - from), *m.line)) onHit(number, from, end);
      from = end + 1;
    }
    return;
  }
  int64_t number = 1;  // the number of the line that starts at `counted`
  size_t counted = 0;
  size_t pos = 0;  // always the start of a line
  while (pos <= size) {
    re2::StringPiece found;
    if (!m.multi->Match(text, pos, size, RE2::UNANCHORED, &found, 1)) break;
    const size_t at = static_cast<size_t>(found.data() - data);
    if (at == size && (size == 0 || data[size - 1] == '\n')) break;  // past the last line
    size_t start = at;
    if (start > pos) {
      const void* nl = memrchr(data + pos, '\n', start - pos);
      start = nl == nullptr ? pos : static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
    }
    const size_t end = lineEnd(at);
    // A match that runs over a line end may not stand for a match inside the line: test the
    // line alone.
    if (at + found.size() <= end || RE2::PartialMatch(text.substr(start, end - start), *m.line)) {
      for (const char* p = data + counted; p < data + start; p++) {
        p = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(data + start - p)));
        if (p == nullptr) break;
        number++;
      }
      counted = start;
      onHit(number, start, end);
    }
    if (end == size) break;
    pos = end + 1;
  }
}

// What one file gave.
struct FileHits {
  int64_t total = 0;              // matching lines
  std::vector<int64_t> hitLines;  // the first matching lines, at most the limit
  int64_t lineCount = 0;          // the file's lines (with context only)
  // The text of the kept hit lines, or with context of every line of their windows, by number.
  std::vector<std::pair<int64_t, std::string>> lines;
};

struct GrepShape {
  int64_t limit = 100;
  int64_t before = 0;
  int64_t after = 0;
  bool withContext() const { return before > 0 || after > 0; }
};

// Searches one file's text, keeping at most `keep` hits.
FileHits searchFile(const Matcher& m, std::string_view text, int64_t keep, const GrepShape& shape) {
  FileHits out;
  const bool withContext = shape.withContext();
  searchText(m, text, [&](int64_t number, size_t start, size_t end) {
    out.total++;
    if (static_cast<int64_t>(out.hitLines.size()) >= keep) return;
    out.hitLines.push_back(number);
    if (!withContext) out.lines.emplace_back(number, text.substr(start, end - start));
  });
  if (!withContext || out.hitLines.empty()) return out;

  out.lineCount = std::count(text.begin(), text.end(), '\n');
  if (!text.empty() && text.back() != '\n') out.lineCount++;
  // The windows of the kept hits, joined where they touch.
  std::vector<std::pair<int64_t, int64_t>> windows;
  for (int64_t line : out.hitLines) {
    int64_t from = std::max<int64_t>(line - shape.before, 1);
    int64_t to = std::min<int64_t>(line + shape.after, out.lineCount);
    if (!windows.empty() && from <= windows.back().second + 1) {
      windows.back().second = std::max(windows.back().second, to);
    } else {
      windows.emplace_back(from, to);
    }
  }
  size_t w = 0;
  size_t from = 0;
  for (int64_t number = 1; w < windows.size() && from < text.size(); number++) {
    const void* nl = memchr(text.data() + from, '\n', text.size() - from);
    size_t end = nl == nullptr ? text.size()
                               : static_cast<size_t>(static_cast<const char*>(nl) - text.data());
    if (number >= windows[w].first) out.lines.emplace_back(number, text.substr(from, end - from));
    if (number == windows[w].second) w++;
    from = end + 1;
  }
  return out;
}

// Reads the regular file `path` into `buf`, as readRegularFile would: false (the file is skipped)
// for anything else, a file over the size bound, or a read error.
// The file is opened as the walk reached it (below the base folder with confinement on) and is
// not followed when it has become a link since.
bool readInto(const toolPath& path, std::unique_ptr<char[]>& buf, size_t& cap,
              std::string_view& text) {
  auto fd = internal::openTool(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return false;
  struct stat st {};
  if (fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxToolFileBytes) {
    return false;
  }
  size_t n = 0;
  while (true) {
    if (n == cap) {
      if (static_cast<int64_t>(cap) > kMaxToolFileBytes) return false;  // grew past the bound
      size_t grown = std::max<size_t>({cap * 2, static_cast<size_t>(st.st_size) + 1, 64 << 10});
      auto bigger = std::make_unique<char[]>(grown);
      if (n > 0) memcpy(bigger.get(), buf.get(), n);
      buf = std::move(bigger);
      cap = grown;
    }
    ssize_t r = ::read(fd->get(), buf.get() + n, cap - n);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    n += static_cast<size_t>(r);
  }
  if (static_cast<int64_t>(n) > kMaxToolFileBytes) return false;
  text = std::string_view(buf.get(), n);
  return true;
}

// The files that can still give output lines, by path, and the count of every hit. Safe across
// threads.
class GrepResults {
 public:
  explicit GrepResults(int64_t limit) : limit_(limit) {}

  // How many hits of the file at `rel` may be kept: none once enough hits sort before it.
  int64_t keepFor(const std::string& rel) {
    std::lock_guard lock(mu_);
    bool beyond = kept_ >= limit_ && !files_.empty() && rel > files_.rbegin()->first;
    return beyond ? 0 : limit_;
  }

  void add(std::string rel, FileHits hits) {
    std::lock_guard lock(mu_);
    total_ += hits.total;
    if (hits.hitLines.empty()) return;
    kept_ += static_cast<int64_t>(hits.hitLines.size());
    files_.emplace(std::move(rel), std::move(hits));
    // Drop the last files while the hits before them already fill the limit.
    while (!files_.empty()) {
      auto last = std::prev(files_.end());
      int64_t n = static_cast<int64_t>(last->second.hitLines.size());
      if (kept_ - n < limit_) break;
      kept_ -= n;
      files_.erase(last);
    }
  }

  // Called once the search is over.
  int64_t total() const { return total_; }
  const std::map<std::string, FileHits>& files() const { return files_; }

 private:
  const int64_t limit_;
  std::mutex mu_;
  int64_t kept_ = 0;
  int64_t total_ = 0;
  std::map<std::string, FileHits> files_;
};

// The files to search, by their paths relative to the searched folder, handed from the listing
// thread to the searching ones.
class PathQueue {
 public:
  void push(std::string rel) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(rel));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // The next relative path; nullopt once closed and empty.
  std::optional<std::string> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  bool closed_ = false;
};

unsigned grepThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 8u);
}

// The output lines of the kept hits, in path and line order.
std::vector<std::string> grepOutput(const std::map<std::string, FileHits>& files,
                                    const GrepShape& shape) {
  std::vector<std::string> out;
  int64_t left = shape.limit;
  bool first = true;
  for (const auto& [rel, hits] : files) {
    if (left <= 0) break;
    size_t keep = static_cast<size_t>(std::min<int64_t>(left, hits.hitLines.size()));
    left -= static_cast<int64_t>(keep);
    if (!shape.withContext()) {
      for (size_t i = 0; i < keep; i++) {
        out.push_back(fmt::format("{}:{}:{}", rel, hits.lines[i].first, hits.lines[i].second));
      }
      continue;
    }
    std::span<const int64_t> kept(hits.hitLines.data(), keep);
    auto textOf = [&hits](int64_t number) -> const std::string& {
      auto it = std::lower_bound(hits.lines.begin(), hits.lines.end(), number,
                                 [](const auto& l, int64_t n) { return l.first < n; });
      return it->second;
    };
    int64_t lastWritten = 0;
    for (size_t h = 0; h < keep; h++) {
      int64_t line = kept[h];
      int64_t from = std::max<int64_t>(line - shape.before, 1);
      int64_t to = std::min<int64_t>(line + shape.after, hits.lineCount);
      if (h > 0 && from <= lastWritten + 1) {
        from = lastWritten + 1;
      } else if (!first) {
        out.push_back("--");
      }
      first = false;
      for (int64_t l = from; l <= to; l++) {
        char mark = std::binary_search(kept.begin(), kept.end(), l) ? ':' : '-';
        out.push_back(fmt::format("{}{}{}{}{}", rel, mark, l, mark, textOf(l)));
      }
      if (h == 0 || to > lastWritten) lastWritten = to;
    }
  }
  return out;
}

base::Result<ToolResult> runGrep(const builtinEnv* env, const Json& args) {
  std::string pattern = argText(args, "pattern");
  if (pattern.empty()) return bErr("grep: pattern is required");
  {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(pattern, options);
    if (!re.ok()) return bErr("grep: invalid regex: " + re.error());
  }
  auto folder = dirArgBeneath(args, env);
  if (!folder) return bErr("grep: " + folder.error().message());

  std::string include = argText(args, "include");
  std::optional<Glob> includeGlob;
  if (!include.empty()) includeGlob = compileGlob(include);
  GrepShape shape;
  shape.limit = limitArg(args);
  int64_t context = 0;
  if (auto c = argNumber(args, "context"); c && *c > 0) context = clampInt(*c, 0, kMaxCountArg);
  shape.before = shape.after = context;
  if (auto b = argNumber(args, "before"); b && *b >= 0) shape.before = clampInt(*b, 0, kMaxCountArg);
  if (auto a = argNumber(args, "after"); a && *a >= 0) shape.after = clampInt(*a, 0, kMaxCountArg);

  GrepResults results(shape.limit);
  PathQueue queue;
  // A failure inside a searching thread (out of memory) ends the call, on the calling thread.
  std::mutex failedMu;
  std::exception_ptr failed;
  auto work = [&] {
    try {
      Matcher m = makeMatcher(pattern);
      std::unique_ptr<char[]> buf;
      size_t cap = 0;
      while (auto item = queue.pop()) {
        std::string& rel = *item;
        std::string_view text;
        if (!readInto(folder->child(rel), buf, cap, text)) continue;
        const int64_t keep = results.keepFor(rel);
        results.add(std::move(rel), searchFile(m, text, keep, shape));
        // A buffer grown for one large file is not kept for the small ones after it.
        if (cap > (size_t{8} << 20)) {
          buf.reset();
          cap = 0;
        }
      }
    } catch (...) {
      std::lock_guard lock(failedMu);
      if (!failed) failed = std::current_exception();
      while (queue.pop()) {
      }
    }
  };
  {
    // One searching thread to begin with; more while the listing runs ahead of them.
    std::vector<std::jthread> workers;
    // Destroyed before the threads are joined, also when the listing fails part way.
    struct Closer {
      PathQueue& queue;
      ~Closer() { queue.close(); }
    } closer{queue};
    // A thread that cannot start is done without: the ones running search on, and with none
    // the calling thread searches once the listing is done.
    bool refused = false;
    auto spawn = [&] {
      auto worker = base::StartThread<std::jthread>(work);
      if (worker) {
        workers.push_back(std::move(*worker));
      } else {
        refused = true;
      }
    };
    spawn();
    const size_t most = grepThreads();
    internal::walkFiles(*folder, [&](std::string path) {
      std::string rel = internal::relTo(folder->path, path);
      if (includeGlob && !matches(*includeGlob, rel)) return;
      queue.push(std::move(rel));
      if (!refused && workers.size() < most && queue.size() > 4 * workers.size()) spawn();
    });
    if (workers.empty()) {
      queue.close();
      work();
    }
  }
  if (failed) std::rethrow_exception(failed);

  const int64_t total = results.total();
  std::vector<std::string> out = grepOutput(results.files(), shape);
  Json meta = Json::object();
  meta["count"] = static_cast<size_t>(std::min(total, shape.limit));
  if (total > shape.limit) {
    meta["truncated"] = true;
    meta["total"] = total;
  }
  return bOk(base::Join(out, "\n"), std::move(meta));
}

base::Result<ToolResult> runGlob(const builtinEnv* env, const Json& args) {
  std::string pattern = argText(args, "pattern");
  if (pattern.empty()) return bErr("glob: pattern is required");
  auto folder = dirArgBeneath(args, env);
  if (!folder) return bErr("glob: " + folder.error().message());
  const int64_t limit = limitArg(args);
  Glob glob = compileGlob(pattern);
  std::vector<std::string> found;
  internal::walkFiles(*folder, [&](std::string path) {
    std::string rel = internal::relTo(folder->path, path);
    if (matches(glob, rel)) found.push_back(std::move(rel));
  });
  std::sort(found.begin(), found.end());
  if (static_cast<int64_t>(found.size()) > limit) found.resize(static_cast<size_t>(limit));
  Json meta = Json::object();
  meta["count"] = found.size();
  return bOk(base::Join(found, "\n"), std::move(meta));
}

}  // namespace

std::string globToRegExp(std::string_view pattern) {
  std::string re = "^";
  for (size_t i = 0; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        i++;
        if (i + 1 < pattern.size() && pattern[i + 1] == '/') i++;
        re += ".*";
      } else {
        re += "[^/]*";
      }
    } else if (c == '?') {
      re += "[^/]";
    } else if (kGlobEscape.find(c) != std::string_view::npos) {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
  }
  re += "$";
  return re;
}

bool matchGlob(std::string_view path, std::string_view pattern) {
  return matches(compileGlob(pattern), path);
}

std::vector<std::string> walkBuiltinFiles(const std::string& root) {
  std::vector<std::string> out;
  internal::walkFiles(root, [&out](std::string path) { out.push_back(std::move(path)); });
  return out;
}

bool fileExists(const std::string& path) { return base::Exists(path); }

Tool grepTool(std::shared_ptr<const builtinEnv> env) {
  Json props = Json::object();
  props["pattern"] = prop("string", "Regular expression to search for");
  props["path"] = prop("string", "Directory to search (default: process cwd)");
  props["include"] = prop("string", "Glob filter for file names");
  props["limit"] = prop("number", "Maximum number of matches (default 100)");
  props["context"] = prop("number", "Lines of context before and after each match");
  props["before"] = prop("number", "Lines of context before each match (overrides context)");
  props["after"] = prop("number", "Lines of context after each match (overrides context)");
  return builtin("grep",
                 "Search file contents by regex under a directory. Output is file:line:text "
                 "matches.",
                 objectSchema(std::move(props), {"pattern"}),
                 [env](const Json& args, const ToolContext*) { return runGrep(env.get(), args); });
}

Tool globTool(std::shared_ptr<const builtinEnv> env) {
  Json props = Json::object();
  props["pattern"] = prop("string", "Glob pattern to match");
  props["path"] = prop("string", "Directory to search (default: process cwd)");
  props["limit"] = prop("number", "Maximum number of results (default 100)");
  return builtin("glob",
                 "List files matching a glob under a directory. Output is newline-joined "
                 "relative paths.",
                 objectSchema(std::move(props), {"pattern"}),
                 [env](const Json& args, const ToolContext*) { return runGlob(env.get(), args); });
}

}  // namespace kestrix
