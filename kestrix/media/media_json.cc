#include "kestrix/media/media_json.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "base/json.h"

namespace kestrix {
namespace {

// The tag of a number kept as its text: a binary value of this subtype holding the text.
constexpr uint64_t kKeptNumberSubtype = 0x6e;
constexpr int kMaxDepth = 10000;

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// The index of an index segment, or nullopt when it is none or too large for 64 bits.
std::optional<uint64_t> IndexOf(std::string_view segment) {
  if (!isIndexSegment(segment)) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), n);
  if (ec != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
  return n;
}

// A recursive-descent reader of one JSON document that keeps numbers as their text. Strings are
// handed to base::json so that they decode exactly as everywhere else.
class KeepingParser {
 public:
  explicit KeepingParser(std::string_view s) : s_(s) {}

  std::optional<Json> Document() {
    auto v = Value(0);
    if (!v) return std::nullopt;
    SkipSpace();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) {
      ++i_;
    }
  }
  bool Eat(char c) {
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  std::optional<Json> Value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    SkipSpace();
    if (i_ >= s_.size()) return std::nullopt;
    char c = s_[i_];
    if (c == '{') return Object(depth);
    if (c == '[') return Array(depth);
    if (c == '"') {
      auto str = String();
      if (!str) return std::nullopt;
      return Json(std::move(*str));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    for (auto [word, value] : {std::pair<std::string_view, Json>{"true", Json(true)},
                               {"false", Json(false)},
                               {"null", Json()}}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return value;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> String() {
    size_t start = i_++;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\') ++i_;
      ++i_;
    }
    if (i_ >= s_.size()) return std::nullopt;
    ++i_;
    auto decoded = base::json::Parse(s_.substr(start, i_ - start));
    if (!decoded || !decoded->is_string()) return std::nullopt;
    return decoded->get<std::string>();
  }

  std::optional<Json> Number() {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (!Digit()) return std::nullopt;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digit()) return std::nullopt;
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digit()) return std::nullopt;
      while (Digit()) ++i_;
    }
    return keptNumber(s_.substr(start, i_ - start));
  }

  std::optional<Json> Object(int depth) {
    ++i_;
    Json obj = Json::object();
    if (Eat('}')) return obj;
    for (;;) {
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
      auto key = String();
      if (!key || !Eat(':')) return std::nullopt;
      auto v = Value(depth + 1);
      if (!v) return std::nullopt;
      obj[*key] = std::move(*v);  // a repeated key: the later value, in the first one's place
      if (Eat(',')) continue;
      if (Eat('}')) return obj;
      return std::nullopt;
    }
  }

  std::optional<Json> Array(int depth) {
    ++i_;
    Json arr = Json::array();
    if (Eat(']')) return arr;
    for (;;) {
      auto v = Value(depth + 1);
      if (!v) return std::nullopt;
      arr.push_back(std::move(*v));
      if (Eat(',')) continue;
      if (Eat(']')) return arr;
      return std::nullopt;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

std::optional<double> ParseDouble(std::string_view text) {
  double d = 0;
  std::string_view t = text;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (end != t.data() + t.size() || t.empty()) return std::nullopt;
  // Out of range (a number beyond the doubles) counts as no number, as for Go's ParseFloat.
  if (ec != std::errc()) return std::nullopt;
  return d;
}

bool IsIntegral(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// The shortest text that reads back as `d`, %g style with the exponent threshold of 6 that a
// shortest-form formatter uses: exponent form below 1e-4 and from 1e6 on.
std::string ShortestG(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, end);
  size_t e = sci.find('e');
  int exp = 0;
  if (e != std::string::npos) std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'),
                                              sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return sci;
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fend);
}

void Normalise(const Json& in, nlohmann::json& out) {
  if (isKeptNumber(in)) {
    // A number beyond the doubles stays text, equal to no number.
    auto d = ParseDouble(keptNumberText(in));
    if (d) {
      out = *d;
    } else {
      out = keptNumberText(in);
    }
  } else if (in.is_number()) {
    out = in.get<double>();
  } else if (in.is_object()) {
    out = nlohmann::json::object();
    for (auto it = in.begin(); it != in.end(); ++it) Normalise(it.value(), out[it.key()]);
  } else if (in.is_array()) {
    out = nlohmann::json::array();
    for (const Json& e : in) {
      out.push_back(nullptr);
      Normalise(e, out.back());
    }
  } else if (in.is_string()) {
    out = in.get<std::string>();
  } else if (in.is_boolean()) {
    out = in.get<bool>();
  } else {
    out = nullptr;
  }
}

}  // namespace

Json keptNumber(std::string_view text) {
  return Json::binary(std::vector<uint8_t>(text.begin(), text.end()), kKeptNumberSubtype);
}

bool isKeptNumber(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kKeptNumberSubtype;
}

