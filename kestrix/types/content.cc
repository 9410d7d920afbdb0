#include "kestrix/content.h"

#include <fmt/format.h>

#include <array>
#include <memory>

#include "base/text.h"

namespace kestrix {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Key under which the JSON form keeps a refused part's error.
constexpr const char* kRefusedKey = "kestrix:refused";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<int64_t> base64DecodedLen(std::string_view data) {
  // Standard padded base64; line breaks are skipped, as the Go decoder does.
  int64_t chars = 0;
  int pads = 0;
  for (char c : data) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pads;
      if (pads > 2) return std::nullopt;
    } else {
      if (pads > 0 || B64Value(c) < 0) return std::nullopt;
    }
    ++chars;
  }
  if (chars % 4 != 0) return std::nullopt;
  if (chars == 0) return 0;
  return chars / 4 * 3 - pads;
}

int64_t ContentPart::Bytes() const {
  if (Data.empty()) return 0;
  return base64DecodedLen(Data).value_or(0);
}

std::string ContentPart::String() const {
  if (Type == "text") return fmt::format("{{type:text, chars:{}}}", Text.size());
  if (!URL.empty()) return fmt::format("{{type:{}, mimeType:{}, url}}", Type, MimeType);
  return fmt::format("{{type:{}, mimeType:{}, bytes:{}}}", Type, MimeType, Bytes());
}

std::optional<base::Error> ContentPart::Validate(int64_t maxBytes) const {
  if (err_) return err_;
  if (Type == "text") return std::nullopt;
  if (!Data.empty() && !URL.empty()) {
    return PartError{"both",
                     fmt::format("a {} part carries both data and url — exactly one is allowed",
                                 base::Quote(Type))}
        .ToError();
  }
  if (Data.empty() && URL.empty()) {
    return PartError{"neither",
                     fmt::format("a {} part carries neither data nor url — exactly one is required",
                                 base::Quote(Type))}
        .ToError();
  }
  if (MimeType.empty()) {
    return PartError{"mime", fmt::format("a {} part needs a mimeType", base::Quote(Type))}
        .ToError();
  }
  if (maxBytes > 0 && Bytes() > maxBytes) {
    return PartError{
        "size", fmt::format("part is {} decoded bytes, over the {} byte limit", Bytes(), maxBytes)}
        .ToError();
  }
  return std::nullopt;
}

std::string ContentPart::dataURL() const { return "data:" + MimeType + ";base64," + Data; }

ContentPart ContentPart::Refused(base::Error err) {
  ContentPart p;
  p.err_ = std::move(err);
  return p;
}

void to_json(Json& j, const ContentPart& p) {
  j = Json::object();
  j["type"] = p.Type;
  if (!p.Text.empty()) j["text"] = p.Text;
  if (!p.MimeType.empty()) j["mimeType"] = p.MimeType;
  if (!p.Data.empty()) j["data"] = p.Data;
  if (!p.URL.empty()) j["url"] = p.URL;
  if (!p.Name.empty()) j["name"] = p.Name;
  if (p.Err()) {
    Json refused = Json::object();
    if (auto pe = AsPartError(*p.Err())) {
      refused["kind"] = pe->Kind;
      refused["msg"] = pe->Msg;
    } else {
      refused["error"] = p.Err()->message();
    }
    j[kRefusedKey] = std::move(refused);
  }
}

// Reads back the hidden error a refused part's JSON form carries (see to_json).
std::optional<base::Error> refusedPartError(const Json& j) {
  auto it = j.find(kRefusedKey);
  if (it == j.end() || !it->is_object()) return std::nullopt;
  const Json& r = *it;
  if (r.contains("kind") && r["kind"].is_string() && r.contains("msg") && r["msg"].is_string()) {
    return PartError{r["kind"].get<std::string>(), r["msg"].get<std::string>()}.ToError();
  }
  if (r.contains("error") && r["error"].is_string())
    return base::Error(r["error"].get<std::string>());
  return base::Error("kestrix: refused content part");
}

ContentPart Text(std::string text) {
  ContentPart p;
  p.Type = "text";
  p.Text = std::move(text);
  return p;
}

base::Error PartError::ToError() const {
  return base::Error(Error()).WithDetail(std::make_shared<const PartError>(*this));
}

std::optional<PartError> AsPartError(const base::Error& err) {
  if (const auto* detail = err.Detail<PartError>()) return *detail;
  return std::nullopt;
}

std::string UnsupportedPartError::Error() const {
  return fmt::format("kestrix: the {} style has no block for a {} part ({})", base::Quote(Style),
                     base::Quote(PartType), MimeType.empty() ? "(no mime type)" : MimeType);
}

base::Error UnsupportedPartError::ToError() const {
  return base::Error(Error()).WithDetail(std::make_shared<const UnsupportedPartError>(*this));
}

std::optional<mediaEntry> lookupMedia(std::string_view path) {
  static const std::array<std::pair<std::string_view, mediaEntry>, 8> kTable = {{
      {"png", {"image/png", "image"}},
      {"jpg", {"image/jpeg", "image"}},
      {"jpeg", {"image/jpeg", "image"}},
      {"gif", {"image/gif", "image"}},
      {"webp", {"image/webp", "image"}},
      {"pdf", {"application/pdf", "file"}},
      {"mp3", {"audio/mpeg", "audio"}},
      {"wav", {"audio/wav", "audio"}},
  }};
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(last.substr(dot + 1));
  // Every extension in the table is ASCII, and no other character lower-cases into ASCII
  // letters of these names, so ASCII lower-casing decides the same as full Unicode folding.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [key, entry] : kTable) {
    if (key == ext) return entry;
  }
  return std::nullopt;
}

ContentPart encodeBytes(std::string_view data, std::string mimeType, std::string partType) {
  int64_t limit = DefaultMaxPartBytes.load();
  auto n = static_cast<int64_t>(data.size());
  if (limit > 0 && n > limit) {
    return ContentPart::Refused(
        PartError{"size", fmt::format("part is {} decoded bytes, over the {} byte limit", n, limit)}
            .ToError());
  }
  ContentPart p;
  p.Type = std::move(partType);
  p.MimeType = std::move(mimeType);
  p.Data = base64Encode(data);
  return p;
}

std::string describePart(const ContentPart& part) {
  return fmt::format("{} ({}, {} bytes)", part.Type, part.MimeType, part.Bytes());
}

}  // namespace kestrix
