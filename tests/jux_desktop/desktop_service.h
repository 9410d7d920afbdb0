// The real service on the suite's desktop: it runs the jux built beside it, answers through a
// recording fake model, and the programs a test starts with Keep are stopped when the test ends
// (continued first, for a test that stopped one to make it hang).
#pragma once

#include <signal.h>

#include <memory>
#include <vector>

#include "base/process.h"
#include "runtime/testdata/rt_fake_llm.h"
#include "tests/desktop/desktop.h"
#include "tests/integration/service.h"

namespace ruvo::testing {

class DesktopServiceTest : public DesktopSuite<ServiceTest> {
 protected:
  void SetUp() override {
    DesktopSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Empty counts as unset: the service finds the jux built beside it.
    jux_ = "";
    extra_env_ = session_->Env();
    extra_env_.push_back("RUVO_LLM_BASE_URL=" + llm_.url());
    extra_env_.push_back("OPENROUTER_API_KEY=test-key");
    llm_.SetRecording(true);
  }

  void TearDown() override {
    ServiceTest::TearDown();
    for (auto& p : started_) {
      if (!p->Done()) {
        (void)p->Signal(SIGCONT);
        p->Stop(std::chrono::seconds(5));
      }
    }
  }

  // Takes `p` into the test's keeping until it ends.
  base::Process* Keep(base::Process p) {
    started_.push_back(std::make_unique<base::Process>(std::move(p)));
    return started_.back().get();
  }

  runtime::fake::LLMServer llm_;
  std::vector<std::unique_ptr<base::Process>> started_;
};

}  // namespace ruvo::testing
