/*
 * Turns a text into the ids of its word pieces and sums the matching matrix rows into one scaled
 * vector, using a model built from two files. LoadStaticFS reads the vocabulary first, then the
 * matrix, and fills a Static that its callers receive as const. Embed goes through ids, which
 * normalises the text with Prepare, cuts it with Classify and hands each word to wordpiece.
 * Failures while loading come back as error results, whereas an unknown word or a text without a
 * usable vector is an ordinary outcome of embedding.
 */
#include "commands/static_model.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"

namespace ruvo::commands {

namespace {

using Json = nlohmann::ordered_json;

base::Error ModelError(std::string_view what) {
  return base::Error("model.safetensors: " + std::string(what));
}

// Go's name of a JSON value's kind in decoding errors.
std::string_view KindName(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// An integer JSON number as int64, or nothing (fractions, exponents and other kinds refused).
std::optional<int64_t> AsInt64(const Json& v) {
  // Unsigned is tested first because is_number_integer also holds for unsigned values, and reading
  // 2^63 or more as int64 would wrap to a negative number.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> AsUint64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // A negative number is refused, not cast: -1 as an offset would otherwise become 2^64 - 1.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// One entry of the safetensors header.
struct Tensor {
  std::string Dtype;
  std::vector<int64_t> Shape;
  std::vector<uint64_t> Offsets;
};

// Decodes a header entry; nothing when it does not decode as a tensor record.
std::optional<Tensor> DecodeTensor(const Json* v) {
  if (v == nullptr) return std::nullopt;
  Tensor t;
  // A JSON null decodes as an empty record; LoadStaticFS then turns it away for its missing shape
  // or dtype.
  if (v->is_null()) return t;
  if (!v->is_object()) return std::nullopt;
  base::json::Fields f(*v, "commands.tensor");
  f.Get("dtype", &t.Dtype);
  if (!f.ok()) return std::nullopt;
  // An absent or null list stays empty and is no error here; the caller checks the lengths it
  // needs. One bad element fails the whole record.
  if (const Json* shape = f.Find("shape"); shape != nullptr && !shape->is_null()) {
    if (!shape->is_array()) return std::nullopt;
    for (const Json& n : *shape) {
      std::optional<int64_t> x = AsInt64(n);
      if (!x) return std::nullopt;
      t.Shape.push_back(*x);
    }
  }
  if (const Json* offsets = f.Find("data_offsets"); offsets != nullptr && !offsets->is_null()) {
    if (!offsets->is_array()) return std::nullopt;
    for (const Json& n : *offsets) {
      std::optional<uint64_t> x = AsUint64(n);
      if (!x) return std::nullopt;
      t.Offsets.push_back(*x);
    }
  }
  return t;
}

uint64_t LittleEndian64(const unsigned char* p) {
  uint64_t v = 0;
  // Starts at the most significant byte, p[7]: the bytes 09 01 followed by six zeros give 1 * 256
  // + 9 = 265.
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

float LittleEndianFloat(const unsigned char* p) {
  // Each byte is widened before its shift; left as unsigned char it would be promoted to int, and
  // a top byte of 0x80 or more would reach the sign bit.
  uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return std::bit_cast<float>(v);
}

base::Result<void> DecodeTokenizer(const std::string& text,
                                   std::unordered_map<std::string, int64_t>* vocab,
                                   std::string* unk_token) {
  base::Result<Json> doc = base::json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  base::json::Fields top(*doc, "commands.tokenizerFile");
  if (!top.ok()) return base::Fail(*top.error());
  base::json::Fields model = top.Object("model", "commands.tokenizerModel");
  model.Get("unk_token", unk_token);
  if (!top.ok()) return base::Fail(*top.error());
  const Json* v = model.Find("vocab");
  // A tokenizer without a vocabulary is accepted: the map stays empty, and every word then becomes
  // the unknown id.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) {
    return base::Failf("json: cannot unmarshal {} into Go struct field tokenizerModel.model.vocab "
                       "of type map[string]int",
                       KindName(*v));
  }
  // On a bad id the entries stored before it stay in `vocab`; LoadStaticFS passes a local map,
  // which is dropped with the error.
  for (const auto& [piece, id] : v->items()) {
    std::optional<int64_t> n = AsInt64(id);
    if (!n) {
      return base::Failf("json: cannot unmarshal {} into Go struct field tokenizerModel.model.vocab "
                         "of type int",
                         KindName(id));
    }
    (*vocab)[piece] = *n;
  }
  return {};
}

// The ICU decomposition, owned by ICU and safe to share.
// Null when ICU's data cannot be loaded: texts are then left undecomposed.
const icu::Normalizer2* Nfd() {
  // A function-local static is initialised once even when threads race to it, and the outcome,
  // null included, holds for the rest of the process.
  static const icu::Normalizer2* const nfd = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    return U_FAILURE(status) ? nullptr : n;
  }();
  return nfd;
}

// The text lower-cased, decomposed and without nonspacing marks, as code points.
std::u32string Prepare(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    // ASCII has nothing to decompose and no marks to remove, so adding 32 to a capital ('A' 65 to
    // 'a' 97) does all that the path below would, without ICU.
    for (char c : text) out.push_back(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return out;
  }
  std::string lowered = base::ToLower(text);  // invalid bytes become U+FFFD
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(lowered);
  icu::UnicodeString d = u;
  if (const icu::Normalizer2* nfd = Nfd()) {
    UErrorCode status = U_ZERO_ERROR;
    d = nfd->normalize(u, status);
    // On failure the lower-cased text is used as it is, so a letter and accent held in one code
    // point stay together.
    if (U_FAILURE(status)) d = u;
  }
  for (int32_t i = 0; i < d.length();) {
    UChar32 c = d.char32At(i);
    // Steps by one or two UTF-16 units, so a surrogate pair is read as one character. U+00E9
    // arrives here as U+0065 and U+0301, and the second is dropped as a mark.
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

enum class Class { kSpace, kAlone, kWord };

// The order of the tests matters: control characters go first, so that what is left below 0x80 is
// printable and needs no ICU lookup.
Class Classify(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return Class::kSpace;
  if (c < 0x80) {
    if (c == ' ') return Class::kSpace;
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum ? Class::kWord : Class::kAlone;  // every other printable ASCII is P or S
  }
  UChar32 u = static_cast<UChar32>(c);
  if (u_isUWhiteSpace(u)) return Class::kSpace;
  // U+FFFD is in category S, so an invalid byte in the text ends the word before it and stands
  // alone.
  if ((U_GET_GC_MASK(u) & (U_GC_P_MASK | U_GC_S_MASK)) != 0) return Class::kAlone;
  // Only this block is cut character by character; ideographs outside it, such as U+3400, fall
  // through to kWord and stay joined to their neighbours.
  if (c >= 0x4E00 && c <= 0x9FFF) return Class::kAlone;
  return Class::kWord;
}

}  // namespace

base::Result<std::string> DirFS::ReadFile(std::string_view name, size_t max_bytes) const {
  return base::ReadRegularFile(base::JoinPath({dir_, name}), max_bytes);
}

std::vector<int64_t> Static::wordpiece(std::string_view word) const {
  // Byte offsets of the word's characters, and its end.
  std::vector<size_t> at;
  for (size_t i = 0; i < word.size();) {
    at.push_back(i);
    // Advances by at least one byte, so the loop ends whatever size DecodeRune reports.
    i += std::max<size_t>(1, base::DecodeRune(word.substr(i)).size);
  }
  // Checked before the end offset is added, while at.size() is still the number of characters. The
  // limit also bounds the search below to 100 * 101 / 2 = 5050 lookups.
  if (at.size() > 100) return {unk_};
  at.push_back(word.size());

  std::vector<int64_t> out;
  std::string piece;
  size_t start = 0;  // index into `at`
  while (start + 1 < at.size()) {
    bool found = false;
    // Tries the longest remaining part first and shortens it by whole characters. With "lo" and
    // "##fi" known, "lofi" misses on "lofi" and "lof", hits "lo", moves start to 2 and then hits
    // "##fi".
    for (size_t end = at.size() - 1; end > start; end--) {
      std::string_view part = word.substr(at[start], at[end] - at[start]);
      auto it = vocab_.end();
      if (start == 0) {
        it = vocab_.find(part);
      } else {
        piece.assign("##");
        piece.append(part);
        it = vocab_.find(piece);
      }
      if (it != vocab_.end()) {
        out.push_back(it->second);
        start = end;
        found = true;
        break;
      }
    }
    // Pieces already found are given up, so a word is either covered completely or yields the one
    // unknown id.
    if (!found) return {unk_};
  }
  return out;
}

std::vector<int64_t> Static::ids(std::string_view text) const {
  std::u32string chars = Prepare(text);
  std::vector<int64_t> out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::vector<int64_t> pieces = wordpiece(word);
    out.insert(out.end(), pieces.begin(), pieces.end());
    word.clear();
  };
  for (char32_t c : chars) {
    switch (Classify(c)) {
      case Class::kSpace:
        flush();
        break;
      case Class::kAlone:
        // Ends the word before the character, then sends the character through wordpiece by
        // itself. In "wi-fi" the last part therefore starts a new word and is looked up as "fi",
        // not "##fi".
        flush();
        base::AppendRune(&word, c);
        flush();
        break;
      case Class::kWord:
        base::AppendRune(&word, c);
        break;
    }
  }
  // The last word has no separator after it to flush it.
  flush();
  return out;
}

std::vector<float> Static::Embed(std::string_view text) const {
  std::vector<float> v(dim_, 0.0f);
  size_t counted = 0;
  for (int64_t id : ids(text)) {
    // The second test covers a vocabulary without the unknown token, where unk_ is -1, and any
    // negative id stored in the file.
    if (id == unk_ || id < 0) continue;
    uint64_t row = static_cast<uint64_t>(id);
    // The vocabulary may name more ids than the matrix has rows, and those must not be read. With
    // dim_ 0, rows() is 0 too; the id is let through, nothing is added, and the zero sum below
    // gives the empty result.
    if (row >= rows() && dim_ > 0) continue;
    const float* r = emb_.data() + row * dim_;
    for (size_t i = 0; i < dim_; i++) v[i] += r[i];
    counted++;
  }
  if (counted == 0) return {};
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  // Adding rows in float can overflow to infinity even though each stored value is finite; such a
  // sum has no direction to keep.
  if (sum == 0 || !std::isfinite(sum)) return {};
  // For (3, 4) the sum is 25 and the scale 0.2, which gives (0.6, 0.8).
  float scale = static_cast<float>(1 / std::sqrt(sum));
  for (float& x : v) x *= scale;
  return v;
}

base::Result<std::shared_ptr<const Static>> LoadStaticFS(const FileSource& folder) {
  auto model = std::make_shared<Static>();

  base::Result<std::string> tok = folder.ReadFile("tokenizer.json", kMaxTokenizerBytes);
  if (!tok) return base::Fail(tok.error());
  std::unordered_map<std::string, int64_t> vocab;
  std::string unk_token;
  if (base::Result<void> r = DecodeTokenizer(*tok, &vocab, &unk_token); !r) {
    return base::Fail(base::Prefix("tokenizer.json", r.error()));
  }

  base::Result<std::string> file = folder.ReadFile("model.safetensors", kMaxModelBytes);
  if (!file) return base::Fail(file.error());
  const std::string& data = *file;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() < 8) return base::Fail(ModelError("too short"));
  uint64_t n = LittleEndian64(bytes);
  // Compares n with what is left after the length field; n + 8 could wrap for a length near 2^64
  // and pass. The first test needs the size check above, or the subtraction would wrap.
  if (n > data.size() - 8 || n > kMaxHeaderBytes) return base::Fail(ModelError("bad header"));
  base::Result<Json> header = base::json::Parse(std::string_view(data).substr(8, n));
  if (!header) return base::Fail(header.error());
  if (!header->is_object() && !header->is_null()) {
    return base::Failf("json: cannot unmarshal {} into Go value of type "
                       "map[string]json.RawMessage",
                       KindName(*header));
  }
  auto entry = [&](std::string_view key) -> const Json* {
    if (!header->is_object()) return nullptr;
    auto it = header->find(std::string(key));
    return it == header->end() ? nullptr : &*it;
  };
  std::optional<Tensor> emb = DecodeTensor(entry("embeddings"));
  if (!emb || emb->Shape.size() != 2 || emb->Offsets.size() != 2) {
    return base::Fail(ModelError("need embeddings [rows, dim]"));
  }
  // Offsets in the header count from the end of the header, so they are checked against this area
  // and added to base_ptr.
  const uint64_t area = data.size() - 8 - n;
  const unsigned char* base_ptr = bytes + 8 + n;
  const uint64_t begin = emb->Offsets[0];
  const uint64_t end = emb->Offsets[1];
  if (end > area || begin > end) return base::Fail(ModelError("bad offsets"));

  // rows x dim values, checked before anything is reserved for them.
  auto count = [&]() -> std::optional<uint64_t> {
    if (emb->Shape[0] < 0 || emb->Shape[1] < 0) return std::nullopt;
    uint64_t values;
    uint64_t bytes4;
    // Without the overflow test, 2^32 x 2^32 would wrap to 0 values and match an empty data range.
    // The product with 4 is tested too, so the F32 branch can multiply by 4 freely.
    if (__builtin_mul_overflow(static_cast<uint64_t>(emb->Shape[0]),
                               static_cast<uint64_t>(emb->Shape[1]), &values) ||
        __builtin_mul_overflow(values, uint64_t{4}, &bytes4)) {
      return std::nullopt;
    }
    return values;
  };
  // The matrix as held in memory, which for an I8 file is four times the file's data (an F32
  // matrix is bounded by its file).
  auto tooLarge = [&](uint64_t values) {
    return values > kMaxModelBytes / sizeof(float)
               ? std::optional<base::Error>(ModelError(fmt::format(
                     "embeddings too large ({} x {} values; at most {} bytes)", emb->Shape[0],
                     emb->Shape[1], kMaxModelBytes)))
               : std::nullopt;
  };
  // A negative size becomes a huge number here; both branches call count(), which refuses it,
  // before these are used.
  const uint64_t rows = static_cast<uint64_t>(emb->Shape[0]);
  const uint64_t dim = static_cast<uint64_t>(emb->Shape[1]);

  if (emb->Dtype == "F32") {
    std::optional<uint64_t> values = count();
    if (!values) return base::Fail(ModelError("bad shape [rows, dim]"));
    if (*values * 4 != end - begin) return base::Fail(ModelError("size mismatch"));
    model->emb_.resize(*values);
    const unsigned char* p = base_ptr + begin;
    for (uint64_t i = 0; i < *values; i++) model->emb_[i] = LittleEndianFloat(p + 4 * i);
  } else if (emb->Dtype == "I8") {
    std::optional<uint64_t> values = count();
    if (!values) return base::Fail(ModelError("bad shape [rows, dim]"));
    std::optional<Tensor> scales = DecodeTensor(entry("scales"));
    uint64_t scale_bytes = 0;
    // Evaluated left to right: the offsets are known to be in order before they are subtracted. I8
    // takes one byte per value, so the data length must equal the number of values, and the scales
    // must fill 4 bytes per row.
    if (!scales || scales->Dtype != "F32" || scales->Offsets.size() != 2 ||
        scales->Offsets[0] > scales->Offsets[1] || scales->Offsets[1] > area ||
        __builtin_mul_overflow(rows, uint64_t{4}, &scale_bytes) ||
        scales->Offsets[1] - scales->Offsets[0] != scale_bytes || end - begin != *values) {
      return base::Fail(ModelError("I8 needs F32 scales [rows]"));
    }
    if (auto e = tooLarge(*values)) return base::Fail(*e);
    model->emb_.resize(*values);
    const unsigned char* p = base_ptr + begin;
    const unsigned char* s = base_ptr + scales->Offsets[0];
    for (uint64_t r = 0; r < rows; r++) {
      float scale = LittleEndianFloat(s + 4 * r);
      for (uint64_t c = 0; c < dim; c++) {
        uint64_t i = r * dim + c;
        // The cast to int8_t restores the sign: byte 0x80 is -128, and with a scale of 0.5 it is
        // stored as -64.
        model->emb_[i] = static_cast<float>(static_cast<int8_t>(p[i])) * scale;
      }
    }
  } else {
    return base::Fail(ModelError("embeddings must be F32 or I8"));
  }

  // Runs on the finished floats, so it also catches an I8 row spoilt by an infinite or NaN scale.
  for (float v : model->emb_) {
    if (!std::isfinite(v)) {
      return base::Fail(ModelError("embeddings hold a value that is not a finite number"));
    }
  }

  model->dim_ = dim;
  for (auto& [piece, id] : vocab) model->vocab_.emplace(piece, id);
  auto unk = model->vocab_.find(unk_token);
  model->unk_ = unk == model->vocab_.end() ? -1 : unk->second;
  return std::shared_ptr<const Static>(std::move(model));
}

}  // namespace ruvo::commands
