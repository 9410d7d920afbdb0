// The time the service adds between a question reaching the runtime and the model request
// leaving: building the prompt, the agent's one-time setup (client and toolkit with the four
// runtime tools and a skill folder) on the first question, and the warm path of every later
// question. The model is an in-process transport that notes when the request leaves and answers
// at once, so the figures hold the service's own work only; one benchmark also runs the whole
// question against a scripted model server over loopback HTTP.
//
// Memory is empty and there are no notes: the recall returns nothing and there is no page text.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "kestrix/client.h"
#include "runtime/live.h"
#include "runtime/llm.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/testdata/rt_fake_llm.h"

namespace {

namespace core = ruvo::core;
namespace ctxsnap = ruvo::ctxsnap;
namespace runtime = ruvo::runtime;
using Clock = std::chrono::steady_clock;

// A canned streamed answer: two deltas, the end of the turn and the end of the stream.
class CannedResponse : public kestrix::HTTPResponse {
 public:
  int Status() const override { return 200; }
  std::string Header(std::string_view name) const override {
    return name == "Content-Type" ? "text/event-stream" : "";
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    static constexpr std::string_view kBody =
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"It is \"},\"finish_reason\":null}]}\n\n"
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"sunny.\"},\"finish_reason\":null}]}\n\n"
        "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
        "data: [DONE]\n\n";
    size_t k = std::min(n, kBody.size() - next_);
    std::memcpy(buf, kBody.data() + next_, k);
    next_ += k;
    return k;
  }
  base::Result<void> ReadAll(std::string* out, size_t) override {
    char buf[256];
    for (size_t k; (k = *Read(buf, sizeof buf)) > 0;) out->append(buf, k);
    return {};
  }
  void Close() override {}

 private:
  size_t next_ = 0;
};

// Notes the moment each model request leaves and answers it at once.
class InstantModel : public kestrix::RoundTripper {
 public:
  base::Result<std::unique_ptr<kestrix::HTTPResponse>> RoundTrip(
      const base::Context&, const base::http::Request&) override {
    left_.store(Clock::now().time_since_epoch().count());
    return std::unique_ptr<kestrix::HTTPResponse>(new CannedResponse());
  }
  Clock::time_point left() const { return Clock::time_point(Clock::duration(left_.load())); }

