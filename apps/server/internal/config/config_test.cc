/*
 * Tests loading, checking, saving and path expansion of the settings, using real files in
 * temporary folders. The load tests write small JSON texts, call Load and look at single fields or
 * compare the whole record as rendered text. The expected default file is spelled out in full, so
 * a change to the defaults, the key order or the indentation shows up in several tests at once.
 * Saving is judged by what lands on disk and by loading it again.
 */
#include "config/config.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace ruvo::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Written out by hand instead of being made with ToJSON, so a change in the output cannot go
// unnoticed. cli_model, no_usage and approve are missing because their defaults are left out of
// the file. The raw string ends with the line break that Save adds.
constexpr char kDefaultFile[] = R"({
  "hotkey": "Ctrl+Shift+Space",
  "agent": {
    "backend": "llm",
    "base_url": "https://openrouter.ai/api/v1",
    "model": "openrouter/free",
    "key_env": "OPENROUTER_API_KEY",
    "acp_cmd": ""
  },
  "skills": {
    "enabled": true,
    "dirs": [
      "~/.ruvo/skills",
      "~/.agents/skills"
    ],
    "enabled_names": [
      "zuk-skill"
    ],
    "disabled": []
  },
  "memory": {
    "enabled": true,
    "dirs": [
      "~/.claude/wiki"
    ]
  },
  "privacy": {
    "exclude_apps": [
      "1Password",
      "Bitwarden",
      "KeePass",
      "Keychain Access",
      "Dashlane",
      "LastPass"
    ]
  },
  "machine": {
    "enabled": true
  }
}
)";

// Renders a record the way Save writes it. Config has no equality operator, so the tests compare
// these texts instead; an absent list (null) and an empty one ([]) still differ.
std::string FileText(const Config& c) {
  return base::json::MarshalIndent(ToJSON(c), "", "  ") + "\n";
}

// ASSERT_TRUE needs a function that returns void, and on failure it leaves just this helper: the
// calling test is marked failed but runs on.
void Write(const base::TempDir& dir, const std::string& name, const std::string& text) {
  ASSERT_TRUE(base::WriteFile(dir.Join(name), text));
}

// Includes names that start with a dot, so a temporary .config-*.json left behind by Save would
// show. The order is whatever readdir gives, and a folder that cannot be opened yields an empty
// list.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

TEST(LoadTest, EmptyHomeGivesDefaults) {
  base::TempDir dir;
  auto [c, err] = Load(dir.path());
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(FileText(c), kDefaultFile);
  EXPECT_EQ(FileText(Default()), kDefaultFile);
}

TEST(LoadTest, LegacyHotkeyFiles) {
  struct Case {
    const char* name;
    const char* winui;  // nullptr: no file
    const char* macui;
    const char* config;
    const char* want;
  };
  // The rows cover both roads to LegacyHotkey: no config.json at all, and one whose hotkey is
  // empty. The legacy key is written as Hotkey and as hotkey, and both spellings are found.
  const Case cases[] = {
      {"macui only, taken unchecked", nullptr, R"({"hotkey":"cmd+k"})", nullptr, "cmd+k"},
      {"winui wins", R"({"Hotkey":"Alt+W"})", R"({"Hotkey":"Alt+M"})", nullptr, "Alt+W"},
      {"empty winui falls through", R"({"Hotkey":""})", R"({"Hotkey":"Alt+M"})", nullptr, "Alt+M"},
      {"broken winui falls through", R"({"Hotkey":)", R"({"Hotkey":"Alt+M"})", nullptr, "Alt+M"},
      {"wrong type falls through", R"({"Hotkey":3})", R"({"Hotkey":"Alt+M"})", nullptr, "Alt+M"},
      {"nothing usable", R"([])", R"({"other":"x"})", nullptr, "Ctrl+Shift+Space"},
      {"empty hotkey in config", nullptr, R"({"Hotkey":"Alt+M"})", R"({"hotkey":""})", "Alt+M"},
      {"config hotkey wins", nullptr, R"({"Hotkey":"Alt+M"})", R"({"hotkey":"Cmd+J"})", "Cmd+J"},
      {"empty config hotkey, no legacy", nullptr, nullptr, R"({"hotkey":""})", "Ctrl+Shift+Space"},
  };
  for (const Case& tc : cases) {
    base::TempDir dir;
    if (tc.winui) Write(dir, "winui.json", tc.winui);
    if (tc.macui) Write(dir, "macui.json", tc.macui);
    if (tc.config) Write(dir, "config.json", tc.config);
    auto [c, err] = Load(dir.path());
    EXPECT_FALSE(err.has_value()) << tc.name;
    EXPECT_EQ(c.Hotkey, tc.want) << tc.name;
  }
}

