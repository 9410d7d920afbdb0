// The static word-piece embedding model: every piece of a fixed vocabulary owns one row of a
// matrix, and a text's vector is the sum of the rows of its pieces scaled to length 1. It is
// optional, installed as a folder holding `tokenizer.json` (the vocabulary) and
// `model.safetensors` (the matrix, F32 or I8 with per-row F32 scales).
//
// The files are untrusted input: every size and offset is checked with overflow-safe arithmetic,
// the shape is checked against the file before any memory is reserved for the matrix, and values
// are read byte-wise (no unaligned loads).
#ifndef RUVO_COMMANDS_STATIC_MODEL_H_
#define RUVO_COMMANDS_STATIC_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace ruvo::commands {

// The largest files a model folder may hold: the vocabulary, the matrix file, and within the
// latter the JSON header. The matrix held in memory (an I8 file is expanded to floats) has the
// same bound as its file.
inline constexpr size_t kMaxTokenizerBytes = 32 << 20;
inline constexpr size_t kMaxModelBytes = 512 << 20;
inline constexpr size_t kMaxHeaderBytes = 16 << 20;

// A read-only source of whole files by name (a model folder, or files a test holds in memory).
class FileSource {
 public:
  virtual ~FileSource() = default;
  // The whole content of the file `name`, or the file system's error unchanged. A file of more
  // than `max_bytes` fails (base::kErrTooLarge).
  virtual base::Result<std::string> ReadFile(std::string_view name, size_t max_bytes) const = 0;
};

// The files of the folder `dir`: regular files only (a FIFO or a device is refused unread).
class DirFS final : public FileSource {
 public:
  explicit DirFS(std::string dir) : dir_(std::move(dir)) {}
  base::Result<std::string> ReadFile(std::string_view name, size_t max_bytes) const override;

 private:
  std::string dir_;
};

// A loaded model. Immutable: any number of threads may embed at once.
class Static {
 public:
  // The text's unit-length vector of dim() values, or an empty vector when the text holds no
  // known word piece (or its pieces sum to zero).
  std::vector<float> Embed(std::string_view text) const;

  // The ids of the text's word pieces, in order: lower-cased, decomposed (NFD) with nonspacing
  // marks removed, cut into words at white space and control characters (dropped) and at
  // punctuation, symbols and CJK ideographs (each a word of its own); each word split by
  // wordpiece. No marker ids; no limit.
  std::vector<int64_t> ids(std::string_view text) const;

  // The ids of one word's pieces, greedy longest match first, pieces after the first looked up
  // with "##"; a word of more than 100 characters, or one that some position cannot continue,
  // is the single id unk().
  std::vector<int64_t> wordpiece(std::string_view word) const;

  size_t dim() const { return dim_; }
  size_t rows() const { return dim_ == 0 ? 0 : emb_.size() / dim_; }
  // The unknown token's id, or -1 when the vocabulary does not hold it.
  int64_t unk() const { return unk_; }
  // The vector's values, row after row (for memory figures).
  const std::vector<float>& matrix() const { return emb_; }

 private:
  friend base::Result<std::shared_ptr<const Static>> LoadStaticFS(const FileSource& folder);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> vocab_;
  size_t dim_ = 0;
  std::vector<float> emb_;
  int64_t unk_ = -1;
};

// Loads the model of `folder` (its "tokenizer.json" and "model.safetensors"). Fails, with
// nothing half-loaded, with: the file system's error; "tokenizer.json: <decoder error>";
// "model.safetensors: too short"; "model.safetensors: bad header"; the header decoder's error;
// "model.safetensors: need embeddings [rows, dim]"; "model.safetensors: bad offsets";
// "model.safetensors: bad shape [rows, dim]" (a negative shape, or one whose size cannot be
// represented); "model.safetensors: embeddings too large (R x D values; at most N bytes)";
// "model.safetensors: size mismatch"; "model.safetensors: I8 needs F32 scales [rows]";
// "model.safetensors: embeddings must be F32 or I8"; "model.safetensors: embeddings hold a value
// that is not a finite number" (NaN or infinity, which would make every similarity meaningless).
// A file over its bound (kMaxTokenizerBytes, kMaxModelBytes) fails with the read error, a
// header over kMaxHeaderBytes with "model.safetensors: bad header".
base::Result<std::shared_ptr<const Static>> LoadStaticFS(const FileSource& folder);

}  // namespace ruvo::commands

#endif  // RUVO_COMMANDS_STATIC_MODEL_H_
