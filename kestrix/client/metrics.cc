/*
 * Turns run, model and tool events into counters and duration histograms. record builds a label
 * string for each event and uses it as the map key, so the order of the labels is part of a
 * series' identity. A mutex guards the whole state, and readers work on a copy.
 */
#include "kestrix/metrics.h"

namespace kestrix {

void hist::observe(double seconds) {
  sum += seconds;
  ++count;
  // Buckets are cumulative: a value raises every bucket whose bound is at least as large. One
  // above the last bound shows only in sum and count.
  for (size_t i = 0; i < kBounds.size(); ++i) {
    if (kBounds[i] >= seconds) ++counts[i];
  }
}

std::string escapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // A single pass, so the backslashes it adds are not escaped again.
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string labelStr(const std::vector<std::pair<std::string, std::string>>& labels) {
  std::string out;
  for (const auto& [name, value] : labels) {
    if (!out.empty()) out += ',';
    out += name;
    out += "=\"";
    out += escapeLabel(value);
    out += '"';
  }
  return out;
}

void metricsRegistry::record(const MetricEvent& e) {
  std::lock_guard lock(mu_);
  double seconds = static_cast<double>(e.Ms) / 1000;
  if (e.Event == "llm") {
    ++s_.llmRequests[labelStr({{"model", e.Model}, {"status", e.Status}})];
    // Tokens count for successful calls only, while requests and durations include failed ones.
    if (e.Status == "ok") {
      s_.llmTokens[labelStr({{"type", "prompt"}})] += e.PromptTokens;
      s_.llmTokens[labelStr({{"type", "completion"}})] += e.CompletionTokens;
    }
    s_.llmDuration[labelStr({{"model", e.Model}})].observe(seconds);
  } else if (e.Event == "tool") {
    ++s_.toolCalls[labelStr({{"tool", e.Tool},
                             {"source", e.Source},
                             {"is_error", e.IsError ? "true" : "false"},
                             {"pending", e.Pending ? "true" : "false"}})];
    s_.toolDuration[labelStr({{"tool", e.Tool}})].observe(seconds);
  } else if (e.Event == "run") {
    if (!e.Error.empty()) ++s_.runErrors[labelStr({{"model", e.Model}})];
  }
}

metricsRegistry::Snapshot metricsRegistry::snapshot() const {
  // Held until the copy is complete, so no half-recorded event is seen.
  std::lock_guard lock(mu_);
  return s_;
}

}  // namespace kestrix
