/*
 * Checks path resolution, the building of an environment from settings, the argument readers and
 * the frame that turns a callback into a Tool. The path tests go through Resolve, which folds a
 * result or its error into one string, and the confinement test works on real folders and links.
 * The shell test swaps the shared candidate list for a while and must put it back. The frame test
 * runs a throwing callback and one that echoes its arguments.
 */
#include "kestrix/builtin/builtin_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "base/files.h"

namespace kestrix {
namespace {

using ::testing::ElementsAre;

// Folds success and failure into one string, so a refusal can sit in the same table of expected
// values as a path. The "error: " prefix keeps the two apart.
std::string Resolve(const builtinEnv& env, const std::string& p) {
  auto r = builtinEnv::resolvePath(&env, p);
  return r ? *r : "error: " + r.error().message();
}

TEST(BuiltinEnvTest, ResolveWithoutConfinementIsLexical) {
  builtinEnv env;
  env.baseDir = "/w";
  EXPECT_EQ(Resolve(env, "x/y"), "/w/x/y");
  EXPECT_EQ(Resolve(env, "/etc/hosts"), "/etc/hosts");
  // Joined to the base this is /w/x/../../z: the first ".." cancels x, the second cancels w, and
  // /z is left. Climbing out of the base is allowed while confine is off.
  EXPECT_EQ(Resolve(env, "x/../../z"), "/z");
  builtinEnv none;
  EXPECT_EQ(Resolve(none, "x"), "x");
  // A null environment hands the path back untouched; the ".." is not even folded.
  EXPECT_EQ(*builtinEnv::resolvePath(nullptr, "a/../b"), "a/../b");
}

TEST(BuiltinEnvTest, ConfinementFollowsLinks) {
  base::TempDir tmp;
  const std::string w = tmp.Join("w");
  ASSERT_TRUE(base::MkdirAll(w + "/sub"));
  // The name w2 begins with w, so a check that compared only the text of the paths would wrongly
  // let ../w2/x through.
  ASSERT_TRUE(base::MkdirAll(tmp.Join("w2")));
  ASSERT_EQ(symlink("/etc", (w + "/out").c_str()), 0);
  ASSERT_EQ(symlink(w.c_str(), tmp.Join("link").c_str()), 0);
  ASSERT_EQ(symlink((w + "/sub").c_str(), (w + "/inner").c_str()), 0);
  // An ordinary name that merely starts with two dots, which has to stay usable under confinement.
  ASSERT_TRUE(base::WriteFile(w + "/..hidden", "x"));
  // The target is never created. The link must still be refused, because writing through it would
  // create a file outside the base.
  ASSERT_EQ(symlink(tmp.Join("w2/not-yet").c_str(), (w + "/dangling").c_str()), 0);

  builtinEnv env;
  env.baseDir = w;
  env.confine = true;
  struct Case {
    std::string path, want;
  };
  // Links are followed before ".." is applied. In w/out/../etc the link leads to /etc, its parent
  // is /, and the result is /etc, although the text alone looks like w/etc. In w/inner/../x the
  // link leads to w/sub, so the result is w/x.
  const Case cases[] = {
      {w, w},
      {"sub/new-file", w + "/sub/new-file"},
      {"inner/x", w + "/sub/x"},  // the path used is the one checked: links resolved
      {w + "/inner/../x", w + "/x"},
      {w + "/out/../etc", "error: " + w + "/out/../etc resolves outside baseDir " + w},
      {"..hidden", w + "/..hidden"},
      {"../w2/x", "error: ../w2/x resolves outside baseDir " + w},
      {w + "/../etc", "error: " + w + "/../etc resolves outside baseDir " + w},
      {"out/passwd", "error: out/passwd resolves outside baseDir " + w},
      {"out/new-file", "error: out/new-file resolves outside baseDir " + w},
      {"dangling", "error: dangling resolves outside baseDir " + w},
  };
  for (const Case& c : cases) EXPECT_EQ(Resolve(env, c.path), c.want) << c.path;

  // The base folder itself a link: both sides are canonicalised, the result keeps the link.
  env.baseDir = tmp.Join("link");
  EXPECT_EQ(Resolve(env, "x"), tmp.Join("link") + "/x");

  builtinEnv empty;
  // Confinement without a base is an error for resolvePath, not a silent return to unconfined
  // paths. dirArg with no arguments still yields the default folder.
  empty.confine = true;
  EXPECT_EQ(Resolve(empty, "x"), "error: confineToBaseDir is set but baseDir is empty");
  auto dir = dirArg(Json::object(), &empty);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, builtinEnv::dir(nullptr));
}

TEST(BuiltinEnvTest, EnvironmentFromValues) {
  // The entry 5 is dropped from the shell list because it is not a string, and 1500.9 is cut to
  // 1500.
  auto json = newBuiltinEnv(Json{{"shell", Json::array({"bash", 5, "-c"})},
                                 {"killGraceMs", 1500.9},
                                 {"baseDir", "/w"},
                                 {"notebookEdit", true}});
  EXPECT_THAT(json->shell, ElementsAre("bash", "-c"));
  EXPECT_EQ(builtinEnv::shellLabel(json.get()), "bash -c");
  EXPECT_EQ(builtinEnv::killGrace(json.get()).count(), 1500);
  EXPECT_EQ(builtinEnv::dir(json.get()), "/w");
  EXPECT_TRUE(json->notebook);

  // A shell given as text, or an empty list, is detected.
  auto detected = newBuiltinEnv(Json{{"shell", "zsh"}, {"killGraceMs", -3}});
  EXPECT_THAT(detected->shell, ElementsAre("/bin/sh", "-c"));
  EXPECT_EQ(builtinEnv::killGrace(detected.get()).count(), 2000);
  EXPECT_THAT(newBuiltinEnv(BuiltinsConfig{})->shell, ElementsAre("/bin/sh", "-c"));
  EXPECT_THAT(newBuiltinEnv(false)->shell, ElementsAre("/bin/sh", "-c"));
  EXPECT_THAT(*builtinEnv::shellArgv(nullptr), ElementsAre("sh", "-c"));
}

TEST(BuiltinEnvTest, NoShellFound) {
  auto saved = shellCandidates();
  shellCandidates() = {{"/nonexistent/sh", "-c"}, {"no-such-shell-anywhere", "-c"}};
  auto env = newBuiltinEnv(std::nullopt);
  // Restored before the first assertion, so a fatal failure can't leave the false list to other
  // tests. The error expected below still names the false candidates, so the environment must
  // remember what it tried when it was built.
  shellCandidates() = saved;
  EXPECT_TRUE(env->shell.empty());
  auto argv = builtinEnv::shellArgv(env.get());
  ASSERT_FALSE(argv);
  EXPECT_EQ(argv.error().message(),
            "no shell interpreter found (tried: /nonexistent/sh, no-such-shell-anywhere); set "
            "Builtins.Shell, or disable the bash builtin with Builtins.Tools{\"bash\": false}");
  EXPECT_EQ(builtinEnv::shellLabel(env.get()), "");
}

TEST(BuiltinEnvTest, ArgumentReaders) {
  Json args = {{"s", "5"}, {"n", 5}, {"f", 2.5}, {"t", "true"}, {"b", true}, {"one", 1}};
  // The readers check the JSON type and convert nothing: "5" is no number, 1 is no boolean and 5
  // is no string.
  EXPECT_FALSE(argNumber(args, "s"));
  EXPECT_EQ(*argNumber(args, "n"), 5.0);
  EXPECT_EQ(*argNumber(args, "f"), 2.5);
  EXPECT_FALSE(argNumber(args, "missing"));
  EXPECT_FALSE(argBool(args, "t"));
  EXPECT_FALSE(argBool(args, "one"));
  EXPECT_TRUE(argBool(args, "b"));
  EXPECT_FALSE(argString(args, "n"));
  EXPECT_EQ(asArray(Json::object()), Json::array());
  EXPECT_EQ(asArray(Json("x")), Json::array());
  EXPECT_EQ(asArray(Json()), Json::array());
  EXPECT_EQ(asArray(Json::array({1})), Json::array({1}));
  EXPECT_EQ(truncInt(2.9), 2);
  EXPECT_EQ(truncInt(-0.5), 0);
}

TEST(BuiltinEnvTest, FrameCatchesFailuresAndFillsArguments) {
  Tool t = builtin("boom", "d", objectSchema(Json::object(), {}),
                   [](const Json& args, const ToolContext*) -> base::Result<ToolResult> {
                     if (args.contains("fail")) throw std::runtime_error("it broke");
                     return bOk(args.dump());
                   });
  EXPECT_EQ(t.Source, "builtin");
  EXPECT_FALSE(t.Hints);
  // The exception comes back as a tool result with IsError set and the tool's name in front, while
  // the outer Result still holds a value.
  auto failed = t.Execute(Json{{"fail", 1}}, nullptr);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->IsError);
  EXPECT_EQ(failed->Output, "boom: it broke");
  EXPECT_TRUE(failed->Metadata.is_null());
  // Null arguments reach the callback as an empty object, which is why the echo is {} and not
  // null.
  auto ok = t.Execute(Json(), nullptr);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->IsError);
  EXPECT_EQ(ok->Output, "{}");

  EXPECT_TRUE(builtinHints("bash").Destructive);
  EXPECT_TRUE(builtinHints("bash").OpenWorld);
  EXPECT_TRUE(builtinHints("todowrite").ReadOnly);
  ToolHints none = builtinHints("nope");
  EXPECT_FALSE(none.ReadOnly || none.Destructive || none.OpenWorld);
}

}  // namespace
}  // namespace kestrix
