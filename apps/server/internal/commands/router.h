// The command router: ranks the catalogue's cards for a short request by reciprocal-rank fusion
// of the keyword index and, when an embedding model is installed in the data home, a semantic
// ranking over each card's title and description and each of its example phrases.
//
// Users teach it through <home>/router/examples.jsonl (one {"id","query"} object a line: the
// query becomes one more example of the card); <home>/router/tests.jsonl extends the built-in
// test set. The service builds one router, when the first command comes; `ruvo router` builds one
// per command. Nothing here writes a file.
#ifndef RUVO_COMMANDS_ROUTER_H_
#define RUVO_COMMANDS_ROUTER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "commands/commands.h"
#include "commands/index.h"
#include "commands/static_model.h"

namespace ruvo::commands {

// One routed card. JSON: "card", "score", "semantic".
struct Match {
  commands::Card Card{};
  double Score = 0;     // the fused score
  float Semantic = 0;   // the card's best cosine similarity; 0 when no semantic ranking ran
};

// One line of an example or test file. JSON: "query", "id".
struct Example {
  std::string Query{};
  std::string ID{};
};

nlohmann::ordered_json ToJSON(const Match& m);

struct Loaded;
class Router;
namespace internal {
Loaded Load(std::string_view home, std::string_view catalog);
std::vector<Match> RouteExact(const Router& router, std::string_view query, int limit);
}  // namespace internal

// A built router: read-only, so any number of threads may call Route at once.
class Router {
 public:
  // At most `limit` matches (a negative limit counts as 0), best first. A card gets
  // 1/(60 + i) for its place i (from 0) in the keyword ranking (at most 50 hits), and, when the
  // router has a model and the request embeds to a vector, 1/(60 + j) for its place j among the
  // 50 cards most similar to the request. Cards in neither list are left out; equal fused
  // scores keep catalogue order.
  std::vector<Match> Route(std::string_view query, int limit) const;

  // The embedding model, or null for a keyword-only router.
  const Static* model() const { return model_.get(); }
  // The base name of the model folder; empty without a model.
  const std::string& name() const { return name_; }
  // "none" without a model; else name(), or "static" when that is empty.
  std::string ModelName() const;

  // The number of card vectors held, and the bytes they take: their float values, and the byte
  // copy with a scale and an error bound per vector that the semantic ranking reads first.
  size_t VectorCount() const { return dim_ == 0 ? 0 : vecs_.size() / dim_; }
  size_t VectorBytes() const {
    return (vecs_.size() + scale_.size() + err_.size()) * sizeof(float) + q8_.size();
  }

 private:
  friend std::shared_ptr<Router> NewRouter(std::shared_ptr<Index> index,
                                           std::shared_ptr<const Static> model);
  friend Loaded internal::Load(std::string_view home, std::string_view catalog);
  friend std::vector<Match> internal::RouteExact(const Router& router, std::string_view query,
                                                 int limit);

  std::vector<Match> RouteWith(std::string_view query, int limit, bool exact_only) const;

  std::shared_ptr<Index> ix_;
  // The index's cards, in its order, shared with it (the index is never set again).
  std::shared_ptr<const std::vector<Card>> cards_;
  std::shared_ptr<const Static> model_;
  size_t dim_ = 0;
  // Every card's vectors, one after another, dim_ values each; card k owns the vectors
  // first_[k] to first_[k + 1] - 1.
  std::vector<float> vecs_;
  std::vector<uint32_t> first_;
  // A byte copy of every vector (value = byte x the vector's scale), a quarter of the size, read
  // first to find the few cards whose exact similarity can matter.
  std::vector<int8_t> q8_;
  std::vector<float> scale_;
  std::vector<float> err_;  // per vector: how far the byte copy's similarity may be off
  std::string name_;

