// The machine tool: a closed table of read-only commands answered by `jux` (and one by the
// service itself), and the one-shot run of `jux` that the act tool shares.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "juxbin/juxbin.h"
#include "juxbin/run.h"
#include "runtime/steps.h"
#include "runtime/tools.h"

namespace ruvo::runtime {

namespace {

// One command of the machine tool. The route is both the name the model gives and the words of
// the jux command line.
struct juxCommand {
  const char* route;
  const char* what;
  const char* arg;  // hint for the one argument; "" takes none; "?" optional
  std::vector<std::string> flags;
};

const std::vector<juxCommand>& juxCommands() {
  static const std::vector<juxCommand> table = {
      {"battery status", "battery charge and whether it is charging", "", {}},
      {"power status", "power source: ac or battery", "", {}},
      {"system info", "OS, host name, CPU model and hardware facts", "", {}},
      {"system memory", "total, used, available RAM and swap", "", {}},
      {"system load", "CPU busy % and load averages", "", {}},
      {"system uptime", "how long the machine has been up", "", {}},
      {"system thermal", "thermal state and temperatures", "", {}},
      {"disk list", "volumes with total, used and free space", "", {}},
      {"trash size", "items and space in the Trash", "", {}},
      {"app list", "running applications", "", {"--running"}},
      {"file recent", "recently opened documents, newest first", "", {}},
      {"downloads newest",
       "the 20 newest files in ~/Downloads with dates (arg: optional extension like pdf)",
       "?",
       {}},
      {"file search", "find files by name through the OS index", "name or part of it", {}},
      {"media now", "the track playing now", "", {}},
      {"focus status", "whether Do Not Disturb is on", "", {}},
      {"appearance dark", "whether dark mode is on", "", {}},
      {"display brightness", "screen brightness 0-100", "", {}},
      {"network ports", "listening TCP ports and their processes", "", {}},
      {"network public-ip", "public IP address", "", {}},
      {"network vpn status", "VPN connections", "", {}},
      {"bluetooth list", "paired Bluetooth devices and whether connected", "", {}},
      {"power awake status", "whether keep-awake is on", "", {}},
      {"network status", "active interface, IP address and Wi-Fi network", "", {}},
      {"network wifi", "the Wi-Fi network currently joined", "", {}},
      {"audio volume", "output volume (read only)", "", {}},
      {"audio mute", "whether output is muted (read only)", "", {}},
      {"display list", "attached monitors with geometry and focus", "", {}},
      {"process list", "top processes by CPU", "", {"--sort=cpu", "--top=15"}},
      {"process find", "processes whose name contains text", "name", {}},
      {"window list", "open windows with ids, apps and titles", "", {}},
      {"window text",
       "all the text of one window (accessibility, OCR fallback)",
       "window id from window list",
       {"--plain", "--max-chars=6000"}},
      {"tab list", "tabs of every browser and terminal window", "", {}},
      {"tab read", "a browser tab's page as markdown", "tab id from tab list", {"--md"}},
      {"clipboard paste", "the text on the clipboard", "", {}},
      {"pkg list", "installed packages", "", {}},
      {"service list", "services jux manages", "", {}},
      {"permission check", "whether accessibility and screen capture are granted", "", {}},
      {"obs summary", "how much this machine is used through jux, and by what", "", {}},
      {"font list", "installed font families", "", {}},
      {"version", "jux version", "", {}},
  };
  return table;
}

const std::map<std::string, const juxCommand*, std::less<>>& juxLookup() {
  static const std::map<std::string, const juxCommand*, std::less<>> lookup = [] {
    std::map<std::string, const juxCommand*, std::less<>> m;
    for (const juxCommand& c : juxCommands()) m.emplace(c.route, &c);
    return m;
  }();
  return lookup;
}

std::string MachineDescription() {
  std::string d =
      "Read the state of this computer through jux (read-only; it cannot change anything). "
      "Commands:\n";
  for (const juxCommand& c : juxCommands()) {
    d += "- ";
    d += c.route;
    d += ": ";
    d += c.what;
    if (*c.arg != '\0') {
      d += " (arg: ";
      d += c.arg;
      d += ")";
    }
    d += '\n';
  }
  return d;
}

}  // namespace

base::Result<std::vector<std::string>> juxArgv(const std::string& command, const std::string& arg) {
  auto refuse = [](std::string text) { return base::Fail(base::Error(std::move(text))); };
  auto it = juxLookup().find(command);
  if (it == juxLookup().end()) {
    return refuse("unknown command " + base::Quote(command) +
                  "; use one of the listed read-only commands");
  }
  const juxCommand& row = *it->second;
  std::vector<std::string> argv = base::Split(row.route, " ");
  std::string a(base::TrimSpace(arg));
  bool takes = *row.arg != '\0';
  if (!takes && !a.empty()) return refuse(command + " takes no argument");
  if (takes && a.empty() && std::string_view(row.arg) != "?") {
    return refuse(command + " needs an argument: " + row.arg);
  }
  if (!a.empty() && a[0] == '-') return refuse("argument may not be a flag");
  if (command == "window text" || command == "tab read") {
    argv.push_back("--id=" + a);
  } else if (!a.empty()) {
    argv.push_back(a);
  }
  argv.insert(argv.end(), row.flags.begin(), row.flags.end());
  return argv;
}

kestrix::ToolResult runJUX(const std::string& bin, const std::vector<std::string>& argv,
                           base::Duration limit, const base::Context& stop) {
  // A deadline of its own: an abandoned question does not cut a jux run short, a stopping service
  // does.
  juxbin::Output r = juxbin::Run(stop, bin, argv, limit);
  // What jux itself said (a reason, a note of a cut), without a library's chatter.
  std::string said = juxbin::JuxLines(r.err);
  if (r.ok()) {
    std::string out = clip(base::TrimSpace(r.out));
    if (!said.empty()) out += "\n" + said;
    return kestrix::ToolResult{std::move(out), false, {}, {}};
  }
  // A program ended at the output limit is reported by the limit, not by what it printed.
  std::string msg;
  if (!base::Is(*r.error, base::kErrOutputLimit)) {
    msg = !said.empty() ? said : std::string(base::TrimSpace(r.err));
  }
  if (msg.empty()) msg = r.error->message();
  return kestrix::ToolResult{
      "jux " + base::Join(argv, " ") + " failed: " + clip(msg), true, {}, {}};
}

std::string newestDownloads(const std::string& arg) {
  base::Result<std::string> home = base::HomeDir();
  std::string dir = home ? *home + "/Downloads" : std::string("Downloads");

  std::string filter = base::ToLowerASCII(base::TrimSpace(arg));
  if (!filter.empty() && filter[0] == '.') filter.erase(0, 1);

  base::Result<std::vector<std::string>> names = base::ReadDirNames(dir);
  if (!names) return names.error().message();

  struct Entry {
    std::string path;
    base::FileInfo info;
  };
  std::vector<Entry> entries;
  for (const std::string& name : *names) {
    if (name[0] == '.') continue;
    if (!filter.empty() && !base::ToLowerASCII(name).ends_with("." + filter)) continue;
    std::string path = dir + "/" + name;
    // The entry itself, as listed: a link is not followed.
    base::Result<base::FileInfo> info = base::Lstat(path);
    if (!info || info->IsDir()) continue;
    entries.push_back(Entry{std::move(path), std::move(*info)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.info.mod_time > b.info.mod_time;
  });
  if (entries.empty()) return "no matching files in " + dir;
  std::string out;
  for (size_t i = 0; i < entries.size() && i < 20; i++) {
    const Entry& e = entries[i];
    out += fmt::format("{}  {:>8}KB  {}\n",
                       base::Time::FromSysTime(e.info.mod_time).Local().Format("2006-01-02 15:04"),
                       e.info.size / 1024, e.path);
  }
  return out;
}

kestrix::Tool JUXTool(std::string jux_bin) {
  if (jux_bin.empty()) jux_bin = juxbin::Path();

  std::vector<std::string> routes;
  for (const juxCommand& c : juxCommands()) routes.emplace_back(c.route);
  std::sort(routes.begin(), routes.end());

  kestrix::Tool tool;
  tool.Name = "machine";
  tool.Description = MachineDescription();
  tool.InputSchema = {
      {"type", "object"},
      {"properties",
       {{"command", {{"type", "string"}, {"enum", routes}}},
        {"arg",
         {{"type", "string"},
          {"description", "the one argument, only for commands that take one"}}}}},
      {"required", {"command"}},
  };
  tool.Source = "native";
  tool.Hints = kestrix::ToolHints{.ReadOnly = true, .Destructive = false, .OpenWorld = false};
  tool.Execute = [jux_bin = std::move(jux_bin)](
                     const kestrix::Json& args,
                     const kestrix::ToolContext* tc) -> base::Result<kestrix::ToolResult> {
    std::string command = stringArg(args, "command");
    std::string arg = stringArg(args, "arg");
    if (command == "downloads newest") {
      return kestrix::ToolResult{newestDownloads(arg), false, {}, {}};
    }
    base::Result<std::vector<std::string>> argv = juxArgv(command, arg);
    if (!argv) return kestrix::ToolResult{argv.error().message(), true, {}, {}};
    return runJUX(jux_bin, *argv, kJUXLimit, serviceContext(callContext(tc)));
  };
  return tool;
}

}  // namespace ruvo::runtime
