// Readings of the real machine (fonts, processes, ports), stopping a process safely, and every
// machine command once: each either answers or says plainly what is missing.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "base/random.h"
#include "tests/jux_machine/peers.h"

namespace ruvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every machine command once, each its own test. No bus, no sound server, an empty home: many
// readings are missing here, and must say so.
class EveryCommandTest : public ::testing::TestWithParam<std::vector<std::string>> {};

// The exit code picks the branch: 0 needs some text on stdout, and any other code must be exactly
// 1, with stdout empty and one line on stderr. A usage error (2) or a crash therefore fails the
// test.
TEST_P(EveryCommandTest, AnswersOrSaysWhatIsMissing) {
  base::TempDir home{"jux-home-"};
  const std::vector<std::string>& args = GetParam();
  std::string name = base::Join(args, " ");
  // The memory backend keeps GSettings values inside the jux process, so commands such as
  // `appearance dark` neither read nor change the user's stored desktop settings.
  JuxRun r = Jux(args, home.path(), {"GSETTINGS_BACKEND=memory"});
  if (r.code == 0) {
    EXPECT_FALSE(base::TrimSpace(r.out).empty()) << name << ": an empty answer";
    return;
  }
  EXPECT_EQ(r.code, 1) << name << ": " << r.err;
  EXPECT_EQ(r.out, "") << name;
  // One line: "jux: <command words>: <why>".
  std::string words = name.substr(0, name.find(" --"));
  // Flags are already cut, so "process list --sort=cpu --top=15" gives "process list". These two
  // groups also take plain arguments that the message leaves out: "process kill
  // no-such-process-name" becomes "process kill". Each of their entries needs a second word for
  // args[1].
  if (args[0] == "process" || args[0] == "file") words = args[0] + " " + args[1];
  EXPECT_THAT(r.err, StartsWith("jux: " + words + ": ")) << r.err;
  // "jux: ", ": " and the newline take 8 characters, so a size above words + 12 leaves at least 5
  // for the reason.
  EXPECT_GT(r.err.size(), words.size() + 12) << r.err;
  // The first newline must be the last character, which rules out both a second line and a missing
  // line end. An empty stderr would also pass here, as npos equals 0 - 1, but the prefix check
  // above catches it.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Machine, EveryCommandTest,
    ::testing::Values(
        std::vector<std::string>{"battery", "status"}, std::vector<std::string>{"power", "status"},
        std::vector<std::string>{"power", "awake", "status"},
        std::vector<std::string>{"system", "info"}, std::vector<std::string>{"system", "memory"},
        std::vector<std::string>{"system", "load"}, std::vector<std::string>{"system", "uptime"},
        std::vector<std::string>{"system", "thermal"}, std::vector<std::string>{"disk", "list"},
        std::vector<std::string>{"trash", "size"}, std::vector<std::string>{"file", "recent"},
        std::vector<std::string>{"file", "search", "x"}, std::vector<std::string>{"font", "list"},
        std::vector<std::string>{"pkg", "list"}, std::vector<std::string>{"service", "list"},
        std::vector<std::string>{"network", "status"}, std::vector<std::string>{"network", "wifi"},
        std::vector<std::string>{"network", "vpn", "status"},
        std::vector<std::string>{"network", "ports"},
        std::vector<std::string>{"network", "public-ip"},
        std::vector<std::string>{"bluetooth", "list"},
        std::vector<std::string>{"process", "list", "--sort=cpu", "--top=15"},
        std::vector<std::string>{"process", "find", "jux"},
        std::vector<std::string>{"process", "kill", "no-such-process-name"},
        std::vector<std::string>{"audio", "volume"}, std::vector<std::string>{"audio", "mute"},
        std::vector<std::string>{"media", "now"}, std::vector<std::string>{"media", "play"},
        std::vector<std::string>{"media", "pause"}, std::vector<std::string>{"media", "toggle"},
        std::vector<std::string>{"media", "next"}, std::vector<std::string>{"media", "prev"},
        std::vector<std::string>{"focus", "status"}, std::vector<std::string>{"appearance", "dark"},
        std::vector<std::string>{"display", "brightness"},
        std::vector<std::string>{"obs", "summary"}, std::vector<std::string>{"version"}),
    [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
      // gtest accepts only letters, digits and underscores in these names, and they must be
      // unique: {"network", "public-ip"} becomes network_public_ip. Flags are dropped, so two
      // entries that differ only in flags would clash.
      std::string n;
      for (const std::string& w : info.param) {
        if (w.starts_with("--")) break;
        for (char c : w) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        n += '_';
      }
      // Drops the underscore after the last word. An entry must start with a word that is not a
      // flag, or this would pop from an empty string.
      n.pop_back();
      return n;
    });

