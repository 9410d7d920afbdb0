/*
 * Records one event of each kind and checks the label keys, the cumulative buckets and the
 * counters that must stay empty.
 */
#include "kestrix/metrics.h"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(MetricsTest, LabelsAndBuckets) {
  EXPECT_EQ(labelStr({{"model", "a\"b\\c\nd"}}), "model=\"a\\\"b\\\\c\\nd\"");
  EXPECT_EQ(escapeLabel("\\\""), "\\\\\\\"");
  metricsRegistry reg;
  MetricEvent llm;
  llm.Event = "llm";
  llm.Model = "m";
  llm.Status = "error";
  // 0.05 seconds, which falls within the first bucket and so is counted in the last one too.
  llm.Ms = 50;
  llm.PromptTokens = 5;
  reg.record(llm);
  MetricEvent tool;
  tool.Event = "tool";
  tool.Ms = 61000;
  tool.Tool = "t";
  tool.Source = "native";
  tool.Pending = true;
  reg.record(tool);
  MetricEvent run;
  run.Event = "run";
  run.Model = "m";
  reg.record(run);
  auto s = reg.snapshot();
  EXPECT_EQ(s.llmRequests["model=\"m\",status=\"error\""], 1);
  // The call failed, so its 5 prompt tokens are not counted.
  EXPECT_TRUE(s.llmTokens.empty());
  EXPECT_EQ(s.llmDuration["model=\"m\""].counts[0], 1);
  EXPECT_EQ(s.llmDuration["model=\"m\""].counts[9], 1);
  EXPECT_EQ(s.toolCalls["tool=\"t\",source=\"native\",is_error=\"false\",pending=\"true\""], 1);
  const hist& h = s.toolDuration["tool=\"t\""];
  EXPECT_EQ(h.count, 1);
  // 61 seconds lies above this bound, so only the total count shows it.
  EXPECT_EQ(h.counts[9], 0);
  EXPECT_TRUE(s.runErrors.empty());
}

}  // namespace
}  // namespace kestrix