  // The semantic ranking of the request vector `q`: adds each of the 50 most similar cards'
  // 1/(60 + j) to `fused`, marks it in `ranked`, and records the similarity in `semantic` of
  // those cards and of the keyword `hits`. Similarities are exact; the byte copy only rules out
  // cards that cannot be among the 50 (all are computed exactly with `exact_only`).
  void Semantic(const std::vector<float>& q, const std::vector<std::pair<size_t, double>>& hits,
                std::vector<float>& semantic, std::vector<double>& fused,
                std::vector<bool>& ranked, bool exact_only = false) const;
};

// The most memory the card vectors may take: a model whose vectors for the catalogue would take
// more (a huge dimension, say) is not used.
inline constexpr size_t kMaxVectorBytes = 256 << 20;

// Whether `model`'s vectors for the texts of `cards` fit kMaxVectorBytes; else the error
// "model.safetensors: dimension D is too large: N texts would take M MiB of vectors (at most
// 256 MiB)".
base::Result<void> CheckVectorSize(const std::vector<Card>& cards, const Static& model);

// A router over the filled `index` and an optional `model` (null: keyword only). Embeds, for
// each card in index order, "<title>. <desc>" and then each example; texts that embed to nothing
// give no vector. A model that fails CheckVectorSize is not used (keyword only).
std::shared_ptr<Router> NewRouter(std::shared_ptr<Index> index,
                                  std::shared_ptr<const Static> model);

// What Load returns: a router always, and the model's load error when an installed model could
// not be loaded or is too large for the catalogue (the router then routes by keywords alone).
struct Loaded {
  std::shared_ptr<Router> router;
  std::optional<base::Error> error;
  std::string model_dir;  // the folder of the installed model (ModelDir); empty when none
};

// A router made when it is first needed: the first Get runs `make` and keeps what it returns for
// every later call; calls that come while it runs wait for it. Any number of threads may call
// Get. The service uses it so that the catalogue, the index and the model are read only when the
// first request that needs them comes, not at start.
class LazyRouter {
 public:
  explicit LazyRouter(std::function<std::shared_ptr<const Router>()> make)
      : make_(std::move(make)) {}
  LazyRouter(const LazyRouter&) = delete;
  LazyRouter& operator=(const LazyRouter&) = delete;

  std::shared_ptr<const Router> Get() {
    std::call_once(once_, [this] {
      router_ = make_();
      make_ = nullptr;  // what it holds is not needed again
    });
    return router_;
  }

 private:
  std::once_flag once_;
  std::function<std::shared_ptr<const Router>()> make_;
  std::shared_ptr<const Router> router_;
};

// The router of data home `home`: the built-in catalogue, the user's examples appended to their
// cards (lines whose id names no card are ignored), and the model of ModelDir(home) when there
// is one (its name is the folder's base name).
Loaded Load(std::string_view home);

// Why the installed model is not used, for a log line or the command line: "the model in
// <dir> is not used: <error>"; empty when the model is used or none is installed.
std::string ModelProblem(const Loaded& loaded);

// The built-in test set followed by the lines of UserTestsFile(home).
std::vector<Example> Tests(std::string_view home);

// <home>/models/ruvo-router, else <home>/models/potion-base-8M: the first that holds an entry
// named model.safetensors; empty when neither does.
std::string ModelDir(std::string_view home);

// <home>/router/examples.jsonl and <home>/router/tests.jsonl.
std::string UserExamplesFile(std::string_view home);
std::string UserTestsFile(std::string_view home);

namespace internal {

// Route computing every card's similarity exactly, without ruling cards out through the byte
// copy first: the reference the fast path must agree with.
std::vector<Match> RouteExact(const Router& router, std::string_view query, int limit);

// Load over the catalogue text `catalog` instead of the built-in one.
Loaded Load(std::string_view home, std::string_view catalog);

// The examples of an example or test file's text: lines (at most 65,535 bytes each; a longer one
// ends the reading) that decode as a JSON object with a non-empty "query" and "id".
std::vector<Example> parseExamples(std::string_view data);

// parseExamples of the file at `path` (a regular file of at most 4 MiB); a missing or unreadable
// file gives none, and one that is there but refused (a FIFO, a device, too large) is logged.
std::vector<Example> readExamples(const std::string& path);

}  // namespace internal

}  // namespace ruvo::commands

#endif  // RUVO_COMMANDS_ROUTER_H_
