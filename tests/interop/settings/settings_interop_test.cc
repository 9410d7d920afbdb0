// The settings page of a real service, driven in Debian's headless Chromium by page_test.mjs
// (playwright-core): stub agent programs on disk, a loopback model endpoint, a fake jux and zuk,
// skills and a question history in the data home. Screenshots land in build/<flavour>/artefacts.
#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "tests/integration/service.h"

namespace ruvo::testing {
namespace {

using namespace std::chrono_literals;

class SettingsPageTest : public ServiceTest {
 protected:
  void SetUp() override {
    auto l = base::http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    models_listener_ = std::move(*l);
    models_ = std::make_unique<base::http::Server>(
        [](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
          if (r.path() != "/v1/models") return base::http::NotFound(w, r);
          w.header().Set("Content-Type", "application/json");
          static_cast<void>(w.Write(
              R"({"data":[{"id":"b-model","pricing":{"prompt":"1","completion":"2"}},)"
              R"({"id":"openrouter/free"},{"id":"a:free"}]})"));
        });
    models_thread_ = std::thread([this] { static_cast<void>(models_->Serve(*models_listener_)); });
  }
  void TearDown() override {
    ServiceTest::TearDown();
    models_->Close();
    models_thread_.join();
  }
  static std::string FreePort() {
    auto l = base::http::ListenTCP("127.0.0.1:0");
    std::string addr = (*l)->addr();
    return addr;
  }

  std::unique_ptr<base::http::Listener> models_listener_;
  std::unique_ptr<base::http::Server> models_;
  std::thread models_thread_;
};

TEST_F(SettingsPageTest, EveryControlSavesThroughTheAPI) {
  const std::string home = home_.path();
  // Agent programs on disk, found on the search path.
  const std::string stubs = home + "/stub-bin";
  ASSERT_TRUE(base::MkdirAll(stubs, 0755));
  for (const char* name : {"claude", "codex"}) {
    ASSERT_TRUE(base::WriteFile(stubs + "/" + name, "#!/bin/sh\nexit 0\n", 0755));
  }
  ASSERT_TRUE(base::WriteFile(stubs + "/zuk", "#!/bin/sh\necho 'google:me@example.org ok'\n", 0755));
  path_prefix_ = stubs;
  // The desktop program: two permissions, a version, and a log of what it was asked.
  const std::string jux_log = home + "/jux.log";
  jux_ = home + "/fakejux";
  ASSERT_TRUE(base::WriteFile(jux_,
                              "#!/bin/sh\necho \"$*\" >> " + jux_log +
                                  "\ncase \"$1 $2\" in\n"
                                  "  'permission check') printf 'screen capture granted\\n"
                                  "accessibility denied\\n';;\n"
                                  "  'version '*) echo 9.9.9;;\n"
                                  "  'permission request') ;;\n"
                                  "  *) exit 1;;\nesac\n",
                              0755));
  // Skills, one with markup in its description.
  for (auto [name, desc] : {std::pair{"alpha", "<img src=x onerror=alert(1)>"},
                            std::pair{"beta", "Second skill"}}) {
    const std::string dir = home + "/skills/" + name;
    ASSERT_TRUE(base::MkdirAll(dir, 0755));
    ASSERT_TRUE(base::WriteFile(dir + "/SKILL.md",
                                std::string("---\nname: ") + name + "\ndescription: \"" + desc +
                                    "\"\n---\nbody\n",
                                0644));
  }
  nlohmann::ordered_json cfg = {
      {"hotkey", ""},  // taken from the legacy file below
      {"agent",
       {{"base_url", "http://" + models_listener_->addr() + "/v1"}, {"key_env", "SETTINGS_E2E_KEY"}}},
      {"skills",
       {{"enabled", false},
        {"dirs", {home + "/skills"}},
        {"enabled_names", nlohmann::ordered_json::array()}}},
      {"memory", {{"enabled", false}}},
      {"machine", {{"enabled", true}}}};
  ASSERT_TRUE(base::WriteFile(home + "/config.json", base::json::Marshal(cfg), 0600));
  // The shortcut comes from the legacy file of another platform's panel.
  ASSERT_TRUE(base::WriteFile(home + "/winui.json", R"({"Hotkey":"Win+Space"})", 0600));
  // Two earlier questions; the newer one shows first.
  ASSERT_TRUE(base::MkdirAll(home + "/memory", 0700));
  ASSERT_TRUE(base::WriteFile(
      home + "/memory/qa.jsonl",
      R"({"id":"q1","ts":"2026-01-02T10:00:00Z","question":"What is in the list?","answer":"The answer\n\n- one\n- two","citations":null,"context":null})"
      "\n"
      R"({"id":"q2","ts":"2026-01-03T10:00:00Z","question":"<b>markup</b> stays text?","answer":"yes","citations":null,"context":null})"
      "\n",
      0600));

  const std::string addr = FreePort();
  extra_env_ = {"RUVO_SERVE_ADDR=" + addr, "SETTINGS_E2E_KEY=sk-test"};
  StartDaemon();

  // The listener comes up in its own task: wait for the page.
  base::http::Client client;
  base::http::Request probe;
  probe.url = "http://" + addr + "/settings";
  bool up = false;
  for (int i = 0; i < 300 && !up; i++) {
    auto r = client.Do(base::Context::Background(), probe);
    up = r && r->status_code == 200;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << Log();
  auto token = base::ReadFile(home + "/token");
  ASSERT_TRUE(token);

  ASSERT_TRUE(base::MkdirAll(SETTINGS_ARTEFACTS, 0755));
  std::vector<std::string> env = Env();
  env.push_back("PAGE=http://" + addr + "/settings#token=" + std::string(base::TrimSpace(*token)));
  env.push_back("HOME_DIR=" + home);
  env.push_back("JUX_LOG=" + jux_log);
  env.push_back(std::string("ARTEFACTS=") + SETTINGS_ARTEFACTS);
  base::Command node{.path = "node", .args = {SETTINGS_PAGE_TEST}, .env = env, .clear_env = true};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 280s);
  auto run = base::Run(ctx, node);
  cancel();
  EXPECT_TRUE(run.ok()) << run.stdout_data << run.stderr_data << "\n--- service log ---\n" << Log();
  EXPECT_NE(run.stdout_data.find("all checks passed"), std::string::npos) << run.stdout_data;
  // Every save was a whole, valid file.
  auto saved = base::json::Parse(*base::ReadFile(home + "/config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["hotkey"], "Ctrl+Shift+K");
  EXPECT_EQ((*saved)["privacy"]["no_usage"], true);
}

}  // namespace
}  // namespace ruvo::testing
