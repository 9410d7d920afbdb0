#include "commands/router.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "base/files.h"
#include "base/json.h"

namespace ruvo::commands {

namespace {

constexpr int kListCut = 50;        // each ranking is cut to this many cards before fusion
constexpr double kRankOffset = 60;  // reciprocal-rank fusion's constant
constexpr size_t kMaxExampleLine = 65535;

// The dot product of two vectors of `n` floats, summed in single precision over eight running
// sums so that the compiler can keep them in vector registers.
float Dot(const float* a, const float* b, size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t k = 0; k < 8; k++) acc[k] += a[i + k] * b[i + k];
  }
  float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; i++) s += a[i] * b[i];
  return s;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Match& m) {
  return nlohmann::ordered_json{{"card", ToJSON(m.Card)}, {"score", m.Score}, {"semantic", m.Semantic}};
}

std::string Router::ModelName() const {
  if (!model_) return "none";
  return name_.empty() ? "static" : name_;
}

std::shared_ptr<Router> NewRouter(std::shared_ptr<Index> index,
                                  std::shared_ptr<const Static> model) {
  auto r = std::make_shared<Router>();
  r->ix_ = std::move(index);
  r->cards_ = r->ix_->Cards();
  r->model_ = std::move(model);
  r->first_.assign(1, 0);
  if (!r->model_) {
    r->first_.assign(r->cards_.size() + 1, 0);
    return r;
  }
  r->dim_ = r->model_->dim();
  size_t texts = 0;
  for (const Card& c : r->cards_) texts += 1 + c.Examples.size();
  r->vecs_.reserve(texts * r->dim_);
  r->first_.reserve(r->cards_.size() + 1);
  uint32_t count = 0;
  auto add = [&](std::string_view text) {
    std::vector<float> v = r->model_->Embed(text);
    if (v.empty()) return;
    r->vecs_.insert(r->vecs_.end(), v.begin(), v.end());
    count++;
  };
  for (const Card& c : r->cards_) {
    add(c.Title + ". " + c.Desc);
    for (const std::string& e : c.Examples) add(e);
    r->first_.push_back(count);
  }
  r->vecs_.shrink_to_fit();
  return r;
}

std::vector<Match> Router::Route(std::string_view query, int limit) const {
  if (limit <= 0) return {};
  const size_t n = cards_.size();
  std::vector<double> fused(n, 0);
  std::vector<bool> ranked(n, false);
  std::vector<float> semantic(n, 0);

  std::vector<std::pair<size_t, double>> hits = ix_->SearchPositions(query, kListCut);
  for (size_t i = 0; i < hits.size(); i++) {
    size_t k = hits[i].first;
    fused[k] += 1 / (kRankOffset + static_cast<double>(i));
    ranked[k] = true;
  }

  if (model_) {
    std::vector<float> q = model_->Embed(query);
    if (!q.empty()) {
      std::vector<std::pair<size_t, float>> cands(n);  // card position, best similarity
      const float* base = vecs_.data();
      for (size_t k = 0; k < n; k++) {
        float best = -1;
        for (uint32_t v = first_[k]; v < first_[k + 1]; v++) {
          best = std::max(best, Dot(q.data(), base + static_cast<size_t>(v) * dim_, q.size()));
        }
        semantic[k] = best;
        cands[k] = {k, best};
      }
      size_t top = std::min<size_t>(kListCut, n);
      std::partial_sort(cands.begin(), cands.begin() + static_cast<ptrdiff_t>(top), cands.end(),
                        [](const auto& a, const auto& b) { return a.second > b.second; });
      for (size_t j = 0; j < top; j++) {
        size_t k = cands[j].first;
        fused[k] += 1 / (kRankOffset + static_cast<double>(j));
        ranked[k] = true;
      }
    }
  }

  std::vector<size_t> order;
  for (size_t k = 0; k < n; k++) {
    if (ranked[k]) order.push_back(k);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return fused[a] > fused[b]; });
  if (order.size() > static_cast<size_t>(limit)) order.resize(static_cast<size_t>(limit));
  std::vector<Match> out;
  out.reserve(order.size());
  for (size_t k : order) out.push_back(Match{cards_[k], fused[k], semantic[k]});
  return out;
}

std::string ModelDir(std::string_view home) {
  for (std::string_view name : {"ruvo-router", "potion-base-8M"}) {
    std::string dir = base::JoinPath({home, "models", name});
    if (base::Lstat(base::JoinPath({dir, "model.safetensors"}))) return dir;
  }
  return "";
}

std::string UserExamplesFile(std::string_view home) {
  return base::JoinPath({home, "router", "examples.jsonl"});
}

std::string UserTestsFile(std::string_view home) {
  return base::JoinPath({home, "router", "tests.jsonl"});
}

Loaded Load(std::string_view home) { return internal::Load(home, catalogJSONL); }

std::vector<Example> Tests(std::string_view home) {
  std::vector<Example> tests = internal::parseExamples(evalJSONL);
  std::vector<Example> mine = internal::readExamples(UserTestsFile(home));
  tests.insert(tests.end(), mine.begin(), mine.end());
  return tests;
}

namespace internal {

std::vector<Example> parseExamples(std::string_view data) {
  std::vector<Example> out;
  ScanLines(data, kMaxExampleLine, [&](std::string_view line) {
    base::Result<nlohmann::ordered_json> v = base::json::Parse(line);
    if (!v || !(v->is_object() || v->is_null())) return true;
    base::json::Fields f(*v, "commands.Example");
    Example e;
    f.Get("query", &e.Query);
    f.Get("id", &e.ID);
    if (f.ok() && !e.Query.empty() && !e.ID.empty()) out.push_back(std::move(e));
    return true;
  });
  return out;
}

std::vector<Example> readExamples(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) return {};
  return parseExamples(*data);
}

Loaded Load(std::string_view home, std::string_view catalog) {
  std::vector<Card> cards = ParseJSONL(catalog, "catalog");
  std::unordered_map<std::string_view, size_t> pos;
  for (size_t i = 0; i < cards.size(); i++) pos.try_emplace(cards[i].ID, i);
  for (Example& e : readExamples(UserExamplesFile(home))) {
    if (auto it = pos.find(e.ID); it != pos.end()) {
      cards[it->second].Examples.push_back(std::move(e.Query));
    }
  }

  std::shared_ptr<const Static> model;
  std::optional<base::Error> err;
  std::string dir = ModelDir(home);
  if (!dir.empty()) {
    base::Result<std::shared_ptr<const Static>> m = LoadStaticFS(DirFS(dir));
    if (m) {
      model = *m;
    } else {
      err = m.error();
    }
  }

  auto index = std::make_shared<Index>();
  index->Set(std::move(cards));
  std::shared_ptr<Router> router = NewRouter(std::move(index), model);
  if (model) {
    std::string_view base_name = dir;
    if (size_t slash = base_name.rfind('/'); slash != std::string_view::npos) {
      base_name.remove_prefix(slash + 1);
    }
    router->name_ = base_name;
  }
  return Loaded{std::move(router), std::move(err)};
}

}  // namespace internal

}  // namespace ruvo::commands