// Overriding one nested key must not reset its siblings: backend, base_url and key_env of the same
// section keep their defaults, and the unknown section is skipped without an error.
TEST(LoadTest, PartialFileKeepsEveryOtherDefault) {
  base::TempDir dir;
  Write(dir, "config.json", R"({"agent":{"model":"my/model"},"unknown":{"x":1}})");
  auto [c, err] = Load(dir.path());
  ASSERT_FALSE(err.has_value()) << err->message();
  Config want = Default();
  want.Agent.Model = "my/model";
  EXPECT_EQ(FileText(c), FileText(want));
}

TEST(LoadTest, KeysMatchWithoutCaseAndListsReplaceWhole) {
  base::TempDir dir;
  Write(dir, "config.json", R"({"HOTKEY":"Alt+X","Agent":{"Base_URL":"http://localhost:1"},
      "skills":{"DIRS":["/one"]},"privacy":{"No_Usage":true},"machine":{"approve":"ask"}}
      )");
  auto [c, err] = Load(dir.path());
  ASSERT_FALSE(err.has_value()) << err->message();
  EXPECT_EQ(c.Hotkey, "Alt+X");
  EXPECT_EQ(c.Agent.BaseURL, "http://localhost:1");
  EXPECT_EQ(c.Agent.Backend, "llm");
  // The default has two folders; the single entry shows that the lists are not merged.
  EXPECT_THAT(*c.Skills.Dirs, ElementsAre("/one"));
  EXPECT_TRUE(c.Privacy.NoUsage);
  EXPECT_TRUE(c.Machine.AskFirst());
}

TEST(LoadTest, NullListsAndTheACPMigration) {
  base::TempDir dir;
  // Null removes a list where a missing key would keep the default. After decoding, enabled_names
  // and disabled are filled in again while skills.dirs stays absent; the empty memory.dirs shows
  // that [] is not taken for null.
  Write(dir, "config.json",
        R"({"agent":{"backend":"acp"},"skills":{"dirs":null,"enabled_names":null,"disabled":null},
            "memory":{"dirs":[]}})");
  auto [c, err] = Load(dir.path());
  ASSERT_FALSE(err.has_value()) << err->message();
  EXPECT_EQ(c.Agent.Backend, "claude");
  EXPECT_FALSE(c.Skills.Dirs.has_value());
  EXPECT_THAT(*c.Skills.EnabledNames, ElementsAre("zuk-skill"));
  ASSERT_TRUE(c.Skills.Disabled.has_value());
  EXPECT_TRUE(c.Skills.Disabled->empty());
  ASSERT_TRUE(c.Memory.Dirs.has_value());
  EXPECT_TRUE(c.Memory.Dirs->empty());
  EXPECT_TRUE(ExpandAll(c.Skills.Dirs).empty());

  // Saved back: the absent list as null, the empty one as [].
  ASSERT_TRUE(Save(dir.path(), c));
  auto text = base::ReadFile(Path(dir.path()));
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr(R"("dirs": null,)"));
  EXPECT_THAT(*text, HasSubstr(R"("disabled": [])"));
  EXPECT_THAT(*text, HasSubstr(R"("dirs": [])"));

  // Only exactly "acp" migrates.
  Write(dir, "config.json", R"({"agent":{"backend":"ACP"}})");
  EXPECT_EQ(Load(dir.path()).config.Agent.Backend, "ACP");
}

