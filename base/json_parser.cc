// Reading JSON: Go's encoding/json syntax rules and error texts, whole texts, the first value
// of a text, and where the first value of a stream ends.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/json_internal.h"
#include "base/text.h"

namespace base::json {

const Error kEOF = Error::Sentinel("EOF");

namespace {

using internal::Utf8SequenceLength;
using nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

// ---------------------------------------------------------------------------------------------
// Parsing

constexpr size_t kMaxDepth = 10000;  // Go's limit of nested objects and arrays

constexpr bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes a string literal may hold that need no attention: printable ASCII but '"' and '\'.
constexpr std::array<bool, 256> MakePlainStringTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kPlainString = MakePlainStringTable();

// A byte as Go's scanner names it in an error: 'x', '\n', '\x01', 'ÿ' (bytes above 0x7f are
// shown as the Latin-1 letter of the same number, as Go's string(byte) does).
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {  // not printable in Go's sense
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        AppendRune(&s, c);
      }
  }
  s += '\'';
  return s;
}

// A recursive-descent parser turned into a loop over an explicit stack, so that deep nesting
// costs heap, not call stack.
class Parser {
 public:
  Parser(std::string_view text, bool first_only)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        first_only_(first_only) {}

  Result<ordered_json> Run() {
    SkipSpace();
    if (p_ == end_) return base::Fail(first_only_ ? kEOF : Error("unexpected end of JSON input"));
    ordered_json root;
    if (!Document(&root)) return base::Fail(std::move(*error_));
    if (!first_only_) {
      SkipSpace();
      if (p_ != end_) return base::Fail(Syntax(*p_, "after top-level value"));
    }
    if (range_error_) return base::Fail(std::move(*range_error_));
    return root;
  }

 private:
  struct Frame {
    ordered_json* node;
    bool object;
    // Key index of a large object, so that checking for repeated keys stays linear.
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  bool Document(ordered_json* root) {
    std::vector<Frame> stack;
    ordered_json* target = root;
    for (;;) {
      // Parse one value into *target; containers push a frame and go on with their first item.
      SkipSpace();
      if (p_ == end_) return AtEnd();
      unsigned char c = *p_;
      bool opened = false;
      switch (c) {
        case '{': {
          if (stack.size() >= kMaxDepth) return Stop(Syntax(c, "exceeded max depth"));
          ++p_;
          *target = ordered_json::object();
          SkipSpace();
          if (p_ == end_) return AtEnd();
          if (*p_ == '}') {
            ++p_;
            break;
          }
          if (*p_ != '"') return Stop(Syntax(*p_, "looking for beginning of object key string"));
          stack.push_back(Frame{target, true, nullptr});
          if (!Member(stack.back(), &target)) return false;
          opened = true;
          break;
        }
        case '[': {
          if (stack.size() >= kMaxDepth) return Stop(Syntax(c, "exceeded max depth"));
          ++p_;
          *target = ordered_json::array();
          SkipSpace();
          if (p_ == end_) return AtEnd();
          if (*p_ == ']') {
            ++p_;
            break;
          }
          stack.push_back(Frame{target, false, nullptr});
          target = &target->get_ref<ordered_json::array_t&>().emplace_back();
          opened = true;
          break;
        }
        case '"': {
          std::string s;
          if (!String(&s)) return false;
          *target = std::move(s);
          break;
        }
        case 't':
          if (!Literal("true")) return false;
          *target = true;
          break;
        case 'f':
          if (!Literal("false")) return false;
          *target = false;
          break;
        case 'n':
          if (!Literal("null")) return false;
          *target = nullptr;
          break;
        default:
          if (c != '-' && !IsDigit(c)) return Stop(Syntax(c, "looking for beginning of value"));
          if (!Number(target)) return false;
      }
      if (opened) continue;
      // A value is complete: close containers until one wants another item.
      for (;;) {
        if (stack.empty()) return true;
        SkipSpace();
        if (p_ == end_) return AtEnd();
        Frame& frame = stack.back();
        c = *p_;
        if (frame.object) {
          if (c == ',') {
            ++p_;
            SkipSpace();
            if (p_ == end_) return AtEnd();
            if (*p_ != '"') {
              return Stop(Syntax(*p_, "looking for beginning of object key string"));
            }
            if (!Member(frame, &target)) return false;
            break;
          }
          if (c != '}') return Stop(Syntax(c, "after object key:value pair"));
        } else {
          if (c == ',') {
            ++p_;
            target = &frame.node->get_ref<ordered_json::array_t&>().emplace_back();
            break;
          }
          if (c != ']') return Stop(Syntax(c, "after array element"));
        }
        ++p_;
        stack.pop_back();
      }
    }
  }

