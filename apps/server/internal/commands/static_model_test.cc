/*
 * Checks splitting, embedding and loading of the static model, mostly on files held in memory and
 * once on a real folder. The testmodel builders supply well-formed tokenizer and matrix files,
 * which MemFS serves to LoadStaticFS; the error cases also write headers by hand. Piece ids are
 * positions in the list given to the tokenizer builder, so the expected ids can be read off that
 * list. The error table depends on the order of the loader's checks, since only the first failing
 * one is reported.
 */
#include "commands/static_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "commands/testmodel.h"

namespace ruvo::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Files held in memory.
class MemFS final : public FileSource {
 public:
  // std::less<> lets ReadFile search by string_view without building a string.
  std::map<std::string, std::string, std::less<>> files;
  base::Result<std::string> ReadFile(std::string_view name, size_t max_bytes) const override {
    auto it = files.find(name);
    if (it == files.end()) return base::Failf("open {}: file does not exist", name);
    // A file of exactly `max_bytes` is accepted.
    if (it->second.size() > max_bytes) return base::Failf("read {}: file too large", name);
    return it->second;
  }
};

// "fi" and "##fi" are both present, so a test can tell a word's start (id 8) from its continuation
// (id 3).
const std::vector<std::string> kPieces = {"[UNK]", "play", "lo",  "##fi", "beats",
                                          "cafe",  "wi",   "-",   "fi",   "\u4e2d"};

// EXPECT_TRUE does not stop a test, so a failed load returns null and callers check the pointer
// with ASSERT_TRUE before using it.
std::shared_ptr<const Static> Load(const MemFS& fs) {
  base::Result<std::shared_ptr<const Static>> m = LoadStaticFS(fs);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : nullptr;
}

// The matrix values are random, so this suits tests of ids and sizes; tests of exact vectors write
// their own rows.
MemFS F32Model(std::vector<std::string> pieces, size_t dim, std::string unk = "[UNK]") {
  MemFS fs;
  testmodel::Model m = testmodel::Random(pieces, dim, 7);
  fs.files["tokenizer.json"] = testmodel::TokenizerJSON(pieces, unk);
  fs.files["model.safetensors"] = testmodel::SafetensorsF32(m);
  return fs;
}

TEST(StaticModelTest, SplitsTextIntoWordPieces) {
  MemFS fs = F32Model(kPieces, 4);
  // The vocabulary now has 11 pieces against a matrix made for 10; loading still succeeds, because
  // the two counts are not compared.
  fs.files["tokenizer.json"] = testmodel::TokenizerJSON(
      {"[UNK]", "play", "lo", "##fi", "beats", "cafe", "wi", "-", "fi", "\u4e2d", "big"}, "[UNK]");
  std::shared_ptr<const Static> m = Load(fs);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->unk(), 0);
  // "LoFi" shows the lower-casing and the "##" lookup together: "lo" is 2 and the rest, "##fi", is
  // 3.
  EXPECT_THAT(m->ids("Play LoFi\tbeats"), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(m->ids("CAFÉ"), ElementsAre(5));           // accents stripped after NFD
  EXPECT_THAT(m->ids("wi-fi"), ElementsAre(6, 7, 8));   // punctuation is a word of its own
  EXPECT_THAT(m->ids("fi\u4e2dfi"), ElementsAre(8, 9, 8));  // so is a CJK ideograph
  // "lo" and "##fi" match, but "##x" does not, so the pieces 2 and 3 are discarded.
  EXPECT_THAT(m->ids("lofix"), ElementsAre(0));          // partly covered: unk, not the pieces
  // Spaces, a control character and DEL all separate words and leave none behind.
  EXPECT_THAT(m->ids("  \x01\x7f "), IsEmpty());
  EXPECT_THAT(m->ids(""), IsEmpty());
}

TEST(StaticModelTest, WordsOfMoreThan100CharactersAreUnknown) {
  MemFS fs = F32Model({"[UNK]", "\u00e9", "##\u00e9"}, 2);
  std::shared_ptr<const Static> m = Load(fs);
  ASSERT_TRUE(m);
  std::string w100;
  // Two bytes per character make a limit counted in bytes fail here.
  for (int i = 0; i < 100; i++) w100 += "\u00e9";  // 100 characters, 200 bytes
  // Calls wordpiece directly, because ids would strip the accents and look up "e", which this
  // vocabulary lacks.
  std::vector<int64_t> ids = m->wordpiece(w100);
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 2);
  // One character more makes 101, and the whole word becomes the unknown id 0.
  EXPECT_THAT(m->wordpiece(w100 + "\u00e9"), ElementsAre(0));
}