std::string keptNumberText(const Json& value) {
  if (!isKeptNumber(value)) return {};
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

base::Result<Json> parseKeepingNumbers(std::string_view text) {
  auto doc = KeepingParser(text).Document();
  if (!doc) return base::Failf("not a JSON value");
  return std::move(*doc);
}

std::string marshalKeepingNumbers(const Json& value) {
  if (isKeptNumber(value)) return keptNumberText(value);
  if (value.is_object()) {
    std::string out = "{";
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (out.size() > 1) out += ',';
      out += base::json::Quote(it.key());
      out += ':';
      out += marshalKeepingNumbers(it.value());
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (const Json& e : value) {
      if (out.size() > 1) out += ',';
      out += marshalKeepingNumbers(e);
    }
    return out + "]";
  }
  return base::json::Marshal(value);
}

bool isIndexSegment(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

const Json* dotGet(const Json& doc, std::string_view path) {
  const Json* cur = &doc;
  if (!path.empty()) {
    for (std::string_view seg : SplitPath(path)) {
      if (cur->is_object()) {
        auto it = cur->find(std::string(seg));
        if (it == cur->end()) return nullptr;
        cur = &*it;
      } else if (cur->is_array()) {
        auto idx = IndexOf(seg);
        if (!idx || *idx >= cur->size()) return nullptr;
        cur = &(*cur)[static_cast<size_t>(*idx)];
      } else {
        return nullptr;
      }
    }
  }
  return cur->is_null() ? nullptr : cur;
}

void growFor(Json& value, std::string_view segment) {
  if (!value.is_array()) return;
  auto idx = IndexOf(segment);
  if (!idx || *idx > kMaxDotIndex) return;
  while (value.size() <= *idx) value.push_back(nullptr);
}

void dotSet(Json& root, std::string_view path, Json value) {
  if (!root.is_object()) return;
  const std::vector<std::string_view> segs = SplitPath(path);
  // A path that names an index past the bound is not written at all.
  for (std::string_view seg : segs) {
    if (auto idx = IndexOf(seg); isIndexSegment(seg) && (!idx || *idx > kMaxDotIndex)) return;
  }
  Json* cur = &root;
  for (size_t k = 0; k < segs.size(); ++k) {
    const bool last = k + 1 == segs.size();
    const bool next_is_index = !last && isIndexSegment(segs[k + 1]);
    Json* child = nullptr;
    if (cur->is_object()) {
      child = &(*cur)[std::string(segs[k])];
    } else if (cur->is_array()) {
      auto idx = IndexOf(segs[k]);
      if (!idx || *idx >= cur->size()) return;
      child = &(*cur)[static_cast<size_t>(*idx)];
    } else {
      return;
    }
    if (last) {
      *child = std::move(value);
      return;
    }
    if (!child->is_object() && !(child->is_array() && next_is_index)) {
      *child = next_is_index ? Json::array() : Json::object();
    }
    growFor(*child, segs[k + 1]);
    cur = child;
  }
}

nlohmann::json normJSON(const Json& value) {
  nlohmann::json out;
  Normalise(value, out);
  return out;
}

bool jsonEqualAny(const Json& value, const std::vector<Json>& list) {
  if (list.empty()) return false;
  const nlohmann::json v = normJSON(value);
  for (const Json& e : list) {
    if (normJSON(e) == v) return true;
  }
  return false;
}

std::string numberText(std::string_view text) {
  {
    std::string_view t = text;
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return std::string(text);
  }
  auto d = ParseDouble(text);
  if (!d) return std::string(text);
  if (IsIntegral(*d) && std::fabs(*d) < 1e18) return std::to_string(static_cast<int64_t>(*d));
  return ShortestG(*d);
}

std::pair<std::string, bool> scalarText(const Json* value) {
  if (value == nullptr) return {"", false};
  if (value->is_string()) {
    std::string s = value->get<std::string>();
    bool ok = !s.empty();
    return {std::move(s), ok};
  }
  if (isKeptNumber(*value)) return {numberText(keptNumberText(*value)), true};
  if (value->is_number_integer()) {
    return {value->is_number_unsigned() ? std::to_string(value->get<uint64_t>())
                                        : std::to_string(value->get<int64_t>()),
            true};
  }
  if (value->is_number_float()) {
    char buf[512];
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value->get<double>(), std::chars_format::fixed);
    if (ec != std::errc()) return {"", false};
    return {numberText(std::string_view(buf, end - buf)), true};
  }
  return {"", false};
}

std::pair<std::string, bool> jobIDText(const Json* value) {
  if (value != nullptr) {
    if (value->is_number_float() && !IsIntegral(value->get<double>())) return {"", false};
    if (isKeptNumber(*value)) {
      auto d = ParseDouble(keptNumberText(*value));
      if (!d || !IsIntegral(*d)) return {"", false};
    }
  }
  return scalarText(value);
}

std::vector<std::string> flattenURLs(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (value->is_string()) {
    if (!value->get_ref<const std::string&>().empty()) out.push_back(value->get<std::string>());
  } else if (value->is_array()) {
    for (const Json& e : *value) {
      auto inner = flattenURLs(&e);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

}  // namespace kestrix
