/*
 * Drives the settings handler in-process, with hand-built requests and a recorder in place of a
 * network connection, and checks the status code, the answer and the bytes left in config.json.
 * The fixture gives each of its tests a temporary data home and two hooks that share one backend
 * name, so an answer shows whether the save hook ran before the status was computed. Model lists
 * come from a real loopback server, and the outside programs are small shell scripts written to
 * temporary folders. The shortcut registrar, the model cache and the environment belong to the
 * whole process, so tests that touch them put them back or reset them first.
 */
#include "settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "api/api.h"
#include "base/files.h"
#include "base/http_recorder.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/cli.h"
#include "settings/hotkey.h"

namespace ruvo::settings {
namespace {

using base::http::Recorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Shared by the fixture's Deps and the default header of Call, so a test that names no headers is
// authorized.
constexpr char kToken[] = "tok-123";

// Sets (and at the end restores) environment variables.
class Env {
 public:
  // Remember must come before setenv; the other way round, the test's own value would be saved and
  // put back at the end.
  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Remember(name);
    unsetenv(name.c_str());
  }
  // A variable that did not exist is removed again instead of being set to "", because
  // set-but-empty and unset are different states to code that reads the environment.
  ~Env() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Keeps the first value seen for each name. A test that sets SETTINGS_TEST_KEY to "" and later
  // to "sk-9" still gets back what was there before the first call.
  void Remember(const std::string& name) {
    for (auto& [n, v] : saved_) {
      if (n == name) return;
    }
    // getenv's pointer may become invalid at the next setenv, so the text is copied into a string
    // at once.
    const char* v = getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // nullopt marks a variable that was not set at all.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Base of the handler tests: a fresh home, a known token and hooks that record what the handler
// does. The hooks take the mutex; the test bodies read saves_ without it, after the handler has
// returned.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These override the configuration file, so values from the developer's shell would change the
    // reported status, for example the env_overrides list that one test expects to be empty.
    for (const char* name : {"RUVO_AGENT", "RUVO_LLM_BASE_URL", "RUVO_LLM_MODEL", "RUVO_LLM_KEY_ENV",
                             "RUVO_ACP_CMD"}) {
      env_.Unset(name);
    }
    deps_.Dir = home_.path();
    deps_.Token = kToken;
    // Reads the same field that OnSave writes, so the backend in a PUT's answer is the new one
    // only if the hook finished before the status was built.
    deps_.Backend = [this] {
      std::lock_guard lock(mu_);
      return backend_;
    };
    // An empty backend in the saved configuration is reported as "auto".
    deps_.OnSave = [this](const config::Config& c) {
      std::lock_guard lock(mu_);
      backend_ = c.Agent.Backend.empty() ? "auto" : c.Agent.Backend;
      ++saves_;
    };
  }

