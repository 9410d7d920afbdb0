#include "commands/router.h"

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"

namespace ruvo::commands {

namespace {

constexpr int kListCut = 50;        // each ranking is cut to this many cards before fusion
constexpr double kRankOffset = 60;  // reciprocal-rank fusion's constant
constexpr size_t kMaxExampleLine = 65535;
constexpr size_t kMaxExampleFile = 4 << 20;  // an example or test file (tens of thousands of lines)

// The similarity scans. A card's exact similarity is its best fp32 dot product with the request;
// a byte copy of every vector gives, at a quarter of the memory traffic, bounds that rule out
// the cards that cannot be among the 50 best. Each scan has a portable form and, on x86-64
// processors with AVX2 and FMA (checked once at start), a vector form.

// Half the largest rounding difference between two single-precision sums of the same products
// (256 terms of at most 1 together) in different orders, with a wide margin.
constexpr float kRounding = 1e-4f;

inline float Sum8(const float* acc) {
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

float Dot(const float* a, const float* b, size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t k = 0; k < 8; k++) acc[k] += a[i + k] * b[i + k];
  }
  float s = Sum8(acc);
  for (; i < n; i++) s += a[i] * b[i];
  return s;
}

float DotI8(const float* a, const int8_t* b, size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t k = 0; k < 8; k++) acc[k] += a[i + k] * static_cast<float>(b[i + k]);
  }
  float s = Sum8(acc);
  for (; i < n; i++) s += a[i] * static_cast<float>(b[i]);
  return s;
}

#if defined(__x86_64__)
#define RUVO_AVX2 __attribute__((target("avx2,fma")))

RUVO_AVX2 inline float Sum256(__m256 v) {
  alignas(32) float acc[8];
  _mm256_store_ps(acc, v);
  return Sum8(acc);
}

RUVO_AVX2 inline float DotAVX2(const float* a, const float* b, size_t n) {
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
  }
  float s = Sum256(_mm256_add_ps(s0, s1));
  for (; i < n; i++) s += a[i] * b[i];
  return s;
}

RUVO_AVX2 inline float DotI8AVX2(const float* a, const int8_t* b, size_t n) {
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    __m256 lo = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
    __m256 hi = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(bytes, 8)));
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), lo, s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), hi, s1);
  }
  float s = Sum256(_mm256_add_ps(s0, s1));
  for (; i < n; i++) s += a[i] * static_cast<float>(b[i]);
  return s;
}
#endif

// The best exact similarity of `q` among `count` vectors of `n` values at `v`; -1 for none.
template <float (*DotF)(const float*, const float*, size_t)>
inline float BestOf(const float* q, const float* v, size_t count, size_t n) {
  float best = -1;
  for (size_t j = 0; j < count; j++) best = std::max(best, DotF(q, v + j * n, n));
  return best;
}

// The byte copy's estimate of each of `count` vectors' similarity to `q`: scale x byte dot
// product, into `est`.
template <float (*DotI8F)(const float*, const int8_t*, size_t)>
inline void EstimatesOf(const float* q, const int8_t* v, const float* scale, size_t count,
                        size_t n, float* est) {
  for (size_t j = 0; j < count; j++) est[j] = scale[j] * DotI8F(q, v + j * n, n);
}

#if defined(__x86_64__)
RUVO_AVX2 float BestAVX2(const float* q, const float* v, size_t count, size_t n) {
  return BestOf<DotAVX2>(q, v, count, n);
}
RUVO_AVX2 void EstimatesAVX2(const float* q, const int8_t* v, const float* scale, size_t count,
                             size_t n, float* est) {
  EstimatesOf<DotI8AVX2>(q, v, scale, count, n, est);
}
bool HaveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have;
}
#endif

float Best(const float* q, const float* v, size_t count, size_t n) {
#if defined(__x86_64__)
  if (HaveAVX2()) return BestAVX2(q, v, count, n);
#endif
  return BestOf<Dot>(q, v, count, n);
}

void Estimates(const float* q, const int8_t* v, const float* scale, size_t count, size_t n,
               float* est) {
#if defined(__x86_64__)
  if (HaveAVX2()) return EstimatesAVX2(q, v, scale, count, n, est);
#endif
  EstimatesOf<DotI8>(q, v, scale, count, n, est);
}
}  // namespace

