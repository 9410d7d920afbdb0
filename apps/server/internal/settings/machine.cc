// Permissions of the desktop program and the health of the desktop and accounts programs.
#include <map>

#include "base/text.h"
#include "juxbin/juxbin.h"
#include "juxbin/run.h"
#include "settings/settings.h"

namespace ruvo::settings {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kCheckLimit = 10s;
constexpr base::Duration kRequestOneLimit = 20s;
constexpr base::Duration kRequestAllLimit = 60s;
constexpr base::Duration kVersionLimit = 5s;
constexpr base::Duration kAccountsLimit = 30s;

// Where the two outside programs can be set up.
constexpr char kJUXSetupURL[] = "https://jux.example.org/";
constexpr char kZukSetupURL[] = "https://zuk.example.org/";

constexpr char kScreenPane[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
constexpr char kAccessibilityPane[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

std::vector<std::string> Lines(std::string_view out) { return base::Split(out, "\n"); }

}  // namespace

Json ToJSON(const Permission& p) {
  return Json{{"name", p.Name}, {"granted", p.Granted}, {"state", p.State}};
}

Json ToJSON(const Part& p) {
  Json j{{"name", p.Name}, {"ok", p.OK}, {"note", p.Note}};
  if (!p.URL.empty()) j["url"] = p.URL;
  return j;
}

std::pair<std::string, std::optional<base::Error>> runJUXCmd(const std::string& program,
                                                             base::Duration limit,
                                                             std::vector<std::string> args) {
  // Over at the limit or when the program exits, whatever it leaves running.
  juxbin::Output r = juxbin::Run(base::Context::Background(),
                                 program.empty() ? juxbin::Path() : program, args, limit);
  return {std::move(r.out), std::move(r.error)};
}

std::vector<Permission> parsePermissions(std::string_view out) {
  std::vector<Permission> rows;
  for (const std::string& line : Lines(out)) {
    std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() < 2) continue;
    Permission p;
    p.State = std::string(fields.back());
    fields.pop_back();
    p.Name = base::Join(fields, " ");
    p.Granted = p.State == "granted" || p.State == "n/a";
    rows.push_back(std::move(p));
  }
  return rows;
}

std::vector<Permission> Permissions(const std::string& program) {
  // A failed or missing program usually prints nothing, and so gives no rows.
  return parsePermissions(runJUXCmd(program, kCheckLimit, {"permission", "check"}).first);
}

std::vector<Permission> Grant(const std::string& kind, runtime::Opener& opener) {
  const bool screen = kind.find("screen") != std::string::npos;
  static_cast<void>(runJUXCmd("", kRequestOneLimit,
                              {"permission", "request", screen ? "screen" : "accessibility"}));
  static_cast<void>(opener.Open(screen ? kScreenPane : kAccessibilityPane));
  return Permissions("");
}

std::vector<Permission> GrantAll(const std::string& program) {
  static_cast<void>(runJUXCmd(program, kRequestAllLimit, {"permission", "request"}));
  return Permissions(program);
}

std::vector<Part> parseAccounts(std::string_view out) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"google", "Google"}, {"ms", "Microsoft"}, {"whatsapp", "WhatsApp"}, {"github", "GitHub"}};
  std::vector<Part> rows;
  std::map<std::string, size_t, std::less<>> at;  // handle -> row index
  for (const std::string& line : Lines(out)) {
    std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() < 2) continue;
    const std::string_view handle = fields[0];
    const std::string_view state = fields[1];
    const size_t colon = handle.find(':');
    if (colon == std::string_view::npos || state == "gh" || state == "mirto") continue;
    Part row;
    if (auto label = kLabels.find(handle.substr(0, colon)); label != kLabels.end()) {
      row.Name = label->second + " · " + std::string(handle.substr(colon + 1));
    } else {
      row.Name = std::string(handle);
    }
    row.OK = state == "ok";
    row.Note = row.OK ? "signed in" : std::string(state);
    if (auto seen = at.find(handle); seen != at.end()) {
      rows[seen->second] = std::move(row);
    } else {
      at.emplace(std::string(handle), rows.size());
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::vector<Part> Health() {
  std::vector<Part> rows;
  auto [version, jux_err] = runJUXCmd("", kVersionLimit, {"version"});
  if (jux_err) {
    rows.push_back({"jux (this computer)", false,
                    "missing: Ruvo can't read or act on this computer", kJUXSetupURL});
  } else {
    // jux names itself in its version line ("jux 1.0 (linux)"); the row's name already does.
    std::string_view v = base::TrimSpace(version);
    if (v.starts_with("jux ")) v = base::TrimSpace(v.substr(4));
    rows.push_back({"jux (this computer)", true, "built in · version " + std::string(v), ""});
  }
  auto [accounts, zuk_err] = runJUXCmd("zuk", kAccountsLimit, {"accounts", "--check"});
  if (zuk_err && accounts.empty()) {
    rows.push_back(
        {"zuk (mail, calendar, WhatsApp, GitHub)", false, "optional · not set up", kZukSetupURL});
    return rows;
  }
  for (Part& p : parseAccounts(accounts)) rows.push_back(std::move(p));
  return rows;
}

}  // namespace ruvo::settings