  // Builds a new handler from deps_ on each call, so a test may change the token, the home or a
  // hook between two calls. A target that starts with "http" is used whole, which lets a test
  // choose the host; others get the loopback address in front. Passing headers replaces the
  // default list, including its Authorization.
  Recorder Call(const std::string& method, const std::string& target, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {
                    {"Authorization", std::string("Bearer ") + kToken}}) {
    auto handler = Handler(deps_);
    std::string full = target.starts_with("http") ? target : "http://127.0.0.1:7878" + target;
    auto r = base::http::ServerRequest::New(method, full, body);
    EXPECT_TRUE(r.has_value());
    // The headers have to be in the request before the handler runs, so they are set in place on
    // the request just built.
    auto* header = const_cast<base::http::Header*>(&r->header());
    for (auto& [k, v] : headers) header->Set(k, v);
    Recorder w;
    handler(w, *r);
    return w;
  }
  // Passing its own header list drops Call's default one, so the token is repeated here.
  Recorder Put(const std::string& body, const std::string& type = "application/json") {
    return Call("PUT", "/settings/api/config", body,
                {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", type}});
  }
  // Dereferences the result without a check, so it is meant for text that is known to be JSON.
  static Json Parse(const std::string& body) { return *base::json::Parse(body); }

  Env env_;
  base::TempDir home_;
  Deps deps_;
  std::mutex mu_;
  // The value that the status reports until a save goes through OnSave.
  std::string backend_ = "llm";
  int saves_ = 0;
};

// The host check compares text: "localhost" passes with or without a port, "LOCALHOST" does not,
// and "[::1]" passes only with its port. Call sends a valid token each time, so the 403 of the API
// case comes from the host alone.
TEST_F(SettingsTest, OnlyLoopbackHostsAreServed) {
  struct Case {
    std::string url;
    int status;
  };
  const std::vector<Case> cases = {
      {"http://localhost:7878/settings", 200},   {"http://127.0.0.1:7878/settings", 200},
      {"http://127.0.0.2:7878/settings", 200},   {"http://[::1]:7878/settings", 200},
      {"http://localhost/settings", 200},        {"http://LOCALHOST:7878/settings", 403},
      {"http://[::1]/settings", 403},            {"http://192.168.1.20:7878/settings", 403},
      {"http://example.com:7878/settings", 403}, {"http://evil.example/settings/api/config", 403},
  };
  for (const Case& c : cases) {
    Recorder w = Call("GET", c.url);
    EXPECT_EQ(w.code, c.status) << c.url;
    if (c.status == 403) {
      EXPECT_EQ(w.body, "settings are only served on localhost\n");
    }
  }
}

TEST_F(SettingsTest, ThePageNeedsNoTokenAndTheAPIAlwaysDoes) {
  // The empty header list removes the default token, so this request is anonymous.
  Recorder page = Call("GET", "/settings", "", {});
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.headers.Get("Referrer-Policy"), "no-referrer");
  EXPECT_THAT(page.headers.Get("Content-Security-Policy"), HasSubstr("connect-src 'self'"));
  EXPECT_THAT(page.body, HasSubstr("<title>Ruvo</title>"));

  const std::string unauthorized = "open this page with `ruvo settings` (missing or wrong token)\n";
  // Four near misses: an empty header, the scheme in lower case before the right token, a wrong
  // token, and the scheme with nothing after it.
  for (const std::string& auth : {std::string(""), std::string("bearer ") + kToken,
                                  std::string("Bearer wrong"), std::string("Bearer")}) {
    Recorder w = Call("GET", "/settings/api/config", "", {{"Authorization", auth}});
    EXPECT_EQ(w.code, 401) << auth;
    EXPECT_EQ(w.body, unauthorized);
  }
  // With an empty configured token, "Bearer " followed by nothing would match in a plain
  // comparison; the call must still be refused.
  deps_.Token = "";
  EXPECT_EQ(Call("GET", "/settings/api/config", "", {{"Authorization", "Bearer "}}).code, 401);
  deps_.Token = kToken;

  // With a valid token, an unknown API route gives 404 and a known route with the wrong method
  // 405. Outside the API the same holds without a token.
  EXPECT_EQ(Call("GET", "/settings/api/nope").code, 404);
  EXPECT_EQ(Call("DELETE", "/settings/api/config").code, 405);
  EXPECT_EQ(Call("GET", "/settings/other", "", {}).code, 404);
  Recorder post = Call("POST", "/settings", "", {});
  EXPECT_EQ(post.code, 405);
  EXPECT_THAT(post.headers.Get("Allow"), HasSubstr("GET"));
}

TEST_F(SettingsTest, SavingReplacesTheWholeConfiguration) {
  // Not JSON by type, though JSON by content.
  Recorder wrong_type = Put(R"({"hotkey":"Ctrl+K"})", "text/plain");
  EXPECT_EQ(wrong_type.code, 415);
  EXPECT_EQ(wrong_type.body, "content-type must be application/json\n");
  // The media type is compared with its case, so the upper-case spelling is refused even though
  // the body is valid.
  EXPECT_EQ(Put("{}", "APPLICATION/JSON").code, 415);

  // The old file is the witness for the refusals that follow: it must stay the same byte for byte,
  // and the save hook must not run.
  ASSERT_TRUE(base::WriteFile(home_.Join("config.json"), R"({"hotkey":"Ctrl+Alt+R"})", 0600));
  Recorder extra = Put(R"({"hotkey":"Ctrl+K","extra":1})");
  EXPECT_EQ(extra.code, 400);
  EXPECT_EQ(extra.body, "bad json: json: unknown field \"extra\"\n");
  Recorder nested = Put(R"({"agent":{"modle":"x"}})");
  // An unknown field inside an object is reported by its own name, without the path "agent." in
  // front.
  EXPECT_EQ(nested.body, "bad json: json: unknown field \"modle\"\n");
  EXPECT_EQ(Put("{oops").code, 400);
  EXPECT_EQ(*base::ReadFile(home_.Join("config.json")), R"({"hotkey":"Ctrl+Alt+R"})");
  EXPECT_EQ(saves_, 0);

  // The shortcut is valid and the base URL is not. One bad value refuses the whole body, so the
  // good part is not saved either.
  Recorder refused = Put(R"({"hotkey":"Ctrl+K","agent":{"base_url":"ftp://x"}})");
  EXPECT_EQ(refused.code, 400);
  EXPECT_THAT(refused.body, HasSubstr("base_url must be"));
  EXPECT_EQ(saves_, 0);

  // Two things are tolerated here: text after the first complete JSON value, and a charset
  // parameter after the media type.
  Recorder ok = Put(R"({"hotkey":"Ctrl+Shift+K","agent":{"backend":"codex"},"skills":{"enabled":true}} trailing)",
                    "application/json; charset=utf-8");
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");
  Json answer = Parse(ok.body);
  // The hook ran before the status was computed.
  EXPECT_EQ(answer["status"]["backend"], "codex");
  EXPECT_EQ(saves_, 1);
  // The request named neither list; they come back as empty arrays and not null, so the page can
  // loop over them without a check.
  EXPECT_EQ(answer["config"]["skills"]["enabled_names"], Json::array());
  EXPECT_EQ(answer["config"]["skills"]["disabled"], Json::array());
  EXPECT_EQ(answer["config"]["machine"]["enabled"], false);

  Json file = Parse(*base::ReadFile(home_.Join("config.json")));
  // The file holds the full configuration and not just the fields that were sent: base_url, absent
  // from the request, is written as "".
  EXPECT_EQ(file["hotkey"], "Ctrl+Shift+K");
  EXPECT_EQ(file["machine"]["enabled"], false);
  EXPECT_EQ(file["skills"]["enabled_names"], Json::array());
  EXPECT_EQ(file["agent"]["base_url"], "");

  Recorder got = Call("GET", "/settings/api/config");
  ASSERT_EQ(got.code, 200);
  EXPECT_EQ(Parse(got.body)["config"]["agent"]["backend"], "codex");
  EXPECT_EQ(Parse(got.body)["status"]["path"], home_.Join("config.json"));

  // An unreadable configuration is an error, not a reason to answer with defaults; a page showing
  // defaults could save them over the user's file.
  ASSERT_TRUE(base::WriteFile(home_.Join("config.json"), "{not json", 0600));
  EXPECT_EQ(Call("GET", "/settings/api/config").code, 500);
}

TEST_F(SettingsTest, AChangedShortcutThePanelCannotRegisterIsRefused) {
  // The stored shortcut differs from each one tried below, which makes each of them a change. A
  // shortcut equal to the stored one is not checked this way.
  ASSERT_TRUE(base::WriteFile(home_.Join("config.json"), R"({"hotkey":"Ctrl+Alt+R"})", 0600));
  // Accepted by the file's own check but not grabbable: refused with the panel parser's
  // sentence, and nothing is saved.
  for (const std::string spec : {"Ctrl+Esc", "Shift+Tab", "Ctrl+F25", "Alt+Home", "Ctrl+12"}) {
    Recorder refused = Put(R"({"hotkey":")" + spec + R"("})");
    EXPECT_EQ(refused.code, 400) << spec;
    EXPECT_THAT(refused.body, HasSubstr("shortcut \"" + spec + "\": the panel cannot use"))
        << refused.body;
  }
  // Grabbable but refused by the file's check (the lower-case spelling).
  Recorder lower = Put(R"({"hotkey":"ctrl+k"})");
  EXPECT_EQ(lower.code, 400);
  EXPECT_THAT(lower.body, HasSubstr("use modifiers and a key"));
  EXPECT_EQ(*base::ReadFile(home_.Join("config.json")), R"({"hotkey":"Ctrl+Alt+R"})");
  EXPECT_EQ(saves_, 0);
  // Each save replaces the stored shortcut, and no two neighbours in this list are equal, so each
  // round tests a change again.
  for (const std::string spec : {"Ctrl+Shift+Space", "Alt+Enter", "Ctrl+K", "Win+K", "Super+Space",
                                 "Ctrl+1", "Ctrl+Alt+F5", "Shift+Win+F24"}) {
    Recorder ok = Put(R"({"hotkey":")" + spec + R"("})");
    EXPECT_EQ(ok.code, 200) << spec << ": " << ok.body;
    EXPECT_EQ(Parse(ok.body)["config"]["hotkey"], spec);
  }
}

// The running panel's side of the shortcut: it holds one shortcut and refuses those in `taken`;
// with `fixed` (its shortcut set by its environment) it accepts every one and keeps its own.
class FakePanel : public HotkeyRegistrar {
 public:
  // The attempt is recorded before the check against `taken`, so refused shortcuts appear in
  // `switches` too.
  base::Result<void> Switch(const std::string& spec) override {
    std::lock_guard lock(mu);
    switches.push_back(spec);
    if (taken.contains(spec)) return base::Failf("{} is taken by another program", spec);
    if (!fixed) in_use = spec;
    return {};
  }
  // The second value is the note, empty when the stored shortcut is the one in use. With
  // "ctrl+alt+h" in use and "Ctrl+Alt+Y" stored, it is "not Ctrl+Alt+Y".
  InUse Current(const std::string& stored) override {
    std::lock_guard lock(mu);
    return {in_use, stored == in_use ? "" : "not " + stored};
  }
  std::mutex mu;
  std::set<std::string> taken;
  bool fixed = false;
  std::string in_use;
  std::vector<std::string> switches;
};

// With the panel running, a changed shortcut is saved only once the panel holds it; a refusal
// keeps the file and the panel's shortcut, and a save that fails afterwards puts the panel's
// shortcut back. The status names the shortcut in use and why the stored one is not.
TEST_F(SettingsTest, WithThePanelRunningAChangedShortcutIsSavedOnlyOnceThePanelHoldsIt) {
  // Shared, so the test can go on looking at the panel after handing it to the registrar.
  auto panel = std::make_shared<FakePanel>();
  panel->taken = {"Alt+F4"};
  panel->in_use = "Ctrl+Alt+R";
  SetHotkeyRegistrar(panel);
  // The registrar is process-wide. A failed ASSERT leaves the test early, and without this guard
  // the fake panel would then stay installed for the tests that follow.
  struct Uninstall {
    ~Uninstall() { SetHotkeyRegistrar(nullptr); }
  } uninstall;
  ASSERT_TRUE(base::WriteFile(home_.Join("config.json"), R"({"hotkey":"Ctrl+Alt+R"})", 0600));

  Recorder refused = Put(R"({"hotkey":"Alt+F4"})");
  // A shortcut the panel cannot get is a conflict, 409, unlike the 400 for one that is badly
  // formed.
  EXPECT_EQ(refused.code, 409);
  EXPECT_EQ(refused.body, "Alt+F4 is taken by another program\n");
  EXPECT_EQ(*base::ReadFile(home_.Join("config.json")), R"({"hotkey":"Ctrl+Alt+R"})");
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(panel->in_use, "Ctrl+Alt+R");

  Recorder ok = Put(R"({"hotkey":"Ctrl+K"})");
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(Parse(ok.body)["status"]["hotkey_in_use"], "Ctrl+K");
  // The note is left out of the JSON when it is empty, not sent as "".
  EXPECT_FALSE(Parse(ok.body)["status"].contains("hotkey_note")) << ok.body;
  EXPECT_EQ(Parse(*base::ReadFile(home_.Join("config.json")))["hotkey"], "Ctrl+K");

  // Held by the panel, then refused by the file's check: the panel goes back to Ctrl+K.
  EXPECT_EQ(Put(R"({"hotkey":"ctrl+k"})").code, 400);
  // In order: Alt+F4 refused by the panel, Ctrl+K taken, ctrl+k taken by the panel but refused by
  // the file's check, and Ctrl+K again to undo that.
  EXPECT_THAT(panel->switches, ElementsAre("Alt+F4", "Ctrl+K", "ctrl+k", "Ctrl+K"));
  EXPECT_EQ(panel->in_use, "Ctrl+K");

  // Another setting saved with the stored shortcut asks nothing of the panel.
  Json cfg = Parse(Call("GET", "/settings/api/config").body)["config"];
  // The configuration just read carries the stored Ctrl+K, so the shortcut is unchanged and the
  // count of switches must stay at 4.
  cfg["machine"]["enabled"] = false;
  EXPECT_EQ(Put(base::json::Marshal(cfg)).code, 200);
  EXPECT_EQ(panel->switches.size(), 4u);

  // Set directly, behind the handler's back, so that the shortcut in use differs from the stored
  // one while no save is going on.
  panel->in_use = "ctrl+shift+space";
  Json status = Parse(Call("GET", "/settings/api/config").body)["status"];
  EXPECT_EQ(status["hotkey_in_use"], "ctrl+shift+space");
  EXPECT_EQ(status["hotkey_note"], "not Ctrl+K");

  // A panel that keeps its own shortcut (RUVO_HOTKEY names it): the new one is saved, and the
  // answer says which one works and why the saved one does not.
  panel->fixed = true;
  panel->in_use = "ctrl+alt+h";
  Recorder kept = Put(R"({"hotkey":"Ctrl+Alt+Y"})");
  ASSERT_EQ(kept.code, 200) << kept.body;
  EXPECT_EQ(Parse(*base::ReadFile(home_.Join("config.json")))["hotkey"], "Ctrl+Alt+Y");
  EXPECT_EQ(Parse(kept.body)["status"]["hotkey_in_use"], "ctrl+alt+h");
  EXPECT_EQ(Parse(kept.body)["status"]["hotkey_note"], "not Ctrl+Alt+Y");
  EXPECT_EQ(panel->in_use, "ctrl+alt+h");
  panel->fixed = false;

  // Without a panel: saved as before, and the status has no shortcut fields.
  SetHotkeyRegistrar(nullptr);
  // Alt+F4 is still in the fake panel's `taken` set, but with no registrar installed nobody is
  // asked, so it is saved.
  EXPECT_EQ(Put(R"({"hotkey":"Alt+F4"})").code, 200);
  EXPECT_FALSE(Parse(Call("GET", "/settings/api/config").body)["status"].contains("hotkey_in_use"));
}

// The page sends the stored shortcut back with every change. Whatever it is (from a legacy
// file, or written by hand and refused by the panel's parser or by the file's check), another
// setting still saves, and the shortcut is kept as it was; changing it to something unusable is
// still refused.
TEST_F(SettingsTest, AStoredShortcutNeverStopsAnotherSettingFromSaving) {
  // `file` is where the configuration lies, and `stored` is the shortcut the API must report for
  // it and keep.
  struct Case {
    std::string file, content, stored;
  };
  // The first two come from legacy files, one with a capital "Hotkey" key. In config.json,
  // "Ctrl+Esc" fails the panel's parser, the lower-case spelling fails the file's check, and
  // "Ctrl" has no key at all.
  const std::vector<Case> cases = {
      {"winui.json", R"({"Hotkey":"Win+Space"})", "Win+Space"},
      {"macui.json", R"({"hotkey":"ctrl+tab"})", "ctrl+tab"},
      {"config.json", R"({"hotkey":"Ctrl+Esc"})", "Ctrl+Esc"},
      {"config.json", R"({"hotkey":"ctrl+shift+space"})", "ctrl+shift+space"},
      {"config.json", R"({"hotkey":"Ctrl"})", "Ctrl"},
  };
  for (const Case& c : cases) {
    // A new home for each case: a config.json saved by an earlier round could otherwise be read in
    // place of the legacy file.
    base::TempDir home;
    deps_.Dir = home.path();
    ASSERT_TRUE(base::WriteFile(home.Join(c.file), c.content, 0600));
    Json cfg = Parse(Call("GET", "/settings/api/config").body)["config"];
    ASSERT_EQ(cfg["hotkey"], c.stored) << c.content;
    cfg["machine"]["enabled"] = false;
    Recorder ok = Put(base::json::Marshal(cfg));
    ASSERT_EQ(ok.code, 200) << c.content << ": " << ok.body;
    // The save goes to config.json even when the settings were read from winui.json or macui.json.
    Json file = Parse(*base::ReadFile(home.Join("config.json")));
    EXPECT_EQ(file["machine"]["enabled"], false) << c.content;
    EXPECT_EQ(file["hotkey"], c.stored) << c.content;
    // Saved once more from the file itself: still kept.
    cfg["memory"]["enabled"] = false;
    EXPECT_EQ(Put(base::json::Marshal(cfg)).code, 200) << c.content;

    // The tolerance covers the stored value alone. A different unusable shortcut is refused, and
    // the stored one stays in the file.
    cfg["hotkey"] = "Ctrl+Home";
    Recorder refused = Put(base::json::Marshal(cfg));
    EXPECT_EQ(refused.code, 400) << c.content;
    EXPECT_THAT(refused.body, HasSubstr(R"(shortcut "Ctrl+Home")"));
    EXPECT_EQ(Parse(*base::ReadFile(home.Join("config.json")))["hotkey"], c.stored);
  }
}

TEST_F(SettingsTest, StatusNamesTheKeyAndTheOverrides) {
  ASSERT_TRUE(base::WriteFile(home_.Join("config.json"),
                              R"({"agent":{"key_env":"SETTINGS_TEST_KEY"}})", 0600));
  env_.Set("SETTINGS_TEST_KEY", "sk-1");
  Json status = Parse(Call("GET", "/settings/api/config").body)["status"];
  EXPECT_EQ(status["key_env_set"], true);
  EXPECT_EQ(status["env_overrides"], Json::array());
  EXPECT_EQ(status["backend"], "llm");
  // The status tells whether the key is set; its value must not reach the page.
  EXPECT_THAT(base::json::Marshal(status), ::testing::Not(HasSubstr("sk-1")));

  // An override that names an unset variable wins over the configured one.
  env_.Set("RUVO_LLM_KEY_ENV", "SETTINGS_TEST_UNSET");
  env_.Unset("SETTINGS_TEST_UNSET");
  env_.Set("RUVO_AGENT", "llm");
  status = Parse(Call("GET", "/settings/api/config").body)["status"];
  // SETTINGS_TEST_KEY is still set, but RUVO_LLM_KEY_ENV now names another variable, and that one
  // is unset. The overrides are listed by variable name, without values.
  EXPECT_EQ(status["key_env_set"], false);
  EXPECT_EQ(status["env_overrides"], Json::array({"RUVO_AGENT", "RUVO_LLM_KEY_ENV"}));
}

TEST_F(SettingsTest, SkillsAreListedOncePerNameAndSorted) {
  // An ASSERT in here leaves only the lambda; the test goes on and would fail at the row checks.
  auto skill = [&](const std::string& dir, const std::string& name, const std::string& desc) {
    ASSERT_TRUE(base::MkdirAll(home_.Join(dir + "/" + name), 0755));
    ASSERT_TRUE(base::WriteFile(home_.Join(dir + "/" + name + "/SKILL.md"),
                                "---\nname: " + name + "\ndescription: " + desc + "\n---\nbody\n",
                                0644));
  };
  skill("one", "zeta", "last");
  skill("one", "alpha", "first from one");
  skill("two", "alpha", "first from two");
  // The folder "missing" does not exist and must not spoil the list. "alpha" is in both other
  // folders, so three skills on disk give two rows, sorted by name.
  Json cfg = {{"skills",
               {{"dirs", {home_.Join("one"), home_.Join("missing"), home_.Join("two")}},
                {"enabled_names", {"zeta"}}}}};
  ASSERT_TRUE(base::WriteFile(home_.Join("config.json"), base::json::Marshal(cfg), 0600));
  Json rows = Parse(Call("GET", "/settings/api/skills").body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "alpha");
  EXPECT_EQ(rows[0]["enabled"], false);
  EXPECT_EQ(rows[1]["name"], "zeta");
  EXPECT_EQ(rows[1]["enabled"], true);
  EXPECT_EQ(rows[1]["description"], "last");
}

TEST_F(SettingsTest, HistoryCountIsBounded) {
  std::vector<std::pair<std::string, int>> asked;
  deps_.History = [&](const std::string& q, int n) {
    asked.emplace_back(q, n);
    return Json::array({Json{{"id", "1"}, {"question", "<b>hi</b>"}}});
  };
  // A missing, zero, negative or non-numeric count becomes 200, 5000 is cut to 2000, and 7 is
  // passed on as it is. The query arrives decoded: "a%20b" becomes "a b".
  for (const char* target : {"/settings/api/history", "/settings/api/history?n=0",
                             "/settings/api/history?n=-3", "/settings/api/history?n=abc",
                             "/settings/api/history?n=5000&q=a%20b", "/settings/api/history?n=7"}) {
    EXPECT_EQ(Call("GET", target).code, 200) << target;
  }
  EXPECT_THAT(asked, ElementsAre(std::pair<std::string, int>{"", 200}, std::pair{std::string(), 200},
                                 std::pair{std::string(), 200}, std::pair{std::string(), 200},
                                 std::pair{std::string("a b"), 2000},
                                 std::pair{std::string(), 7}));
  // Without a history hook the route still answers 200-style JSON, an empty array, so the page
  // needs no special case.
  deps_.History = nullptr;
  EXPECT_EQ(Call("GET", "/settings/api/history").body, "[]\n");
}

// A model endpoint on 127.0.0.1 that counts its requests.
class ModelServer {
 public:
  // Port 0 lets the system choose a free port. The listener exists before the thread starts, so a
  // client may connect at once, even if Serve is not running yet.
  ModelServer() {
    listener_ = std::move(*base::http::ListenTCP("127.0.0.1:0"));
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
          // Counted before the status is looked at, so refused requests count too.
          ++requests_;
          {
            std::lock_guard lock(mu_);
            last_path_ = r.path();
            last_auth_ = r.header().Get("Authorization");
          }
          if (status_ != 200) return base::http::WriteError(w, "no", status_);
          w.header().Set("Content-Type", "application/json");
          static_cast<void>(w.Write(body_));
        });
    thread_ = std::thread([this] { static_cast<void>(server_->Serve(*listener_)); });
  }
  // Closing the server ends Serve, and only then can the join return. Destroying a thread that is
  // still joinable would end the program.
  ~ModelServer() {
    server_->Close();
    thread_.join();
  }
  std::string url() const { return "http://" + listener_->addr() + "/v1"; }
  // Atomic because the server's thread and the test both use them; the test changes status_ while
  // the server runs.
  std::atomic<int> requests_ = 0;
  std::atomic<int> status_ = 200;
  // Free are an id ending in ":free", the id "openrouter/free", and "c", whose two prices are both
  // the text "0". Not free are "d" because "0.0" is not that text, "e" because one price is
  // missing, and "f" because its pricing is null.
  std::string body_ = R"({"data":[{"id":"b"},{"id":"a:free"},{"id":"c","pricing":{"prompt":"0","completion":"0"}},
      {"id":"openrouter/free"},{"id":"d","pricing":{"prompt":"0.0","completion":"0"}},
      {"id":"e","pricing":{"prompt":"0"}},{"id":"f","pricing":null}]})";
  std::mutex mu_;
  std::string last_path_;
  std::string last_auth_;

 private:
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
};

