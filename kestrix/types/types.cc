/*
 * Turns the library's value types into JSON and carries a request for outside input inside an
 * ordinary tool result. Pending stores the request through to_json under the "pending" metadata
 * key, and PendingOf reads it back by the same key names, so these must change together. The one
 * piece of state shared between calls is an atomic counter for generated ids.
 */
#include "kestrix/types.h"

#include <atomic>

#include "base/text.h"
#include "kestrix/types/internal.h"

namespace kestrix {
namespace {

std::atomic<uint64_t> pendingSeq{0};

// Null and {} count as empty; an empty array, an empty string or 0 does not and is still written.
bool Empty(const Json& j) { return j.is_null() || (j.is_object() && j.empty()); }

std::string Base36(int64_t v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
  // afterwards in unsigned arithmetic. For -36 this gives 35, then 36; the digits come out lowest
  // first as "01", and with the sign appended the reversal yields "-10".
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string out;
  while (u > 0) {
    int d = static_cast<int>(u % 36);
    out += static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    u /= 36;
  }
  if (neg) out += '-';
  return {out.rbegin(), out.rend()};
}

}  // namespace

void to_json(Json& j, const ToolHints& h) {
  j = Json::object();
  j["readOnly"] = h.ReadOnly;
  j["destructive"] = h.Destructive;
  j["openWorld"] = h.OpenWorld;
}

void to_json(Json& j, const Answer& a) {
  j = Json::object();
  j["id"] = a.ID;
  j["ok"] = a.Ok;
  if (!Empty(a.Data)) j["data"] = a.Data;
  if (!a.Reason.empty()) j["reason"] = a.Reason;
}

void to_json(Json& j, const Request& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["kind"] = r.Kind;
  j["prompt"] = r.Prompt;
  if (!r.URL.empty()) j["url"] = r.URL;
  if (!Empty(r.Data)) j["data"] = r.Data;
  if (!r.ExpiresAt.empty()) j["expiresAt"] = r.ExpiresAt;
}

void to_json(Json& j, const ToolResult& r) {
  j = Json::object();
  j["output"] = r.Output;
  j["isError"] = r.IsError;
  if (!r.Parts.empty()) j["parts"] = r.Parts;
  if (!Empty(r.Metadata)) j["metadata"] = r.Metadata;
}

// The hints and the Execute function are not written, while a null input schema is.
void to_json(Json& j, const Tool& t) {
  j = Json::object();
  j["name"] = t.Name;
  j["description"] = t.Description;
  j["inputSchema"] = t.InputSchema;
  j["source"] = t.Source;
}

ToolResult Pending(Request request) {
  if (request.ID.empty()) {
    // Ids made within the same millisecond still differ by this number, which starts at 1 and
    // rises across all threads of the process.
    uint64_t n = pendingSeq.fetch_add(1) + 1;
    request.ID = "pnd-" + Base36(internal::UnixMillis()) + "-" + std::to_string(n);
  }
  ToolResult result;
  result.Output = request.Prompt;
  if (!request.URL.empty()) result.Output += "\n" + request.URL;
  // A pending result is flagged as an error too, so IsError alone does not tell it from a failure;
  // PendingOf does.
  result.IsError = true;
  result.Metadata = Json::object();
  result.Metadata["pending"] = request;
  return result;
}

std::optional<Request> PendingOf(const ToolResult& result) {
  if (!result.Metadata.is_object()) return std::nullopt;
  auto it = result.Metadata.find("pending");
  if (it == result.Metadata.end() || !it->is_object()) return std::nullopt;
  const Json& p = *it;
  // A missing or null field passes only when it is optional. A value of another type fails even
  // then, while an empty string is accepted for a required field.
  auto text = [&](const char* key, bool required, std::string& out) {
    auto f = p.find(key);
    if (f == p.end() || f->is_null()) return !required;
    if (!f->is_string()) return false;
    out = f->get<std::string>();
    return true;
  };
  Request r;
  if (!text("id", true, r.ID) || !text("kind", true, r.Kind) || !text("prompt", true, r.Prompt) ||
      !text("url", false, r.URL) || !text("expiresAt", false, r.ExpiresAt)) {
    return std::nullopt;
  }
  if (auto d = p.find("data"); d != p.end() && !d->is_null()) {
    // Anything but an object rejects the whole request, not just this field.
    if (!d->is_object()) return std::nullopt;
    r.Data = *d;
  }
  return r;
}

// Different inputs can give the same result, "a.b" and "a b" both becoming "a_b", so the output is
// no unique key. It is never longer than the input, which makes the reservation sufficient.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // One replacement per character: a valid multi-byte character is one, each invalid byte
    // is one of its own.
    i += base::DecodeRune(s.substr(i)).size;
  }
  return out;
}

std::optional<Json> asJSONMap(const Json& value) {
  if (value.is_object()) return value;
  return std::nullopt;
}

}  // namespace kestrix