TEST(StaticModelTest, EmbedsAsTheNormalisedSumOfRows) {
  MemFS fs;
  // Five rows of two values. The first belongs to "[UNK]" and is (9, 9), so adding it by mistake
  // would change every expected vector below.
  testmodel::Model model{
      .dim = 2, .values = {9, 9, /*play*/ 3, 0, /*lo*/ 0, 4, /*##fi*/ 0, 0, /*neg*/ -3, 0}};
  fs.files["tokenizer.json"] = testmodel::TokenizerJSON(
      {"[UNK]", "play", "lo", "##fi", "neg", "far"}, "[UNK]");
  fs.files["model.safetensors"] = testmodel::SafetensorsF32(model);
  std::shared_ptr<const Static> m = Load(fs);
  ASSERT_TRUE(m);
  // (3, 0) + (0, 4) = (3, 4), of length 5.
  EXPECT_THAT(m->Embed("play lo"), ElementsAre(0.6f, 0.8f));
  // Unknown words add nothing (the unk row is never added); a text of nothing else is empty.
  EXPECT_THAT(m->Embed("play zzz"), ElementsAre(1.0f, 0.0f));
  // Both words map to the unknown id, so no row is counted.
  EXPECT_THAT(m->Embed("zzz qqq"), IsEmpty());
  // "far" has id 5, beyond the matrix's 5 rows: skipped.
  EXPECT_THAT(m->Embed("far"), IsEmpty());
  // "##fi" owns a zero row, so the sum is twice (0, 4), or (0, 8), which scales to (0, 1).
  EXPECT_THAT(m->Embed("lofi lofi"), ElementsAre(0.0f, 1.0f));
  // Pieces that sum to zero give no vector.
  EXPECT_THAT(m->Embed("play neg"), IsEmpty());
  EXPECT_THAT(m->Embed("  "), IsEmpty());

  // Without the unknown token in the vocabulary, unknown words still add nothing.
  fs.files["tokenizer.json"] = testmodel::TokenizerJSON({"x", "play"}, "[UNK]");
  // "play" keeps id 1 in the shorter vocabulary, so it still selects the row (3, 0).
  m = Load(fs);
  ASSERT_TRUE(m);
  // wordpiece now returns -1 for "zzz", which Embed must skip before using an id as a row number.
  EXPECT_EQ(m->unk(), -1);
  EXPECT_THAT(m->Embed("play zzz"), ElementsAre(1.0f, 0.0f));
  EXPECT_THAT(m->Embed("zzz"), IsEmpty());

  // dim 0: every text is empty.
  fs.files["model.safetensors"] = testmodel::SafetensorsF32(testmodel::Model{.dim = 0, .values = {}},
                                                            /*rows=*/5);
  // "play" passes the row check because dim is 0, and the empty sum of squares then yields no
  // vector.
  m = Load(fs);
  ASSERT_TRUE(m);
  EXPECT_THAT(m->Embed("play"), IsEmpty());
}

TEST(StaticModelTest, LoadsI8WithRowScales) {
  MemFS fs;
  fs.files["tokenizer.json"] = testmodel::TokenizerJSON({"a", "b"}, "");
  // -128 and 127 are the ends of the int8 range, so a byte read as unsigned would show up in the
  // first value.
  fs.files["model.safetensors"] =
      testmodel::SafetensorsI8({-128, 127, 3, -4}, /*dim=*/2, {0.5f, 0.25f});
  std::shared_ptr<const Static> m = Load(fs);
  ASSERT_TRUE(m);
  // Row 0 is scaled by 0.5 and row 1 by 0.25: -128 * 0.5 = -64 and 3 * 0.25 = 0.75.
  EXPECT_THAT(m->matrix(), ElementsAre(-64.0f, 63.5f, 0.75f, -1.0f));
  EXPECT_EQ(m->rows(), 2u);
}

