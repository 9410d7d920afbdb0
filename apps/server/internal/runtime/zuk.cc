// The zuk tool: the user's mail, calendar, chat and code-hosting accounts through the accounts
// program `zuk`. Command lines that only read run at once; every other one asks the user first.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "runtime/steps.h"
#include "runtime/tools.h"

namespace ruvo::runtime {

namespace {

using StringSet = std::set<std::string, std::less<>>;

// Subcommands that manage logins and local data: never run from the assistant.
const StringSet& zukRefused() {
  static const StringSet s = {"login", "logout", "forget", "export",   "import",   "push",
                              "pull",  "repair", "setup",  "features", "identity", "serve"};
  return s;
}

// Items that make a "with" command line a write.
const StringSet& zukWriteWords() {
  static const StringSet s = {"send",    "-X",          "--method", "-f",      "-F",
                              "--field", "--raw-field", "--input",  "create",  "edit",
                              "merge",   "close",       "delete",   "comment", "review",
                              "reopen",  "rerun",       "cancel",   "upload",  "react"};
  return s;
}

// The programs a "with" command line may wrap and still count as reading.
const StringSet& zukWrappable() {
  static const StringSet s = {"gh", "mirto"};
  return s;
}

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// gh's flags that send fields or a request body: they count as writes only for gh, since other
// programs give the same letters other meanings ("mirto chats list -fjson" picks a format).
bool IsGHFieldFlag(std::string_view item) {
  return item == "-f" || item == "-F" || item == "--field" || item == "--raw-field" ||
         item == "--input";
}

// Whether one item after "with" makes the command line a write: a write word, a long write flag
// with its value attached ("--method=x"), or a cluster of short flags that holds -X ("-XPOST",
// "-iX" followed by the method). For gh (`gh`) also its field flags, alone, with "=" ("--field=x")
// or in a cluster ("-fkey=value").
bool IsWriteItem(std::string_view item, bool gh) {
  if (zukWriteWords().contains(item) && (gh || !IsGHFieldFlag(item))) return true;
  if (item.starts_with("-X") || item.starts_with("--method=")) return true;
  if (gh) {
    for (std::string_view flag : {"--field=", "--raw-field=", "--input="}) {
      if (item.starts_with(flag)) return true;
    }
  }
  if (item.size() >= 2 && item[0] == '-' && item[1] != '-') {
    for (size_t i = 1; i < item.size() && IsASCIILetter(item[i]); i++) {
      if (item[i] == 'X' || (gh && (item[i] == 'f' || item[i] == 'F'))) return true;
    }
  }
  return false;
}

// The program a "with" command line wraps: the item after the first "--" that follows the account
// handle, else the item right after the handle; empty when there is none.
std::string_view WrappedProgram(const std::vector<std::string>& args) {
  for (size_t i = 2; i < args.size(); i++) {
    if (args[i] == "--") return i + 1 < args.size() ? std::string_view(args[i + 1]) : "";
  }
  return args.size() > 2 ? std::string_view(args[2]) : "";
}

std::vector<std::string> ArgList(const kestrix::Json& args) {
  std::vector<std::string> list;
  if (!args.is_object()) return list;
  auto it = args.find("args");
  if (it == args.end() || !it->is_array()) return list;
  for (const kestrix::Json& item : *it) {
    if (item.is_string()) list.push_back(item.get<std::string>());
  }
  return list;
}

const char kZukDescription[] =
    "Run the zuk CLI: email and calendar (Google/Microsoft), WhatsApp (mirto) and GitHub (gh) "
    "through the person's stored logins. args is the argv after `zuk`, e.g. "
    "[\"find\",\"invoice\"], "
    "[\"call\",\"google:work\",\"GET\",\"https://gmail.googleapis.com/gmail/v1/users/me/"
    "messages?q=is:unread\"], "
    "[\"with\",\"whatsapp:biz\",\"--\",\"mirto\",\"chats\",\"list\"], "
    "[\"with\",\"github:me\",\"--\",\"gh\",\"api\",\"...\"]. "
    "Read the zuk-skill skill first for exact recipes. "
    "Sends, new events and other changes ask the person first. "
    "No shell: no $VARS, pipes or quotes.";

}  // namespace

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
  for (const std::string& item : args) {
    if (item == flag) return true;
    if (item.size() > flag.size() && item.starts_with(flag) && item[flag.size()] == '=') {
      return true;
    }
  }
  return false;
}

bool zukReadOnly(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& first = args[0];
  if (first == "find" || first == "doctor" || first == "version" || first == "accounts") {
    return true;
  }
  if (first == "contacts") return !(args.size() > 1 && args[1] == "refresh");
  if (first == "call") return args.size() > 2 && base::ToLowerASCII(args[2]) == "get";
  if (first == "with") {
    const std::string_view program = WrappedProgram(args);
    if (!zukWrappable().contains(program)) return false;
    for (size_t i = 1; i < args.size(); i++) {
      if (IsWriteItem(args[i], program == "gh")) return false;
    }
    return true;
  }
  return false;
}

