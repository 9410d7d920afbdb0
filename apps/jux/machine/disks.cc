// Disks and files: mounted volumes (statvfs), the freedesktop Trash, the recently-used list and
// a file search (the locate database when there is one, else a bounded walk of the home folder).
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "jux/machine/machine.h"

namespace ruvo::jux::machine {
namespace {

using Clock = std::chrono::steady_clock;

// Mount paths write blanks, tabs, newlines and backslashes as octal escapes.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto oct = [&](size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && oct(i + 1) && oct(i + 2) && oct(i + 3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Mount {
  std::string device, dir, type;
};

// File systems that hold the user's data; everything else in the mount table (proc, sysfs,
// tmpfs, cgroups, overlays of containers, squashfs images of snaps) is left out.
bool RealFs(const Mount& m) {
  static const std::set<std::string_view> kTypes = {
      "ext2",  "ext3", "ext4", "xfs",  "btrfs",    "vfat",       "exfat",   "ntfs",
      "ntfs3", "f2fs", "zfs",  "jfs",  "reiserfs", "hfsplus",    "apfs",    "fuseblk",
      "nfs",   "nfs4", "cifs", "smb3", "9p",       "fuse.sshfs", "bcachefs"};
  return kTypes.contains(m.type);
}

std::vector<Mount> RealMounts() {
  std::vector<Mount> out;
  std::optional<std::string> text = ReadSmall(Under("/proc/self/mounts"), 4 << 20);
  if (!text) return out;
  std::set<std::string> devices;
  for (std::string_view line : base::SplitLines(*text)) {
    // The fields are parted by blanks alone (the kernel escapes a path's blanks, tabs and line
    // feeds), so a path that holds another kind of space stays whole.
    std::vector<std::string_view> f;
    for (size_t at = 0; at < line.size();) {
      size_t end = std::min(line.find(' ', at), line.size());
      if (end > at) f.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    if (f.size() < 3) continue;
    Mount m{Unescape(f[0]), Unescape(f[1]), std::string(f[2])};
    if (!RealFs(m)) continue;
    // A device mounted twice (bind mounts) is one volume; its first mount names it.
    if (m.device.starts_with("/dev/") && !devices.insert(m.device).second) continue;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

int DiskList(const Args&) {
  std::vector<Mount> mounts = RealMounts();
  std::string out;
  for (const Mount& m : mounts) {
    struct statvfs s {};
    if (statvfs(m.dir.c_str(), &s) != 0 || s.f_blocks == 0) continue;
    uint64_t total = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
    uint64_t free_all = static_cast<uint64_t>(s.f_bfree) * s.f_frsize;
    uint64_t avail = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
    uint64_t used = total - free_all;
    // As df counts it: used against what a user can fill.
    int pct =
        used + avail == 0 ? 0 : static_cast<int>((used * 100 + used + avail - 1) / (used + avail));
    out +=
        fmt::format("{} ({}, {}): {} total, {} used ({}%), {} free\n", Field(m.dir), Field(m.type),
                    Field(m.device), Bytes(total), Bytes(used), pct, Bytes(avail));
  }
  if (out.empty()) return Fail("disk list", "no mounted disk volumes found");
  std::fputs(out.c_str(), stdout);
  return 0;
}

// --- trash ---

namespace {

struct Tally {
  uint64_t items = 0;
  uint64_t bytes = 0;
  bool cut = false;
};

// Adds what lies in `files` of one Trash folder: its entries as items, and their sizes (walked,
// links not followed) as space; the walk stops at `budget` entries or the deadline.
void TallyTrash(const std::string& trash, Tally* t, size_t* budget, Clock::time_point deadline) {
  std::string files = trash + "/files";
  base::Result<base::FileInfo> st = base::Lstat(files);
  if (!st || !st->IsDir()) return;
  std::deque<std::string> todo;
  for (const std::string& n : List(files)) {
    ++t->items;
    todo.push_back(files + "/" + n);
  }
  while (!todo.empty()) {
    if (*budget == 0 || Clock::now() > deadline) {
      t->cut = true;
      return;
    }
    --*budget;
    std::string p = std::move(todo.front());
    todo.pop_front();
    struct stat s {};
    if (lstat(p.c_str(), &s) != 0) continue;
    t->bytes += static_cast<uint64_t>(s.st_size);
    if (S_ISDIR(s.st_mode)) {
      for (const std::string& n : List(p)) todo.push_back(p + "/" + n);
    }
  }
}

}  // namespace

int TrashSize(const Args&) {
  Tally t;
  size_t budget = 200000;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  std::vector<std::string> trashes = {DataHome() + "/Trash"};
  // Each volume keeps its own: "$top/.Trash/$uid" (shared, sticky) or "$top/.Trash-$uid".
  std::string uid = std::to_string(getuid());
  for (const Mount& m : RealMounts()) {
    if (m.dir == "/") continue;
    trashes.push_back(m.dir + "/.Trash/" + uid);
    trashes.push_back(m.dir + "/.Trash-" + uid);
  }
  for (const std::string& tr : trashes) TallyTrash(tr, &t, &budget, deadline);
  std::printf("items: %llu\nsize: %s%s\n", static_cast<unsigned long long>(t.items),
              Bytes(t.bytes).c_str(), t.cut ? " (at least; the count stopped early)" : "");
  return 0;
}

// --- recently used ---

int FileRecent(const Args& args) {
  std::optional<long long> top = args.IntFlag("top", 30, 1, 500);
  if (!top) return Usage("file recent: --top takes 1-500");
  std::string path = DataHome() + "/recently-used.xbel";
  base::Result<std::string> data = base::ReadRegularFile(path, 32 << 20);
  if (!data) {
    if (base::Is(data.error(), base::kErrNotExist)) {
      return Fail("file recent",
                  "no recently-used list on this machine (" + Field(path) + " is missing)");
    }
    return Fail("file recent", Field(data.error().message()));
  }
  GBookmarkFile* bf = g_bookmark_file_new();
  GError* err = nullptr;
  if (!g_bookmark_file_load_from_data(bf, data->data(), data->size(), &err)) {
    std::string why = err != nullptr ? err->message : "not understood";
    g_clear_error(&err);
    g_bookmark_file_free(bf);
    return Fail("file recent", Field(path) + ": " + Field(why));
  }
  struct Item {
    int64_t when;
    std::string where;
  };
  std::vector<Item> items;
  gsize n = 0;
  gchar** uris = g_bookmark_file_get_uris(bf, &n);
  for (gsize i = 0; i < n; ++i) {
    GDateTime* mod = g_bookmark_file_get_modified_date_time(bf, uris[i], nullptr);
    GDateTime* vis = g_bookmark_file_get_visited_date_time(bf, uris[i], nullptr);
    int64_t when = std::max(mod != nullptr ? g_date_time_to_unix(mod) : 0,
                            vis != nullptr ? g_date_time_to_unix(vis) : 0);
    gchar* file = g_filename_from_uri(uris[i], nullptr, nullptr);
    items.push_back({when, file != nullptr ? file : uris[i]});
    g_free(file);
  }
  g_strfreev(uris);
  g_bookmark_file_free(bf);
  if (items.empty()) return Fail("file recent", "the recently-used list is empty");
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.when > b.when; });
  for (size_t i = 0; i < items.size() && i < static_cast<size_t>(*top); ++i) {
    std::printf("%s  %s\n", LocalTime(items[i].when).c_str(), Field(items[i].where).c_str());
  }
  return 0;
}

// --- search ---

namespace {

constexpr size_t kMaxHits = 50;

// The locate database, when the system keeps one: plocate's or mlocate's, read by their locate.
std::optional<std::vector<std::string>> Locate(const std::string& name) {
  if (!base::Exists(Under("/var/lib/plocate/plocate.db")) &&
      !base::Exists(Under("/var/lib/mlocate/mlocate.db"))) {
    return std::nullopt;
  }
  base::Result<std::string> prog = base::LookPath("locate");
  if (!prog) return std::nullopt;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  base::Command cmd{.path = *prog,
                    .args = {"-i", "-l", std::to_string(kMaxHits), "--basename", "--", name}};
  cmd.stderr_sink = base::Sink::Discard();
  base::RunResult r = base::Run(ctx, cmd);
  cancel();
  // Status 1 is "nothing found"; anything else leaves the walk to answer.
  if (!r.started || (r.status.code != 0 && r.status.code != 1)) return std::nullopt;
  std::vector<std::string> hits;
  for (std::string_view line : base::SplitLines(r.stdout_data)) {
    if (!line.empty() && hits.size() < kMaxHits) hits.emplace_back(line);
  }
  return hits;
}

// A breadth-first walk of the home folder: hidden folders and dependency trees are skipped, and
// the walk ends at the hit limit, 300000 entries or 4 seconds, whichever comes first.
std::vector<std::string> Walk(const std::string& home, const std::string& needle, bool* cut) {
  std::vector<std::string> hits;
  std::deque<std::string> todo = {home};
  size_t budget = 300000;
  auto deadline = Clock::now() + std::chrono::seconds(4);
  while (!todo.empty() && hits.size() < kMaxHits) {
    if (budget == 0 || Clock::now() > deadline) {
      *cut = true;
      break;
    }
    std::string dir = std::move(todo.front());
    todo.pop_front();
    base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
    if (!entries) continue;
    for (const base::DirEntry& e : *entries) {
      if (budget == 0) break;
      --budget;
      std::string path = dir + "/" + e.name;
      if (base::ToLowerASCII(e.name).find(needle) != std::string::npos) {
        hits.push_back(path);
        if (hits.size() >= kMaxHits) break;
      }
      if (e.name[0] == '.' || e.name == "node_modules" || e.name == "__pycache__") continue;
      if ((e.type & S_IFMT) == S_IFDIR) todo.push_back(std::move(path));
    }
  }
  return hits;
}

}  // namespace

int FileSearch(const Args& args) {
  std::string name = args.Joined();
  if (base::TrimSpace(name).empty()) return Usage("file search needs a name");
  if (name.size() > 255) return Usage("file search: the name is too long");
  std::optional<std::vector<std::string>> hits = Locate(name);
  std::string how = "locate database";
  bool cut = false;
  if (!hits) {
    base::Result<std::string> home = base::HomeDir();
    if (!home) return Fail("file search", "no home folder to search");
    hits = Walk(*home, base::ToLowerASCII(name), &cut);
    how = "search of " + Field(*home);
  }
  if (hits->empty()) {
    std::printf("no files whose name contains \"%s\" (%s%s)\n", Field(name).c_str(), how.c_str(),
                cut ? ", stopped early" : "");
    return 0;
  }
  for (const std::string& h : *hits) std::puts(Field(h).c_str());
  if (cut) std::printf("(%s stopped early; there may be more)\n", how.c_str());
  return 0;
}

}  // namespace ruvo::jux::machine
