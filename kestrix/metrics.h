// Metric events of a client and its in-memory registry of counters and duration histograms.
#ifndef RUVO_KESTRIX_METRICS_H_
#define RUVO_KESTRIX_METRICS_H_

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrix {

// One metric record: an "llm" call, a "tool" call or the end of a "run".
struct MetricEvent {
  std::string Event;
  std::string Model;
  std::string Status;
  int64_t Ms = 0;
  int PromptTokens = 0;
  int CompletionTokens = 0;
  std::string Tool;
  std::string Source;
  bool IsError = false;
  bool Pending = false;
  int Turns = 0;
  int ToolCalls = 0;
  int TotalTokens = 0;
  std::string Error;
  std::string Warning;
  std::string Question;
};

// A duration histogram over fixed, cumulative buckets (seconds).
struct hist {
  static constexpr std::array<double, 10> kBounds = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  std::array<int64_t, 10> counts{};
  double sum = 0;
  int64_t count = 0;
  void observe(double seconds);
};

// "name=\"value\",..." with the values escaped.
std::string labelStr(const std::vector<std::pair<std::string, std::string>>& labels);
std::string escapeLabel(std::string_view value);

// The counters and histograms of one client. Thread-safe: record holds the mutex for the whole
// update.
class metricsRegistry {
 public:
  void record(const MetricEvent& e);

  // A snapshot of the series, for tests and read-outs.
  struct Snapshot {
    std::map<std::string, int64_t> llmRequests, llmTokens, toolCalls, runErrors;
    std::map<std::string, hist> llmDuration, toolDuration;
  };
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  Snapshot s_;
};

}  // namespace kestrix

#endif  // RUVO_KESTRIX_METRICS_H_
