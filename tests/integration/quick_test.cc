// Short commands asked with `ruvo ask` against the real `ruvo daemon`: the quick-command layer
// answers them itself (a fake jux for the volume, a recording xdg-open, a stand-in video site on
// 127.0.0.1), and every other question reaches the agent (a scripted model server) unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http_server.h"
#include "base/text.h"
#include "commands/commands.h"
#include "runtime/testdata/rt_fake_llm.h"
#include "tests/integration/service.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fake = ruvo::runtime::fake;

// The video site's results page: one video renderer in the page's embedded JSON.
class VideoSite {
 public:
  VideoSite() {
    auto l = base::http::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    url = "http://" + listener_->addr();
    server_ = std::make_unique<base::http::Server>(
        [](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
          std::string q = r.Query("search_query");
          (void)w.Write("<script>var ytInitialData = {\"videoRenderer\":{\"videoId\":\"abcdefghijk\","
                        "\"title\":{\"runs\":[{\"text\":\"" + q + " (full album)\"}]}}};</script>");
        });
    thread_ = std::thread([this] { server_->Serve(*listener_); });
  }
  ~VideoSite() {
    server_->Close();
    thread_.join();
  }
  std::string url;

 private:
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
};

class QuickTest : public ruvo::testing::ServiceTest {
 protected:
  void SetUp() override {
    if (ruvo::commands::Catalog().empty()) GTEST_SKIP() << "this build has no built-in catalogue";
    ASSERT_TRUE(base::MkdirAll(fakes_.path(), 0700).has_value());
    path_prefix_ = RUVO_RUNTIME_TESTDATA;  // xdg-open records its runs
    jux_ = std::string(RUVO_RUNTIME_TESTDATA) + "/jux";
    extra_env_ = {"RUVO_FAKE_DIR=" + fakes_.path(), "RUVO_LLM_BASE_URL=" + llm_.url(),
                  "OPENROUTER_API_KEY=test-key", "RUVO_VIDEO_SITE=" + site_.url};
    // jux reports a volume of 40 (and lists no windows).
    ASSERT_TRUE(base::WriteFile(fakes_.path() + "/jux.audio.out", "40\n").has_value());
    StartDaemon();
  }

  std::string Ask(const std::string& text) {
    base::RunResult r = Ruvo({"ask", text});
    EXPECT_EQ(r.status.code, 0) << text << ": " << r.stderr_data;
    return r.stdout_data;
  }

  // The argument lists of every recorded run of `name`, in order.
  std::vector<std::string> Runs(const std::string& name) {
    std::vector<std::string> runs;
    for (int n = 1;; n++) {
      auto args = base::ReadFile(fakes_.path() + "/" + name + "." + std::to_string(n) + "/args");
      if (!args) break;
      std::string line = *args;
      for (char& c : line) {
        if (c == '\0') c = ' ';
      }
      runs.emplace_back(base::TrimSpace(line));
    }
    return runs;
  }

  std::vector<std::string> AudioRuns() {
    std::vector<std::string> audio;
    for (const std::string& r : Runs("jux")) {
      if (r.starts_with("audio")) audio.push_back(r);
    }
    return audio;
  }

  base::TempDir fakes_;
  fake::LLMServer llm_;
  VideoSite site_;
};

TEST_F(QuickTest, VolumeCommandsAreAnsweredWithoutTheAgent) {
  EXPECT_EQ(Ask("vol 30"), "🔊 Volume 30%\n");
  EXPECT_EQ(Ask("mute"), "🔇 Muted\n");
  EXPECT_THAT(AudioRuns(), ElementsAre("audio volume", "audio volume 30", "audio volume",
                                       "audio volume 0"));
  EXPECT_THAT(llm_.requests(), IsEmpty());
  // The quick answer is remembered like any other.
  auto log = base::ReadFile(home_.Join("memory/qa.jsonl"));
  ASSERT_TRUE(log.has_value());
  EXPECT_THAT(*log, ::testing::HasSubstr(R"("question":"vol 30","answer":"🔊 Volume 30%")"));
}

TEST_F(QuickTest, PlayOpensTheFirstVideo) {
  EXPECT_EQ(Ask("play lofi beats"), "▶ Playing lofi beats (full album)\n");
  EXPECT_THAT(Runs("xdg-open"), ElementsAre(site_.url + "/watch?v=abcdefghijk"));

  EXPECT_EQ(Ask("play x and set volume to 30"), "▶ Playing x (full album)\n🔊 Volume 30%\n");
  EXPECT_EQ(Runs("xdg-open").size(), 2u);
  EXPECT_THAT(AudioRuns(), ElementsAre("audio volume", "audio volume 30"));
  EXPECT_THAT(llm_.requests(), IsEmpty());
}

// A comma splits only before another command: a title with a comma and a polite ending stay one
// quick command each.
TEST_F(QuickTest, ACommaSplitsOnlyBeforeAnotherCommand) {
  EXPECT_EQ(Ask("play Hello, Adele"), "▶ Playing Hello, Adele (full album)\n");
  EXPECT_EQ(Ask("set volume to 30, please"), "🔊 Volume 30%\n");
  EXPECT_EQ(Ask("play x, set volume to 30"), "▶ Playing x (full album)\n🔊 Volume 30%\n");
  EXPECT_EQ(Runs("xdg-open").size(), 2u);
  EXPECT_THAT(AudioRuns(), ElementsAre("audio volume", "audio volume 30", "audio volume",
                                       "audio volume 30"));
  EXPECT_THAT(llm_.requests(), IsEmpty());
}

TEST_F(QuickTest, OtherQuestionsReachTheAgentUnchanged) {
  llm_.Add(fake::Text({"It is noon."}));
  llm_.Add(fake::Text({"Playing when it rains."}));
  EXPECT_EQ(Ask("what time is it"), "It is noon.\n");
  EXPECT_EQ(Ask("play lofi beats if it is raining"), "Playing when it rains.\n");
  auto seen = llm_.requests();
  ASSERT_EQ(seen.size(), 2u);
  auto last_user = [](const auto& body) {
    std::string text;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "user" && m["content"].is_string()) text = m["content"];
    }
    return text;
  };
  EXPECT_TRUE(last_user(seen[0].body).ends_with("what time is it"));
  EXPECT_TRUE(last_user(seen[1].body).ends_with("play lofi beats if it is raining"));
  EXPECT_THAT(Runs("xdg-open"), IsEmpty());
  EXPECT_THAT(AudioRuns(), IsEmpty());
}

}  // namespace
