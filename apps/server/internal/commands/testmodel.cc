/*
 * Builds small model files as byte strings in memory and writes them to disk. Tensor values become
 * little-endian bytes, a JSON header records their type, shape and offsets, and Safetensors joins
 * the two. The tokenizer and the model are made separately, so rows match token ids when both come
 * from the same list of pieces.
 */
#include "commands/testmodel.h"

#include <bit>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"

namespace ruvo::commands::testmodel {

namespace {

// Shifting takes the lowest byte first whatever the host's byte order: 1.0f, bits 0x3F800000,
// becomes 00 00 80 3F.
void PutFloat(std::string* out, float f) {
  uint32_t v = std::bit_cast<uint32_t>(f);
  for (int i = 0; i < 4; i++) out->push_back(static_cast<char>(v >> (8 * i) & 0xff));
}

}  // namespace

std::string TokenizerJSON(const std::vector<std::string>& pieces, const std::string& unk) {
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  // A repeated piece overwrites its earlier id, so the vocabulary then has fewer entries than the
  // list.
  for (size_t i = 0; i < pieces.size(); i++) vocab[pieces[i]] = i;
  nlohmann::ordered_json doc = {{"version", "1.0"},
                                {"model", {{"type", "WordPiece"}, {"unk_token", unk}, {"vocab", vocab}}}};
  return base::json::Marshal(doc);
}

std::string Safetensors(const std::string& header, const std::string& data) {
  std::string out;
  uint64_t n = header.size();
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(n >> (8 * i) & 0xff));
  return out + header + data;
}

std::string SafetensorsF32(const Model& m, size_t rows) {
  if (rows == 0 && m.dim > 0) rows = m.values.size() / m.dim;
  std::string data;
  data.reserve(m.values.size() * 4);
  for (float f : m.values) PutFloat(&data, f);
  nlohmann::ordered_json header = {
      {"__metadata__", {{"format", "pt"}}},
      {"embeddings", {{"dtype", "F32"}, {"shape", {rows, m.dim}}, {"data_offsets", {0, data.size()}}}}};
  return Safetensors(base::json::Marshal(header), data);
}

std::string SafetensorsI8(const std::vector<int8_t>& bytes, size_t dim,
                          const std::vector<float>& scales) {
  std::string data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Offsets count from the start of the data, not of the file: 2 rows of 3 bytes put the scales at
  // 6 to 14.
  size_t scale_begin = data.size();
  for (float f : scales) PutFloat(&data, f);
  nlohmann::ordered_json header = {
      {"embeddings",
       {{"dtype", "I8"}, {"shape", {scales.size(), dim}}, {"data_offsets", {0, bytes.size()}}}},
      {"scales",
       {{"dtype", "F32"}, {"shape", {scales.size()}}, {"data_offsets", {scale_begin, data.size()}}}}};
  return Safetensors(base::json::Marshal(header), data);
}

Model Random(const std::vector<std::string>& pieces, size_t dim, uint64_t seed) {
  Model m{.dim = dim, .values = {}};
  m.values.reserve(pieces.size() * dim);
  // The + 1 gives seed 0 the state 1; from state 0 the shifts below would yield nothing but zeros.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < pieces.size() * dim; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The shift leaves 53 bits, which a double holds exactly; dividing by 2^52 gives 0 up to 2,
    // and the subtraction centres that on 0.
    m.values.push_back(static_cast<float>(static_cast<double>(x >> 11) / 4503599627370496.0 - 1.0));
  }
  return m;
}

bool WriteModel(const std::string& dir, const std::string& tokenizer, const std::string& model) {
  return base::MkdirAll(dir).has_value() &&
         base::WriteFile(dir + "/tokenizer.json", tokenizer).has_value() &&
         base::WriteFile(dir + "/model.safetensors", model).has_value();
}

}  // namespace ruvo::commands::testmodel