// Loading and checking are separate steps: each of the four values breaks a rule of Validate, yet
// Load hands the record back without an error, so the user's own text is not replaced by defaults.
TEST(LoadTest, ValuesThatWouldNotSaveStillLoad) {
  base::TempDir dir;
  Write(
      dir, "config.json",
      R"({"hotkey":"ctrl+space","agent":{"backend":"robot","key_env":"sk-live","base_url":"ftp://x"}})");
  auto [c, err] = Load(dir.path());
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(c.Hotkey, "ctrl+space");
  EXPECT_EQ(c.Agent.Backend, "robot");
  EXPECT_FALSE(c.Validate());
}

TEST(LoadTest, UndecodableFileGivesFreshDefaultsAndThePath) {
  struct Case {
    const char* text;
    const char* error;  // after "<path>: "
  };
  // In the row with model 5 the hotkey Alt+Q is fine and is decoded before the failure, so the
  // later comparison with the default text proves that a partly filled record is thrown away.
  const Case cases[] = {
      {"{", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"hotkey":"Alt+Q","agent":{"model":5}})",
       "json: cannot unmarshal number into Go struct field Agent.agent.model of type string"},
      {R"({"skills":{"enabled":"yes"}})",
       "json: cannot unmarshal string into Go struct field Skills.skills.enabled of type bool"},
      {"[1]", "json: cannot unmarshal array into Go value of type config.Config"},
      {R"({"hotkey":"Ctrl+K"} garbage)", "invalid character 'g' after top-level value"},
      {R"({"hotkey":"Ctrl+K"}{"hotkey":"Alt+K"})",
       "invalid character '{' after top-level value"},
      {"{\"hotkey\":\"Ctrl+K\"}\n}\n", "invalid character '}' after top-level value"},
  };
  for (const Case& tc : cases) {
    base::TempDir dir;
    Write(dir, "config.json", tc.text);
    Write(dir, "macui.json", R"({"Hotkey":"Alt+M"})");
    auto [c, err] = Load(dir.path());
    ASSERT_TRUE(err.has_value()) << tc.text;
    EXPECT_EQ(err->message(), Path(dir.path()) + ": " + tc.error);
    // Fresh defaults: nothing of the file, and no legacy hotkey.
    EXPECT_EQ(FileText(c), kDefaultFile) << tc.text;
  }
}

TEST(LoadTest, UnreadableFileGivesDefaultsAndTheReadError) {
  base::TempDir dir;
  // A folder in place of the file makes reading fail for a reason other than absence, and does so
  // for root too, which a file without read permission would not.
  ASSERT_EQ(mkdir(Path(dir.path()).c_str(), 0700), 0);
  Write(dir, "macui.json", R"({"Hotkey":"Alt+M"})");
  auto [c, err] = Load(dir.path());
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->message(), HasSubstr(Path(dir.path())));
  EXPECT_THAT(err->message(), HasSubstr("is a directory"));
  EXPECT_EQ(FileText(c), kDefaultFile);
}

// A settings file that is no plain file, or far too large for one, is refused unread (a FIFO
// would block the service's start for good, /dev/zero would fill its memory).
TEST(LoadTest, FIFOsDevicesAndHugeFilesGiveDefaultsAndAnErrorNamingThem) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* error;  // after "read <path>: "
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file (named pipe)"},
      {"zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "not a regular file (character device)"},
      {"huge",
       [](const std::string& p) {
         // The braces, the quotes and the key add 13 bytes to the 1048576 letters, so the file
         // goes over the limit by that much. It is valid JSON, which leaves its size as the reason
         // to refuse it.
         ASSERT_TRUE(base::WriteFile(p, "{\"hotkey\":\"" + std::string(1 << 20, 'K') + "\"}"));
       },
       "file too large (more than 1048576 bytes)"},
  };
  for (const Case& tc : cases) {
    base::TempDir dir;
    tc.make(Path(dir.path()));
    Write(dir, "macui.json", R"({"Hotkey":"Alt+M"})");
    auto [c, err] = Load(dir.path());
    ASSERT_TRUE(err.has_value()) << tc.name;
    EXPECT_EQ(err->message(), "read " + Path(dir.path()) + ": " + tc.error);
    EXPECT_EQ(FileText(c), kDefaultFile) << tc.name;
  }

  // A legacy hotkey file that is a FIFO is passed over like a missing one.
  base::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Join("winui.json").c_str(), 0600), 0);
  Write(dir, "macui.json", R"({"Hotkey":"Alt+M"})");
  auto [c, err] = Load(dir.path());
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(c.Hotkey, "Alt+M");
}

