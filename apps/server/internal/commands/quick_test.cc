#include "commands/quick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http_server.h"
#include "commands/testmodel.h"

namespace ruvo::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string TestCatalog() {
  base::Result<std::string> data = base::ReadFile("testdata/catalog.jsonl");
  EXPECT_TRUE(data);
  return data ? *data : "";
}

std::shared_ptr<const Router> KeywordRouter() {
  base::TempDir home;
  return internal::Load(home.path(), TestCatalog()).router;
}

// The next link: records what it was asked and answers "agent: <text>".
class FakeAgent final : public core::Asker {
 public:
  std::vector<std::string> asked;
  base::Result<void> Ask(const base::Context&, const core::Query& q, const ctxsnap::SnapshotPtr&,
                         const core::Emit& emit) override {
    asked.push_back(q.Text);
    emit(core::Event{.Type = "answer", .Text = "agent: " + q.Text});
    return {};
  }
};

struct Outcome {
  std::vector<std::string> events;  // "type:text"
  std::vector<std::string> steps;   // "runner:text"
};

// A Quick over `router` whose runners record their steps; "fail" in a step's text fails it.
Outcome AskQuick(std::shared_ptr<const Router> router, const std::string& text,
                 std::shared_ptr<FakeAgent> agent) {
  Outcome run;
  auto runner = [&run](std::string name) -> Runner {
    return [&run, name](const base::Context&, const std::string& t) -> base::Result<std::string> {
      run.steps.push_back(name + ":" + t);
      if (t.find("fail") != std::string::npos) return base::Fail(base::Error("step failed"));
      return name + " " + t;
    };
  };
  Quick q;
  q.Router = std::move(router);
  q.Next = agent;
  q.Run = std::map<std::string, Runner>{{"play-youtube", runner("play")},
                                        {"play-music", runner("play")},
                                        {"set-volume", runner("vol")},
                                        {"volume-set", runner("vol")},
                                        {"mute", runner("vol")}};
  base::Result<void> r =
      q.Ask(base::Context::Background(), core::Query{.Text = text}, nullptr,
            [&](const core::Event& e) { run.events.push_back(e.Type + ":" + e.Text); });
  EXPECT_TRUE(r);
  return run;
}

TEST(QuickTest, AnswersRecognisedCommands) {
  auto agent = std::make_shared<FakeAgent>();
  std::shared_ptr<const Router> router = KeywordRouter();

  Outcome r = AskQuick(router, "  vol 30 ", agent);
  EXPECT_THAT(r.steps, ElementsAre("vol:vol 30"));
  EXPECT_THAT(r.events, ElementsAre("answer:vol vol 30"));

  r = AskQuick(router, "play lofi beats and set volume to 30", agent);
  EXPECT_THAT(r.steps, ElementsAre("play:play lofi beats", "vol:set volume to 30"));
  EXPECT_THAT(r.events, ElementsAre("answer:play play lofi beats\nvol set volume to 30"));

  // A word separator needs blanks on both sides. A comma splits only when a blank and a command
  // verb follow it: a title with a comma and a polite ending stay one command, and so do numbers
  // and words that a comma joins.
  struct Case {
    const char* text;
    std::vector<std::string> steps;
  };
  for (const Case& c : std::vector<Case>{
           {"play x, set volume to 30", {"play:play x", "vol:set volume to 30"}},
           {"play x , set volume to 30 then mute",
            {"play:play x", "vol:set volume to 30", "vol:mute"}},
           {"play x,  vol 1,000", {"play:play x", "vol:vol 1,000"}},
           {"set volume to 30, mute, play jazz",
            {"vol:set volume to 30", "vol:mute", "play:play jazz"}},
           {"play Hello, Adele", {"play:play Hello, Adele"}},
           {"set volume to 30, please", {"vol:set volume to 30, please"}},
           {"play lofi,jazz", {"play:play lofi,jazz"}},
           {"play Hello, Adele and set volume to 30",
            {"play:play Hello, Adele", "vol:set volume to 30"}},
       }) {
    r = AskQuick(router, c.text, agent);
    EXPECT_EQ(r.steps, c.steps) << c.text;
  }
  EXPECT_THAT(agent->asked, IsEmpty());
}

