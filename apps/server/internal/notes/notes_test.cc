#include "notes/notes.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace ruvo::notes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

void Write(const std::string& path, std::string_view content) {
  const size_t slash = path.rfind('/');
  ASSERT_TRUE(base::MkdirAll(path.substr(0, slash)).has_value()) << path;
  ASSERT_TRUE(base::WriteFile(path, content).has_value()) << path;
}

// Sets a folder's modification time to a fixed past moment, so that any later change to the
// folder gives it a new one whatever the file system's clock granularity.
void Age(const std::string& dir) {
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0) << dir;
}

std::vector<std::string> Sources(const std::vector<core::Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.Source);
  return out;
}

TEST(SplitTest, Chunks) {
  const std::string long_para(3000, 'x');
  const std::string para700(700, 'p');
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"heading and two paragraphs",
       "# Title\n\nfirst one\n\nsecond one\n",
       {"# Title\n\nfirst one\n\nsecond one"}},
      {"a second heading starts a chunk",
       "# A\n\none\n\n## B\n\ntwo",
       {"# A\n\none", "## B\n\ntwo"}},
      {"indented heading",
       "intro\n\n   # Late heading\n\nbody",
       {"intro", "# Late heading\n\nbody"}},
      {"windows line ends", "# A\r\n\r\none\r\ntwo\r\n\r\nthree", {"# A\n\none\ntwo\n\nthree"}},
      {"long paragraph keeps its first 1200 bytes",
       "intro\n\n" + long_para,
       {"intro", std::string(1200, 'x')}},
      {"paragraphs gather until the next would pass 1200 bytes",
       para700 + "\n\n" + para700 + "\n\n" + "tail",
       {para700, para700 + "\n\ntail"}},
      {"blank text", " \n\n\t\n", {}},
      {"runs of newlines", "a\n\n\n\nb", {"a\n\n\n\nb"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.text), c.want) << c.name;
}

TEST(SplitTest, CutFallsOnACharacterBoundary) {
  // 1199 ASCII bytes and a two-byte character: the cut at 1200 would split it.
  const std::string para = std::string(1199, 'a') + "\u00e9" + "tail";
  const auto chunks = split("intro\n\n" + para);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1], std::string(1199, 'a'));
  for (const auto& c : chunks) {
    EXPECT_TRUE(base::ValidUTF8(c));
    EXPECT_LE(c.size(), 1200u);
  }
  // Three-byte characters all the way: every chunk stays valid and within the limit.
  std::string cjk;
  for (int i = 0; i < 500; ++i) cjk += "\u6771";
  for (const auto& c : split(cjk)) {
    EXPECT_TRUE(base::ValidUTF8(c));
    EXPECT_EQ(c.size(), 1200u);
  }
}

class IndexTest : public ::testing::Test {
 protected:
  std::string Dir(std::string_view name) const { return tmp_.Join(name); }
  std::vector<core::Hit> Find(std::string_view q, int k = 10) { return index_.Search(q, k); }
  void Advance(std::chrono::seconds d) { now_ = now_.Add(d); }

  base::TempDir tmp_;
  base::Time now_ = base::Time::Date(2025, 3, 1, 9, 0, 0, 0);
  Index index_{[this] { return now_; }};
};

TEST_F(IndexTest, WhichFilesAndFoldersAreRead) {
  const std::string root = Dir("notes");
  Write(root + "/NOTES.MD", "zebra in capitals");
  Write(root + "/plain.md", "zebra plain");
  Write(root + "/secrets.env.md", "zebra secret");
  Write(root + "/notes.txt", "zebra text");
  Write(root + "/noext", "zebra none");
  Write(root + "/.obsidian/cfg.md", "zebra hidden folder");
  for (std::string skipped : {"vault", ".git", "node_modules", ".build", "vendor"}) {
    Write(root + "/" + skipped + "/x.md", "zebra skipped");
    Write(root + "/deep/er/" + skipped + "/x.md", "zebra skipped deep");
  }
  Write(root + "/deep/er/ok.md", "zebra deep");
  Write(root + "/big.md", "zebra " + std::string(600 * 1024, 'b'));
  Write(Dir("vault") + "/x.md", "zebra configured vault");  // a skipped name as a root

  index_.SetDirs({root + "/", Dir("vault"), Dir("missing")});
  EXPECT_THAT(Sources(Find("zebra")),
              ::testing::UnorderedElementsAre(root + "/.obsidian/cfg.md", root + "/NOTES.MD",
                                              root + "/deep/er/ok.md", root + "/plain.md"));
}

TEST_F(IndexTest, LinksAndSpecialFiles) {
  const std::string root = Dir("notes");
  Write(Dir("elsewhere") + "/linked.md", "otter elsewhere");
  Write(Dir("target.md"), "otter file link");
  ASSERT_TRUE(base::MkdirAll(root).has_value());
  ASSERT_EQ(::symlink(Dir("elsewhere").c_str(), (root + "/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(Dir("target.md").c_str(), (root + "/filelink.md").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe.md").c_str(), 0600), 0);  // would block a reader forever
  ASSERT_EQ(::symlink(root.c_str(), Dir("rootlink").c_str()), 0);

  index_.SetDirs({root});
  EXPECT_THAT(Sources(Find("otter")), ElementsAre(root + "/filelink.md"));
  // A configured folder that is itself a link is walked: the user named it.
  index_.SetDirs({Dir("rootlink")});
  EXPECT_THAT(Sources(Find("otter")), ElementsAre(Dir("rootlink") + "/filelink.md"));
}