 private:
  std::atomic<Clock::rep> left_{0};
};

// A skill folder with a few skills, as a user might have.
class SkillFolder {
 public:
  SkillFolder() {
    char tmpl[] = "/tmp/rt_bench_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* name : {"zuk-skill", "notes", "travel", "writing"}) {
      (void)base::MkdirAll(dir_ + "/" + name);
      (void)base::WriteFile(dir_ + "/" + name + "/SKILL.md",
                            std::string("---\nname: ") + name + "\ndescription: Recipes for " +
                                name + ".\n---\n" + std::string(2000, 'x') + "\n");
    }
  }
  ~SkillFolder() { (void)base::RemoveAll(dir_); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The service's agent: machine access on, the zuk-skill enabled, the model in process.
std::shared_ptr<runtime::LLMAgent> Agent(const std::string& skills,
                                         std::shared_ptr<InstantModel> model) {
  runtime::Selection sel;
  sel.Agent.Backend = "llm";
  sel.Agent.BaseURL = "https://model.invalid/v1";
  sel.Agent.KeyEnv = "RT_BENCH_KEY";
  sel.Machine = true;
  sel.SkillsDirs = {skills};
  sel.EnabledSkills = {"zuk-skill"};
  auto agent = std::dynamic_pointer_cast<runtime::LLMAgent>(runtime::Select(sel));
  agent->Opts.HTTPClient = std::move(model);
  return agent;
}

// The selections below decide alone; the key is a dummy the model never checks.
void ClearEnvironment() {
  for (const char* v : {"RUVO_AGENT", "RUVO_LLM_BASE_URL", "RUVO_LLM_MODEL", "RUVO_LLM_KEY_ENV"}) {
    ::unsetenv(v);
  }
  ::setenv("RT_BENCH_KEY", "sk-bench", 1);
}

std::unique_ptr<runtime::Runtime> Runtime(std::shared_ptr<runtime::Agent> agent) {
  return std::make_unique<runtime::Runtime>(
      std::move(agent), nullptr, [](const base::Context&) { return std::string(); },
      [](const base::Context&, const std::string&, const ctxsnap::SnapshotPtr&) {
        return std::vector<core::Hit>{};
      });
}

ctxsnap::SnapshotPtr Snapshot() {
  auto s = std::make_shared<ctxsnap::Snapshot>();
  s->Summary =
      "Foreground: Safari — Weather in Lisbon. Open windows: Safari, Mail, Terminal, Notes. "
      "Tabs: Weather in Lisbon; Inbox (3); Project plan.";
  return s;
}

void BM_BuildPrompt(benchmark::State& state) {
  auto snap = Snapshot();
  std::string page(6000, 'p');
  std::vector<core::Hit> hits = {{std::string(900, 'q'), "earlier question, Mar 5 09:07", 0},
                                 {std::string(400, 'n'), "notes/travel.md", 2.5}};
  runtime::Account account{"ana@example.org", "google:ana"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        runtime::BuildPromptWithMemory("What is the weather?", snap.get(), page, hits, account));
  }
}
BENCHMARK(BM_BuildPrompt);

// From Ask to the model request leaving, on a fresh agent: the one-time setup included.
void BM_FirstQuestion(benchmark::State& state) {
  ClearEnvironment();
  SkillFolder skills;
  auto snap = Snapshot();
  core::Emit emit = [](const core::Event&) {};
  for (auto _ : state) {
    auto model = std::make_shared<InstantModel>();
    auto live = runtime::NewLive(Agent(skills.dir(), model));
    auto rt = Runtime(live);
    auto start = Clock::now();
    auto r = rt->Ask(base::Context::Background(), core::Query{"What is the weather?"}, snap, emit);
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.SetIterationTime(std::chrono::duration<double>(model->left() - start).count());
  }
}
BENCHMARK(BM_FirstQuestion)->UseManualTime()->Unit(benchmark::kMicrosecond);

// From Ask to the model request leaving on an agent that has answered before.
void BM_WarmPath(benchmark::State& state) {
  ClearEnvironment();
  SkillFolder skills;
  auto snap = Snapshot();
  auto model = std::make_shared<InstantModel>();
  auto live = runtime::NewLive(Agent(skills.dir(), model));
  auto rt = Runtime(live);
  core::Emit emit = [](const core::Event&) {};
  (void)rt->Ask(base::Context::Background(), core::Query{"warm up"}, snap, emit);
  for (auto _ : state) {
    auto start = Clock::now();
    auto r = rt->Ask(base::Context::Background(), core::Query{"What is the weather?"}, snap, emit);
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.SetIterationTime(std::chrono::duration<double>(model->left() - start).count());
  }
}
BENCHMARK(BM_WarmPath)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A whole warm question with the instant model: the service's work before and after the model.
void BM_WarmQuestionWhole(benchmark::State& state) {
  ClearEnvironment();
  SkillFolder skills;
  auto snap = Snapshot();
  auto model = std::make_shared<InstantModel>();
  auto rt = Runtime(runtime::NewLive(Agent(skills.dir(), model)));
  core::Emit emit = [](const core::Event&) {};
  (void)rt->Ask(base::Context::Background(), core::Query{"warm up"}, snap, emit);
  for (auto _ : state) {
    auto r = rt->Ask(base::Context::Background(), core::Query{"What is the weather?"}, snap, emit);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_WarmQuestionWhole)->Unit(benchmark::kMicrosecond);

// A whole warm question against a scripted model server over loopback HTTP.
void BM_WarmQuestionLoopback(benchmark::State& state) {
  ClearEnvironment();
  ruvo::runtime::fake::LLMServer server;
  server.SetRecording(false);
  server.SetDefault(ruvo::runtime::fake::Text({"It is ", "sunny."}));
  SkillFolder skills;
  runtime::Selection sel;
  sel.Agent.Backend = "llm";
  sel.Agent.BaseURL = server.url();
  sel.Agent.KeyEnv = "RT_BENCH_KEY";
  sel.Machine = true;
  sel.SkillsDirs = {skills.dir()};
  sel.EnabledSkills = {"zuk-skill"};
  auto rt = Runtime(runtime::NewLive(runtime::Select(sel)));
  auto snap = Snapshot();
  core::Emit emit = [](const core::Event&) {};
  (void)rt->Ask(base::Context::Background(), core::Query{"warm up"}, snap, emit);
  for (auto _ : state) {
    auto r = rt->Ask(base::Context::Background(), core::Query{"What is the weather?"}, snap, emit);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_WarmQuestionLoopback)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
