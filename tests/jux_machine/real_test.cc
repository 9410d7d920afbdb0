// Readings of the real machine (fonts, processes, ports), stopping a process safely, and every
// machine command once: each either answers or says plainly what is missing.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/random.h"
#include "tests/jux_machine/peers.h"

namespace ruvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RealMachineTest, EveryCommandAnswersOrSaysWhatIsMissing) {
  base::TempDir home{"jux-home-"};
  // No bus, no sound server, an empty home: many readings are missing, and must say so.
  std::vector<std::vector<std::string>> commands = {
      {"battery", "status"}, {"power", "status"}, {"power", "awake", "status"},
      {"system", "info"}, {"system", "memory"}, {"system", "load"}, {"system", "uptime"},
      {"system", "thermal"}, {"disk", "list"}, {"trash", "size"}, {"file", "recent"},
      {"file", "search", "x"}, {"font", "list"}, {"pkg", "list"}, {"service", "list"},
      {"network", "status"}, {"network", "wifi"}, {"network", "vpn", "status"},
      {"network", "ports"}, {"network", "public-ip"}, {"bluetooth", "list"},
      {"process", "list", "--sort=cpu", "--top=15"}, {"process", "find", "jux"},
      {"process", "kill", "no-such-process-name"}, {"audio", "volume"}, {"audio", "mute"},
      {"media", "now"}, {"media", "play"}, {"media", "pause"}, {"media", "toggle"},
      {"media", "next"}, {"media", "prev"}, {"focus", "status"}, {"appearance", "dark"},
      {"display", "brightness"}, {"obs", "summary"}, {"version"},
  };
  for (const auto& args : commands) {
    std::string name = base::Join(args, " ");
    JuxRun r = Jux(args, home.path(), {"GSETTINGS_BACKEND=memory"});
    if (r.code == 0) {
      EXPECT_FALSE(base::TrimSpace(r.out).empty()) << name << ": an empty answer";
      continue;
    }
    EXPECT_EQ(r.code, 1) << name << ": " << r.err;
    EXPECT_EQ(r.out, "") << name;
    // One line: "jux: <command words>: <why>".
    std::string words = base::Join(std::vector<std::string>(args.begin(), args.begin() + std::min<size_t>(args.size(), 3)), " ");
    EXPECT_THAT(r.err, StartsWith("jux: ")) << name;
    EXPECT_GT(r.err.size(), name.size() + 10) << name << ": " << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << name << ": " << r.err;
  }
}

TEST(RealMachineTest, FontsFromFontconfig) {
  base::TempDir home{"jux-home-"};
  JuxRun r = Jux({"font", "list"}, home.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::MatchesRegex("[0-9]+ font families:\n(.|\n)*"));
  EXPECT_THAT(r.out, HasSubstr("\nDejaVu Sans\n"));
}

TEST(RealMachineTest, AListeningSocketShowsWithItsProcess) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  base::TempDir home{"jux-home-"};
  JuxRun r = Jux({"network", "ports"}, home.path());
  close(fd);
  ASSERT_EQ(r.code, 0) << r.err;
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
    WaitFor([&] { return base::TrimSpace(base::ReadFile("/proc/" + std::to_string(pid) + "/comm").value_or("")) == name_.substr(0, 15); });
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
  EXPECT_FALSE(a->Done());

  JuxRun found = Jux({"process", "find", name_.substr(0, 9)}, home_.path());
  EXPECT_THAT(found.out, HasSubstr(std::to_string(a->Pid())));
  EXPECT_THAT(found.out, HasSubstr(std::to_string(b->Pid())));

  JuxRun r = Jux({"process", "kill", name_}, home_.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("stopped " + name_ + " (pid " + std::to_string(a->Pid()) + ")\n"));
  EXPECT_THAT(r.out, HasSubstr("stopped " + name_ + " (pid " + std::to_string(b->Pid()) + ")\n"));
  EXPECT_EQ(a->Wait().signal, SIGTERM);
  EXPECT_EQ(b->Wait().signal, SIGTERM);
}

TEST_F(StopTest, ByPid) {
  auto a = Start();
  JuxRun r = Jux({"process", "kill", std::to_string(a->Pid())}, home_.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "stopped " + name_ + " (pid " + std::to_string(a->Pid()) + ")\n");
  EXPECT_EQ(a->Wait().signal, SIGTERM);
}

TEST(ProcessKillTest, ProtectedProcessesAreNeverStopped) {
  base::TempDir home{"jux-home-"};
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
  if (base::TrimSpace(kthreadd) == "kthreadd") {
    JuxRun r = Jux({"process", "kill", "kthreadd"}, home.path());
    EXPECT_EQ(r.code, 1);
  }
}

TEST(PublicIpTest, NothingLeavesTheMachineUnasked) {
  base::TempDir home{"jux-home-"};
  JuxRun r = Jux({"network", "public-ip"}, home.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("set JUX_PUBLIC_IP_URL to an https URL"));
  r = Jux({"network", "public-ip"}, home.path(), {"JUX_PUBLIC_IP_URL=http://127.0.0.1:9/ip"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "jux: network public-ip: JUX_PUBLIC_IP_URL must be an https URL\n");
  // Nothing listens there: the same as being offline.
  r = Jux({"network", "public-ip"}, home.path(), {"JUX_PUBLIC_IP_URL=https://127.0.0.1:9/ip"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("jux: network public-ip: cannot reach the address service (offline?): "));
}

}  // namespace
}  // namespace ruvo::testing
