// Content parts: typed pieces of content (text, image, file, audio) that accompany tool output and
// messages. Binary content is always carried as base64 text or as a URL, never raw.
//
// Parts are plain values; every function here is safe to call from any thread.
#ifndef RUVO_KESTRIX_CONTENT_H_
#define RUVO_KESTRIX_CONTENT_H_

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrix {

// One typed piece of content. JSON form: "type" always, the other keys only when not empty.
class ContentPart {
 public:
  std::string Type;  // "text", "image", "file" or "audio"
  std::string Text;
  std::string MimeType;
  std::string Data;  // standard base64 with padding
  std::string URL;
  std::string Name;

  // The error of a constructor that refused its input (encodeBytes), or nullopt.
  const std::optional<base::Error>& Err() const { return err_; }
  // The number of bytes Data decodes to; 0 when Data is empty or not valid base64.
  int64_t Bytes() const;
  // A one-line description that never shows the data.
  std::string String() const;
  // Nothing when the part may be sent, else the first problem found: the hidden error, a
  // PartError of kind "both", "neither", "mime", or "size" (only when maxBytes > 0).
  std::optional<base::Error> Validate(int64_t maxBytes) const;
  // "data:<mime>;base64,<data>".
  std::string dataURL() const;

  // A part whose fields are empty and which carries `err` (used by encodeBytes and when a
  // refused part is read back from a transcript).
  static ContentPart Refused(base::Error err);

 private:
  std::optional<base::Error> err_;
};

// JSON form of a part. The hidden error is kept under a private key so that a refused part in a
// transcript still fails the encoding (and is never sent) instead of disappearing silently.
void to_json(nlohmann::ordered_json& j, const ContentPart& p);
// The hidden error kept in the JSON form of a refused part, if `j` is one.
std::optional<base::Error> refusedPartError(const nlohmann::ordered_json& j);

// A "text" part holding `text`.
ContentPart Text(std::string text);

// The error of an invalid part: Kind is "both", "neither", "size" or "mime". Text "kestrix: Msg".
struct PartError {
  std::string Kind;
  std::string Msg;
  std::string Error() const { return "kestrix: " + Msg; }
  base::Error ToError() const;
};
// The PartError carried by `err` (or one of its causes), if any.
std::optional<PartError> AsPartError(const base::Error& err);

// The error of a part that a style has no block for.
struct UnsupportedPartError {
  std::string PartType;
  std::string MimeType;
  std::string Style;
  std::string Error() const;
  base::Error ToError() const;
};

// One row of the media table.
struct mediaEntry {
  std::string mime;
  std::string partType;
};

// The media entry of a file path's extension (last path element, from its last dot,
// lower-cased), or nullopt when the file is not media.
std::optional<mediaEntry> lookupMedia(std::string_view path);

// Process-wide byte limit of encodeBytes; 0 or less means no limit. Set before runs start.
inline std::atomic<int64_t> DefaultMaxPartBytes{0};

// A part of `partType` holding `data` base64-encoded, or a refused part carrying a "size"
// PartError when DefaultMaxPartBytes is positive and exceeded.
ContentPart encodeBytes(std::string_view data, std::string mimeType, std::string partType);

// "<type> (<mime>, <n> bytes)".
std::string describePart(const ContentPart& part);

// Base64 helpers (standard alphabet with padding).
std::string base64Encode(std::string_view data);
// Decoded length of `data` (CR and LF skipped), or nullopt when it is not valid base64.
std::optional<int64_t> base64DecodedLen(std::string_view data);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_CONTENT_H_
