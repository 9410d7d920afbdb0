// The readings that come from files, against a fixture tree standing for "/" (JUX_ROOT) and a
// temporary home: known files in, known answers out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/jux_machine/peers.h"

namespace ruvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a fresh fake root and an empty home for each test, runs jux against them and compares
// exit code, stdout and stderr with exact text. SetUp fills root_ before the test body, and a test
// adds its own files through Put before it calls Run. Run points jux at both folders, while tests
// that need a missing source call Jux directly with another temporary folder. Whatever one run
// leaves in home_ is there for the next run of the same test, which the counting test relies on.
class FixtureTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no reading is judged against a
  // half-built tree. The loop itself goes on after a failed Put, because an ASSERT leaves only the
  // function it stands in.
  void SetUp() override {
    // A small machine: one battery on AC, a backlight, two thermal sensors, a listening port
    // held by process 4242, and the kernel's usual files.
    struct File {
      // Relative to root_, without a leading slash; Put creates the parent folders, so the order
      // of entries does not matter.
      const char* path;
      const char* text;
    } files[] = {
        {"etc/os-release", "NAME=\"Testix\"\nPRETTY_NAME=\"Testix 7 (fixture)\"\nID=testix\n"},
        {"proc/sys/kernel/hostname", "fixture-host\n"},
        {"proc/sys/kernel/ostype", "Linux\n"},
        {"proc/sys/kernel/osrelease", "6.1.0-test\n"},
        {"proc/cpuinfo",
         "processor\t: 0\nmodel name\t: Fixture CPU 3000\n\nprocessor\t: 1\nmodel name\t: Fixture "
         "CPU 3000\n"},
        {"sys/class/dmi/id/sys_vendor", "Fixture Inc.\n"},
        {"sys/class/dmi/id/product_name", "Model T\n"},
        {"sys/class/dmi/id/product_version", "None\n"},
        {"proc/meminfo",
         "MemTotal:       16777216 kB\nMemFree:         1000000 kB\nMemAvailable:    4194304 kB\n"
         "SwapTotal:       2097152 kB\nSwapFree:        1048576 kB\n"},
        {"proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 100 0 100 700 100 0 0 0 0 0\n"},
        {"proc/loadavg", "0.52 0.61 0.70 2/300 4242\n"},
        {"proc/uptime", "277500.42 1000.00\n"},  // 3d 5h 5m
        {"sys/class/power_supply/BAT0/type", "Battery\n"},
        {"sys/class/power_supply/BAT0/capacity", "73\n"},
        {"sys/class/power_supply/BAT0/status", "Charging\n"},
        {"sys/class/power_supply/AC/type", "Mains\n"},
        {"sys/class/power_supply/AC/online", "1\n"},
        {"sys/class/power_supply/hidpp_battery_0/type", "Battery\n"},
        {"sys/class/power_supply/hidpp_battery_0/scope", "Device\n"},
        {"sys/class/power_supply/hidpp_battery_0/capacity", "10\n"},
        {"sys/class/backlight/intel_backlight/brightness", "300\n"},
        {"sys/class/backlight/intel_backlight/max_brightness", "1000\n"},
        {"sys/class/backlight/intel_backlight/type", "raw\n"},
        {"sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n"},
        {"sys/class/thermal/thermal_zone0/temp", "45000\n"},
        {"sys/class/hwmon/hwmon1/name", "nvme\n"},
        {"sys/class/hwmon/hwmon1/temp1_input", "38900\n"},
        {"sys/class/hwmon/hwmon1/temp1_label", "Composite\n"},
        {"proc/net/tcp",
         "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode\n"
         "   0: 0100007F:1EC6 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
         "0 777 1 0\n"
         "   1: 0100007F:9C40 0100007F:1EC6 01 00000000:00000000 00:00000000 00000000  1000        "
         "0 778 1 0\n"},
        {"proc/net/tcp6", "  sl  local_address remote_address st\n"},
        {"proc/4242/comm", "ruvo\n"},
        {"proc/4242/stat",
         "4242 (ruvo) S 1 4242 4242 0 -1 0 0 0 0 0 10 5 0 0 20 0 3 0 100 100 50 0\n"},
        {"var/lib/dpkg/status",
         "Package: bash\nStatus: install ok installed\nVersion: 5.2\n\n"
         "Package: old\nStatus: deinstall ok config-files\nVersion: 1\n"},
    };
    for (const File& f : files) Put(root_.Join(f.path), f.text);
    // symlink() creates no parent folders, so fd has to exist before the two links are made.
    ASSERT_TRUE(base::MkdirAll(root_.Join("proc/4242/fd"), 0700).has_value());
    // The link dangles on purpose: its text is what counts, as in the real /proc. Inode 777 is
    // also in the first row of proc/net/tcp, and that shared number is what ties the port to
    // process 4242.
    ASSERT_EQ(symlink("socket:[777]", root_.Join("proc/4242/fd/3").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", root_.Join("proc/4242/fd/0").c_str()), 0);
    // An empty folder is enough here: the expected package list takes the application's name from
    // the folder name.
    ASSERT_TRUE(
        base::MkdirAll(root_.Join("var/lib/flatpak/app/org.example.Editor"), 0700).has_value());
  }

  // The path must contain a slash, since what precedes the last one becomes the folder. Without
  // one, rfind gives npos and the whole path would be made a directory. A failure marks the test
  // as failed but returns only from Put, so the caller carries on.
  void Put(const std::string& path, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/')), 0700).has_value());
    ASSERT_TRUE(base::WriteFile(path, text).has_value());
  }

  JuxRun Run(std::vector<std::string> args) {
    return Jux(args, home_.path(), {"JUX_ROOT=" + root_.path()});
  }

  base::TempDir root_{"jux-root-"};
  base::TempDir home_{"jux-home-"};
};

TEST_F(FixtureTest, ReadingsOfTheFixtureMachine) {
  struct Case {
    std::vector<std::string> args;
    // Only the start of the output is compared, so extra lines after this text would go unnoticed.
    std::string want;
  } cases[] = {
      {{"system", "info"},
       "os: Testix 7 (fixture)\nkernel: Linux 6.1.0-test "},  // then the real architecture
      {{"system", "memory"},
       "total: 16.0 GiB\nused: 12.0 GiB (75%)\navailable: 4.0 GiB\nswap: 1.0 GiB used of 2.0 "
       "GiB\n"},
      {{"system", "load"}, "cpu busy: 0%\nload average: 0.52 0.61 0.70 (1, 5, 15 min)\n"},
      {{"system", "uptime"}, "up: 3d 5h 5m\n"},
      {{"system", "thermal"},
       "state: nominal (hottest 45.0 °C, x86_pkg_temp)\nx86_pkg_temp: 45.0 °C\nnvme Composite: "
       "38.9 °C\n"},
      // Without UPower (no bus) the kernel's power-supply class answers; the mouse's battery
      // (scope Device) is not the machine's.
      {{"battery", "status"}, "battery: BAT0\ncharge: 73%\nstate: charging\n"},
      {{"power", "status"}, "power source: ac\n"},
      {{"display", "brightness"}, "brightness: 30%\n"},
      {{"network", "ports"}, "127.0.0.1:7878  ruvo (pid 4242)\n"},
      {{"pkg", "list"},
       "flatpak apps (1):\n  org.example.Editor\ndpkg packages (1):\n  bash 5.2\n"},
  };
  for (const Case& c : cases) {
    JuxRun r = Run(c.args);
    std::string name = base::Join(c.args, " ");
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    EXPECT_THAT(r.out, StartsWith(c.want)) << name;
  }
  JuxRun info = Run({"system", "info"});
  // Two processor entries in cpuinfo give "2 threads". The line break right after "Model T" also
  // checks that the product version "None" is left out.
  EXPECT_THAT(info.out, HasSubstr("\nhost name: fixture-host\ncpu: Fixture CPU 3000 (2 threads)\n"
                                  "hardware: Fixture Inc. Model T\n"));
}

TEST_F(FixtureTest, AMachineWithoutTheReadingSaysSo) {
  base::TempDir empty{"jux-empty-"};
  struct Case {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"battery", "status"}, "jux: battery status: no battery on this machine\n"},
      {{"system", "thermal"}, "jux: system thermal: no temperature sensors on this machine\n"},
      {{"display", "brightness"}, "jux: display brightness: no backlight on this machine"},
      {{"system", "memory"}, "jux: system memory: cannot read /proc/meminfo\n"},
  };
  for (const Case& c : cases) {
    // Run would pass root_, where these readings exist, so Jux is called directly with the empty
    // root.
    JuxRun r = Jux(c.args, home_.path(), {"JUX_ROOT=" + empty.path()});
    EXPECT_EQ(r.code, 1) << base::Join(c.args, " ");
    // The reason belongs on stderr alone; stdout stays empty so that a failure cannot be taken for
    // a reading.
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.why));
  }
}