TEST_F(SettingsTest, ModelListIsOrderedAndCached) {
  // The cache outlives a test, so it is emptied before the requests are counted.
  ResetModelCache();
  ModelServer server;
  base::http::Client client;
  env_.Set("SETTINGS_TEST_KEY", "");
  // The trailing slashes must be removed before "/models" is added; the server should see
  // "/v1/models".
  auto models = ListModels(base::Context::Background(), client, server.url() + "//",
                           "SETTINGS_TEST_KEY");
  ASSERT_TRUE(models) << models.error().message();
  std::vector<std::string> ids;
  // A star marks the free models, so one comparison checks both the order and the flag.
  for (const apiModel& m : *models) ids.push_back(m.ID + (m.Free ? "*" : ""));
  EXPECT_THAT(ids, ElementsAre("a:free*", "c*", "openrouter/free*", "b", "d", "e", "f"));
  EXPECT_EQ(server.last_path_, "/v1/models");
  EXPECT_EQ(server.last_auth_, "");  // set but empty: no header

  // Within ten minutes the same endpoint and variable name are not asked again, whatever the
  // variable now holds; another variable name is.
  env_.Set("SETTINGS_TEST_KEY", "sk-9");
  ASSERT_TRUE(ListModels(base::Context::Background(), client, server.url() + "//",
                         "SETTINGS_TEST_KEY"));
  // Still 1: the cache goes by the variable's name, so the new value "sk-9" causes no second
  // request.
  EXPECT_EQ(server.requests_, 1);
  env_.Set("SETTINGS_OTHER_KEY", "sk-7");
  ASSERT_TRUE(ListModels(base::Context::Background(), client, server.url(), "SETTINGS_OTHER_KEY"));
  EXPECT_EQ(server.requests_, 2);
  EXPECT_EQ(server.last_auth_, "Bearer sk-7");

  // A refusal is reported by its reason phrase and never cached.
  ResetModelCache();
  server.status_ = 401;
  for (int i = 0; i < 2; i++) {
    auto refused = ListModels(base::Context::Background(), client, server.url(), "X");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the server answered Unauthorized");
  }
  // Two requests from before plus two refusals. Had the first refusal been cached, the count would
  // be 3.
  EXPECT_EQ(server.requests_, 4);
}