TEST(StaticModelTest, ReadsFromAFolder) {
  base::TempDir dir;
  MemFS fs = F32Model(kPieces, 3);
  ASSERT_TRUE(base::WriteFile(dir.path() + "/tokenizer.json", fs.files["tokenizer.json"]));
  ASSERT_TRUE(base::WriteFile(dir.path() + "/model.safetensors", fs.files["model.safetensors"]));
  // The DirFS is a temporary that dies with this statement; the model stays usable because the
  // loader keeps no reference to its source.
  base::Result<std::shared_ptr<const Static>> m = LoadStaticFS(DirFS(dir.path()));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->dim(), 3u);
  EXPECT_EQ((*m)->rows(), kPieces.size());
  // The error names tokenizer.json because that file is read first.
  EXPECT_EQ(LoadStaticFS(DirFS(dir.path() + "/none")).error().message(),
            "open " + dir.path() + "/none/tokenizer.json: no such file or directory");

  // What is not a plain file is refused unread: a FIFO would block, /dev/zero never ends.
  ASSERT_TRUE(base::RemoveAll(dir.path() + "/model.safetensors"));
  // tokenizer.json is still valid at this point, so the load gets as far as the FIFO.
  ASSERT_EQ(::mkfifo((dir.path() + "/model.safetensors").c_str(), 0600), 0);
  EXPECT_EQ(LoadStaticFS(DirFS(dir.path())).error().message(),
            "read " + dir.path() + "/model.safetensors: not a regular file (named pipe)");
  ASSERT_TRUE(base::RemoveAll(dir.path() + "/tokenizer.json"));
  // The link is judged by what it points to, a character device, and this time the first file read
  // is the one refused.
  ASSERT_EQ(::symlink("/dev/zero", (dir.path() + "/tokenizer.json").c_str()), 0);
  EXPECT_EQ(LoadStaticFS(DirFS(dir.path())).error().message(),
            "read " + dir.path() + "/tokenizer.json: not a regular file (character device)");
}

// Joins a hand-written JSON header with raw data; the offsets in the JSON count from the start of
// `data`.
std::string Header(const std::string& json, const std::string& data) {
  return testmodel::Safetensors(json, data);
}

