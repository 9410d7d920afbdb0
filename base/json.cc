/*
 * Turns JSON values into text, text into values, and parsed objects into typed fields, following
 * Go's encoding/json in format and error texts. Output runs through Writer, which walks a value
 * with its own stack and appends to a Sink; input runs through Parser, which fills an ordered_json
 * in place with a stack of open containers. Fields reads members of a parsed object, and the
 * Fields made from it for nested objects share one ErrorState, which keeps the mismatch that
 * stands first in the document. FirstValueScanner finds the end of a first value in text that
 * comes in pieces and leaves the checking to the parser.
 */
#include "base/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "base/text.h"

namespace base::json {

// What ParseFirst returns for input of blanks alone, so that a reader of several values can tell
// the end of the input from a value cut short.
const Error kEOF = Error::Sentinel("EOF");

namespace {

using nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

// The bytes of the valid UTF-8 sequence at p (p[0] >= 0x80), or 0 when p[0] starts none. Valid
// means Go's rules (base::DecodeRune): shortest form only, no surrogates, at most U+10FFFF.
inline int Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  return static_cast<int>(ValidMultiByteSize(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p))));
}

// ---------------------------------------------------------------------------------------------
// Output buffer

// Appends to a std::string through a raw pointer: the string is grown ahead (without filling)
// and cut to what was written when the Sink goes away. Much cheaper than push_back per byte.
class Sink {
 public:
  // Text already in the string is kept: writing starts at its old end. cur_ is still null here,
  // which tells Grow to take used_ as it stands.
  explicit Sink(std::string& s) : s_(s), used_(s.size()) { Grow(64); }
  // Until this runs the string's size counts scratch bytes too, so the string must not be read
  // while a Sink is open on it.
  ~Sink() { s_.resize(static_cast<size_t>(cur_ - s_.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Makes room for `n` more bytes at cur().
  void Need(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) Grow(n);
  }
  // A reference to the pointer itself, so that a caller can write through it and advance it, and
  // sees the new address after Need has moved the buffer.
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
    // The written length has to be saved before the resize, which may move the bytes and leave
    // cur_ dangling.
    if (cur_ != nullptr) used_ = static_cast<size_t>(cur_ - s_.data());
    // At least doubling keeps the total copying linear. An empty string starts with 64 bytes; when
    // those are full, one more byte makes it max(65, 128) = 128.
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
  // Taking 1 from a zero byte borrows and sets its high bit, and ~v drops bytes whose high bit was
  // set before. 0x00 gives 0xFF & 0xFF & 0x80 = 0x80, 0x02 gives 0x01 and no flag. A 0x01 just
  // above a zero byte receives the borrow and is flagged by mistake.
  auto has_zero = [](uint64_t v) { return (v - k01) & ~v & k80; };
  uint64_t m = x & k80;
  // Bytes under 0x20 wrap around: 0x0A - 0x20 is 0xEA with the high bit set, while 'A' (0x41) -
  // 0x20 is 0x21 without it.
  m |= (x - k01 * 0x20) & ~x & k80;
  m |= has_zero(x ^ (k01 * '"'));
  m |= has_zero(x ^ (k01 * '\\'));
  if (html) {
    // The two differ in bit 1 alone, so setting that bit in each byte lets one comparison find
    // both.
    m |= has_zero((x | (k01 * 0x02)) ^ (k01 * '>'));  // '<' (0x3c) or '>' (0x3e)
    m |= has_zero(x ^ (k01 * '&'));
  }
  return m;
}

// Each round stores a whole block at w but moves w past the plain bytes only; whatever was stored
// beyond that is overwritten by the next write.
void AppendQuoted(Sink& out, std::string_view text, bool html) {
  // In little-endian order the first byte of the text is the lowest byte of x, so the lowest flag
  // marks the first special byte.
  static_assert(std::endian::native == std::endian::little);
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  auto end = p + text.size();
  // Bytes are copied 8 at a time as they are checked. Invariant: there is room for the rest of
  // the text, the closing quote and 8 bytes of slack for block stores; escapes make their own.
  constexpr size_t kSlack = 8;
  out.Need(text.size() + 2 + kSlack);
  // Bound to the Sink's own pointer, so w is right again after a Need below has moved the buffer.
  char*& w = out.cur();
  *w++ = '"';
  while (p < end) {
    size_t rest = static_cast<size_t>(end - p);
    uint64_t x;
    if (rest >= 8) {
      std::memcpy(&x, p, 8);
    } else {
      // A blank is plain and causes no borrow, so the padding raises no flag of its own and the
      // lowest flag lies within the text.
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
    // A flag on the third byte is bit 23, and 23 / 8 = 2 plain bytes come before it.
    size_t plain = static_cast<size_t>(std::countr_zero(special)) / 8;
    w += plain;
    p += plain;
    unsigned char c = *p;
    if (c >= 0x80) {
      int n = Utf8SequenceLength(p, end);
      // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) are escaped whatever `html` says, as Go does,
      // because older JavaScript takes them for line ends.
      bool separator = n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      if (n > 0 && !separator) {
        // No Need here: these bytes are part of the text's length, for which room exists already.
        for (int i = 0; i < n; ++i) *w++ = static_cast<char>(p[i]);
        p += n;
        continue;
      }
      // `rest` was taken before the plain bytes were skipped, so it covers at least what is left
      // of the text. The other terms are the escape, the closing quote and the slack.
      out.Need(6 + rest + 1 + kSlack);
      if (separator) {
        std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
      } else {
        std::memcpy(w, "\\ufffd", 6);
        // One byte is given up at a time, so the two stray bytes FF FE become two replacement
        // characters.
        ++p;
      }
      w += 6;
      continue;
    }
    out.Need(6 + rest + 1 + kSlack);
    // Stays 0 for bytes that have no two-character escape.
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
  // Zero is handled apart because the integer path below would lose the sign of -0.0.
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
  // Without a precision, to_chars gives the fewest digits that read back as the same double, and
  // an exponent of at least two digits.
  char* last = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  if (a < 1e-6 || a >= 1e21) {
    size_t n = static_cast<size_t>(last - sci);
    // For 1.5e-07 n is 7 and sci[3] is 'e'; the 7 moves over the 0 and the result is 1.5e-7. In
    // 1e-100 sci[n - 4] is '-', so a three-digit exponent stays as it is.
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
  // Holds the significant digits without the point, at most 17 for a double. 123.25 arrives as
  // 1.2325e+02 and becomes digits 12325 with nd = 5 and exp = 2.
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
    // The digits before the point. With 12325 and exp = 2 this is 3, which gives 123.25; 1e20 has
    // one digit and int_len 21, so 20 zeros are added and no point.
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
    // 1.5e-04 has exp = -4: after "0." come three zeros and then 15, which makes 0.00015.
    std::memset(buf, '0', -exp - 1);
    buf += -exp - 1;
    std::memcpy(buf, digits, nd);
    buf += nd;
  }
  return buf;
}

void AppendGoFloat(Sink& out, double v) {
  // Enough for the longest result, 25 bytes: a minus sign, "0.", five zeros and 17 digits.
  out.Need(32);
  out.cur() = FormatGoFloat(v, out.cur());
}

// Used for the numbers quoted in error messages, so that they look the same there as in the
// output.
std::string GoFloat(double v) {
  char buf[32];
  return std::string(buf, FormatGoFloat(v, buf));
}

template <typename T>
void AppendInteger(Sink& out, T v) {
  // The largest uint64_t has 20 digits and the lowest int64_t a sign and 19, so to_chars cannot
  // run out of room.
  out.Need(24);
  out.cur() = std::to_chars(out.cur(), out.cur() + 24, v).ptr;
}

// The alphabet holds nothing that needs an escape, so the text goes straight between the quotes.
void AppendBase64(Sink& out, const std::vector<uint8_t>& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, read as four groups of six: 4D 61 6E ("Man") gives TWFu.
    uint32_t n = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    char b[4] = {kAlphabet[n >> 18], kAlphabet[n >> 12 & 63], kAlphabet[n >> 6 & 63],
                 kAlphabet[n & 63]};
    out.append(b, 4);
  }
  // One byte left gives two letters and "==", two give three letters and "=". The missing bits
  // count as zero: 4D alone gives TQ==.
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
  // The options are kept by reference and must outlive the Writer.
  Writer(std::string& out, const WriteOptions& options)
      : out_(out), options_(options), html_(options.escape_html) {}

  // Two steps take turns: write or open *v, then let the top frame name the next value. For
  // {"a":[1,2]} the object is opened, the member "a" leads to the array, the array yields 1 and 2,
  // and both frames are closed on the way out.
  void Write(const J& root) {
    const J* v = &root;
    // A lone scalar needs no stack and so allocates none.
    if (v->is_structured()) stack_.reserve(8);
    for (;;) {
      // Write *v, or open it when it is a container with items.
      if (v->is_array() && !v->empty()) {
        out_.push_back('[');
        // Opening a container writes no item. The loop below picks the first one just as it picks
        // later ones.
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
          // Pointers are sorted instead of members, which spares copying the values and leaves the
          // document in its own order.
          for (const Member& member : object) frame.sorted.push_back(&member);
          std::sort(frame.sorted.begin(), frame.sorted.end(),
                    [](const Member* a, const Member* b) { return a->first < b->first; });
        }
        stack_.push_back(std::move(frame));
      } else {
        // Empty containers come here too, so they are written as [] or {} with no line break
        // inside, even when indenting.
        Scalar(*v);
      }
      // Find the next value to write, closing the containers that are done.
      for (;;) {
        if (stack_.empty()) return;
        Frame& frame = stack_.back();
        // Items of the outermost container stand one indent in, which is the stack's size; its
        // closing bracket goes one level less.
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
          // A frame is made only for a container with items, so an empty `sorted` means that no
          // sorting was asked for, not that there is nothing to write.
          if (!frame.sorted.empty()) {
            if (frame.next < frame.sorted.size()) member = frame.sorted[frame.next];
          } else if (frame.it != frame.object->end()) {
            member = &*frame.it++;
          }
          if (member != nullptr) {
            // `next` is raised here, after the sorted list was read with the old value. In the
            // object's own order it serves to place the commas alone, as `it` does the walking.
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
        // The container just closed was itself an item of the frame below, so the loop goes on
        // there.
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

  // A container being written. The pointers and the iterator lead into the document, which must
  // not change while Write runs.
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
          // null keeps the output valid JSON. MarshalStrictImpl turns the remembered value into an
          // error, while plain Marshal leaves the null.
          if (!non_finite_) non_finite_ = d;
          out_.append("null", 4);
        }
        break;
      }
      case nlohmann::detail::value_t::string:
        AppendQuoted(out_, *v.template get_ptr<const typename J::string_t*>(), html_);
        break;
      case nlohmann::detail::value_t::binary:
        // Passed as its plain bytes; a binary subtype, if set, does not show in the output.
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
    // With no prefix and an indent of two blanks, depth 3 needs 1 + 0 + 6 = 7 bytes. Shallower
    // levels take a shorter piece of the same string.
    size_t n = 1 + options_.prefix.size() + depth * options_.indent.size();
    // An empty indent cannot keep the loop below running: n is then the length of the line break
    // and prefix, which the first fill reaches.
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

// The value is written out in full first; a NaN or infinity then discards the text and returns the
// error instead.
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

// ---------------------------------------------------------------------------------------------
// Parsing

constexpr size_t kMaxDepth = 10000;  // Go's limit of nested objects and arrays

constexpr bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes a string literal may hold that need no attention: printable ASCII but '"' and '\'.
constexpr std::array<bool, 256> MakePlainStringTable() {
  // Control bytes and bytes from 0x80 up stay false, so a scan by this table stops at them as
  // well.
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
  // Keeps pointers into `text`, which must stay in place until Run has returned. With
  // `first_only`, what follows the first value is neither read nor checked.
  Parser(std::string_view text, bool first_only)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        first_only_(first_only) {}

  Result<ordered_json> Run() {
    SkipSpace();
    if (p_ == end_) return base::Fail(first_only_ ? kEOF : Error("unexpected end of JSON input"));
    ordered_json root;
    // Each path on which Document fails goes through Stop, so error_ is set here.
    if (!Document(&root)) return base::Fail(std::move(*error_));
    if (!first_only_) {
      SkipSpace();
      if (p_ != end_) return base::Fail(Syntax(*p_, "after top-level value"));
    }
    // Looked at last, so that a syntax error further on wins: [1e999,} reports the '}' and not the
    // number.
    if (range_error_) return base::Fail(std::move(*range_error_));
    return root;
  }

 private:
  struct Frame {
    // Points into the vector of the enclosing container. It stays valid because a container gets
    // new items only while its own frame is on top, and by then the frames of its earlier items
    // are gone.
    ordered_json* node;
    bool object;
    // Key index of a large object, so that checking for repeated keys stays linear.
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  // Builds the tree in place: `target` is the slot for the next value, and `stack` holds the open
  // containers. Returns true as soon as the root value is complete, leaving p_ just behind it.
  bool Document(ordered_json* root) {
    std::vector<Frame> stack;
    ordered_json* target = root;
    for (;;) {
      // Parse one value into *target; containers push a frame and go on with their first item.
      SkipSpace();
      if (p_ == end_) return AtEnd();
      unsigned char c = *p_;
      // Set when a container with items was opened and `target` already points at its first slot,
      // so there is no finished value to follow up.
      bool opened = false;
      switch (c) {
        case '{': {
          // 10000 containers may be open at once. The next one is refused even if it is empty,
          // since the check comes before the look at its contents.
          if (stack.size() >= kMaxDepth) return Stop(Syntax(c, "exceeded max depth"));
          ++p_;
          *target = ordered_json::object();
          SkipSpace();
          if (p_ == end_) return AtEnd();
          // An empty container gets no frame; it is treated as a finished value, like a scalar.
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
          // Adds a null slot to the array, which the next round fills.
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
      // The first item comes next, so the part for finished values is skipped.
      if (opened) continue;
      // A value is complete: close containers until one wants another item.
      for (;;) {
        // No container is open, so the value just read was the root.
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
            // After a comma a key has to follow, which is why {"a":1,} is refused at the '}'.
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
            // The slot is added before the value is seen. For [1,] the next round then refuses the
            // ']' as the beginning of a value.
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
    // Small objects are searched one by one. The first key that arrives when 16 members are
    // present builds the index, which then serves the rest of this object.
    if (!frame.index && members.size() < kIndexFrom) {
      for (auto& member : members) {
        // A repeated key keeps its first place and takes the last value: {"a":1,"b":2,"a":3}
        // becomes {"a":3,"b":2}.
        if (member.first == key) {
          *target = &member.second;
          return true;
        }
      }
    } else {
      // The index holds positions, not pointers, because the vector moves its members when it
      // grows.
      if (!frame.index) {
        frame.index = std::make_unique<std::unordered_map<std::string, size_t>>();
        for (size_t i = 0; i < members.size(); ++i)
          frame.index->emplace((members.begin() + i)->first, i);
      }
      // members.size() is the position the new member gets from the emplace_back below. The key is
      // copied here since it is moved there.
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
    // Start of the bytes not yet copied to *out. Plain text and valid UTF-8 gather in the run and
    // are appended in one go at a quote, an escape or a bad byte.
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
          // A valid sequence needs no change and simply becomes part of the run.
          p_ += n;
        } else {
          out->append(reinterpret_cast<const char*>(run), p_ - run);
          // U+FFFD in UTF-8. It stands for one bad byte, and the new run starts right behind that
          // byte.
          out->append("\xEF\xBF\xBD");
          run = ++p_;
        }
        continue;
      }
      // JSON wants control bytes written as escapes; a raw line break inside a string ends the
      // parse here.
      if (c < 0x20) return Stop(Syntax(c, "in string literal"));
      // A backslash.
      out->append(reinterpret_cast<const char*>(run), p_ - run);
      ++p_;
      if (p_ == end_) return AtEnd("in string escape code");
      // Steps past the letter, so that Hex4 finds the first digit at p_.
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
              // The second escape was only looked at so far; its six characters are consumed here.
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
      // The escape is dealt with, so the next run begins behind it.
      run = p_;
    }
  }

  bool Hex4(uint32_t* r) {
    *r = 0;
    // Four digits are required, each shifting the value by four bits: 00e9 gives 0xE9. On failure
    // p_ stays at the character that the error names.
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
    // Neither moves p_ nor reports anything. If the second escape is malformed, String meets it
    // again as the next escape and fails there.
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return 0;
    uint32_t r = 0;
    for (int i = 2; i < 6; ++i) {
      int h = HexDigitValue(p_[i]);
      if (h < 0) return 0;
      r = r << 4 | static_cast<uint32_t>(h);
    }
    // 0 can stand for "none" because it lies outside the range of low surrogates.
    return r >= 0xDC00 && r < 0xE000 ? r : 0;
  }

  // p_ is at the literal's first letter, which has matched.
  bool Literal(std::string_view word) {
    ++p_;
    for (size_t i = 1; i < word.size(); ++i) {
      std::string context = "in literal ";
      // For tru} the message is: invalid character '}' in literal true (expecting 'e').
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

  // Checks the JSON grammar by hand and then converts the matched bytes, since from_chars alone
  // would accept forms such as 01. Whole numbers that fit stay integers; the others become
  // doubles.
  bool Number(ordered_json* target) {
    const unsigned char* start = p_;
    bool negative = *p_ == '-';
    bool integer = true;
    if (negative) {
      ++p_;
      if (p_ == end_) return AtEnd("in numeric literal");
      if (!IsDigit(*p_)) return Stop(Syntax(*p_, "in numeric literal"));
    }
    // A leading zero stands alone. In 01 the number ends after the 0, and the 1 is left for the
    // caller to judge.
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
    // Negative numbers are held as int64_t and others as uint64_t, so 18446744073709551615 stays
    // exact. An integer that fits neither falls through to the double below and may be rounded.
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
    // from_chars reports numbers that are too large and too small with the same code, so Overflows
    // has to tell them apart.
    if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && std::isinf(d))) {
      if (Overflows(std::string_view(first, last - first))) {
        // Go cannot hold it in a float64 either; it reports this once the syntax is checked.
        if (!range_error_) {
          range_error_ = Errorf("json: cannot unmarshal number {} into Go value of type float64",
                                std::string_view(first, last - first));
        }
        // A placeholder that lets the parse go on to the end; Run returns range_error_ instead of
        // the value.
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
    // 123e400 has magnitude 3, and 3 + 400 > 0 means too large. 0.001e-400 has magnitude -2, and
    // -2 - 400 means too small.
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
        // Digits after the first significant one no longer change the size of the number, only its
        // precision.
        if (significant) continue;
        if (lit[i] != '0') {
          significant = true;
        } else {
          --magnitude;
        }
      }
    }
    // Nothing but zeros is zero whatever the exponent, as in 0e999.
    if (!significant) return false;
    int64_t exp = 0;
    if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
      ++i;
      bool negative = lit[i] == '-';
      if (lit[i] == '+' || lit[i] == '-') ++i;
      // The cap keeps a very long exponent from overflowing int64_t: exp * 10 + 9 stays near ten
      // million at most.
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
    // For the lone text "-" the message is: invalid character ' ' in numeric literal.
    if (!context.empty()) return Stop(Syntax(' ', context));
    return Stop(Error("unexpected end of JSON input"));
  }

  // Returns false so that a caller can record the error and leave in one statement.
  bool Stop(Error error) {
    error_ = std::move(error);
    return false;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  bool first_only_;
  // Ends the parse, unlike range_error_, which is kept aside while the parse goes on.
  std::optional<Error> error_;
  std::optional<Error> range_error_;
};

// ---------------------------------------------------------------------------------------------
// Keys without regard to case

// Go folds a rune as unicode.ToUpper(unicode.ToLower(r)). For names made of ASCII letters only
// these runes matter: the ASCII letters and four non-ASCII letters that fold onto them.
inline uint32_t FoldRune(uint32_t r) {
  if (r >= 'a' && r <= 'z') return r - ('a' - 'A');
  switch (r) {
    case 0x212A:  // KELVIN SIGN
      return 'K';
    case 0x017F:  // LATIN SMALL LETTER LONG S
      return 'S';
    case 0x0130:  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    case 0x0131:  // LATIN SMALL LETTER DOTLESS I
      return 'I';
    default:
      // Other letters are compared as they stand, so 'é' and 'É' remain different.
      return r;
  }
}

// Walks both texts with an index each, because letters that fold together may differ in length:
// the Kelvin sign takes three bytes and 'k' takes one.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = a[i];
    unsigned char cb = b[j];
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && FoldRune(ca) != FoldRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    const DecodedRune ra = DecodeRune(a.substr(i));
    const DecodedRune rb = DecodeRune(b.substr(j));
    if (FoldRune(ra.rune) != FoldRune(rb.rune)) return false;
    i += ra.size;
    j += rb.size;
  }
  // Both texts must be used up, or "id" would equal "ids".
  return i == a.size() && j == b.size();
}

const char* KindOf(const ordered_json& v) {
  switch (v.type()) {
    // Binary counts as a string because that is how it is written out.
    case nlohmann::detail::value_t::string:
    case nlohmann::detail::value_t::binary:
      return "string";
    case nlohmann::detail::value_t::boolean:
      return "bool";
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_float:
      return "number";
    case nlohmann::detail::value_t::array:
      return "array";
    case nlohmann::detail::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// The member for `key` (see Find), or nullptr.
const ordered_json::object_t::value_type* FindMember(const ordered_json::object_t& members,
                                                     std::string_view key) {
  // An exact match wins wherever it stands; otherwise the last match without regard to case does.
  // For "id", {"ID":1,"Id":2} gives the member with 2.
  const ordered_json::object_t::value_type* folded = nullptr;
  for (const auto& member : members) {
    if (member.first == key) return &member;
    if (EqualFold(member.first, key)) folded = &member;
  }
  return folded;
}

std::string ShortTypeName(std::string_view type) {
  // "config.Server" becomes "Server"; a name without a dot is kept whole.
  size_t dot = type.rfind('.');
  return std::string(dot == std::string_view::npos ? type : type.substr(dot + 1));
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

std::string MarshalIndent(const nlohmann::ordered_json& value, std::string_view prefix,
                          std::string_view indent, WriteOptions options) {
  // `options` is this function's own copy, so the caller's settings are not changed.
  options.indented = true;
  options.prefix = prefix;
  options.indent = indent;
  return Marshal(value, options);
}

std::string MarshalIndent(const nlohmann::json& value, std::string_view prefix,
                          std::string_view indent, WriteOptions options) {
  options.indented = true;
  options.prefix = prefix;
  options.indent = indent;
  return Marshal(value, options);
}

void AppendMarshal(std::string& out, const nlohmann::ordered_json& value,
                   const WriteOptions& options) {
  // Appends behind whatever `out` holds. The temporary Writer dies at the end of this statement,
  // and its Sink then cuts `out` to the written length.
  Writer<nlohmann::ordered_json>(out, options).Write(value);
}

void AppendMarshal(std::string& out, const nlohmann::json& value, const WriteOptions& options) {
  // Members come out in key order whether or not sort_keys is set, since nlohmann::json stores
  // them that way.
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

Result<nlohmann::ordered_json> Parse(std::string_view text) {
  return Parser(text, /*first_only=*/false).Run();
}

Result<nlohmann::ordered_json> ParseFirst(std::string_view text) {
  // Text behind the first value is not an error here: "1 x" gives 1, where Parse would refuse the
  // x.
  return Parser(text, /*first_only=*/true).Run();
}

// Returns how many bytes of `piece` belong to the value once its end is found, or npos while more
// input is needed. The state lasts from call to call, so a piece may end anywhere, even after a
// backslash. {"a":1} 2 gives 7; leading blanks are counted as well.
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
          // The bad byte is counted in, so that the parser gets to see it.
          return i + 1;
        }
        break;
      case State::kNested:
        // Brackets inside a string must not change the depth, as in {"a":"}"}.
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
          // The kind of bracket is not compared: [} ends the value as well, and the parser then
          // reports the mismatch.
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
        // A number or a word ends at the first byte that cannot belong to it, and that byte is not
        // counted. Feeding "12" gives npos and a blank after it gives 0. If the input ends right
        // after the number, the caller must take that as the end.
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

const nlohmann::ordered_json* Find(const nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto* member = FindMember(object.get_ref<const nlohmann::ordered_json::object_t&>(), key);
  return member == nullptr ? nullptr : &member->second;
}

const nlohmann::json* Find(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const nlohmann::json::object_t&>();
  if (auto it = members.find(key); it != members.end()) return &it->second;
  const nlohmann::json* folded = nullptr;
  // The last match wins here too, but in key order and not document order. With {"Id":1,"ID":2}
  // the key "id" finds "Id", as "ID" sorts first.
  for (const auto& member : members) {
    if (EqualFold(member.first, key)) folded = &member.second;
  }
  return folded;
}

// ---------------------------------------------------------------------------------------------
// Fields

Fields::Fields(const nlohmann::ordered_json& value, std::string_view type)
    : object_(nullptr), type_(ShortTypeName(type)), state_(std::make_shared<ErrorState>()) {
  // The value is pointed to, not copied, and must outlive this object. A null acts like an object
  // without members and is no error, as in Go.
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    // object_ stays null, so every lookup misses and no later Mismatch can replace this error.
    state_->error =
        Errorf("json: cannot unmarshal {} into Go value of type {}", KindOf(value), type);
  }
}

// Sets *index to the member's position in the document, which Mismatch uses to order errors. For a
// missing member *index is left unset, so a caller must not read it without giving it a value
// first.
Fields::Found Fields::Lookup(std::string_view key, const nlohmann::ordered_json** member,
                             size_t* index) const {
  *member = nullptr;
  if (object_ == nullptr) return kMissing;
  const auto& members = object_->get_ref<const nlohmann::ordered_json::object_t&>();
  const auto* found = FindMember(members, key);
  if (found == nullptr) return kMissing;
  *member = &found->second;
  *index = static_cast<size_t>(found - &*members.begin());
  return found->second.is_null() ? kNull : kSet;
}

// The path "server" and the key "port" give "server.port"; at the top level the key stands alone.
std::string Fields::PathTo(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  std::string path = path_;
  path += '.';
  path += key;
  return path;
}

// The position of a member as a list of indexes from the root down: the first member of an object
// that is itself the third member is [2, 0].
std::vector<size_t> Fields::AtMember(size_t index) const {
  std::vector<size_t> at = at_;
  at.push_back(index);
  return at;
}

Fields::Found Fields::Mismatch(size_t index, std::string_view key, std::string_view what,
                               std::string_view go_type, size_t element) {
  // Positions compare from the left, so [0, 3] comes before [1], and a container's own position
  // before those of its items. On a tie the error recorded first stays.
  std::vector<size_t> at = AtMember(index);
  // The largest size_t, the value of -1, means that the member itself is wrong and not one of its
  // elements.
  if (element != static_cast<size_t>(-1)) at.push_back(element);
  // Go decodes in document order and keeps the first error; Get calls may come in any order.
  if (!state_->error || at < state_->at) {
    state_->error = Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what,
                           type_, PathTo(key), go_type);
    state_->at = std::move(at);
  }
  return kWrongType;
}

const nlohmann::ordered_json* Fields::Find(std::string_view key) const {
  // The qualified name is needed, since the member function hides the free one. A null member is
  // returned as such, and the error state is not touched.
  return object_ == nullptr ? nullptr : json::Find(*object_, key);
}

// Like the bool and number overloads, leaves *out alone unless it returns kSet, so a default put
// there beforehand survives a missing, null or mistyped member.
Fields::Found Fields::Get(std::string_view key, std::string* out) {
  const nlohmann::ordered_json* m;
  size_t i;
  Found found = Lookup(key, &m, &i);
  if (found != kSet) return found;
  if (!m->is_string()) return Mismatch(i, key, KindOf(*m), "string");
  *out = m->get_ref<const std::string&>();
  return kSet;
}

Fields::Found Fields::Get(std::string_view key, bool* out) {
  const nlohmann::ordered_json* m;
  size_t i;
  Found found = Lookup(key, &m, &i);
  if (found != kSet) return found;
  if (!m->is_boolean()) return Mismatch(i, key, KindOf(*m), "bool");
  *out = m->get<bool>();
  return kSet;
}

Fields::Found Fields::Get(std::string_view key, int64_t* out) {
  const nlohmann::ordered_json* m;
  size_t i;
  Found found = Lookup(key, &m, &i);
  if (found != kSet) return found;
  // Asked first because is_number_integer is also true for unsigned values, whose upper half would
  // not fit an int64_t.
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Mismatch(i, key, "number " + std::to_string(u), "int64");
    }
    *out = static_cast<int64_t>(u);
    return kSet;
  }
  if (m->is_number_integer()) {
    *out = m->get<int64_t>();
    return kSet;
  }
  if (m->is_number_float()) {
    // A number written with a point or an exponent is refused even if it is whole: 3.0 is reported
    // as "number 3".
    return Mismatch(i, key, "number " + GoFloat(m->get<double>()), "int64");
  }
  return Mismatch(i, key, KindOf(*m), "int64");
}

Fields::Found Fields::Get(std::string_view key, double* out) {
  const nlohmann::ordered_json* m;
  size_t i;
  Found found = Lookup(key, &m, &i);
  if (found != kSet) return found;
  // Integers are accepted as well; those beyond 2^53 may be rounded.
  if (!m->is_number()) return Mismatch(i, key, KindOf(*m), "float64");
  *out = m->get<double>();
  return kSet;
}

Fields::Found Fields::Get(std::string_view key, std::vector<std::string>* out) {
  const nlohmann::ordered_json* m;
  size_t i;
  Found found = Lookup(key, &m, &i);
  // A null empties the list, as Go sets a slice to nil, while a missing member leaves it as it
  // was.
  if (found == kNull) out->clear();
  if (found != kSet) return found;
  if (!m->is_array()) return Mismatch(i, key, KindOf(*m), "[]string");
  // Collected apart, so that a wrong element leaves *out untouched.
  std::vector<std::string> list;
  list.reserve(m->size());
  for (const auto& element : *m) {
    if (element.is_null()) {
      // A null element becomes an empty string, so the positions of the others are kept.
      list.emplace_back();
    } else if (element.is_string()) {
      list.push_back(element.get_ref<const std::string&>());
    } else {
      // Each earlier element added one entry, so the size of the list is the index of the wrong
      // one.
      return Mismatch(i, key, KindOf(element), "string", list.size());
    }
  }
  *out = std::move(list);
  return kSet;
}

Fields::Found Fields::Get(std::string_view key, nlohmann::ordered_json* out) {
  const nlohmann::ordered_json* m;
  size_t i;
  Found found = Lookup(key, &m, &i);
  // A null is a value for this type and is stored; a missing member leaves *out alone.
  if (found == kNull) *out = nullptr;
  if (found == kSet) *out = *m;
  return found;
}

Fields Fields::Object(std::string_view key, std::string_view type) {
  const nlohmann::ordered_json* m;
  // Set beforehand because Lookup leaves it alone for a missing member, and AtMember reads it
  // below in any case.
  size_t i = 0;
  Found found = Lookup(key, &m, &i);
  if (found != kSet) m = nullptr;
  if (m != nullptr && !m->is_object()) {
    Mismatch(i, key, KindOf(*m), type);
    m = nullptr;
  }
  // With no object behind it the result still works: its lookups miss and add no error, so calls
  // can be chained without a check. Sharing state_ lets errors found below compete with those of
  // this level.
  return Fields(m, ShortTypeName(type), PathTo(key), AtMember(i), state_);
}

Fields::Found Fields::Records(std::string_view key, std::string_view type,
                              const std::function<void(Fields&)>& each) {
  const nlohmann::ordered_json* m;
  size_t i;
  Found found = Lookup(key, &m, &i);
  if (found != kSet) return found;
  if (!m->is_array()) return Mismatch(i, key, KindOf(*m), "[]" + std::string(type));
  size_t n = 0;
  // All elements are checked before the first callback, so `each` runs for the whole list or not
  // at all.
  for (const auto& element : *m) {
    if (!element.is_object() && !element.is_null()) {
      return Mismatch(i, key, KindOf(element), type, n);
    }
    ++n;
  }
  std::string short_type = ShortTypeName(type);
  std::string path = PathTo(key);
  n = 0;
  for (const auto& element : *m) {
    // The member's position and then the element's index, so that of two bad records the earlier
    // one is reported.
    std::vector<size_t> at = AtMember(i);
    at.push_back(n++);
    // A null record is passed on as one with no members. The path names the list without an index,
    // as in "servers.port".
    Fields fields(element.is_object() ? &element : nullptr, short_type, path, std::move(at),
                  state_);
    // `fields` lives for this one round, so the callback must not keep a reference to it.
    each(fields);
  }
  return kSet;
}

}  // namespace base::json