TEST_F(SettingsTest, AvailableProgramsAndModels) {
  ResetModelCache();
  ModelServer server;
  base::TempDir bin;
  ASSERT_TRUE(base::WriteFile(bin.Join("claude"), "#!/bin/sh\n", 0755));
  // Present but without the executable bit, so codex must be missing from the answer; that leaves
  // claude and opencode.
  ASSERT_TRUE(base::WriteFile(bin.Join("codex"), "not executable", 0644));
  ASSERT_TRUE(base::WriteFile(bin.Join("opencode"), "#!/bin/sh\n", 0700));
  deps_.CLIDirs = std::vector<std::string>{bin.path()};
  // This route takes the base URL from the file, so the override must have no effect. Port 9 on
  // loopback would not return the seven models expected below.
  env_.Set("RUVO_LLM_BASE_URL", "http://127.0.0.1:9/ignored");
  Json cfg = {{"agent", {{"base_url", server.url()}, {"key_env", "SETTINGS_TEST_UNSET"}}}};
  ASSERT_TRUE(base::WriteFile(home_.Join("config.json"), base::json::Marshal(cfg), 0600));
  Json answer = Parse(Call("GET", "/settings/api/available").body);
  EXPECT_EQ(answer["api"]["base_url"], server.url());
  EXPECT_EQ(answer["api"]["key_set"], false);
  EXPECT_EQ(answer["api"]["models"].size(), 7u);
  EXPECT_FALSE(answer["api"].contains("error"));
  ASSERT_EQ(answer["clis"].size(), 2u);
  EXPECT_EQ(answer["clis"][0]["id"], "claude");
  EXPECT_EQ(answer["clis"][0]["path"], bin.Join("claude"));
  EXPECT_EQ(answer["clis"][1]["id"], "opencode");
  // A program without suggested models has an empty array, not null.
  EXPECT_EQ(answer["clis"][1]["models"], Json::array());

  // Without this the list fetched a moment ago would be served from the cache, and the 500 would
  // not be seen.
  ResetModelCache();
  server.status_ = 500;
  answer = Parse(Call("GET", "/settings/api/available").body);
  EXPECT_EQ(answer["api"]["error"], "the server answered Internal Server Error");
  EXPECT_EQ(answer["api"]["models"], Json::array());
}