TEST(QuickTest, HandsOtherQuestionsToTheAgentUnchanged) {
  auto agent = std::make_shared<FakeAgent>();
  std::shared_ptr<const Router> router = KeywordRouter();
  for (const char* text : {
           "play lofi beats if it is raining",  // conditional wording, before routing
           "play my usual playlist",            // preference wording
           "what is the capital of france",     // a card without a runner
           "play lofi beats and what is the capital of france",  // one part has no runner
           "zzzz qqqq",                                          // nothing matches
           "",
       }) {
    Outcome r = AskQuick(router, text, agent);
    EXPECT_THAT(r.steps, IsEmpty()) << text;
    EXPECT_THAT(r.events, ElementsAre(std::string("answer:agent: ") + text)) << text;
  }
  EXPECT_EQ(agent->asked.size(), 6u);

  // No router: straight to the agent.
  auto plain = std::make_shared<FakeAgent>();
  Quick q;
  q.Next = plain;
  ASSERT_TRUE(q.Ask(base::Context::Background(), core::Query{.Text = "mute"}, nullptr,
                    [](const core::Event&) {}));
  EXPECT_THAT(plain->asked, ElementsAre("mute"));
  // An empty runner table is used as it is: nothing has a runner.
  Quick empty;
  empty.Router = router;
  empty.Next = plain;
  empty.Run = std::map<std::string, Runner>{};
  ASSERT_TRUE(empty.Ask(base::Context::Background(), core::Query{.Text = "mute"}, nullptr,
                        [](const core::Event&) {}));
  EXPECT_THAT(plain->asked, ElementsAre("mute", "mute"));
}

// The service's router is built when the first command comes: questions never ask for it, a
// command is answered as with the router given, commands at once build it once, and a loader
// that gives no router sends the command to the agent.
TEST(QuickTest, RouterOnDemandIsBuiltOnceByTheFirstCommand) {
  std::shared_ptr<const Router> built = KeywordRouter();
  std::atomic<int> makes{0};
  LazyRouter lazy([&] {
    makes++;
    std::this_thread::yield();  // let the other askers pile up on the build
    return built;
  });
  std::atomic<int> steps{0};
  Runner vol = [&](const base::Context&, const std::string& t) -> base::Result<std::string> {
    steps++;
    return "vol " + t;
  };
  auto agent = std::make_shared<FakeAgent>();
  Quick q;
  q.LoadRouter = [&] { return lazy.Get(); };
  q.Next = agent;
  q.Run = std::map<std::string, Runner>{{"set-volume", vol}, {"volume-set", vol}, {"mute", vol}};
  auto ask = [&](const std::string& text) {
    std::vector<std::string> events;
    EXPECT_TRUE(q.Ask(base::Context::Background(), core::Query{.Text = text}, nullptr,
                      [&](const core::Event& e) { events.push_back(e.Type + ":" + e.Text); }));
    return events;
  };

  EXPECT_THAT(ask("what is the volume"), ElementsAre("answer:agent: what is the volume"));
  EXPECT_THAT(ask("mute it if the call starts"),
              ElementsAre("answer:agent: mute it if the call starts"));
  EXPECT_EQ(makes.load(), 0);

  std::vector<std::vector<std::string>> answers(8);
  std::vector<std::thread> askers;
  for (auto& a : answers) askers.emplace_back([&] { a = ask("vol 30"); });
  for (auto& t : askers) t.join();
  for (const auto& a : answers) EXPECT_THAT(a, ElementsAre("answer:vol vol 30"));
  EXPECT_EQ(makes.load(), 1);
  EXPECT_EQ(steps.load(), 8);
  EXPECT_EQ(agent->asked.size(), 2u);

  LazyRouter none([] { return std::shared_ptr<const Router>(); });
  q.LoadRouter = [&] { return none.Get(); };
  EXPECT_THAT(ask("mute"), ElementsAre("answer:agent: mute"));
  EXPECT_EQ(steps.load(), 8);
}

