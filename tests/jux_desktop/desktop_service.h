// The real service on the suite's desktop: it runs the jux built beside it, answers through a
// recording fake model, and the programs a test starts with Keep are stopped when the test ends
// (continued first, for a test that stopped one to make it hang).
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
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

  // The page text of a prompt (JSON), or a note that it has none: what a failure shows.
  static std::string PagePart(const std::string& prompt) {
    size_t at = prompt.find("Text of the page the user is looking at:");
    if (at == std::string::npos) return "(no page text) " + prompt.substr(0, 200);
    return prompt.substr(at, prompt.find(">>>", at) - at);
  }

  // Asks with `ask` (which returns the model's messages) until the service read the page in its
  // time, and returns the page text it gave the model. On a machine too busy for a read's time
  // limit, jux says that the read timed out, that a request went unanswered or that the time
  // limit cut the text, or it is ended before it answers; none of that tells what would be read,
  // so the question is asked again, a few times at most. Where the page is too large to read
  // whole (`cut_expected`), a text cut for any reason is the answer.
  static std::string AskForPage(const std::function<std::string()>& ask,
                                bool cut_expected = false) {
    std::string part;
    for (int i = 0; i < 6; ++i) {
      part = PagePart(ask());
      const bool busy = part.starts_with("(no page text)") ||
                        part.find("timed out") != std::string::npos ||
                        part.find("went unanswered") != std::string::npos ||
                        part.find("the time limit cut") != std::string::npos;
      if (!busy || (cut_expected && part.find("…") != std::string::npos)) break;
    }
    return part;
  }

  runtime::fake::LLMServer llm_;
  std::vector<std::unique_ptr<base::Process>> started_;
};

}  // namespace ruvo::testing