TEST(SettingsParse, Permissions) {
  auto rows = parsePermissions("screen capture granted\naccessibility denied\n\nlonely\nfull disk n/a\nmic Granted\n");
  // Six lines give four rows: the blank one and "lonely", a state with no name before it, are
  // dropped. "n/a" counts as held, while "Granted" with a capital does not.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Name, "screen capture");
  EXPECT_TRUE(rows[0].Granted);
  EXPECT_EQ(rows[1].State, "denied");
  EXPECT_FALSE(rows[1].Granted);
  EXPECT_TRUE(rows[2].Granted);
  EXPECT_FALSE(rows[3].Granted);
  EXPECT_THAT(parsePermissions(""), IsEmpty());
}

TEST(SettingsParse, Accounts) {
  auto rows = parseAccounts(
      "HANDLE STATE\ngoogle:me@x.org ok\nms:work expired extra\ngithub:me gh\nodd:one fine\n"
      "google:me@x.org later\ngoogle:me@x.org ok\n");
  // The heading, the "gh" line and both repeats of the Google account give no row. For "ms:work
  // expired extra" the second field is the state and the rest is ignored; the unknown prefix "odd"
  // is left in the name as it stands.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Name, "Google · me@x.org");
  EXPECT_TRUE(rows[0].OK);
  EXPECT_EQ(rows[0].Note, "signed in");
  EXPECT_EQ(rows[1].Name, "Microsoft · work");
  EXPECT_FALSE(rows[1].OK);
  EXPECT_EQ(rows[1].Note, "expired");
  EXPECT_EQ(rows[2].Name, "odd:one");
}