// A request that begins with a question word asks about a setting and goes to the agent as it
// is, whatever it mentions; polite commands and words that only begin like one stay commands.
TEST(QuickTest, QuestionsGoToTheAgentAndCommandsStayCommands) {
  std::shared_ptr<const Router> router = KeywordRouter();
  struct Case {
    std::string text;
    std::string step;  // the recorded step; empty: the agent gets the text
  } cases[] = {
      {"how do I increase the volume on my mac", ""},
      {"What is the volume", ""},
      {"why is it muted", ""},
      {"when did I mute", ""},
      {"where is the volume set", ""},
      {"who muted it", ""},
      {"which volume is it", ""},
      {"whose music is playing", ""},
      {"is it muted", ""},
      {"are the speakers muted", ""},
      {"does volume 30 sound loud", ""},
      {"do I have it muted", ""},
      {"did it mute", ""},
      {"  HOW loud is volume 30", ""},
      {"what's the volume", ""},
      {"can you mute", "vol:can you mute"},
      {"could you set volume to 30", "vol:could you set volume to 30"},
      {"mute", "vol:mute"},
      {"set volume to 30", "vol:set volume to 30"},
      {"whatever set volume to 30", "vol:whatever set volume to 30"},  // no "what"
  };
  for (const Case& c : cases) {
    auto agent = std::make_shared<FakeAgent>();
    Outcome r = AskQuick(router, c.text, agent);
    if (c.step.empty()) {
      EXPECT_THAT(r.steps, IsEmpty()) << c.text;
      EXPECT_THAT(agent->asked, ElementsAre(c.text)) << c.text;
    } else {
      EXPECT_THAT(r.steps, ::testing::Contains(c.step)) << c.text;
      EXPECT_THAT(agent->asked, IsEmpty()) << c.text;
    }
  }
}

TEST(QuickTest, AFailedStepHandsOverOnlyWhatIsLeft) {
  auto agent = std::make_shared<FakeAgent>();
  std::shared_ptr<const Router> router = KeywordRouter();

  // The first step fails: nothing took effect, the whole question goes over.
  Outcome r = AskQuick(router, "play fail song and set volume to 30", agent);
  EXPECT_THAT(r.steps, ElementsAre("play:play fail song"));
  EXPECT_THAT(agent->asked, ElementsAre("play fail song and set volume to 30"));

  // The second fails after the first played: only the rest goes over, the played song is said.
  r = AskQuick(router, "play lofi beats and set volume to fail 30 then mute", agent);
  EXPECT_THAT(r.steps, ElementsAre("play:play lofi beats", "vol:set volume to fail 30"));
  EXPECT_EQ(agent->asked.back(), "set volume to fail 30 and mute");
  EXPECT_THAT(r.events,
              ElementsAre("token:play play lofi beats\n",
                          "answer:play play lofi beats\nagent: set volume to fail 30 and mute"));
}

TEST(QuickTest, ThresholdWithAModel) {
  base::TempDir home;
  // A model that knows none of the words: requests embed to nothing, so a card ranked by
  // keywords alone (1/60) is below the model threshold.
  ASSERT_TRUE(testmodel::WriteModel(
      home.path() + "/models/ruvo-router", testmodel::TokenizerJSON({"[UNK]", "zzz"}, "[UNK]"),
      testmodel::SafetensorsF32(testmodel::Random({"a", "b"}, 4, 1))));
  Loaded l = internal::Load(home.path(), TestCatalog());
  ASSERT_FALSE(l.error);
  ASSERT_NE(l.router->model(), nullptr);
  auto agent = std::make_shared<FakeAgent>();
  Outcome r = AskQuick(l.router, "vol 30", agent);
  EXPECT_THAT(r.steps, IsEmpty());
  EXPECT_THAT(agent->asked, ElementsAre("vol 30"));

  // With a model that knows the catalogue's words, an example's own text is first in both
  // rankings (2/60) and passes.
  std::vector<std::string> pieces = {"[UNK]", "vol", "70", "mute", "play", "lofi", "beats"};
  ASSERT_TRUE(testmodel::WriteModel(home.path() + "/models/ruvo-router",
                                    testmodel::TokenizerJSON(pieces, "[UNK]"),
                                    testmodel::SafetensorsF32(testmodel::Random(pieces, 8, 2))));
  l = internal::Load(home.path(), TestCatalog());
  ASSERT_FALSE(l.error);
  r = AskQuick(l.router, "vol 70", agent);
  EXPECT_THAT(r.steps, ElementsAre("vol:vol 70"));
}

TEST(VolumeTargetTest, Table) {
  struct Case {
    const char* text;
    int current;
    int want;
    bool ok;
  } cases[] = {
      {"mute", 50, 0, true},
      {"vol 0", 50, 0, true},
      {"unmute", 10, 30, true},
      {"unmute", 55, 55, true},
      {"volume 250", 50, 100, true},
      {"set volume to 1000", 50, 100, true},
      {"raise volume by 10", 50, 10, true},  // a number wins over up and down words
      {"turn it down", 10, 0, true},
      {"louder", 95, 100, true},
      {"Volume UP", 40, 55, true},
      {"sound konjam kammi pannu", 40, 25, true},
      {"silence", 40, 0, true},
      {"shut up", 40, 0, true},  // mute words before "up"
      {"sound on", 40, 0, false},
  };
  for (const Case& c : cases) {
    auto [level, ok] = VolumeTarget(c.text, c.current);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(level, c.want) << c.text;
    }
  }
}

