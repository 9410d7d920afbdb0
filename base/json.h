// JSON the way the Go encoding/json package reads and writes it.
//
// The DOM is nlohmann::ordered_json (members in record order) or nlohmann::json (members in
// ascending byte order of their keys); use it directly. This header adds what nlohmann does not
// do the Go way:
//   - one writer that prints exactly the bytes Go's json.Marshal / json.MarshalIndent print;
//   - a parser with Go's rules and error texts (whole document, or the first value only);
//   - lookup of keys without regard to case, and a small reader (`Fields`) that fills a record
//     the way json.Unmarshal fills a struct: unknown keys ignored, strict types, null versus
//     missing versus empty kept apart.
//
// Nothing here throws. All functions are safe to call from several threads at once on distinct
// or unchanging data; a `Fields` object is not thread-safe.
#ifndef RUVO_BASE_JSON_H_
#define RUVO_BASE_JSON_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::json {

// ---------------------------------------------------------------------------------------------
// Writing

struct WriteOptions {
  // Members of every object in Go's map order (ascending byte order of the raw keys) instead of
  // the DOM's own order. nlohmann::json is always in that order already.
  bool sort_keys = false;
  // "<", ">" and "&" inside strings (keys included) as \u003c, \u003e and \u0026: Go's default
  // (what json.Encoder.SetEscapeHTML(false) turns off).
  bool escape_html = true;
  // Go's MarshalIndent layout: every member and element on a line of its own that starts with
  // `prefix` and one `indent` per level of nesting (the first line carries no prefix), "key":
  // value with one blank after the colon, and empty objects and arrays as {} and [].
  bool indented = false;
  std::string prefix{};
  std::string indent{};
};

// The bytes Go's json.Marshal prints for the same value (json.MarshalIndent with
// options.indented). Strings: `"` and `\` escaped; \n \r \t \b \f as such (the form of Go 1.22
// and later; older Go wrote \u0008 and \u000c); other bytes below 0x20 as \u00XX; U+2028 and
// U+2029 always as \u2028 and \u2029; every byte that is not part of valid UTF-8 as \ufffd;
// everything else unchanged. Numbers: integers (int64/uint64) as integers; floating-point values
// in Go's float64 form (shortest text that reads back the same; plain notation from 1e-6 up to
// below 1e21, else exponent form such as 1e+21 and 1e-7; an integral value without ".0"; -0 as
// "-0"). Binary values are written as standard base64 strings, like Go's []byte.
// Go refuses to encode NaN and ±Inf; Marshal writes null for them instead (MarshalStrict fails).
std::string Marshal(const nlohmann::ordered_json& value, const WriteOptions& options = {});
std::string Marshal(const nlohmann::json& value, const WriteOptions& options = {});

// Marshal with options.indented set and the given prefix and indent: Go's json.MarshalIndent.
std::string MarshalIndent(const nlohmann::ordered_json& value, std::string_view prefix,
                          std::string_view indent, WriteOptions options = {});
std::string MarshalIndent(const nlohmann::json& value, std::string_view prefix,
                          std::string_view indent, WriteOptions options = {});

// Like Marshal, but appends to `out` (no temporary string). Hot paths reuse one buffer.
void AppendMarshal(std::string& out, const nlohmann::ordered_json& value,
                   const WriteOptions& options = {});
void AppendMarshal(std::string& out, const nlohmann::json& value, const WriteOptions& options = {});

// Like Marshal, but fails as Go does on a NaN or infinite number: "json: unsupported value: NaN"
// ("+Inf", "-Inf").
Result<std::string> MarshalStrict(const nlohmann::ordered_json& value,
                                  const WriteOptions& options = {});
Result<std::string> MarshalStrict(const nlohmann::json& value, const WriteOptions& options = {});

// One JSON string, quotes included, escaped exactly as Marshal escapes strings. For JSON built
// by hand: out += "{\"text\":" + Quote(text) + "}".
std::string Quote(std::string_view text, bool escape_html = true);
void AppendQuote(std::string& out, std::string_view text, bool escape_html = true);

