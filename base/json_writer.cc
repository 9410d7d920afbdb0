// Writing JSON: Go's encoding/json output from a JSON value, compact or indented.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/json_internal.h"

namespace base::json {
namespace {

using internal::Utf8SequenceLength;
using nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

// ---------------------------------------------------------------------------------------------
// Output buffer

// Appends to a std::string through a raw pointer: the string is grown ahead (without filling)
// and cut to what was written when the Sink goes away. Much cheaper than push_back per byte.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), used_(s.size()) { Grow(64); }
  ~Sink() { s_.resize(static_cast<size_t>(cur_ - s_.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Makes room for `n` more bytes at cur().
  void Need(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) Grow(n);
  }
  char*& cur() { return cur_; }

  void push_back(char c) {
    Need(1);
    *cur_++ = c;
  }
  void append(const char* p, size_t n) {
    Need(n);
    std::memcpy(cur_, p, n);
    cur_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }

 private:
  void Grow(size_t n) {
    if (cur_ != nullptr) used_ = static_cast<size_t>(cur_ - s_.data());
    size_t size = std::max(used_ + n, s_.size() * 2);
    // The bytes past `used_` are scratch space: no need to fill them.
    s_.resize_and_overwrite(size, [](char*, size_t n) { return n; });
    cur_ = s_.data() + used_;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  size_t used_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Strings out

// The bytes of `x` that need attention, as the high bit of each such byte: non-ASCII, below
// 0x20, '"', '\\' and, with `html`, '<', '>', '&'. Bits above the lowest one may be false
// alarms (borrows); the lowest one is always right.
inline uint64_t SpecialBytes(uint64_t x, bool html) {
  constexpr uint64_t k01 = 0x0101010101010101;
  constexpr uint64_t k80 = 0x8080808080808080;
  auto has_zero = [](uint64_t v) { return (v - k01) & ~v & k80; };
  uint64_t m = x & k80;
  m |= (x - k01 * 0x20) & ~x & k80;
  m |= has_zero(x ^ (k01 * '"'));
  m |= has_zero(x ^ (k01 * '\\'));
  if (html) {
    m |= has_zero((x | (k01 * 0x02)) ^ (k01 * '>'));  // '<' (0x3c) or '>' (0x3e)
    m |= has_zero(x ^ (k01 * '&'));
  }
  return m;
}

void AppendQuoted(Sink& out, std::string_view text, bool html) {
  static_assert(std::endian::native == std::endian::little);
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  auto end = p + text.size();
  // Bytes are copied 8 at a time as they are checked. Invariant: there is room for the rest of
  // the text, the closing quote and 8 bytes of slack for block stores; escapes make their own.
  constexpr size_t kSlack = 8;
  out.Need(text.size() + 2 + kSlack);
  char*& w = out.cur();
  *w++ = '"';
  while (p < end) {
    size_t rest = static_cast<size_t>(end - p);
    uint64_t x;
    if (rest >= 8) {
      std::memcpy(&x, p, 8);
    } else {
      x = 0x2020202020202020;  // a short tail is padded with blanks
      std::memcpy(&x, p, rest);
    }
    uint64_t special = SpecialBytes(x, html);
    std::memcpy(w, &x, 8);
    if (special == 0) {
      size_t n = rest < 8 ? rest : 8;
      w += n;
      p += n;
      continue;
    }
    size_t plain = static_cast<size_t>(std::countr_zero(special)) / 8;
    w += plain;
    p += plain;
    unsigned char c = *p;
    if (c >= 0x80) {
      int n = Utf8SequenceLength(p, end);
      bool separator = n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      if (n > 0 && !separator) {
        for (int i = 0; i < n; ++i) *w++ = static_cast<char>(p[i]);
        p += n;
        continue;
      }
      out.Need(6 + rest + 1 + kSlack);
      if (separator) {
        std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
      } else {
        std::memcpy(w, "\\ufffd", 6);
        ++p;
      }
      w += 6;
      continue;
    }
    out.Need(6 + rest + 1 + kSlack);
    char esc = 0;
    switch (c) {
      case '"':
      case '\\':
        esc = static_cast<char>(c);
        break;
      case '\b':
        esc = 'b';
        break;
      case '\f':
        esc = 'f';
        break;
      case '\n':
        esc = 'n';
        break;
      case '\r':
        esc = 'r';
        break;
      case '\t':
        esc = 't';
        break;
    }
    if (esc != 0) {
      w[0] = '\\';
      w[1] = esc;
      w += 2;
    } else {  // other control bytes and, with html, < > &
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(w, u, 6);
      w += 6;
    }
    ++p;
  }
  *w++ = '"';
}

// ---------------------------------------------------------------------------------------------
// Numbers out

// Go's encoding of a float64: strconv's shortest form, 'f' style from 1e-6 up to below 1e21 and
// 'e' style outside, with a one-digit negative exponent written without its leading zero.
// Writes at most 32 bytes at `buf` and returns their end.
char* FormatGoFloat(double v, char* buf) {
  if (v == 0) {
    if (std::signbit(v)) *buf++ = '-';
    *buf++ = '0';
    return buf;
  }
  double a = std::fabs(v);
  if (a < 0x1p53 && std::trunc(v) == v) {
    // An integer below 2^53 is its own shortest form.
    return std::to_chars(buf, buf + 32, static_cast<int64_t>(v)).ptr;
  }
  char sci[32];
  char* last = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  if (a < 1e-6 || a >= 1e21) {
    size_t n = static_cast<size_t>(last - sci);
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      sci[n - 2] = sci[n - 1];
      --n;
    }
    std::memcpy(buf, sci, n);
    return buf + n;
  }
  // Lay the shortest digits out in plain notation: d.ddd e±x.
  const char* q = sci;
  if (*q == '-') {
    *buf++ = '-';
    ++q;
  }
  char digits[24];
  int nd = 0;
  digits[nd++] = *q++;
  if (*q == '.') {
    ++q;
    while (*q != 'e') digits[nd++] = *q++;
  }
  ++q;  // 'e'
  bool negative_exp = *q++ == '-';
  int exp = 0;
  while (q < last) exp = exp * 10 + (*q++ - '0');
  if (negative_exp) exp = -exp;
  if (exp >= 0) {  // exp <= 20 here
    int int_len = exp + 1;
    if (nd <= int_len) {
      std::memcpy(buf, digits, nd);
      std::memset(buf + nd, '0', int_len - nd);
      buf += int_len;
    } else {
      std::memcpy(buf, digits, int_len);
      buf += int_len;
      *buf++ = '.';
      std::memcpy(buf, digits + int_len, nd - int_len);
      buf += nd - int_len;
    }
  } else {  // exp >= -6 here
    *buf++ = '0';
    *buf++ = '.';
    std::memset(buf, '0', -exp - 1);
    buf += -exp - 1;
    std::memcpy(buf, digits, nd);
    buf += nd;
  }
  return buf;
}

void AppendGoFloat(Sink& out, double v) {
  out.Need(32);
  out.cur() = FormatGoFloat(v, out.cur());
}

}  // namespace

std::string internal::GoFloat(double v) {
  char buf[32];
  return std::string(buf, FormatGoFloat(v, buf));
}

namespace {

template <typename T>
void AppendInteger(Sink& out, T v) {
  out.Need(24);
  out.cur() = std::to_chars(out.cur(), out.cur() + 24, v).ptr;
}

void AppendBase64(Sink& out, const std::vector<uint8_t>& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    char b[4] = {kAlphabet[n >> 18], kAlphabet[n >> 12 & 63], kAlphabet[n >> 6 & 63],
                 kAlphabet[n & 63]};
    out.append(b, 4);
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t n = uint32_t{data[i]} << 16 | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
    char b[4] = {kAlphabet[n >> 18], kAlphabet[n >> 12 & 63],
                 rest == 2 ? kAlphabet[n >> 6 & 63] : '=', '='};
    out.append(b, 4);
  }
  out.push_back('"');
}

// ---------------------------------------------------------------------------------------------
// Values out

// Writes one value. Containers are walked with an explicit stack rather than by recursion, so
// that a document nested as deep as the parser allows cannot exhaust the call stack.
template <typename J>
class Writer {
 public:
  Writer(std::string& out, const WriteOptions& options)
      : out_(out), options_(options), html_(options.escape_html) {}

  void Write(const J& root) {
    const J* v = &root;
    if (v->is_structured()) stack_.reserve(8);
    for (;;) {
      // Write *v, or open it when it is a container with items.
      if (v->is_array() && !v->empty()) {
        out_.push_back('[');
        Frame frame;
        frame.array = v->template get_ptr<const typename J::array_t*>();
        stack_.push_back(std::move(frame));
      } else if (v->is_object() && !v->empty()) {
        out_.push_back('{');
        const ObjectT& object = *v->template get_ptr<const ObjectT*>();
        Frame frame;
        frame.object = &object;
        frame.it = object.begin();
        if (options_.sort_keys && !kAlreadySorted) {
          frame.sorted.reserve(object.size());
          for (const Member& member : object) frame.sorted.push_back(&member);
          std::sort(frame.sorted.begin(), frame.sorted.end(),
                    [](const Member* a, const Member* b) { return a->first < b->first; });
        }
        stack_.push_back(std::move(frame));
      } else {
        Scalar(*v);
      }
      // Find the next value to write, closing the containers that are done.
      for (;;) {
        if (stack_.empty()) return;
        Frame& frame = stack_.back();
        size_t depth = stack_.size();
        if (frame.array != nullptr) {
          if (frame.next < frame.array->size()) {
            if (frame.next > 0) out_.push_back(',');
            if (options_.indented) Newline(depth);
            v = &(*frame.array)[frame.next++];
            break;
          }
          if (options_.indented) Newline(depth - 1);
          out_.push_back(']');
        } else {
          const Member* member = nullptr;
          if (!frame.sorted.empty()) {
            if (frame.next < frame.sorted.size()) member = frame.sorted[frame.next];
          } else if (frame.it != frame.object->end()) {
            member = &*frame.it++;
          }
          if (member != nullptr) {
            if (frame.next++ > 0) out_.push_back(',');
            if (options_.indented) Newline(depth);
            AppendQuoted(out_, member->first, html_);
            if (options_.indented) {
              out_.append(": ", 2);
            } else {
              out_.push_back(':');
            }
            v = &member->second;
            break;
          }
          if (options_.indented) Newline(depth - 1);
          out_.push_back('}');
        }
        stack_.pop_back();
      }
    }
  }

  // The first NaN or infinity met, written as null.
  std::optional<double> non_finite() const { return non_finite_; }

 private:
  using ObjectT = typename J::object_t;
  using Member = typename ObjectT::value_type;
  // nlohmann::json keeps its members in ascending byte order already.
  static constexpr bool kAlreadySorted = !std::is_same_v<ObjectT, typename ordered_json::object_t>;

  struct Frame {
    const typename J::array_t* array = nullptr;  // set for an array
    const ObjectT* object = nullptr;             // set for an object
    typename ObjectT::const_iterator it{};       // next member in the object's own order
    std::vector<const Member*> sorted;           // the members in key order, when sorting
    size_t next = 0;                             // items written so far
  };

  void Scalar(const J& v) {
    switch (v.type()) {
      case nlohmann::detail::value_t::boolean:
        if (*v.template get_ptr<const typename J::boolean_t*>()) {
          out_.append("true", 4);
        } else {
          out_.append("false", 5);
        }
        break;
      case nlohmann::detail::value_t::number_integer:
        AppendInteger(out_, *v.template get_ptr<const typename J::number_integer_t*>());
        break;
      case nlohmann::detail::value_t::number_unsigned:
        AppendInteger(out_, *v.template get_ptr<const typename J::number_unsigned_t*>());
        break;
      case nlohmann::detail::value_t::number_float: {
        double d = *v.template get_ptr<const typename J::number_float_t*>();
        if (std::isfinite(d)) {
          AppendGoFloat(out_, d);
        } else {
          if (!non_finite_) non_finite_ = d;
          out_.append("null", 4);
        }
        break;
      }
      case nlohmann::detail::value_t::string:
        AppendQuoted(out_, *v.template get_ptr<const typename J::string_t*>(), html_);
        break;
      case nlohmann::detail::value_t::binary:
        AppendBase64(out_, *v.template get_ptr<const typename J::binary_t*>());
        break;
      case nlohmann::detail::value_t::array:
        out_.append("[]", 2);
        break;
      case nlohmann::detail::value_t::object:
        out_.append("{}", 2);
        break;
      case nlohmann::detail::value_t::null:
      case nlohmann::detail::value_t::discarded:
        out_.append("null", 4);
        break;
    }
  }

  // A line break, the prefix and `depth` indents, cut from a string that holds them all.
  void Newline(size_t depth) {
    size_t n = 1 + options_.prefix.size() + depth * options_.indent.size();
    if (newline_.size() < n) {
      if (newline_.empty()) newline_ = "\n" + options_.prefix;
      while (newline_.size() < n) newline_ += options_.indent;
    }
    out_.append(newline_.data(), n);
  }

  Sink out_;
  const WriteOptions& options_;
  bool html_;
  std::vector<Frame> stack_;
  std::string newline_;
  std::optional<double> non_finite_;
};

template <typename J>
Result<std::string> MarshalStrictImpl(const J& value, const WriteOptions& options) {
  std::string out;
  std::optional<double> bad;
  {
    Writer<J> writer(out, options);  // trims `out` when it goes
    writer.Write(value);
    bad = writer.non_finite();
  }
  if (bad) {
    const char* text = std::isnan(*bad) ? "NaN" : *bad > 0 ? "+Inf" : "-Inf";
    return Failf("json: unsupported value: {}", text);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public functions

std::string Marshal(const nlohmann::ordered_json& value, const WriteOptions& options) {
  std::string out;
  AppendMarshal(out, value, options);
  return out;
}

std::string Marshal(const nlohmann::json& value, const WriteOptions& options) {
  std::string out;
  AppendMarshal(out, value, options);
  return out;
}

namespace {
WriteOptions Indented(WriteOptions options, std::string_view prefix, std::string_view indent) {
  options.indented = true;
  options.prefix = prefix;
  options.indent = indent;
  return options;
}
}  // namespace

std::string MarshalIndent(const nlohmann::ordered_json& value, std::string_view prefix,
                          std::string_view indent, WriteOptions options) {
  return Marshal(value, Indented(std::move(options), prefix, indent));
}

std::string MarshalIndent(const nlohmann::json& value, std::string_view prefix,
                          std::string_view indent, WriteOptions options) {
  return Marshal(value, Indented(std::move(options), prefix, indent));
}

void AppendMarshal(std::string& out, const nlohmann::ordered_json& value,
                   const WriteOptions& options) {
  Writer<nlohmann::ordered_json>(out, options).Write(value);
}

void AppendMarshal(std::string& out, const nlohmann::json& value, const WriteOptions& options) {
  Writer<nlohmann::json>(out, options).Write(value);
}

Result<std::string> MarshalStrict(const nlohmann::ordered_json& value,
                                  const WriteOptions& options) {
  return MarshalStrictImpl(value, options);
}

Result<std::string> MarshalStrict(const nlohmann::json& value, const WriteOptions& options) {
  return MarshalStrictImpl(value, options);
}

std::string Quote(std::string_view text, bool escape_html) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuote(out, text, escape_html);
  return out;
}

void AppendQuote(std::string& out, std::string_view text, bool escape_html) {
  Sink sink(out);
  AppendQuoted(sink, text, escape_html);
}

}  // namespace base::json
