#include "kestrix/toolkit/tool_concurrency.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>

namespace kestrix {

int toolConcurrencyFromEnv() {
  const char* raw = std::getenv("KESTRIX_MAX_TOOL_CONCURRENCY");
  if (raw == nullptr) return 10;
  std::string_view s(raw);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 10;
  // Accumulate as a magnitude; anything beyond the signed 64-bit range is a parse failure.
  unsigned long long v = 0;
  const unsigned long long max =
      static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (char c : s) {
    if (c < '0' || c > '9') return 10;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10) return 10;
    v = v * 10 + d;
  }
  if (neg || v == 0) return 10;
  if (v > static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(v);
}

toolSched::toolSched(int limit) : sem_(static_cast<size_t>(limit < 1 ? 1 : limit)) {}

toolSched::~toolSched() { Wait(); }

void toolSched::Go(bool safe, std::function<void()> fn) {
  if (!safe) {
    Wait();
    fn();
    return;
  }
  sem_.Push(0);
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  auto task = base::StartThread([this, shared] {
    (*shared)();
    sem_.TryPop();
  });
  if (task) {
    tasks_.push_back(std::move(*task));
    return;
  }
  // No thread to be had: the call runs here, still side by side with the tasks already going,
  // and only later calls wait for it.
  (*shared)();
  sem_.TryPop();
}

void toolSched::Wait() {
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
}

}  // namespace kestrix