// A fake jux that keeps the level in a file and logs every call.
struct FakeJux {
  base::TempDir dir;
  std::string bin = dir.path() + "/jux";
  FakeJux(const std::string& level, int read_status = 0) {
    EXPECT_TRUE(base::WriteFile(dir.path() + "/level", level));
    std::string script =
        "#!/bin/sh\n"
        "echo \"$*\" >> '" +
        dir.path() +
        "/log'\n"
        "if [ \"$#\" = 2 ]; then cat '" +
        dir.path() + "/level'; exit " + std::to_string(read_status) +
        "; fi\n"
        "if [ \"$3\" = 13 ]; then echo refused >&2; exit 4; fi\n"
        "echo \"$3\" > '" +
        dir.path() + "/level'\n";
    EXPECT_TRUE(base::WriteFile(bin, script, 0700));
  }
  std::string Log() { return base::ReadFile(dir.path() + "/log").value_or(""); }
};

TEST(SetVolumeTest, ReadsAndSetsThroughJux) {
  base::Context ctx = base::Context::Background();
  FakeJux jux("40\n");
  EXPECT_EQ(internal::SetVolume(ctx, "set volume to 30", jux.bin).value(), "🔊 Volume 30%");
  EXPECT_EQ(internal::SetVolume(ctx, "louder", jux.bin).value(), "🔊 Volume 45%");
  EXPECT_EQ(internal::SetVolume(ctx, "mute", jux.bin).value(), "🔇 Muted");
  EXPECT_EQ(jux.Log(),
            "audio volume\naudio volume 30\naudio volume\naudio volume 45\n"
            "audio volume\naudio volume 0\n");

  base::Result<std::string> none = internal::SetVolume(ctx, "sound on", jux.bin);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "volume: no level in \"sound on\"");
  base::Result<std::string> refused = internal::SetVolume(ctx, "volume 13", jux.bin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "exit status 4");

  FakeJux garbled("loud\n");  // unreadable output counts as 0
  EXPECT_EQ(internal::SetVolume(ctx, "volume up", garbled.bin).value(), "🔊 Volume 15%");
  FakeJux broken("50", 2);
  EXPECT_EQ(internal::SetVolume(ctx, "mute", broken.bin).error().message(),
            "volume: jux: exit status 2");
  EXPECT_EQ(internal::SetVolume(ctx, "mute", jux.dir.path() + "/missing").error().message(),
            "volume: jux: fork/exec " + jux.dir.path() + "/missing: no such file or directory");
}

// A stand-in video site on loopback that answers every results page with `page`.
class Site {
 public:
  explicit Site(std::string page) : page_(std::move(page)) {
    auto l = base::http::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    url = "http://" + listener_->addr();
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
          {
            std::lock_guard lock(mu_);
            queries_.push_back(r.path() + " " + r.Query("search_query") + " " +
                               r.header().Get("Accept-Language"));
          }
          (void)w.Write(page_);
        });
    thread_ = std::thread([this] { server_->Serve(*listener_); });
  }
  ~Site() {
    server_->Close();
    thread_.join();
  }
  std::vector<std::string> queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  std::string url;

 private:
  std::string page_;
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> queries_;
};

class RecordingOpener final : public base::Opener {
 public:
  std::vector<std::string> opened;
  bool fail = false;
  base::Result<void> Open(const std::string& target) override {
    opened.push_back(target);
    if (fail) return base::Fail(base::Error("xdg-open: exit status 3"));
    return {};
  }
};

std::string Renderer(const std::string& id, const std::string& title) {
  return "<script>var x = {\"contents\":[{\"videoRenderer\":{\"videoId\":\"" + id +
         "\",\"thumbnail\":{},\"title\":{\"runs\":[{\"text\":\"" + title + "\"}]}}}]};</script>";
}