// A case should fail at the check it is named for, so whatever the loader examines earlier has to
// be valid. The first three cases fail on the tokenizer, so their model "x" is never read; the
// others share a good tokenizer.
TEST(StaticModelTest, LoadErrors) {
  const std::string tok = testmodel::TokenizerJSON({"a", "b"}, "a");
  // The data of a 2 x 2 F32 matrix: 4 values of 4 bytes.
  const std::string f32x2x2(16, '\0');
  // Some numbers are chosen to slip past a weaker check. Shape [-2, -2] multiplies to 4 values,
  // which fits 16 bytes unless the sign is tested; 4611686018427387904 is 2^62, and times 4 it
  // wraps to 0; [2, 3] needs 24 bytes where 16 are given. The F16 scales have the right length, 8
  // bytes, so only their dtype is wrong.
  struct Case {
    std::string name;
    std::string tokenizer;  // empty: missing
    std::string model;      // "-": missing
    std::string want;
  } cases[] = {
      {"no tokenizer", "", "x", "open tokenizer.json: file does not exist"},
      {"tokenizer not JSON", "{", "x", "tokenizer.json: unexpected end of JSON input"},
      {"vocab of strings", R"({"model":{"vocab":{"a":"1"}}})", "x",
       "tokenizer.json: json: cannot unmarshal string into Go struct field "
       "tokenizerModel.model.vocab of type int"},
      {"no model file", tok, "-", "open model.safetensors: file does not exist"},
      {"short", tok, "1234567", "model.safetensors: too short"},
      {"header past the end", tok, std::string("\x09\0\0\0\0\0\0\0{}", 10),
       "model.safetensors: bad header"},
      {"header length near 2^64", tok, std::string(8, '\xff') + "{}", "model.safetensors: bad header"},
      {"header not JSON", tok, Header("{x", ""),
       "invalid character 'x' looking for beginning of object key string"},
      {"header not an object", tok, Header("[1]", ""),
       "json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {"no embeddings", tok, Header("{}", ""), "model.safetensors: need embeddings [rows, dim]"},
      {"shape of three", tok,
       Header(R"({"embeddings":{"dtype":"F32","shape":[2,2,1],"data_offsets":[0,16]}})", f32x2x2),
       "model.safetensors: need embeddings [rows, dim]"},
      {"negative offset", tok,
       Header(R"({"embeddings":{"dtype":"F32","shape":[2,2],"data_offsets":[-1,16]}})", f32x2x2),
       "model.safetensors: need embeddings [rows, dim]"},
      {"offsets past the data", tok,
       Header(R"({"embeddings":{"dtype":"F32","shape":[2,2],"data_offsets":[0,17]}})", f32x2x2),
       "model.safetensors: bad offsets"},
      {"offsets reversed", tok,
       Header(R"({"embeddings":{"dtype":"F32","shape":[2,2],"data_offsets":[16,0]}})", f32x2x2),
       "model.safetensors: bad offsets"},
      {"size mismatch", tok,
       Header(R"({"embeddings":{"dtype":"F32","shape":[2,3],"data_offsets":[0,16]}})", f32x2x2),
       "model.safetensors: size mismatch"},
      {"negative shape", tok,
       Header(R"({"embeddings":{"dtype":"F32","shape":[-2,-2],"data_offsets":[0,16]}})", f32x2x2),
       "model.safetensors: bad shape [rows, dim]"},
      {"shape too large to represent", tok,
       Header(R"({"embeddings":{"dtype":"F32","shape":[4611686018427387904,4],"data_offsets":[0,16]}})",
              f32x2x2),
       "model.safetensors: bad shape [rows, dim]"},
      {"product wraps to the data size", tok,
       Header(R"({"embeddings":{"dtype":"I8","shape":[4294967296,4294967296],"data_offsets":[0,0]},)"
              R"("scales":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})",
              ""),
       "model.safetensors: bad shape [rows, dim]"},
      {"I8 without scales", tok,
       Header(R"({"embeddings":{"dtype":"I8","shape":[2,2],"data_offsets":[0,4]}})", "abcd"),
       "model.safetensors: I8 needs F32 scales [rows]"},
      {"I8 scales of the wrong size", tok,
       Header(R"({"embeddings":{"dtype":"I8","shape":[2,2],"data_offsets":[0,4]},)"
              R"("scales":{"dtype":"F32","shape":[2],"data_offsets":[4,8]}})",
              "abcdefghijkl"),
       "model.safetensors: I8 needs F32 scales [rows]"},
      {"I8 scales not F32", tok,
       Header(R"({"embeddings":{"dtype":"I8","shape":[2,2],"data_offsets":[0,4]},)"
              R"("scales":{"dtype":"F16","shape":[2],"data_offsets":[4,12]}})",
              "abcdefghijkl"),
       "model.safetensors: I8 needs F32 scales [rows]"},
      {"I8 data not rows x dim", tok,
       Header(R"({"embeddings":{"dtype":"I8","shape":[2,2],"data_offsets":[0,3]},)"
              R"("scales":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
              "abcdefghijkl"),
       "model.safetensors: I8 needs F32 scales [rows]"},
      {"F16", tok,
       Header(R"({"embeddings":{"dtype":"F16","shape":[2,2],"data_offsets":[0,8]}})", f32x2x2),
       "model.safetensors: embeddings must be F32 or I8"},
      {"header over its bound", tok,
       Header(std::string(kMaxHeaderBytes, ' ') + "{}", ""), "model.safetensors: bad header"},
      {"NaN", tok,
       testmodel::SafetensorsF32(testmodel::Model{.dim = 2, .values = {1, 0, NAN, 1}}),
       "model.safetensors: embeddings hold a value that is not a finite number"},
      {"infinity", tok,
       testmodel::SafetensorsF32(testmodel::Model{.dim = 2, .values = {1, 0, 0, -INFINITY}}),
       "model.safetensors: embeddings hold a value that is not a finite number"},
      {"I8 with an infinite scale", tok, testmodel::SafetensorsI8({1, 2, 3, 4}, 2, {1, INFINITY}),
       "model.safetensors: embeddings hold a value that is not a finite number"},
  };
  for (const Case& c : cases) {
    MemFS fs;
    if (!c.tokenizer.empty()) fs.files["tokenizer.json"] = c.tokenizer;
    if (c.model != "-") fs.files["model.safetensors"] = c.model;
    base::Result<std::shared_ptr<const Static>> m = LoadStaticFS(fs);
    // Stops the test if a load succeeds, since there would be no error to compare. A wrong message
    // only marks its case as failed, and the loop goes on.
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ruvo::commands