// Records the targets, so the tests open no real settings window.
class RecordingOpener final : public runtime::Opener {
 public:
  base::Result<void> Open(const std::string& target) override {
    opened.push_back(target);
    return {};
  }
  std::vector<std::string> opened;
};

TEST(SettingsMachine, HealthAndGrantsRunThePrograms) {
  Env env;
  base::TempDir dir;
  const std::string log = dir.Join("jux.log");
  // The script appends its arguments to the log, one line per run, which lets the test check the
  // exact commands and their order. For a plain "version" call the case text is "version" and a
  // space, hence the pattern.
  ASSERT_TRUE(base::WriteFile(dir.Join("jux"),
                              "#!/bin/sh\necho \"$*\" >> " + log +
                                  "\ncase \"$1 $2\" in\n"
                                  "  'version '*) echo ' 1.4.2 ';;\n"
                                  "  'permission check') echo 'screen capture granted'; "
                                  "echo 'accessibility denied';;\nesac\n",
                              0755));
  // Prints a valid account and then fails with status 3, so the test shows that output is used
  // despite the exit status.
  ASSERT_TRUE(base::WriteFile(dir.Join("zuk"),
                              "#!/bin/sh\necho 'google:me@x.org ok'\nexit 3\n", 0755));
  env.Set("RUVO_JUX", dir.Join("jux"));
  // The first folder is where `zuk` is found; the system folders stay on the path for whatever
  // else the scripts need.
  env.Set("PATH", dir.path() + ":/usr/bin:/bin");

  auto health = Health();
  ASSERT_EQ(health.size(), 2u);
  // The spaces the script prints around 1.4.2 are trimmed.
  EXPECT_EQ(health[0].Note, "built in · version 1.4.2");
  EXPECT_TRUE(health[0].OK);
  EXPECT_EQ(health[1].Name, "Google · me@x.org");  // zuk failed, but printed its accounts

  RecordingOpener opener;
  auto rows = Grant("screen capture", opener);
  ASSERT_EQ(rows.size(), 2u);
  // The test for "screen" minds its case, so "Screen" falls through to accessibility and opens
  // that pane.
  Grant("Screen", opener);
  EXPECT_THAT(opener.opened,
              ElementsAre(HasSubstr("Privacy_ScreenCapture"), HasSubstr("Privacy_Accessibility")));
  GrantAll("");
  // One "version" from Health, then a request followed by a check for each Grant, and for GrantAll
  // a request that names no permission. The check has to come after the request for the answer to
  // show its result.
  EXPECT_EQ(*base::ReadFile(log),
            "version\npermission request screen\npermission check\n"
            "permission request accessibility\npermission check\npermission request\n"
            "permission check\n");

  // A version line that names the program gives the name once, in the row's name.
  ASSERT_TRUE(base::WriteFile(dir.Join("jux"), "#!/bin/sh\necho 'jux 1.0 (linux)'\n", 0755));
  EXPECT_EQ(Health()[0].Note, "built in · version 1.0 (linux)");

  // Neither program there.
  env.Set("RUVO_JUX", dir.Join("nope"));
  env.Set("PATH", "/nonexistent");
  health = Health();
  ASSERT_EQ(health.size(), 2u);
  EXPECT_FALSE(health[0].OK);
  // The row of a missing `jux` carries a link; a missing `zuk` is shown as optional.
  EXPECT_FALSE(health[0].URL.empty());
  EXPECT_EQ(health[1].Note, "optional · not set up");
  EXPECT_THAT(Permissions(""), IsEmpty());
  // An empty URL is left out of the object, and the keys keep the order in which they were added.
  EXPECT_EQ(base::json::Marshal(ToJSON(Part{"n", true, "x", ""})), R"({"name":"n","ok":true,"note":"x"})");
}