// ---------------------------------------------------------------------------------------------
// Parsing
//
// Both parsers follow Go: white space is " \t\r\n"; a string's bytes that are not valid UTF-8
// and \u escapes of unpaired surrogates become U+FFFD (nlohmann's own parser refuses both);
// when a key appears twice the later value wins (in the position of the first); objects may
// nest 10000 deep. Integers that fit are stored as integers (non-negative ones as unsigned,
// like nlohmann's parser), others as double; a number too large for a double fails as Go fails
// decoding it into an interface value. Error texts are Go's: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", "invalid character '}' after object
// key", "json: cannot unmarshal number 1e400 into Go value of type float64", ...

// "EOF": what ParseFirst returns for input that holds nothing but white space (Go's io.EOF).
extern const Error kEOF;

// The one JSON value that `text` holds, like Go's json.Unmarshal: anything but white space after
// it is an error ("invalid character 'x' after top-level value").
Result<nlohmann::ordered_json> Parse(std::string_view text);

// The first JSON value of `text`, like one call of Go's json.Decoder.Decode (how Go services read
// request bodies): leading white space is skipped and whatever follows the value is ignored.
// Empty or white-space-only input fails with kEOF; input that ends inside the value with
// "unexpected EOF".
Result<nlohmann::ordered_json> ParseFirst(std::string_view text);

// Finds where the first JSON value of a text ends while the text arrives piece by piece, so that
// a reader can stop reading as soon as the value is whole (as Go's json.Decoder reads no further
// than it needs). It follows only nesting and strings; ParseFirst judges the value afterwards.
// A value ends with its closing bracket or quote; a number, true, false or null with the first
// byte that cannot continue it; a byte that cannot begin a value ends the scan at once.
class FirstValueScanner {
 public:
  // Looks at the next piece of the text. Returns the number of bytes of `piece` that belong to
  // the text up to the end of the value, once the value is whole (then done() is true and later
  // pieces are not looked at); std::string_view::npos while it is not.
  size_t Feed(std::string_view piece);
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kStart, kNested, kString, kScalar, kDone };
  State state_ = State::kStart;
  size_t depth_ = 0;        // open brackets, in kNested
  bool in_string_ = false;  // in kNested
  bool escaped_ = false;    // the last byte was a backslash inside a string
};

// ---------------------------------------------------------------------------------------------
// Reading records

// The member of `object` named `key`, matched the way Go matches keys to struct fields: the exact
// spelling if the object has it, else the last member whose key equals `key` without regard to
// case (Go keeps the last of several). Case is folded for ASCII letters and for the four
// non-ASCII letters that fold onto ASCII ones (K KELVIN SIGN, LONG S, dotted and dotless I);
// other non-ASCII letters must match exactly. Returns nullptr when there is no such member or
// `object` is not an object. The pointer lives as long as the member.
const nlohmann::ordered_json* Find(const nlohmann::ordered_json& object, std::string_view key);
const nlohmann::json* Find(const nlohmann::json& object, std::string_view key);

// Fields reads the members of one JSON object into a record the way Go's json.Unmarshal fills a
// struct. Each Get looks its key up with Find and stores the value in the caller's field:
//   - key missing: the field is left as it is (so it keeps the default the caller put there);
//   - value null: the field is left as it is, except for the forms that can be absent
//     (std::optional, which is reset, and nlohmann::ordered_json, which becomes null) and string
//     lists, which are cleared (Go sets a nil slice); use std::optional<std::vector<...>> to
//     tell a null list from an empty one;
//   - value of the wrong type: the field is left as it is and the error is recorded. Reading
//     goes on (as in Go) and error() returns the first error in document order, as Go does.
// Error texts follow Go's: "json: cannot unmarshal number into Go struct field Query.text of type
// string", where "Query" is the short name of the innermost record type and "text" the path of
// keys from the top (as the caller spelt them, "agent.model" for a nested record). A number read
// into an int64 that has a fraction, an exponent or is out of range fails with its value:
// "json: cannot unmarshal number 1.5 into Go struct field Query.n of type int64" (Go quotes the
// literal as written; here the value is printed in Go's float form, so 1e3 reads "1000").
//
// Unknown keys are ignored. The object must outlive the Fields and every Fields made from it.
// Not thread-safe.
class Fields {
 public:
  // What a Get found.
  enum Found { kMissing, kNull, kSet, kWrongType };