TEST(PlayTest, OpensTheFirstVideo) {
  Site site("<html>" + Renderer("dQw4w9WgXcQ", "Lofi \\u00e9 Beats") +
            Renderer("zzzzzzzzzzz", "Other"));
  RecordingOpener opener;
  base::Context ctx = base::Context::Background();
  EXPECT_EQ(internal::Play(ctx, "play lofi beats", opener, site.url).value(),
            "▶ Playing Lofi é Beats");
  EXPECT_THAT(opener.opened, ElementsAre(site.url + "/watch?v=dQw4w9WgXcQ"));
  EXPECT_THAT(site.queries(), ElementsAre("/results lofi beats en"));

  // The play wording is stripped before the search.
  ASSERT_TRUE(internal::Play(ctx, "play shape of you on youtube", opener, site.url));
  ASSERT_TRUE(internal::Play(ctx, "  yt listen to rain sounds in yt ", opener, site.url));
  EXPECT_THAT(site.queries(), ElementsAre("/results lofi beats en", "/results shape of you en",
                                          "/results rain sounds en"));

  // A question given up opens nothing.
  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  base::Result<std::string> gone = internal::Play(ended, "play x", opener, site.url);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "context canceled");
  EXPECT_EQ(opener.opened.size(), 3u);

  opener.fail = true;
  base::Result<std::string> failed = internal::Play(ctx, "play x", opener, site.url);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "xdg-open: exit status 3");
}

TEST(PlayTest, OpensTheResultsPageWhenNothingIsFound) {
  RecordingOpener opener;
  base::Context ctx = base::Context::Background();
  Site empty("<html>no videos here</html>");
  EXPECT_EQ(internal::Play(ctx, "play lofi beats", opener, empty.url).value(),
            "▶ Playing lofi beats");
  // An unreachable site: the same.
  std::string closed;
  {
    Site gone("");
    closed = gone.url;
  }
  EXPECT_EQ(internal::Play(ctx, "put on lo-fi & chill", opener, closed).value(),
            "▶ Playing lo-fi & chill");
  EXPECT_THAT(opener.opened, ElementsAre(empty.url + "/results?search_query=lofi+beats",
                                         closed + "/results?search_query=lo-fi+%26+chill"));
}

TEST(PlayTest, Titles) {
  EXPECT_EQ(internal::UnquoteTitle(R"(AC\/DC \u0026 more)"), R"(AC\/DC \u0026 more)");
  EXPECT_EQ(internal::UnquoteTitle(R"(Caf\u00e9 \u0026 \"Jazz\")"), "Café & \"Jazz\"");
  EXPECT_EQ(internal::UnquoteTitle(R"(tab\there)"), "tab\there");
  EXPECT_EQ(internal::UnquoteTitle(R"(\ud83d\ude00)"), R"(\ud83d\ude00)");  // surrogates refused
  EXPECT_EQ(internal::UnquoteTitle(R"(it\'s)"), R"(it\'s)");
  // Bytes that are not UTF-8 become U+FFFD each; a bare quote or line feed anywhere, even after
  // them, leaves the title as it came.
  EXPECT_EQ(internal::UnquoteTitle("caf\xc3\xa9 \xff\\u0026 \xe2\x82"),
            "café \uFFFD& \uFFFD\uFFFD");
  EXPECT_EQ(internal::UnquoteTitle("a\xff\"b"), "a\xff\"b");
  EXPECT_EQ(internal::UnquoteTitle("a\xff\nb"), "a\xff\nb");

  RecordingOpener opener;
  Site site(Renderer("abc_DEF-123", R"(AC\/DC - Thunder)"));
  EXPECT_EQ(internal::Play(base::Context::Background(), "play thunder", opener, site.url).value(),
            R"(▶ Playing AC\\/DC - Thunder)");
  // A title that holds control characters or a line break stays one escaped line.
  Site hostile(Renderer("abc_DEF-123", R"(Evil\u001b]52;c;eA==\u0007\nPlaying next)"));
  EXPECT_EQ(
      internal::Play(base::Context::Background(), "play thunder", opener, hostile.url).value(),
      R"(▶ Playing Evil\x1b]52;c;eA==\x07\nPlaying next)");
  Site untitled(Renderer("abc_DEF-123", ""));
  EXPECT_EQ(
      internal::Play(base::Context::Background(), "play thunder", opener, untitled.url).value(),
      "▶ Playing thunder");
  EXPECT_EQ(opener.opened.back(), untitled.url + "/watch?v=abc_DEF-123");
}

}  // namespace
}  // namespace ruvo::commands