// Polls for the file the detached opener writes, with a generous limit; its content, or "".
std::string WaitForFile(const std::string& path) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    // The closing newline marks a complete record; a file that is missing or still partial is read
    // again after a short pause.
    if (auto text = base::ReadFile(path); text && text->ends_with("\n")) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "";
}

TEST(SettingsCommand, OpensThePageWithTheTokenInTheFragment) {
  Env env;
  base::TempDir home;
  base::TempDir bin;
  const std::string log = bin.Join("opened");
  // The opener records its arguments, and stays on like a browser would: the command does not
  // wait for it.
  const std::string pids = bin.Join("pids");
  // The record is written under a temporary name and then moved, so it appears whole. `exec` keeps
  // the process id written by `echo $$`, so killing that id later ends the sleep itself.
  ASSERT_TRUE(base::WriteFile(bin.Join("xdg-open"),
                              "#!/bin/sh\necho $$ >> " + pids + "\necho \"$@\" > " + log +
                                  ".tmp\nmv " + log + ".tmp " + log + "\nexec sleep 120\n",
                              0755));
  env.Set("PATH", bin.path() + ":/usr/bin:/bin");
  env.Set("RUVO_HOME", home.path());

  // No token: that is reported first, whatever the address.
  env.Set("RUVO_SERVE_ADDR", "off");
  std::ostringstream out;
  auto missing = cli::settingsCmd(out);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("no token (is ruvod running?): "));

  // The newline belongs to the file, not to the token: the addresses below end in "abc123".
  ASSERT_TRUE(base::WriteFile(home.Join("token"), "abc123\n", 0600));
  auto off = cli::settingsCmd(out);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "settings need the serve address; RUVO_SERVE_ADDR is off");
  // Neither failure may get as far as starting the opener.
  EXPECT_FALSE(base::Exists(log));

  // A service whose socket answers no status route: the page is taken at the environment's
  // address (the status route itself is tested with the command-line tool).
  auto listener = api::Listen(home.path());
  ASSERT_TRUE(listener);
  // Answers 404 to whatever it is asked, the status route included.
  base::http::Server service(
      [](base::http::ResponseWriter& w, base::http::ServerRequest& r) { base::http::NotFound(w, r); });
  std::thread serving([&] { (void)service.Serve(**listener); });
  // Closes the server and joins its thread even when an ASSERT leaves the test early. Declared
  // after both, it is destroyed first, while they still exist.
  struct Stop {
    base::http::Server& server;
    std::thread& thread;
    ~Stop() {
      server.Close();
      thread.join();
    }
  } stop{service, serving};

  // The opener gets the path of a page that only the user can read, never the token; the page
  // sends the browser on to the address with the token in its fragment.
  const std::string page = home.Join("settings.html");
  struct Case {
    std::optional<std::string> addr;
    std::string url;
  };
  const Case cases[] = {
      {std::nullopt, "http://127.0.0.1:7878/settings#token=abc123"},
      {"127.0.0.1:9000", "http://127.0.0.1:9000/settings#token=abc123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.addr) {
      env.Set("RUVO_SERVE_ADDR", *c.addr);
    } else {
      env.Unset("RUVO_SERVE_ADDR");
    }
    // Removes the previous round's record; otherwise WaitForFile would return at once with old
    // text, which is the same in both rounds.
    unlink(log.c_str());
    std::ostringstream printed;
    ASSERT_TRUE(cli::settingsCmd(printed));
    EXPECT_EQ(WaitForFile(log), page + "\n");
    // The printed address stops before the "#", so the token does not end up in the terminal.
    EXPECT_EQ(printed.str(), "opened " + c.url.substr(0, c.url.find('#')) + "\n");
    EXPECT_THAT(printed.str(), ::testing::Not(HasSubstr("abc123")));
    auto html = base::ReadFile(page);
    ASSERT_TRUE(html.has_value());
    // The token is in the page's content, which is why the mode checked below must be 0600.
    EXPECT_THAT(*html, HasSubstr("location.replace(\"" + c.url + "\")"));
    auto info = base::Stat(page);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->mode & 0777, 0600u);
  }
  // The openers started above are no children of ours; end them by their recorded ids.
  const std::string started = base::ReadFile(pids).value_or("");
  // Each round left a process sleeping for up to 120 seconds.
  for (std::string_view pid : base::Fields(started)) kill(std::stoi(std::string(pid)), SIGKILL);

  env.Set("PATH", "/nonexistent");
  auto no_opener = cli::settingsCmd(out);
  ASSERT_FALSE(no_opener);
  EXPECT_THAT(no_opener.error().message(),
              HasSubstr("could not open a browser for http://127.0.0.1:9000/settings: "));
  EXPECT_THAT(no_opener.error().message(), ::testing::Not(HasSubstr("abc123")));
}

}  // namespace
}  // namespace ruvo::settings