  // Reads `value` as a record of type `type`, a Go-style name ("core.Query") used in error texts.
  // A null value reads as a record with no members; any other value that is not an object is an
  // error: "json: cannot unmarshal array into Go value of type core.Query".
  Fields(const nlohmann::ordered_json& value, std::string_view type);

  Found Get(std::string_view key, std::string* out);
  Found Get(std::string_view key, bool* out);
  Found Get(std::string_view key, int64_t* out);
  Found Get(std::string_view key, double* out);  // any number
  // A list of strings; null clears the list, a null element reads as "".
  Found Get(std::string_view key, std::vector<std::string>* out);
  // Any JSON value, copied as it is (null included).
  Found Get(std::string_view key, nlohmann::ordered_json* out);
  // Go's pointer fields: null resets `out`, a value of the right type sets it.
  template <typename T>
  Found Get(std::string_view key, std::optional<T>* out) {
    T value{};
    Found found = Get(key, &value);
    if (found == kNull) out->reset();
    if (found == kSet) *out = std::move(value);
    return found;
  }

  // The nested record under `key`, read as type `type` ("config.Agent"). Missing or null gives a
  // Fields that finds nothing; a value that is not an object is recorded as an error and also
  // gives a Fields that finds nothing. Errors of the nested Fields are reported by this one.
  Fields Object(std::string_view key, std::string_view type);

  // The list of records under `key`, each element of type `type`: calls `each` with a Fields for
  // every element in order (a null element reads as an empty record). A value that is not a
  // list, or an element that is neither an object nor null, is an error; `each` is then called
  // for no element at all.
  Found Records(std::string_view key, std::string_view type,
                const std::function<void(Fields&)>& each);

  // The member under `key` as it is (see Find), or nullptr.
  const nlohmann::ordered_json* Find(std::string_view key) const;

  // The first error met by this Fields or by any Fields made from it, or nullopt.
  std::optional<Error> error() const { return state_->error; }
  bool ok() const { return !state_->error.has_value(); }

 private:
  // The first error in document order, shared by a Fields and those made from it.
  struct ErrorState {
    std::optional<Error> error;
    std::vector<size_t> at;  // where it was met: member and element indexes from the top
  };

  Fields(const nlohmann::ordered_json* object, std::string type, std::string path,
         std::vector<size_t> at, std::shared_ptr<ErrorState> state)
      : object_(object),
        type_(std::move(type)),
        path_(std::move(path)),
        at_(std::move(at)),
        state_(std::move(state)) {}
  // Looks `key` up: kMissing, kNull or kSet, with the member and its index for kNull and kSet.
  Found Lookup(std::string_view key, const nlohmann::ordered_json** member, size_t* index) const;
  // Records a type error for the member at `index` (and its element `element`, if not -1).
  Found Mismatch(size_t index, std::string_view key, std::string_view what,
                 std::string_view go_type, size_t element = static_cast<size_t>(-1));
  std::string PathTo(std::string_view key) const;
  std::vector<size_t> AtMember(size_t index) const;

  const nlohmann::ordered_json* object_;  // nullptr: a record with no members
  std::string type_;                      // short name of the record type ("Query")
  std::string path_;                      // keys from the top, joined with "."
  std::vector<size_t> at_;                // member and element indexes of this record
  std::shared_ptr<ErrorState> state_;
};

}  // namespace base::json

#endif  // RUVO_BASE_JSON_H_