TEST(RealMachineTest, FontsFromFontconfig) {
  base::TempDir home{"jux-home-"};
  JuxRun r = Jux({"font", "list"}, home.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::MatchesRegex("[0-9]+ font families:\n(.|\n)*"));
  // The newlines on both sides demand the whole family name, so "DejaVu Sans Mono" alone does not
  // satisfy this.
  EXPECT_THAT(r.out, HasSubstr("\nDejaVu Sans\n"));
}

TEST(RealMachineTest, AListeningSocketShowsWithItsProcess) {
  // Close-on-exec keeps the socket out of the jux child, so this test is its only holder and the
  // expected pid is unambiguous.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed struct, so the kernel picks a free one; getsockname below
  // reads it back for the expected line.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  base::TempDir home{"jux-home-"};
  JuxRun r = Jux({"network", "ports"}, home.path());
  // Closed only after jux has run, since the port is listed only while the socket listens.
  close(fd);
  ASSERT_EQ(r.code, 0) << r.err;
  // The name is read from the kernel, which cuts it to 15 bytes, and not taken from the test
  // binary's file name.
  std::string comm = base::ReadFile("/proc/self/comm").value_or("?");
  EXPECT_THAT(r.out, HasSubstr("127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "  " +
                               std::string(base::TrimSpace(comm)) + " (pid " +
                               std::to_string(getpid()) + ")\n"));
}

// A program of a name no other process has: a copy of sleep.
class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "juxstop" + base::RandomHex(4);
    exe_ = dir_.Join(name_);
    auto sleep = base::ReadFile("/bin/sleep");
    ASSERT_TRUE(sleep.has_value());
    ASSERT_TRUE(base::WriteFile(exe_, *sleep, 0700).has_value());
  }
  std::unique_ptr<base::Process> Start() {
    base::Command cmd{.path = exe_, .args = {"600"}};
    cmd.stdout_sink = base::Sink::Discard();
    cmd.stderr_sink = base::Sink::Discard();
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p.has_value());
    // Wait until it runs as itself (not yet as the test's fork).
    int pid = p->Pid();
    // Between fork and exec the child still bears the test's name, and a kill by name would miss
    // it. The kernel keeps at most 15 bytes of a name, hence the cut on the expected side.
    WaitUntil([&] {
      return base::TrimSpace(
                 base::ReadFile("/proc/" + std::to_string(pid) + "/comm").value_or("")) ==
             name_.substr(0, 15);
    }, 20s);
    return std::make_unique<base::Process>(std::move(*p));
  }

  base::TempDir dir_{"jux-stop-"};
  base::TempDir home_{"jux-home-"};
  std::string name_, exe_;
};