  // Reads `"key":` and points *target at the member's slot (an existing one for a repeated key,
  // whose value the caller then replaces).
  bool Member(Frame& frame, ordered_json** target) {
    std::string key;
    if (!String(&key)) return false;
    SkipSpace();
    if (p_ == end_) return AtEnd();
    if (*p_ != ':') return Stop(Syntax(*p_, "after object key"));
    ++p_;
    auto& members = frame.node->get_ref<ordered_json::object_t&>();
    constexpr size_t kIndexFrom = 16;
    if (!frame.index && members.size() < kIndexFrom) {
      for (auto& member : members) {
        if (member.first == key) {
          *target = &member.second;
          return true;
        }
      }
    } else {
      if (!frame.index) {
        frame.index = std::make_unique<std::unordered_map<std::string, size_t>>();
        for (size_t i = 0; i < members.size(); ++i)
          frame.index->emplace((members.begin() + i)->first, i);
      }
      auto [it, inserted] = frame.index->emplace(key, members.size());
      if (!inserted) {
        *target = &(members.begin() + it->second)->second;
        return true;
      }
    }
    // The vector's own emplace_back: ordered_map::emplace would search for the key again.
    members.emplace_back(std::move(key), nullptr);
    *target = &members.back().second;
    return true;
  }

  // p_ is at the opening quote.
  bool String(std::string* out) {
    ++p_;
    const unsigned char* run = p_;
    for (;;) {
      while (p_ < end_ && kPlainString[*p_]) ++p_;
      if (p_ == end_) return AtEnd();
      unsigned char c = *p_;
      if (c == '"') {
        out->append(reinterpret_cast<const char*>(run), p_ - run);
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        if (int n = Utf8SequenceLength(p_, end_); n > 0) {
          p_ += n;
        } else {
          out->append(reinterpret_cast<const char*>(run), p_ - run);
          out->append("\xEF\xBF\xBD");
          run = ++p_;
        }
        continue;
      }
      if (c < 0x20) return Stop(Syntax(c, "in string literal"));
      // A backslash.
      out->append(reinterpret_cast<const char*>(run), p_ - run);
      ++p_;
      if (p_ == end_) return AtEnd("in string escape code");
      c = *p_++;
      switch (c) {
        case '"':
        case '\\':
        case '/':
          out->push_back(static_cast<char>(c));
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t r;
          if (!Hex4(&r)) return false;
          if (r >= 0xD800 && r < 0xE000) {
            // A surrogate counts only as the first half of a pair written as a second escape;
            // anything else becomes U+FFFD and the next escape is read on its own.
            uint32_t low = PeekLowSurrogate();
            if (r < 0xDC00 && low != 0) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              p_ += 6;
            } else {
              r = 0xFFFD;
            }
          }
          AppendRune(out, r);
          break;
        }
        default:
          return Stop(Syntax(c, "in string escape code"));
      }
      run = p_;
    }
  }

  bool Hex4(uint32_t* r) {
    *r = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return AtEnd("in \\u hexadecimal character escape");
      int h = HexDigitValue(*p_);
      if (h < 0) return Stop(Syntax(*p_, "in \\u hexadecimal character escape"));
      *r = *r << 4 | static_cast<uint32_t>(h);
      ++p_;
    }
    return true;
  }

  // The value of a \uDC00-\uDFFF escape right at p_, else 0.
  uint32_t PeekLowSurrogate() const {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return 0;
    uint32_t r = 0;
    for (int i = 2; i < 6; ++i) {
      int h = HexDigitValue(p_[i]);
      if (h < 0) return 0;
      r = r << 4 | static_cast<uint32_t>(h);
    }
    return r >= 0xDC00 && r < 0xE000 ? r : 0;
  }

  // p_ is at the literal's first letter, which has matched.
  bool Literal(std::string_view word) {
    ++p_;
    for (size_t i = 1; i < word.size(); ++i) {
      std::string context = "in literal ";
      if (p_ == end_ || *p_ != word[i]) {
        context += word;
        context += " (expecting '";
        context += word[i];
        context += "')";
        if (p_ == end_) return AtEnd(context);
        return Stop(Syntax(*p_, context));
      }
      ++p_;
    }
    return true;
  }

  bool Number(ordered_json* target) {
    const unsigned char* start = p_;
    bool negative = *p_ == '-';
    bool integer = true;
    if (negative) {
      ++p_;
      if (p_ == end_) return AtEnd("in numeric literal");
      if (!IsDigit(*p_)) return Stop(Syntax(*p_, "in numeric literal"));
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_) return AtEnd("after decimal point in numeric literal");
      if (!IsDigit(*p_)) return Stop(Syntax(*p_, "after decimal point in numeric literal"));
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return AtEnd("in exponent of numeric literal");
      if (!IsDigit(*p_)) return Stop(Syntax(*p_, "in exponent of numeric literal"));
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (integer) {
      if (negative) {
        int64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          *target = v;
          return true;
        }
      } else {
        uint64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          *target = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && std::isinf(d))) {
      if (Overflows(std::string_view(first, last - first))) {
        // Go cannot hold it in a float64 either; it reports this once the syntax is checked.
        if (!range_error_) {
          range_error_ = Errorf("json: cannot unmarshal number {} into Go value of type float64",
                                std::string_view(first, last - first));
        }
        d = 0;
      } else {
        d = negative ? -0.0 : 0.0;  // underflow: Go reads zero without complaint
      }
    }
    *target = d;
    return true;
  }

  // Whether a well-formed number that does not fit a double is too large (not too small): its
  // decimal exponent, counted from the first significant digit, is positive.
  static bool Overflows(std::string_view lit) {
    size_t i = 0;
    if (lit[i] == '-') ++i;
    int64_t magnitude = 0;  // value < 10^magnitude, >= 10^(magnitude-1)
    bool significant = false;
    for (; i < lit.size() && IsDigit(lit[i]); ++i) {
      if (lit[i] != '0') significant = true;
      if (significant) ++magnitude;
    }
    if (i < lit.size() && lit[i] == '.') {
      for (++i; i < lit.size() && IsDigit(lit[i]); ++i) {
        if (significant) continue;
        if (lit[i] != '0') {
          significant = true;
        } else {
          --magnitude;
        }
      }
    }
    if (!significant) return false;
    int64_t exp = 0;
    if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
      ++i;
      bool negative = lit[i] == '-';
      if (lit[i] == '+' || lit[i] == '-') ++i;
      for (; i < lit.size(); ++i) exp = std::min<int64_t>(exp * 10 + (lit[i] - '0'), 1'000'000);
      if (negative) exp = -exp;
    }
    return magnitude + exp > 0;
  }

  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  Error Syntax(unsigned char c, std::string_view context) const {
    std::string message = "invalid character ";
    message += QuoteChar(c);
    message += ' ';
    message += context;
    return Error(std::move(message));
  }

  // The input ended inside a value. Go's json.Unmarshal names the state it ended in when that
  // state refuses a blank (`context`), else "unexpected end of JSON input"; its Decoder always
  // says "unexpected EOF".
  bool AtEnd(std::string_view context = {}) {
    if (first_only_) return Stop(Error("unexpected EOF"));
    if (!context.empty()) return Stop(Syntax(' ', context));
    return Stop(Error("unexpected end of JSON input"));
  }

  bool Stop(Error error) {
    error_ = std::move(error);
    return false;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  bool first_only_;
  std::optional<Error> error_;
  std::optional<Error> range_error_;
};

}  // namespace

Result<nlohmann::ordered_json> Parse(std::string_view text) {
  return Parser(text, /*first_only=*/false).Run();
}

Result<nlohmann::ordered_json> ParseFirst(std::string_view text) {
  return Parser(text, /*first_only=*/true).Run();
}

size_t FirstValueScanner::Feed(std::string_view piece) {
  if (state_ == State::kDone) return 0;
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    switch (state_) {
      case State::kStart:
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
        if (c == '{' || c == '[') {
          state_ = State::kNested;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::kString;
        } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
          state_ = State::kScalar;
        } else {
          state_ = State::kDone;  // not a value: the parser says why
          return i + 1;
        }
        break;
      case State::kNested:
        if (in_string_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          if (--depth_ == 0) {
            state_ = State::kDone;
            return i + 1;
          }
        }
        break;
      case State::kString:
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          state_ = State::kDone;
          return i + 1;
        }
        break;
      case State::kScalar: {
        const bool more = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '+' ||
                          c == '-' || c == '.' || c == 'E';
        if (!more) {
          state_ = State::kDone;
          return i;
        }
        break;
      }
      case State::kDone:
        return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace base::json