nlohmann::ordered_json ToJSON(const Match& m) {
  return nlohmann::ordered_json{{"card", ToJSON(m.Card)}, {"score", m.Score}, {"semantic", m.Semantic}};
}

std::string Router::ModelName() const {
  if (!model_) return "none";
  return name_.empty() ? "static" : name_;
}

namespace {

size_t TextCount(const std::vector<Card>& cards) {
  size_t texts = 0;
  for (const Card& c : cards) texts += 1 + c.Examples.size();
  return texts;
}

}  // namespace

base::Result<void> CheckVectorSize(const std::vector<Card>& cards, const Static& model) {
  const size_t texts = TextCount(cards);
  // Each vector is held as floats and as a byte copy.
  constexpr size_t kPerValue = sizeof(float) + sizeof(int8_t);
  uint64_t bytes = 0;
  if (!__builtin_mul_overflow(static_cast<uint64_t>(texts), static_cast<uint64_t>(model.dim()),
                              &bytes) &&
      !__builtin_mul_overflow(bytes, uint64_t{kPerValue}, &bytes) && bytes <= kMaxVectorBytes) {
    return {};
  }
  const double mib = static_cast<double>(texts) * static_cast<double>(model.dim()) * kPerValue /
                     (1 << 20);
  return base::Failf(
      "model.safetensors: dimension {} is too large: {} texts would take {:.0f} MiB of vectors "
      "(at most {} MiB)",
      model.dim(), texts, mib, kMaxVectorBytes >> 20);
}

std::string ModelProblem(const Loaded& loaded) {
  if (!loaded.error) return "";
  return fmt::format("the model in {} is not used: {}", loaded.model_dir,
                     loaded.error->message());
}

std::shared_ptr<Router> NewRouter(std::shared_ptr<Index> index,
                                  std::shared_ptr<const Static> model) {
  auto r = std::make_shared<Router>();
  r->ix_ = std::move(index);
  r->cards_ = r->ix_->SharedCards();
  const std::vector<Card>& cards = *r->cards_;
  r->model_ = std::move(model);
  if (r->model_ && !CheckVectorSize(cards, *r->model_)) r->model_ = nullptr;
  r->first_.assign(1, 0);
  if (!r->model_) {
    r->first_.assign(cards.size() + 1, 0);
    return r;
  }
  r->dim_ = r->model_->dim();
  r->vecs_.reserve(TextCount(cards) * r->dim_);
  r->first_.reserve(cards.size() + 1);
  uint32_t count = 0;
  auto add = [&](std::string_view text) {
    std::vector<float> v = r->model_->Embed(text);
    if (v.empty()) return;
    r->vecs_.insert(r->vecs_.end(), v.begin(), v.end());
    count++;
  };
  for (const Card& c : cards) {
    add(c.Title + ". " + c.Desc);
    for (const std::string& e : c.Examples) add(e);
    r->first_.push_back(count);
  }
  r->vecs_.shrink_to_fit();
  // The byte copy: each vector scaled so that its largest value is 127 and rounded; its error
  // bound is the length of what the rounding lost (by Cauchy-Schwarz no unit request can see more
  // of it) plus the rounding of the two sums.
  size_t count_all = r->VectorCount();
  r->q8_.resize(r->vecs_.size());
  r->scale_.resize(count_all);
  r->err_.resize(count_all);
  for (size_t v = 0; v < count_all; v++) {
    const float* x = r->vecs_.data() + v * r->dim_;
    int8_t* b = r->q8_.data() + v * r->dim_;
    float max = 0;
    for (size_t i = 0; i < r->dim_; i++) max = std::max(max, std::fabs(x[i]));
    float scale = max / 127;
    double lost = 0;
    for (size_t i = 0; i < r->dim_; i++) {
      float byte = scale == 0 ? 0 : std::clamp(std::nearbyint(x[i] / scale), -127.0f, 127.0f);
      b[i] = static_cast<int8_t>(byte);
      double e = static_cast<double>(x[i]) - static_cast<double>(scale) * byte;
      lost += e * e;
    }
    r->scale_[v] = scale;
    r->err_[v] = static_cast<float>(std::sqrt(lost) * 1.001) + kRounding;
  }
  return r;
}

