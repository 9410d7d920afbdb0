// `ruvo router`: try, teach, test and measure the quick-command router on the data home's files.
#include "commands/router.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>

#include "api/api.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cli/cli.h"

namespace ruvo::cli {

namespace {

// `s` padded with blanks on the right to `width` characters.
std::string Pad(std::string_view s, size_t width) {
  // Counts characters, not bytes, so a two-byte "é" takes one column. Text already at or over the
  // width comes back uncut.
  std::string out(s);
  size_t n = base::RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

base::Error UsageError() { return base::Error(RouterUsage()); }

// Compares exactly, with no folding of case; Add relies on it before writing anything.
bool HasCard(const std::string& id) {
  for (const commands::Card& c : commands::Catalog()) {
    if (c.ID == id) return true;
  }
  return false;
}

// Expects args[0] to be the subcommand and at least one word after it, which routerCmd has
// checked. The words are joined with blanks, so the text need not be quoted in the shell.
base::Result<void> Try(const std::string& home, const std::vector<std::string>& args,
                       std::ostream& out) {
  commands::Loaded l = commands::Load(home);
  // A model that cannot be used is reported as an ordinary line, not as a failure: routing goes on
  // with the router that was loaded.
  if (std::string why = commands::ModelProblem(l); !why.empty()) out << why << "\n";
  std::string text = base::Join(std::span(args).subspan(1), " ");
  // The clock starts after loading, so the time shown is that of Route alone.
  auto start = std::chrono::steady_clock::now();
  std::vector<commands::Match> ms = l.router->Route(text, 3);
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  // Adding half a unit before the whole-number division rounds to nearest: 1234567 ns becomes
  // 1235067, then 1235, then 1235000 ns.
  took = (took + std::chrono::nanoseconds(500)) / 1000 * 1000;  // to the microsecond
  out << fmt::format("{} ({}, model {})\n", text, base::FormatDuration(took),
                     l.router->ModelName());
  for (const commands::Match& m : ms) {
    out << fmt::format("  {} {:.4f}  {}\n", Pad(m.Card.ID, 32), m.Score, m.Card.Title);
  }
  return {};
}

// Serves both `add` and `test`, which differ only in the file written. The id is checked first, so
// an unknown one leaves no file or directory behind.
base::Result<void> Add(const std::string& home, const std::vector<std::string>& args,
                       std::ostream& out) {
  std::string text(base::TrimSpace(args[1]));
  std::string id(base::TrimSpace(args[2]));
  if (!HasCard(id)) {
    return base::Failf("no command {} (ruvo router ids <word> lists them)", base::Quote(id));
  }
  std::string path =
      args[0] == "add" ? commands::UserExamplesFile(home) : commands::UserTestsFile(home);
  // The ordered type keeps "id" before "query" in the written line; a plain json object would sort
  // its keys.
  nlohmann::ordered_json record = {{"id", id}, {"query", text}};
  if (base::Result<void> r = appendJSONL(path, record); !r) return r;
  out << "added to " << path << "\n";
  return {};
}

// Routes each test query and looks for the wanted id among the first three matches. With four
// tests ranked first, third, first and not at all, top1 is 2 of 4, 50.0%, and top3 is 3 of 4,
// 75.0%.
base::Result<void> Eval(const std::string& home, std::ostream& out) {
  commands::Loaded l = commands::Load(home);
  if (std::string why = commands::ModelProblem(l); !why.empty()) out << why << "\n";
  std::vector<commands::Example> tests = commands::Tests(home);
  size_t top1 = 0;
  size_t top3 = 0;
  for (const commands::Example& t : tests) {
    std::vector<commands::Match> ms = l.router->Route(t.Query, 3);
    bool found = false;
    for (size_t i = 0; i < ms.size(); i++) {
      if (ms[i].Card.ID != t.ID) continue;
      if (i == 0) {
        top1++;
      } else {
        out << fmt::format("  near  {} want {}\n", Pad(base::Quote(t.Query), 40), t.ID);
      }
      // A first place counts here too, so top3 is never below top1.
      top3++;
      found = true;
      break;
    }
    if (!found) out << fmt::format("  miss  {} want {}\n", Pad(base::Quote(t.Query), 40), t.ID);
  }
  // With no tests the divisor is 1, so both rates print as 0.0% instead of 0/0.
  double n = tests.empty() ? 1 : static_cast<double>(tests.size());
  out << fmt::format("{} tests, model {}: top1 {:.1f}%  top3 {:.1f}%\n", tests.size(),
                     l.router->ModelName(), 100 * static_cast<double>(top1) / n,
                     100 * static_cast<double>(top3) / n);
  return {};
}

// Matches the word anywhere in the id or title, ignoring case. Without a word the whole catalogue
// is listed; arguments after the first word are ignored.
void IDs(const std::vector<std::string>& args, std::ostream& out) {
  std::string word = args.size() > 1 ? base::ToLower(args[1]) : "";
  for (const commands::Card& c : commands::Catalog()) {
    if (word.empty() || base::ToLower(c.ID + " " + c.Title).find(word) != std::string::npos) {
      out << fmt::format("{} {}\n", Pad(c.ID, 40), c.Title);
    }
  }
}

}  // namespace

// Adds one JSON value as a line, making the parent directory first if need be. The directory and
// file modes passed keep both to their owner. A bare file name, or a file directly under "/", has
// no directory to make.
base::Result<void> appendJSONL(const std::string& path, const nlohmann::ordered_json& value) {
  std::string_view dir = path;
  if (size_t slash = dir.rfind('/'); slash != std::string_view::npos) {
    dir = dir.substr(0, slash);
    if (!dir.empty()) {
      if (base::Result<void> r = base::MkdirAll(dir, 0700); !r) return r;
    }
  }
  return base::AppendLine(path, base::json::Marshal(value), 0600);
}

std::string RouterUsage() {
  const std::pair<const char*, const char*> lines[] = {
      {"ruvo router try \"<text>\"", "show the top 3 commands for text"},
      {"ruvo router add \"<text>\" <id>",
       "teach it: text means command <id> (used at once; trained on next time)"},
      {"ruvo router test \"<text>\" <id>", "add a test case (never trained on)"},
      {"ruvo router eval", "score the router on every test case"},
      {"ruvo router ids [word]", "list command ids"},
  };
  std::string text = "usage:";
  for (const auto& [form, desc] : lines) {
    // The description starts after 36 columns: "  ruvo router eval" is 18 characters and gets 18
    // blanks. A form of 34 characters or more would touch its description.
    text += "\n" + Pad(std::string("  ") + form, 36) + desc;
  }
  return text;
}

// Checks the argument counts for Try and Add, which index into args without checks of their own.
// The data home is resolved before the subcommand is looked at, so a failure there is reported
// even for an unknown subcommand.
base::Result<void> routerCmd(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) return base::Fail(UsageError());
  base::Result<std::string> home = api::Dir();
  if (!home) return base::Fail(home.error());
  const std::string& sub = args[0];
  if (sub == "try") {
    if (args.size() < 2) return base::Fail(UsageError());
    return Try(*home, args, out);
  }
  if (sub == "add" || sub == "test") {
    if (args.size() != 3) return base::Fail(UsageError());
    return Add(*home, args, out);
  }
  if (sub == "eval") return Eval(*home, out);
  if (sub == "ids") {
    IDs(args, out);
    return {};
  }
  return base::Fail(UsageError());
}

}  // namespace ruvo::cli