std::string clipShort(std::string_view body) {
  if (body.empty()) return "";
  std::string_view head = base::TruncateRunes(body, 300);
  std::string out = "\n";
  out += head;
  if (head.size() < body.size()) out += "\u2026";
  return out;
}

kestrix::ToolResult runZuk(const std::string& bin, const std::vector<std::string>& argv,
                           const std::string& body, base::Duration limit,
                           const base::Context& stop) {
  auto [ctx, cancel] = base::WithTimeout(stop, limit);
  // Each stream is kept up to kZukOutputLimit; a zuk that prints more is ended there.
  base::Command cmd{.path = bin,
                    .args = argv,
                    .new_process_group = true,
                    .stdout_sink = base::Sink::Capture(kZukOutputLimit),
                    .stderr_sink = base::Sink::Capture(kZukOutputLimit)};
  if (!body.empty()) {
    cmd.stdin_mode = base::StdinMode::kBytes;
    cmd.stdin_data = body;
  }
  base::RunResult r = base::Run(ctx, cmd);
  cancel();
  if (r.ok()) return kestrix::ToolResult{clip(base::TrimSpace(r.stdout_data)), false, {}, {}};
  std::string msg;
  // Output cut off at the limit says nothing of use: the limit is the message.
  if (!base::Is(*r.error, base::kErrOutputLimit)) {
    msg = base::TrimSpace(std::string(base::TrimSpace(r.stderr_data)) + "\n" +
                          std::string(base::TrimSpace(r.stdout_data)));
  }
  if (msg.empty()) msg = r.error->message();
  return kestrix::ToolResult{
      "zuk " + base::Join(argv, " ") + " failed: " + clip(msg), true, {}, {}};
}

std::string ZukTitle(const kestrix::Json& args) {
  std::vector<std::string> list = ArgList(args);
  if (list.empty()) return "zuk";
  if (list[0] == "find") return "Search mail, WhatsApp and GitHub";

  // The account handle of the second item ("google:work" -> "work"), when it holds one.
  std::optional<std::string> account;
  if (list.size() > 1) {
    if (size_t colon = list[1].find(':'); colon != std::string::npos) {
      account = list[1].substr(colon + 1);
    }
  }

  std::string joined = base::ToLowerASCII(base::Join(list, " "));
  std::string title;
  if (joined.find("gmail") != std::string::npos) {
    title = "Gmail";
  } else if (joined.find("calendar") != std::string::npos) {
    title = "Calendar";
  } else if (joined.find("mirto") != std::string::npos) {
    title = "WhatsApp";
  } else if (joined.find(" gh ") != std::string::npos ||
             joined.find("github:") != std::string::npos) {
    title = "GitHub";
  } else if (joined.find("graph.microsoft") != std::string::npos) {
    title = "Outlook";
  } else {
    title = "zuk " + list[0];
  }
  if (account && title != "GitHub") title += " \u00B7 " + *account;
  if (!zukReadOnly(list)) {
    std::string_view head = std::string_view(title).substr(0, 2);
    if (head == "Wh") {
      title += " \u00B7 send";
    } else if (head == "Ca") {
      title += " \u00B7 add";
    } else {
      title += " \u00B7 change";
    }
  }
  return title;
}

kestrix::Tool ZukTool(std::string zuk_bin) {
  kestrix::Tool tool;
  tool.Name = "zuk";
  tool.Description = kZukDescription;
  tool.InputSchema = {
      {"type", "object"},
      {"properties",
       {{"args", {{"type", "array"}, {"items", {{"type", "string"}}}}},
        {"body",
         {{"type", "string"},
          {"description", "JSON body for zuk call POST/PATCH (sent on stdin)"}}}}},
      {"required", {"args"}},
  };
  tool.Source = "native";
  tool.Hints = kestrix::ToolHints{};
  tool.Execute = [zuk_bin = std::move(zuk_bin)](
                     const kestrix::Json& args,
                     const kestrix::ToolContext* tc) -> base::Result<kestrix::ToolResult> {
    std::vector<std::string> list = ArgList(args);
    std::string body = stringArg(args, "body");
    if (list.empty()) return kestrix::ToolResult{"args is empty", true, {}, {}};
    if (zukRefused().contains(list[0])) {
      return kestrix::ToolResult{"zuk " + list[0] + " is not allowed from Ruvo", true, {}, {}};
    }
    if (!zukReadOnly(list)) {
      if (!Approve(callContext(tc), "zuk " + base::Join(list, " ") + clipShort(body))) {
        return kestrix::ToolResult{"the person did not allow this", true, {}, {}};
      }
    }
    if (!body.empty() && list[0] == "call" && !hasFlag(list, "--body") &&
        !hasFlag(list, "--body-file")) {
      list.insert(list.end(), {"--body-file", "-", "--content-type", "application/json"});
    }
    return runZuk(zuk_bin, list, body, kZukLimit, serviceContext(callContext(tc)));
  };
  return tool;
}

}  // namespace ruvo::runtime
