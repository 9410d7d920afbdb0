// The act tool: what the agent may do on this computer, each action one run of `jux` with a fixed
// argument list (or the video player for "play"); stopping a process asks the user first.
#include <re2/re2.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/url.h"
#include "commands/quick.h"
#include "juxbin/juxbin.h"
#include "runtime/steps.h"
#include "runtime/tools.h"

namespace ruvo::runtime {

namespace {

// Built once at start, only read afterwards.
const RE2& volRe() {
  static const RE2 re(R"(^[+-]?\d{1,3}$)");
  return re;
}
// Letters and numbers of any script and a little punctuation; the length (at most 64
// characters) is checked apart, since a counted repeat of Unicode classes makes a matcher too
// large for RE2's memory budget (it then complains on standard error at every match).
const RE2& appRe() {
  static const RE2 re(R"(^[\p{L}\p{N} ._&'()-]+$)");
  return re;
}
const RE2& pidRe() {
  static const RE2 re(R"(^\d{1,7}$)");
  return re;
}
const std::set<std::string, std::less<>>& programExt() {
  static const std::set<std::string, std::less<>> exts = {
      ".exe", ".bat", ".cmd", ".com",     ".ps1", ".vbs", ".js",  ".msi",
      ".lnk", ".scr", ".app", ".command", ".sh",  ".pkg", ".dmg", ".jar"};
  return exts;
}

bool Matches(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

// An application name: at most 64 characters of appRe.
bool IsAppName(std::string_view s) { return base::RuneCount(s) <= 64 && Matches(appRe(), s); }

// ---------------------------------------------------------------------------------------------
// Web addresses: parsed and written back out (control characters and bad percent-escapes
// refused, the scheme lower-cased, host and port checked, the path and fragment re-escaped where
// needed, the query kept as given), so that jux receives one well-formed URL.

// An http or https address with a host, written back out; nullopt for anything else.
std::optional<std::string> NormalizeWebURL(std::string_view raw) {
  // The parser lets a control character pass in the fragment; an address for jux has none.
  for (char ch : raw) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  auto u = base::url::Parse(raw);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return std::nullopt;
  return u->String();
}

// ---------------------------------------------------------------------------------------------

const char kOpenFileRefused[] = "open_file: no such document (programs are not opened)";

// The open_file checks; nullopt when the path may be opened, else the refusal.
std::optional<std::string> CheckDocument(const std::string& v) {
  if (v.empty() || v[0] != '/' || v.find("..") != std::string::npos) {
    return "open_file takes an absolute path";
  }
  base::Result<base::FileInfo> info = base::Stat(v);
  if (!info) return kOpenFileRefused;
  if (info->IsDir()) return std::nullopt;
  if ((info->Perm() & 0111) != 0) return kOpenFileRefused;
  std::string_view base_name = v;
  if (size_t slash = base_name.rfind('/'); slash != std::string_view::npos) {
    base_name = base_name.substr(slash + 1);
  }
  if (size_t dot = base_name.rfind('.'); dot != std::string_view::npos) {
    if (programExt().contains(base::ToLowerASCII(base_name.substr(dot)))) return kOpenFileRefused;
  }
  return std::nullopt;
}

bool IsShortText(const std::string& v) { return !v.empty() && v.size() <= 200 && v[0] != '-'; }
bool IsSwitch(const std::string& v) { return v == "on" || v == "off" || v == "toggle"; }

kestrix::ToolResult Fail(std::string text) {
  return kestrix::ToolResult{std::move(text), true, {}, {}};
}

const char* const kActDescription[] = {
    "Do something on this computer the user asked for. Actions:",
    "- play: play a song or video now on YouTube (value: what to play, e.g. jailer 2 song). Use "
    "this, not a search URL, when the user says play.",
    "- open_url: open an http(s) URL in the default browser (value: the URL; for a Google search "
    "build the search URL)",
    "- launch_app: start an application by name (value: e.g. Safari, Calculator)",
    "- set_volume: output volume (value: 0-100, or +n / -n)",
    "- mute: on, off or toggle",
    "- dark_mode: on, off or toggle",
    "- brightness: screen brightness (value: 0-100, or +n / -n)",
    "- media: play, pause, toggle, next or prev for whatever is playing",
    "- notify: post a desktop notification (value: the text)",
    "- bubble: show a big text label in the middle of the screen for a few seconds (value: the "
    "text)",
    "- open_file: open a file or folder in its default app (value: absolute path, e.g. from "
    "machine file search)",
    "- kill_process: stop a process (value: pid or exact name); the person is asked first",
    "Only do what the user asked. Say what you did in one short sentence.",
};

}  // namespace

base::Result<std::vector<std::string>> actArgv(const std::string& action,
                                               const std::string& value) {
  std::string v(base::TrimSpace(value));
  auto refuse = [](std::string text) { return base::Fail(base::Error(std::move(text))); };
  if (action == "open_url") {
    std::optional<std::string> url = NormalizeWebURL(v);
    if (!url) return refuse("open_url takes an http(s) URL");
    return std::vector<std::string>{"open", *url};
  }
  if (action == "launch_app") {
    if (!IsAppName(v) || v[0] == '-' || v.find_first_of("/\\") != std::string::npos) {
      return refuse("launch_app takes an application name");
    }
    return std::vector<std::string>{"launch", v};
  }
  if (action == "set_volume") {
    if (!Matches(volRe(), v)) return refuse("set_volume takes 0-100, +n or -n");
    return std::vector<std::string>{"audio", "volume", v};
  }
  if (action == "mute") {
    if (!IsSwitch(v)) return refuse("mute takes on, off or toggle");
    return std::vector<std::string>{"audio", "mute", v};
  }
  if (action == "dark_mode") {
    if (!IsSwitch(v)) return refuse("dark_mode takes on, off or toggle");
    return std::vector<std::string>{"appearance", "dark", v};
  }
  if (action == "brightness") {
    if (!Matches(volRe(), v)) return refuse("brightness takes 0-100, +n or -n");
    return std::vector<std::string>{"display", "brightness", v};
  }
  if (action == "media") {
    if (v != "play" && v != "pause" && v != "toggle" && v != "next" && v != "prev") {
      return refuse("media takes play, pause, toggle, next or prev");
    }
    return std::vector<std::string>{"media", v};
  }
  if (action == "notify") {
    if (!IsShortText(v)) return refuse(action + " takes a short text");
    return std::vector<std::string>{"notify", "Ruvo", v};
  }
  if (action == "bubble") {
    if (!IsShortText(v)) return refuse(action + " takes a short text");
    return std::vector<std::string>{
        "draw",          "text",         v,         "--position=center", "--size=XL",
        "--weight=bold", "--duration=5", "--detach"};
  }
  if (action == "open_file") {
    if (std::optional<std::string> refusal = CheckDocument(v)) return refuse(*refusal);
    return std::vector<std::string>{"open", v};
  }
  if (action == "kill_process") {
    if ((!Matches(pidRe(), v) && !IsAppName(v)) || v[0] == '-') {
      return refuse("kill_process takes a pid or a process name");
    }
    return std::vector<std::string>{"process", "kill", v};
  }
  return refuse("unknown action " + base::Quote(action));
}

kestrix::Tool ActTool(std::string jux_bin, Player play) {
  if (jux_bin.empty()) jux_bin = juxbin::Path();
  if (!play) play = commands::PlayYouTube;

  kestrix::Tool tool;
  tool.Name = "act";
  for (const char* line : kActDescription) {
    if (!tool.Description.empty()) tool.Description += '\n';
    tool.Description += line;
  }
  tool.InputSchema = {
      {"type", "object"},
      {"properties",
       {{"action",
         {{"type", "string"},
          {"enum",
           {"play", "open_url", "launch_app", "set_volume", "mute", "dark_mode", "brightness",
            "media", "notify", "bubble", "open_file", "kill_process"}}}},
        {"value", {{"type", "string"}}}}},
      {"required", {"action", "value"}},
  };
  tool.Source = "native";
  tool.Hints = kestrix::ToolHints{};
  tool.Execute = [jux_bin = std::move(jux_bin), play = std::move(play)](
                     const kestrix::Json& args,
                     const kestrix::ToolContext* tc) -> base::Result<kestrix::ToolResult> {
    std::string action = stringArg(args, "action");
    std::string value = stringArg(args, "value");
    const base::Context* ctx = callContext(tc);

    // Consent comes first, before the value is even looked at.
    if (action == "kill_process" &&
        !Approve(ctx, "Stop process " + std::string(base::TrimSpace(value)) + "?")) {
      return Fail("the person did not allow stopping " + value);
    }
    if (action == "play") {
      base::Result<std::string> played =
          play(ctx != nullptr ? *ctx : base::Context::Background(), value);
      if (!played) return Fail(played.error().message());
      return kestrix::ToolResult{*played, false, {}, {}};
    }
    base::Result<std::vector<std::string>> argv = actArgv(action, value);
    if (!argv) return Fail(argv.error().message());
    if (action == "bubble") {
      // Draw on the display the user is looking at, when jux can tell which one that is.
      kestrix::ToolResult active =
          runJUX(jux_bin, {"display", "active"}, kJUXLimit, serviceContext(ctx));
      std::string monitor(base::TrimSpace(active.Output));
      if (!active.IsError && Matches(pidRe(), monitor)) argv->push_back("--monitor=" + monitor);
    }
    kestrix::ToolResult res = runJUX(jux_bin, *argv, kJUXLimit, serviceContext(ctx));
    if (!res.IsError && res.Output.empty()) res.Output = "done: jux " + base::Join(*argv, " ");
    return res;
  };
  return tool;
}

}  // namespace ruvo::runtime
