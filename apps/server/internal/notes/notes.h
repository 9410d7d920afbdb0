// The notes index: the Markdown notes of a list of folders, cut into paragraph chunks and kept in
// memory, searched with BM25 so that the agent's prompt can quote the user's own notes.
#ifndef RUVO_NOTES_NOTES_H_
#define RUVO_NOTES_NOTES_H_

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "core/core.h"
#include "quarnel/bm25/bm25.h"

namespace ruvo::notes {

// A keyword index over the Markdown files (".md", any letter case, except "*.env.md") of a list
// of folders. It rebuilds itself inside a search when the folder list or the modification time
// of one of the folders changed, or when the last build is more than 60 seconds old, so edits
// inside existing files and changes in subfolders show within a minute.
//
// A rebuild reads at most 5000 files, skips files over 512 KiB and never enters folders named
// vault, .git, node_modules, .build or vendor, nor follows symbolic links to folders below a
// configured folder.
//
// A new index has no folders and finds nothing. Thread-safe: one mutex serialises searches
// (rebuild included) and SetDirs.
class Index {
 public:
  using Clock = std::function<base::Time()>;

  // An empty index on the system clock, or on `now` (for tests).
  Index();
  explicit Index(Clock now);
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Replaces the folder list, waiting for a search in progress; the next search rebuilds.
  void SetDirs(std::vector<std::string> dirs);

  // The chunks that best match `question`, best first, at most `k` (none when `k` is 0 or
  // less): quote = the chunk's text, source = its file's path, score = its BM25 score. Empty when
  // the question holds nothing but stop words, when there are no notes or nothing matches.
  // Never fails.
  std::vector<core::Hit> Search(std::string_view question, int k);

 private:
  struct chunk {
    std::string path;
    std::string text;
  };

  // The folder list and the modification time of each folder that can be read.
  std::string Signature() const;
  // Reads the folders into docs_ and rows_.
  void load(const std::vector<std::string>& dirs);

  const Clock now_;
  std::mutex mu_;
  std::vector<std::string> dirs_;
  base::Time built_{};
  std::string key_{};
  std::vector<chunk> docs_;
  // The chunks' terms, counted at rebuild; row i belongs to docs_[i] and its EuID is i.
  std::vector<quarnel::bm25::CountedRow> rows_;
};

// Cuts a note into chunks: paragraphs (separated by a blank line) gathered until the next one
// would pass 1200 bytes, a heading always starting a new chunk, each chunk trimmed of white
// space and at most 1200 bytes. A longer paragraph keeps its first 1200 bytes, cut at a
// character boundary. Exposed for tests.
std::vector<std::string> split(std::string_view text);

}  // namespace ruvo::notes

#endif  // RUVO_NOTES_NOTES_H_
