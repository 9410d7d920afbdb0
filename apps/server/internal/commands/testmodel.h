// Small embedding-model files made on the fly, for the tests and benchmarks of the router: a
// tokenizer.json with a given vocabulary and safetensors files in the F32 and I8 layouts.
#ifndef RUVO_COMMANDS_TESTMODEL_H_
#define RUVO_COMMANDS_TESTMODEL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ruvo::commands::testmodel {

// A matrix of values.size() / dim rows.
struct Model {
  size_t dim = 0;
  std::vector<float> values{};
};

// A tokenizer.json whose vocabulary gives pieces[i] the id i, and whose unknown token is `unk`.
std::string TokenizerJSON(const std::vector<std::string>& pieces, const std::string& unk);

// A safetensors file: the 8-byte little-endian header length, `header` and `data`.
std::string Safetensors(const std::string& header, const std::string& data);

// The F32 file of `m`; `rows` overrides the row count (needed when dim is 0).
std::string SafetensorsF32(const Model& m, size_t rows = 0);

// An I8 file of `bytes` (rows of `dim` values) with one F32 scale per row.
std::string SafetensorsI8(const std::vector<int8_t>& bytes, size_t dim,
                          const std::vector<float>& scales);

// One row per piece of deterministic pseudo-random values in [-1, 1).
Model Random(const std::vector<std::string>& pieces, size_t dim, uint64_t seed);

// Writes tokenizer.json and model.safetensors into `dir` (created when missing). Returns false
// when a file could not be written.
bool WriteModel(const std::string& dir, const std::string& tokenizer, const std::string& model);

}  // namespace ruvo::commands::testmodel

#endif  // RUVO_COMMANDS_TESTMODEL_H_