// Mangled settings files (JSON's special characters inserted, spans cut and repeated, seeded
// so that a failure can be replayed) load as a configuration, with an error whenever the file
// is not one JSON value of the record's shape, and never crash.
TEST(LoadTest, MangledFilesLoadAsAConfigurationOrTheDefaultsAndAnError) {
  std::string seed = FileText(Default());
  const std::string specials = "{}[]:,\"\\ntrue01-.e \n\tu";
  // The generator starts from a constant, so a failing round comes back on the next run with the
  // same standard library; another library's distributions may map the numbers differently.
  std::mt19937 rng(20261217);
  // Gives an index from 0 to n - 1, so n must not be 0. The text cannot shrink that far: a round
  // makes at most 4 edits, and one edit removes at most 9 characters of several hundred.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  base::TempDir dir;
  for (int round = 0; round < 400; ++round) {
    std::string text = seed;
    for (int edits = 1 + static_cast<int>(pick(4)); edits > 0; --edits) {
      size_t at = pick(text.size());
      switch (pick(3)) {
        case 0:
          text.insert(at, 1, specials[pick(specials.size())]);
          break;
        case 1:
          text.erase(at, pick(10));
          break;
        default: {
          std::string span = text.substr(at, pick(30));
          // Inserts the span 0, 1 or 2 more times at the same place. Edits that change nothing are
          // possible; such a round simply loads without an error, which the check below allows.
          for (size_t n = pick(3); n > 0; --n) text.insert(at, span);
          break;
        }
      }
    }
    Write(dir, "config.json", text);
    auto [c, err] = Load(dir.path());
    auto whole = base::json::Parse(text);
    // Decodes the same text by hand to learn whether Load should report an error. The text stays
    // far below the size limit, so decoding is the one cause of failure expected here.
    Config decoded = Default();
    const bool decodes = whole && DecodeOver(*whole, &decoded).has_value();
    EXPECT_EQ(err.has_value(), !decodes) << text;
    if (err) {
      EXPECT_TRUE(err->message().starts_with(Path(dir.path()) + ": ")) << err->message();
      EXPECT_EQ(FileText(c), kDefaultFile);
    }
  }
}

TEST(ValidateTest, Cases) {
  const std::string kBackend =
      "agent.backend must be llm, acp, a CLI (claude, codex, copilot, opencode, devin, gemini) "
      "or empty (auto)";
  const std::string kKeyValue =
      "agent.key_env looks like a key value; enter the NAME of the environment variable (e.g. "
      "OPENROUTER_API_KEY), never the key";
  const std::string kKeyName =
      "agent.key_env must be an environment variable name like OPENROUTER_API_KEY";
  const std::string kURL = "agent.base_url must be https:// (or http on localhost)";

  struct Case {
    const char* field;  // hotkey, backend, key_env or base_url
    std::string value;
    std::string error;  // empty: valid
  };
  // Several rows stand in pairs at a limit: 64 characters pass as a name and 65 do not, 31 digits
  // in a row pass and 32 do not. A refused hotkey is quoted in its message, so the tab shows there
  // as a backslash and a t.
  const Case cases[] = {
      {"hotkey", "Ctrl+Shift+Space", ""},
      {"hotkey", "Win+5", ""},
      {"hotkey", "Control+Option+Opt+Alt+Shift+Cmd+Command+Super+K9", ""},
      {"hotkey", "Ctrl+Shift", ""},  // Shift as the key
      {"hotkey", "ctrl+shift+space",
       R"(hotkey "ctrl+shift+space": use modifiers and a key, e.g. Ctrl+Shift+Space)"},
      {"hotkey", "Ctrl", R"(hotkey "Ctrl": use modifiers and a key, e.g. Ctrl+Shift+Space)"},
      {"hotkey", "Ctrl+Shift+",
       R"(hotkey "Ctrl+Shift+": use modifiers and a key, e.g. Ctrl+Shift+Space)"},
      {"hotkey", "", R"(hotkey "": use modifiers and a key, e.g. Ctrl+Shift+Space)"},
      {"hotkey", "+K", R"(hotkey "+K": use modifiers and a key, e.g. Ctrl+Shift+Space)"},
      {"hotkey", "Ctrl++K", R"(hotkey "Ctrl++K": use modifiers and a key, e.g. Ctrl+Shift+Space)"},
      {"hotkey", "Ctrl+F1 ",
       R"(hotkey "Ctrl+F1 ": use modifiers and a key, e.g. Ctrl+Shift+Space)"},
      {"hotkey", "Hyper+K", R"(hotkey "Hyper+K": use modifiers and a key, e.g. Ctrl+Shift+Space)"},
      {"hotkey", "Ctrl+\t", "hotkey \"Ctrl+\\t\": use modifiers and a key, e.g. Ctrl+Shift+Space"},
      {"backend", "", ""},
      {"backend", "gemini", ""},
      {"backend", "acp", ""},
      {"backend", "Claude", kBackend},
      {"backend", "auto", kBackend},
      {"key_env", "", ""},
      {"key_env", "OPENAI_API_KEY", ""},
      {"key_env", "_x1", ""},
      {"key_env", std::string(64, 'A'), ""},
      {"key_env", std::string(65, 'A'), kKeyName},
      {"key_env", "1KEY", kKeyName},
      {"key_env", "MY-KEY", kKeyName},
      {"key_env", "sk-proj-abc", kKeyValue},
      {"key_env", "sk_live_x", kKeyValue},
      {"key_env", "ghp_x", kKeyValue},
      {"key_env", "gho_x", kKeyValue},
      {"key_env", "xoxb-1", kKeyValue},
      {"key_env", "AIzaSy", kKeyValue},
      {"key_env", "AKIAIOSFODNN7", kKeyValue},
      {"key_env", "eyJhbGciOi", kKeyValue},
      {"key_env", "KEY_" + std::string(32, 'a'), kKeyValue},
      {"key_env", "X" + std::string(31, '7') + "Y", ""},  // 31 in a row is not a key
      {"key_env", "X" + std::string(32, '7'), kKeyValue},
      {"key_env", "SK_LIVE", ""},  // prefixes are case-sensitive
      {"base_url", "", ""},
      {"base_url", "https://anything.example/v1", ""},
      {"base_url", "https://", ""},
      {"base_url", "http://localhost", ""},
      {"base_url", "http://localhost:11434", ""},
      {"base_url", "http://localhost:11434/v1", ""},
      {"base_url", "http://127.0.0.1/v1", ""},
      {"base_url", "http://127.0.0.1:8080", ""},
      {"base_url", "http://example.com", kURL},
      {"base_url", "HTTPS://example.com", kURL},
      {"base_url", "HTTP://localhost", kURL},
      {"base_url", "http://localhost.evil.test", kURL},
      {"base_url", "http://localhostx:1", kURL},
      {"base_url", "http://127.0.0.10", kURL},
      {"base_url", "http://127.0.0.1.evil.test/", kURL},
      {"base_url", "http://localhost:", kURL},
      {"base_url", "http://localhost:8x", kURL},
      {"base_url", "ftp://localhost", kURL},
  };
  for (const Case& tc : cases) {
    // One field is changed in an otherwise valid record, so an error can come from that field
    // alone. A row naming a field not handled below would test the plain defaults.
    Config c = Default();
    std::string field = tc.field;
    if (field == "hotkey") c.Hotkey = tc.value;
    if (field == "backend") c.Agent.Backend = tc.value;
    if (field == "key_env") c.Agent.KeyEnv = tc.value;
    if (field == "base_url") c.Agent.BaseURL = tc.value;
    auto r = c.Validate();
    if (tc.error.empty()) {
      // The streamed part runs just when the expectation fails, so r.error() is not read on a
      // successful result, which has no error to give.
      EXPECT_TRUE(r) << field << " " << tc.value << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << field << " " << tc.value;
      EXPECT_EQ(r.error().message(), tc.error) << field << " " << tc.value;
    }
  }
}

