// The pure parts of the machine readings: what the kernel's and the package manager's text
// formats mean, the level arguments, the rule of which processes may be stopped, and the counts
// file of `obs summary`.
#include "jux/machine/machine.h"

#include <gtest/gtest.h>

#include "jux/machine/network.h"
#include "jux/machine/obs.h"
#include "jux/machine/processes.h"
#include "jux/machine/software.h"
#include "jux/machine/system.h"

namespace ruvo::jux::machine {
namespace {

// Out of range and malformed are different outcomes: "+20" from 95 makes 115 and is held at 100,
// and "150" becomes 100, while "1000" has four digits and is refused instead of clamped.
TEST(LevelArgTest, AbsoluteAndRelativeLevelsStayWithinRange) {
  struct Case {
    const char* arg;
    int current;
    std::optional<int> want;
  } cases[] = {
      {"30", 50, 30},
      {"+10", 50, 60},
      {"-5", 50, 45},
      {"+20", 95, 100},
      {"-30", 10, 0},
      {"150", 0, 100},
      // Above 100 (the sound server allows it), a step never goes against its sign.
      {"+5", 130, 130},
      {"-5", 130, 125},
      {"40", 130, 40},
      {"0", 40, 0},
      {"1000", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"+", 0, std::nullopt},
      {"ten", 0, std::nullopt},
      {"5%", 0, std::nullopt},
      {"--5", 0, std::nullopt},
      {" 5", 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LevelArg(c.arg, c.current), c.want) << c.arg;
}

// "on" and "off" are tried with that state already current, which tells them apart from a toggle.
// Words match by exact case, and an unknown one gives nullopt, not the current state.
TEST(SwitchTest, OnOffAndToggle) {
  EXPECT_EQ(Switch("on", true), true);
  EXPECT_EQ(Switch("off", false), false);
  EXPECT_EQ(Switch("toggle", true), false);
  EXPECT_EQ(Switch("toggle", false), true);
  EXPECT_EQ(Switch("ON", false), std::nullopt);
  EXPECT_EQ(Switch("", false), std::nullopt);
}

TEST(SystemTextTest, OsReleaseAndMemInfo) {
  // After C++ unescaping, the VARIANT line holds single quotes around text with backslashed double
  // quotes; both the outer quotes and the backslashes must go.
  std::string rel =
      "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "ID=debian\nVARIANT='A \\\"quoted\\\" one'\n";
  EXPECT_EQ(OsReleaseValue(rel, "PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(OsReleaseValue(rel, "ID"), "debian");
  EXPECT_EQ(OsReleaseValue(rel, "NAME"), "Debian GNU/Linux");
  EXPECT_EQ(OsReleaseValue(rel, "VARIANT"), "A \"quoted\" one");
  // A key that is absent reads as an empty string.
  EXPECT_EQ(OsReleaseValue(rel, "VERSION"), "");

  auto m = MemInfo(
      "MemTotal:       16000000 kB\nMemAvailable:    8000000 kB\nHugePages_Total: 4\nbad line\n");
  // Values marked kB are turned into bytes, times 1024; HugePages_Total has no unit and stays a
  // plain 4.
  EXPECT_EQ(m["MemTotal"], 16000000ull * 1024);
  EXPECT_EQ(m["MemAvailable"], 8000000ull * 1024);
  EXPECT_EQ(m["HugePages_Total"], 4u);
  // The line without a colon adds no entry.
  EXPECT_EQ(m.size(), 3u);
}

TEST(SystemTextTest, CpuBusyShareBetweenSamples) {
  // user nice system idle iowait irq softirq steal
  auto a = ParseCpuTimes("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
  auto b = ParseCpuTimes("cpu  150 0 150 800 100 0 0 0 0 0\n");
  // Stops the test here if either parse failed, since the lines below dereference both.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->total, 1000u);
  // Waiting for I/O counts as idle: 700 idle + 100 iowait = 800. The total comes from the summary
  // "cpu" line alone, not from cpu0.
  EXPECT_EQ(a->idle, 800u);
  // The second sample totals 1200 with 900 idle, so 200 ticks passed and 100 of them were idle:
  // 50% busy.
  EXPECT_EQ(BusyPercent(*a, *b), 50);
  EXPECT_EQ(BusyPercent(*a, *a), 0);  // no time passed
  EXPECT_EQ(BusyPercent(*b, *a), 0);  // counters went back (a different boot)
  EXPECT_FALSE(ParseCpuTimes("intr 1 2 3\n"));
}

TEST(PortsTest, ListeningRowsOfBothTables) {
  // Addresses and ports are hexadecimal, and the fourth column is the socket state: 0A is
  // listening, 01 an established connection. The middle row must therefore be dropped, which makes
  // the port 22 row the second result.
  std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:1EC6 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "4242 1 0\n"
      "   1: 0100007F:9C40 0100007F:1EC6 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "4243 1 0\n"
      "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "17 1 0\n";
  std::vector<Listener> l = ParseListeners(v4, false);
  ASSERT_EQ(l.size(), 2u);
  // The kernel prints the address as a little-endian word, so 0100007F reads backwards as
  // 7F.00.00.01. The port is not swapped: 1EC6 is 7878.
  EXPECT_EQ(l[0].address, "127.0.0.1");
  EXPECT_EQ(l[0].port, 7878u);
  EXPECT_EQ(l[0].inode, 4242u);
  EXPECT_EQ(l[1].address, "0.0.0.0");
  EXPECT_EQ(l[1].port, 22u);

  // An IPv6 address is four 32-bit words, each with its own bytes swapped: the last word,
  // 01000000, is 1, which gives ::1. Ports 0050 and 0277 are 80 and 631.
  std::string v6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 99 1 0\n"
      "   1: 00000000000000000000000000000000:0277 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 100 1 0\n";
  l = ParseListeners(v6, true);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].address, "[::1]");
  EXPECT_EQ(l[0].port, 80u);
  EXPECT_EQ(l[1].address, "[::]");
  EXPECT_EQ(l[1].port, 631u);
}

TEST(ProcessTest, StatLineWithAwkwardName) {
  // The name may itself hold spaces and parentheses, so it ends at the last ")" and the fields are
  // counted from there. The last number is the largest 64-bit unsigned value, too big for a signed
  // type.
  std::string stat =
      "4321 (my (odd) app) S 1000 4321 4321 0 -1 4194560 10 0 0 0 250 50 0 0 20 0 "
      "3 0 123456 1000000 512 18446744073709551615\n";
  auto p = ParseStat(stat);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pid, 4321);
  EXPECT_EQ(p->comm, "my (odd) app");
  EXPECT_EQ(p->state, 'S');
  EXPECT_EQ(p->ppid, 1000);
  // User and system time together: 250 + 50.
  EXPECT_EQ(p->cpu_ticks, 300u);
  EXPECT_EQ(p->start_ticks, 123456u);
  EXPECT_EQ(p->rss_pages, 512u);
  EXPECT_FALSE(ParseStat("garbage"));
}

TEST(ProcessTest, OnlyTheUsersOwnOrdinaryProcessesMayBeStopped) {
  std::set<int> protect = {500, 400};  // jux and its parent
  struct Case {
    int pid;
    uint64_t flags;
    uid_t owner;
    bool allowed;
  } cases[] = {
      {1, 0, 1000, false},  // init, even when it is the user's (a user manager)
      {0, 0, 1000, false},
      {77, 0x00200000, 1000, false},            // a kernel thread
      {500, 0, 1000, false},                    // jux itself
      {400, 0, 1000, false},                    // the service that runs jux
      {900, 0, 0, false},                       // root's
      {900, 0, static_cast<uid_t>(-2), false},  // a set-user-id program
      {900, 0, 1000, true},
  };
  for (const Case& c : cases) {
    ProcStat p;
    p.pid = c.pid;
    p.flags = c.flags;
    // KillRefusal returns the reason for refusing, so an empty text means the process may be
    // stopped. The 1000 passed here is the uid of the user who asks.
    EXPECT_EQ(KillRefusal(p, c.owner, 1000, protect).empty(), c.allowed) << c.pid;
  }
}

TEST(PackagesTest, OnlyInstalledDpkgEntries) {
  // "gone" was removed with only its configuration left, so it must not be listed. bash has a
  // field between Status and Version, so the lines need not be adjacent.
  std::string status =
      "Package: zlib1g\nStatus: install ok installed\nVersion: 1:1.2.13\n\n"
      "Package: gone\nStatus: deinstall ok config-files\nVersion: 1.0\n\n"
      "Package: bash\nStatus: install ok installed\nPriority: required\nVersion: 5.2\n";
  // The result is sorted by name, not in file order, and a version keeps its own colon, as in
  // 1:1.2.13.
  EXPECT_EQ(DpkgInstalled(status), (std::vector<std::string>{"bash 5.2", "zlib1g 1:1.2.13"}));
}

TEST(ObsTest, CountsRoundTripAndBadLinesAreSkipped) {
  // A row is the count, the time last asked, then the command, whose name runs to the end of the
  // line, spaces included. "x y z" has no numbers and "-1 5 bad" a negative count, so neither
  // becomes a row.
  Counts c = ParseCounts("since 100\n3 200 window list\nx y z\n-1 5 bad\n1 300 audio volume\n");
  EXPECT_EQ(c.since, 100);
  // Checked before the lookups below, because indexing a map with a missing key would add it.
  ASSERT_EQ(c.rows.size(), 2u);
  EXPECT_EQ(c.rows["window list"].count, 3);
  EXPECT_EQ(c.rows["audio volume"].last, 300);
  // What FormatCounts writes must be readable by ParseCounts, so a change to the line format has
  // to be made in both.
  Counts again = ParseCounts(FormatCounts(c));
  EXPECT_EQ(again.since, 100);
  EXPECT_EQ(again.rows.size(), 2u);
  EXPECT_EQ(again.rows["window list"].count, 3);
}

}  // namespace
}  // namespace ruvo::jux::machine