std::vector<Match> Router::Route(std::string_view query, int limit) const {
  return RouteWith(query, limit, false);
}

std::vector<Match> Router::RouteWith(std::string_view query, int limit, bool exact_only) const {
  if (limit <= 0) return {};
  const size_t n = cards_->size();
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
    if (!q.empty()) Semantic(q, hits, semantic, fused, ranked, exact_only);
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
  for (size_t k : order) out.push_back(Match{(*cards_)[k], fused[k], semantic[k]});
  return out;
}

void Router::Semantic(const std::vector<float>& q,
                      const std::vector<std::pair<size_t, double>>& hits,
                      std::vector<float>& semantic, std::vector<double>& fused,
                      std::vector<bool>& ranked, bool exact_only) const {
  const size_t n = cards_->size();
  std::vector<std::pair<size_t, float>> cands;  // card position, exact best similarity
  if (exact_only || n <= static_cast<size_t>(kListCut)) {
    for (size_t k = 0; k < n; k++) {
      cands.emplace_back(k, Best(q.data(), vecs_.data() + static_cast<size_t>(first_[k]) * dim_,
                                 first_[k + 1] - first_[k], dim_));
    }
  } else {
    // Every vector's estimate from the byte copy; the exact similarity lies within err_ of it.
    // A card's best lies between lo (its best estimate less the error) and hi (its best
    // estimate plus the error). Only cards whose hi reaches the 50th best lo can be among the 50
    // best; they and the keyword hits (whose similarity is shown) are computed exactly, each
    // over only the vectors whose own upper bound reaches the card's lo (its best is one of them).
    std::vector<float> est(VectorCount());
    Estimates(q.data(), q8_.data(), scale_.data(), est.size(), dim_, est.data());
    std::vector<float> lo(n, -1);
    std::vector<float> hi(n, -1);
    for (size_t k = 0; k < n; k++) {
      for (uint32_t v = first_[k]; v < first_[k + 1]; v++) {
        lo[k] = std::max(lo[k], est[v] - err_[v]);
        hi[k] = std::max(hi[k], est[v] + err_[v]);
      }
    }
    std::vector<float> lows = lo;
    std::nth_element(lows.begin(), lows.begin() + (kListCut - 1), lows.end(), std::greater<>());
    const float bar = lows[kListCut - 1];
    std::vector<bool> want(n, false);
    for (size_t k = 0; k < n; k++) want[k] = hi[k] >= bar;
    for (const auto& hit : hits) want[hit.first] = true;
    for (size_t k = 0; k < n; k++) {
      if (!want[k]) continue;
      float best = -1;
      for (uint32_t v = first_[k]; v < first_[k + 1]; v++) {
        if (est[v] + err_[v] < lo[k]) continue;
        best = std::max(best, Best(q.data(), vecs_.data() + static_cast<size_t>(v) * dim_, 1, dim_));
      }
      cands.emplace_back(k, best);
    }
  }

  for (const auto& [k, best] : cands) semantic[k] = best;
  size_t top = std::min<size_t>(kListCut, cands.size());
  std::partial_sort(cands.begin(), cands.begin() + static_cast<ptrdiff_t>(top), cands.end(),
                    [](const auto& a, const auto& b) { return a.second > b.second; });
  for (size_t j = 0; j < top; j++) {
    size_t k = cands[j].first;
    fused[k] += 1 / (kRankOffset + static_cast<double>(j));
    ranked[k] = true;
  }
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

std::vector<Match> RouteExact(const Router& router, std::string_view query, int limit) {
  return router.RouteWith(query, limit, true);
}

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
  base::Result<std::string> data = base::ReadRegularFile(path, kMaxExampleFile);
  if (!data) {
    if (base::Is(data.error(), base::kErrNotRegular) ||
        base::Is(data.error(), base::kErrTooLarge)) {
      base::Logf("router: {} (ignored)", data.error().message());
    }
    return {};
  }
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
    if (!m) {
      err = m.error();
    } else if (base::Result<void> fits = CheckVectorSize(cards, **m); !fits) {
      err = fits.error();
    } else {
      model = *m;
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
  return Loaded{std::move(router), std::move(err), std::move(dir)};
}

}  // namespace internal

}  // namespace ruvo::commands
