// What the files of the machine half share: where readings come from, small file and text
// helpers, and the commands each file defines for the table in machine.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jux/jux.h"

namespace ruvo::jux::machine {

// The folder that stands for "/" when /proc, /sys, /etc, /var and /run are read: the value of
// JUX_ROOT when set and not empty (a fixture tree), else "" (the machine itself). Home-folder
// files (recently used, Trash) follow HOME and the XDG variables instead.
const std::string& Root();
// `path` (absolute, e.g. "/proc/meminfo") below Root().
std::string Under(std::string_view path);

// The content of the regular file `path` (already below the root), at most `max_bytes`; nullopt
// when it is missing, not a regular file or larger.
std::optional<std::string> ReadSmall(const std::string& path, size_t max_bytes = 1 << 20);
// The first line of a small file, trimmed; nullopt when the file cannot be read.
std::optional<std::string> ReadLine1(const std::string& path);
// The names in a folder (sorted); empty when it cannot be read.
std::vector<std::string> List(const std::string& dir);

// Another program's text (a name, a title, a path, a process's arguments, a file's line) as one
// field of a reading: at most `max_chars` characters, cut at a character with "…", and escaped
// by base::EscapeLine, so that no text starts a record of its own, reorders its line or drives
// the terminal that shows it. Every such field a machine command prints goes through it.
inline constexpr size_t kMaxField = 1024;
std::string Field(std::string_view s, size_t max_chars = kMaxField);

// "1.5 GiB", "980 MiB", "12 KiB", "512 B".
std::string Bytes(uint64_t n);
// "3d 4h 5m", "2h 15m", "5m", "40s".
std::string Span(int64_t seconds);
// Local time as "2026-12-17 10:20".
std::string LocalTime(int64_t unix_seconds);
// A decimal integer as a whole (optional sign); nullopt otherwise.
std::optional<long long> ParseInt(std::string_view s);
// A level argument: "40" (absolute), "+10" / "-5" (relative to `current`), one to three digits;
// nullopt when the text is not of that form. An absolute level is held within [0, 100]; a step
// moves from `current` within [0, 100] but never against its sign, so a step up from a level
// above 100 keeps it, and a step down from there lowers it by the step.
std::optional<int> LevelArg(std::string_view arg, int current);

// "on" true, "off" false, "toggle" the opposite of `current`; nullopt for any other word.
std::optional<bool> Switch(std::string_view arg, bool current);

// The user's data folder (XDG_DATA_HOME, else ~/.local/share) and state folder
// (XDG_STATE_HOME, else ~/.local/state).
std::string DataHome();
std::string StateHome();

// power.cc
int BatteryStatus(const Args& args);
int PowerStatus(const Args& args);
int PowerAwakeStatus(const Args& args);
int DisplayBrightness(const Args& args);
// system.cc
int SystemInfo(const Args& args);
int SystemMemory(const Args& args);
int SystemLoad(const Args& args);
int SystemUptime(const Args& args);
int SystemThermal(const Args& args);
// disks.cc
int DiskList(const Args& args);
int TrashSize(const Args& args);
int FileRecent(const Args& args);
int FileSearch(const Args& args);
// network.cc
int NetworkStatus(const Args& args);
int NetworkWifi(const Args& args);
int NetworkVpnStatus(const Args& args);
int NetworkPorts(const Args& args);
int NetworkPublicIp(const Args& args);
int BluetoothList(const Args& args);
// processes.cc
int ProcessList(const Args& args);
int ProcessFind(const Args& args);
int ProcessKill(const Args& args);
// software.cc
int PkgList(const Args& args);
int ServiceList(const Args& args);
int FontList(const Args& args);
// audio.cc
int AudioVolume(const Args& args);
int AudioMute(const Args& args);
// media.cc
int MediaNow(const Args& args);
int MediaControl(const Args& args, std::string_view action);
// appearance.cc
int AppearanceDark(const Args& args);
int FocusStatus(const Args& args);
// obs.cc
int ObsSummary(const Args& args);

}  // namespace ruvo::jux::machine