TEST(ValidateTest, FirstFailureWins) {
  // Three fields are wrong at once. Repairing them in the order of the checks brings up the next
  // message each time, which pins the order hotkey, backend, base URL.
  Config c = Default();
  c.Hotkey = "x";
  c.Agent.Backend = "robot";
  c.Agent.BaseURL = "http://far.away";
  EXPECT_THAT(c.Validate().error().message(), StartsWith("hotkey "));
  c.Hotkey = "Alt+X";
  EXPECT_THAT(c.Validate().error().message(), StartsWith("agent.backend "));
  c.Agent.Backend = "";
  EXPECT_THAT(c.Validate().error().message(), StartsWith("agent.base_url "));
}

TEST(SaveTest, WritesAtomicallyWithMode0600) {
  base::TempDir dir;
  Config c = Default();
  c.Hotkey = "Cmd+Space";
  // This field and the next two are left out of the file at their defaults, so they are set here
  // to see them written and read back.
  c.Agent.CLIModel = "sonnet";
  c.Privacy.NoUsage = true;
  c.Machine.Approve = "ask";
  // The angle brackets and the ampersand are written as unicode escapes, and the comparison after
  // the reload shows that they come back unchanged.
  c.Skills.Dirs = std::vector<std::string>{"<a&b>"};

  // The mode is exact whatever the file-creation mask says.
  mode_t old_mask = umask(0277);
  // Under mask 0277 a file asked for with 0600 is created with 0400, so the owner's write bit has
  // to be set explicitly for the mode check below to hold.
  auto saved = Save(dir.path(), c);
  // The mask belongs to the whole process; it is restored before the first assertion, which could
  // otherwise leave the test with the mask still in force.
  umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().message();

  auto info = base::Stat(Path(dir.path()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Perm(), 0600);
  auto text = base::ReadFile(Path(dir.path()));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, FileText(c));
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_THAT(*text, HasSubstr(R"("cli_model": "sonnet")"));
  EXPECT_THAT(*text, HasSubstr(R"("no_usage": true)"));
  EXPECT_THAT(*text, HasSubstr(R"("approve": "ask")"));
  EXPECT_THAT(*text, HasSubstr(R"("\u003ca\u0026b\u003e")"));
  EXPECT_THAT(FilesIn(dir.path()), ElementsAre("config.json"));

  auto [back, err] = Load(dir.path());
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(FileText(back), FileText(c));
}