TEST_F(StopTest, ByExactNameEveryMatchingProcessIsStoppedAndNamed) {
  auto a = Start();
  auto b = Start();
  // A name that only contains the program's is no match.
  JuxRun part = Jux({"process", "kill", name_.substr(0, 8)}, home_.path());
  EXPECT_EQ(part.code, 1);
  // Still running, so the refused partial name sent nothing that ended it.
  EXPECT_FALSE(a->Done());

  // Unlike kill, find accepts part of a name: the first 9 characters are "juxstop" and two random
  // ones.
  JuxRun found = Jux({"process", "find", name_.substr(0, 9)}, home_.path());
  EXPECT_THAT(found.out, HasSubstr(std::to_string(a->Pid())));
  EXPECT_THAT(found.out, HasSubstr(std::to_string(b->Pid())));

  JuxRun r = Jux({"process", "kill", name_}, home_.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("stopped " + name_ + " (pid " + std::to_string(a->Pid()) + ")\n"));
  EXPECT_THAT(r.out, HasSubstr("stopped " + name_ + " (pid " + std::to_string(b->Pid()) + ")\n"));
  // The signal that ended the process shows it was asked to stop with SIGTERM; an end by SIGKILL
  // would fail here.
  EXPECT_EQ(a->Wait().signal, SIGTERM);
  EXPECT_EQ(b->Wait().signal, SIGTERM);
}

TEST_F(StopTest, ByPid) {
  auto a = Start();
  JuxRun r = Jux({"process", "kill", std::to_string(a->Pid())}, home_.path());
  ASSERT_EQ(r.code, 0) << r.err;
  // With one target the whole output is compared, so any extra line fails; the test by name leaves
  // the order of its two lines open.
  EXPECT_EQ(r.out, "stopped " + name_ + " (pid " + std::to_string(a->Pid()) + ")\n");
  EXPECT_EQ(a->Wait().signal, SIGTERM);
}

TEST(ProcessKillTest, ProtectedProcessesAreNeverStopped) {
  base::TempDir home{"jux-home-"};
  // Code 1 marks a well-formed target that is refused or not found, code 2 an argument that is
  // neither pid nor name. To kill(2) a negative number such as -9 would mean a process group.
  // 9999999 lies above Linux's highest possible pid, 4194304, so it can never exist.
  struct Case {
    std::string target;
    int code;
    std::string err;
  } cases[] = {
      {"1", 1, "pid 1 and the kernel are never stopped"},
      // The program that runs jux: here, this test.
      {std::to_string(getpid()), 1, "it is jux itself or runs it"},
      {"-9", 2, "process kill takes a pid or a process name"},
      {"../x", 2, "process kill takes a pid or a process name"},
      {"9999999", 1, "no process with pid 9999999"},
  };
  for (const Case& c : cases) {
    JuxRun r = Jux({"process", "kill", c.target}, home.path());
    EXPECT_EQ(r.code, c.code) << c.target;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.target;
  }
  // A kernel thread (kthreadd, pid 2, when this system shows it).
  std::string kthreadd = base::ReadFile("/proc/2/comm").value_or("");
  // In a container pid 2 may be absent or an ordinary process; the check by name then does not
  // run.
  if (base::TrimSpace(kthreadd) == "kthreadd") {
    JuxRun r = Jux({"process", "kill", "kthreadd"}, home.path());
    EXPECT_EQ(r.code, 1);
  }
}

TEST(PublicIpTest, NothingLeavesTheMachineUnasked) {
  base::TempDir home{"jux-home-"};
  // Jux() clears the inherited environment, so a JUX_PUBLIC_IP_URL set in the tester's shell
  // cannot reach this run.
  JuxRun r = Jux({"network", "public-ip"}, home.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("set JUX_PUBLIC_IP_URL to an https URL"));
  r = Jux({"network", "public-ip"}, home.path(), {"JUX_PUBLIC_IP_URL=http://127.0.0.1:9/ip"});
  EXPECT_EQ(r.code, 1);
  // The exact message shows that plain http is turned down for its scheme, not after a failed
  // connection.
  EXPECT_EQ(r.err, "jux: network public-ip: JUX_PUBLIC_IP_URL must be an https URL\n");
  // Nothing listens there: the same as being offline.
  r = Jux({"network", "public-ip"}, home.path(), {"JUX_PUBLIC_IP_URL=https://127.0.0.1:9/ip"});
  EXPECT_EQ(r.code, 1);
  // Only the start is compared, as the rest carries the reason for the failed connection.
  EXPECT_THAT(r.err,
              StartsWith("jux: network public-ip: cannot reach the address service (offline?): "));
}

}  // namespace
}  // namespace ruvo::testing