TEST_F(FixtureTest, SettingTheBrightnessNeedsLogind) {
  // No bus: the level is understood, but nobody can set it, and jux says who was missing.
  JuxRun r = Run({"display", "brightness", "+10"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("jux: display brightness: "));
  EXPECT_THAT(r.err, HasSubstr("logind"));
  // Exit code 2 marks an argument that jux cannot understand, as against 1 above for a valid
  // request that could not be carried out.
  EXPECT_EQ(Run({"display", "brightness", "bright"}).code, 2);
}

// An item is a direct entry of files/, so report.pdf and the photos folder make two, although
// three files lie below; the info/ entry does not count.
TEST_F(FixtureTest, TrashOfTheHomeFolder) {
  std::string trash = home_.Join("data/Trash");
  Put(trash + "/files/report.pdf", std::string(3000, 'x'));
  Put(trash + "/files/photos/a.jpg", std::string(1000, 'y'));
  Put(trash + "/files/photos/b.jpg", std::string(1000, 'z'));
  Put(trash + "/info/report.pdf.trashinfo", "[Trash Info]\n");
  JuxRun r = Run({"trash", "size"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Two items; the folder's own size adds to its files'.
  EXPECT_THAT(r.out, StartsWith("items: 2\nsize: "));
  // The files hold 3000 + 1000 + 1000 = 5000 bytes, about 4.9 KiB, but a folder's own size depends
  // on the file system, so only the unit is checked.
  EXPECT_THAT(r.out, HasSubstr("KiB"));

  base::TempDir other{"jux-home-"};
  JuxRun none = Jux({"trash", "size"}, other.path(), {"JUX_ROOT=" + root_.path()});
  // A home without a trash folder counts as an empty trash, not as an error.
  EXPECT_EQ(none.out, "items: 0\nsize: 0 B\n");
}

TEST_F(FixtureTest, RecentlyUsedNewestFirst) {
  Put(home_.Join("data/recently-used.xbel"),
      R"(<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">
  <bookmark href="file:///home/u/old%20notes.txt" added="2024-01-01T10:00:00Z" modified="2024-01-01T10:00:00Z" visited="2024-01-01T10:00:00Z"/>
  <bookmark href="file:///home/u/report.pdf" added="2024-03-01T10:00:00Z" modified="2024-03-02T10:00:00Z" visited="2024-03-02T10:00:00Z"/>
  <bookmark href="https://example.com/page" added="2024-02-01T10:00:00Z" modified="2024-02-01T10:00:00Z" visited="2024-02-01T10:00:00Z"/>
</xbel>
)");
  // The list is written in the order January, March, February, so printing it in file order would
  // fail the checks below.
  JuxRun r = Run({"file", "recent"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string_view> lines = base::SplitLines(base::TrimSpace(r.out));
  // Must be fatal, because the checks below index three lines.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].ends_with("  /home/u/report.pdf")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("  https://example.com/page")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("  /home/u/old notes.txt")) << lines[2];

  base::TempDir other{"jux-home-"};
  JuxRun none = Jux({"file", "recent"}, other.path());
  // Unlike the trash, a missing list is a failure with a reason.
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.err, StartsWith("jux: file recent: no recently-used list on this machine"));
}

TEST_F(FixtureTest, FileSearchWalksTheHomeFolderWithoutALocateDatabase) {
  Put(home_.Join("Documents/Quarterly Report.odt"), "x");
  Put(home_.Join("Documents/old/report-2019.txt"), "x");
  Put(home_.Join(".cache/report-cache"), "x");  // hidden folders are not searched
  Put(home_.Join("notes.txt"), "x");
  // Upper case on purpose: it has to match both "Report" and "report".
  JuxRun r = Run({"file", "search", "REPORT"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(home_.Join("Documents/Quarterly Report.odt") + "\n"));
  EXPECT_THAT(r.out, HasSubstr(home_.Join("Documents/old/report-2019.txt") + "\n"));
  // This name matches the search word too, so only its hidden folder can keep it out.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("report-cache")));
  EXPECT_EQ(
      Run({"file", "search", "nothing-like-this"}).out,
      "no files whose name contains \"nothing-like-this\" (search of " + home_.path() + ")\n");
  // Without a word to search for, the command is a usage error.
  EXPECT_EQ(Run({"file", "search"}).code, 2);
}

TEST_F(FixtureTest, ObsSummaryCountsWhatWasAsked) {
  Run({"system", "uptime"});
  Run({"system", "uptime"});
  Run({"system", "memory"});
  // The summary counts itself: two uptimes, one memory and this call make 4.
  JuxRun r = Run({"obs", "summary"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string_view> lines = base::SplitLines(base::TrimSpace(r.out));
  // One heading plus a line for each of the three different commands; the two uptime calls share
  // one.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_THAT(std::string(lines[0]), StartsWith("4 commands asked since "));
  EXPECT_THAT(std::string(lines[1]), StartsWith("system uptime: 2 (last "));
  // A garbled counts file is read leniently and repaired by the next count.
  Put(home_.Join("state/jux/asked"), "since 100\nnonsense\n7 200 system load\n");
  // The file written above replaces the earlier counts, so the total is 7 loads plus this summary,
  // 8, and the nonsense line adds nothing. Assigning r also ends the use of lines, whose views
  // point into the old output.
  r = Run({"obs", "summary"});
  EXPECT_THAT(r.out, StartsWith("8 commands asked since "));
  EXPECT_THAT(r.out, HasSubstr("system load: 7 (last "));
}

}  // namespace
}  // namespace ruvo::testing