TEST(SaveTest, RefusedConfigTouchesNothing) {
  base::TempDir dir;
  // A good file is stored first, so there is something that the refused save could damage.
  ASSERT_TRUE(Save(dir.path(), Default()));
  Config bad = Default();
  bad.Agent.KeyEnv = "sk-secret";
  auto r = Save(dir.path(), bad);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("agent.key_env looks like a key value"));
  EXPECT_EQ(*base::ReadFile(Path(dir.path())), kDefaultFile);
  EXPECT_THAT(FilesIn(dir.path()), ElementsAre("config.json"));
}

// A hotkey that the checks refuse is written back when it is the stored one, and only then; the
// other checks still apply to such a save.
TEST(SaveTest, AStoredHotkeyIsKeptUnchecked) {
  base::TempDir dir;
  Config c = Default();
  c.Hotkey = "ctrl+shift+space";  // the legacy panel file's spelling
  EXPECT_THAT(Save(dir.path(), c).error().message(), StartsWith("hotkey "));
  // This stored value differs in letter case alone, and that is enough to count as a change.
  EXPECT_THAT(Save(dir.path(), c, {.stored_hotkey = "Ctrl+Shift+Space"}).error().message(),
              StartsWith("hotkey "));
  ASSERT_TRUE(Save(dir.path(), c, {.stored_hotkey = "ctrl+shift+space"}));
  EXPECT_EQ(Load(dir.path()).config.Hotkey, "ctrl+shift+space");
  c.Agent.BaseURL = "ftp://x";
  EXPECT_THAT(Save(dir.path(), c, {.stored_hotkey = "ctrl+shift+space"}).error().message(),
              StartsWith("agent.base_url "));
}

TEST(SaveTest, MissingFolderFailsWithoutCreatingIt) {
  base::TempDir dir;
  const std::string home = dir.Join("nope");
  // The default configuration passes the checks, so the failure comes from the writing step.
  EXPECT_FALSE(Save(home, Default()));
  EXPECT_FALSE(base::Exists(home));
}

TEST(ExpandTest, Cases) {
  EXPECT_EQ(Expand("~", "/home/u"), "/home/u");
  EXPECT_EQ(Expand("~/", "/home/u"), "/home/u");
  EXPECT_EQ(Expand("~/a/./b/../c", "/home/u"), "/home/u/a/c");
  EXPECT_EQ(Expand("~\\notes", "/home/u"), "/home/u/notes");
  EXPECT_EQ(Expand("~bob/x", "/home/u"), "~bob/x");
  EXPECT_EQ(Expand("/abs/~/x", "/home/u"), "/abs/~/x");
  EXPECT_EQ(Expand("rel", "/home/u"), "rel");
  // Without a home folder a "~/" path becomes relative.
  EXPECT_EQ(Expand("~/a", ""), "a");
}

TEST(ExpandTest, ExpandAllTrimsSkipsAndKeepsOrder) {
  const char* old = getenv("HOME");
  // The value is copied because the pointer from getenv may no longer be valid after setenv. From
  // then on old just tells whether HOME was set.
  std::string saved = old ? old : "";
  setenv("HOME", "/home/u", 1);
  std::vector<std::string> in = {" ~/a \t", "", "   ", "~", "/b", "~bob", "/b"};
  EXPECT_THAT(ExpandAll(in), ElementsAre("/home/u/a", "/home/u", "/b", "~bob", "/b"));
  EXPECT_TRUE(ExpandAll(std::vector<std::string>{" "}).empty());
  EXPECT_TRUE(ExpandAll(List{}).empty());
  // HOME is shared by the whole process. If it was unset before, it is removed again, since an
  // empty HOME is not the same as none.
  if (old) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
}  // namespace ruvo::config