TEST_F(IndexTest, RebuildsWhenFoldersChangeOrTheIndexIsOld) {
  const std::string root = Dir("notes");
  Write(root + "/a.md", "heron first version");
  Age(root);
  index_.SetDirs({root});
  EXPECT_EQ(Find("heron").size(), 1u);

  // An edit inside a file leaves the folder's time alone: seen only after 60 seconds.
  Write(root + "/a.md", "heron second version");
  Age(root);
  Advance(std::chrono::seconds(60));
  auto hits = Find("heron");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Quote, "heron first version");
  Advance(std::chrono::seconds(1));
  hits = Find("heron");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Quote, "heron second version");

  // A file added to the folder changes its time: seen at once.
  Write(root + "/b.md", "heron newcomer");
  EXPECT_EQ(Find("heron").size(), 2u);

  // A new folder list is seen at once.
  Write(Dir("more") + "/c.md", "heron more");
  index_.SetDirs({root, Dir("more")});
  EXPECT_EQ(Find("heron").size(), 3u);
  index_.SetDirs({});
  EXPECT_THAT(Find("heron"), IsEmpty());
}

TEST_F(IndexTest, ReadsAtMost5000FilesPerRebuild) {
  const std::string a = Dir("a"), b = Dir("b");
  ASSERT_TRUE(base::MkdirAll(a).has_value());
  ASSERT_TRUE(base::MkdirAll(b).has_value());
  char name[32];
  for (int i = 0; i < 3000; ++i) {
    snprintf(name, sizeof name, "/%04d.md", i);
    ASSERT_TRUE(base::WriteFile(a + name, "common").has_value());
  }
  for (int i = 0; i < 1998; ++i) {
    snprintf(name, sizeof name, "/%04d.md", i);
    ASSERT_TRUE(base::WriteFile(b + name, "common").has_value());
  }
  // Not notes: they do not count.
  ASSERT_TRUE(base::WriteFile(b + "/x.txt", "common").has_value());
  Write(b + "/y-4999.md", "penultimate");
  Write(b + "/y-5000.md", "ultimate");
  Write(b + "/y-5001.md", "overflow");
  index_.SetDirs({a, b});
  EXPECT_EQ(Find("penultimate").size(), 1u);
  EXPECT_EQ(Find("ultimate").size(), 1u);
  EXPECT_THAT(Find("overflow"), IsEmpty());
}

TEST_F(IndexTest, SearchResults) {
  const std::string root = Dir("notes");
  Write(root + "/1.md", "# Kayak\n\nkayak trip to the lake");
  Write(root + "/2.md", "# Kayak\n\nkayak trip to the lake");  // same text, same score
  Write(root + "/3.md", "kayak kayak kayak lake\n\n# Other\n\nnothing here");
  Write(root + "/4.md", "mountains");
  index_.SetDirs({root});

  auto hits = Find("what about the kayak lake?");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].Source, root + "/3.md");
  EXPECT_EQ(hits[0].Quote, "kayak kayak kayak lake");
  EXPECT_GT(hits[0].Score, hits[1].Score);
  // Equal scores keep the ranking's order, which is the walk's.
  EXPECT_EQ(hits[1].Source, root + "/1.md");
  EXPECT_EQ(hits[2].Source, root + "/2.md");
  EXPECT_EQ(hits[1].Score, hits[2].Score);
  EXPECT_EQ(hits[1].Quote, "# Kayak\n\nkayak trip to the lake");

  EXPECT_THAT(Sources(Find("kayak", 2)), ElementsAre(root + "/3.md", root + "/1.md"));
  EXPECT_THAT(Find("kayak", 0), IsEmpty());
  EXPECT_THAT(Find("kayak", -1), IsEmpty());
  EXPECT_THAT(Find("what is this"), IsEmpty());
  EXPECT_THAT(Find("submarine"), IsEmpty());
  EXPECT_THAT(Find(""), IsEmpty());
}

TEST(IndexZeroTest, NewIndexFindsNothing) {
  Index index;
  EXPECT_THAT(index.Search("anything", 3), IsEmpty());
}

TEST_F(IndexTest, SearchesAndFolderChangesFromManyThreads) {
  Write(Dir("a") + "/n.md", "walrus a");
  Write(Dir("b") + "/n.md", "walrus b");
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) EXPECT_LE(Find("walrus").size(), 2u);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 30; ++i) {
      index_.SetDirs(i % 2 ? std::vector<std::string>{Dir("a")}
                           : std::vector<std::string>{Dir("a"), Dir("b")});
    }
  });
  for (auto& th : threads) th.join();
  index_.SetDirs({Dir("a"), Dir("b")});
  EXPECT_EQ(Find("walrus").size(), 2u);
}

}  // namespace
}  // namespace ruvo::notes
