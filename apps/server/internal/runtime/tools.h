// The runtime's own tools, offered to the agent when machine access is on:
//   - machine: reads the state of this computer through `jux` (a closed table of read-only
//     commands);
//   - act: does what the user asked on this computer (play, open a URL or document, launch an
//     app, volume, mute, dark mode, brightness, media, notification, bubble, stop a process);
//   - zuk: mail, calendar, chat and code-hosting work through the accounts program `zuk`;
//   - remember: keeps a short note in <data home>/notes, where the recall's notes search finds it.
//
// Each constructor returns a kestrix::Tool (source "native") whose Execute never returns an error
// value: every refusal and failure is a result with IsError set and a one-line text for the
// model. Wrap each with Stepped (steps.h) before putting it in the toolkit, so every call shows
// as a "tool" step; the calls that need consent (act kill_process, every zuk command that does
// not only read) ask the approver of the call's context (steps.h) and never run when refused.
// The LLM agent builds them in this order:
//   Stepped(JUXTool(jux_bin)), Stepped(ActTool(jux_bin)), Stepped(ZukTool()),
//   Stepped(RememberTool())
//
// `jux` and `zuk` are only ever run as child programs, from an argument list (never a shell),
// with the service's environment unchanged, one run per call with a time limit of its own
// (kJUXLimit, kZukLimit) that does not end with the question but ends when the service stops
// (steps.h: serviceContext); their output is trimmed and clipped (steps.h: clip).
//
// The tools keep no state between calls and are safe to run on several calls at once.
#ifndef RUVO_RUNTIME_TOOLS_H_
#define RUVO_RUNTIME_TOOLS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/opener.h"
#include "base/timefmt.h"
#include "kestrix/types.h"

namespace ruvo::runtime {

// The time limit of one `jux` run of the act and machine tools, and of one `zuk` run.
inline constexpr base::Duration kJUXLimit = std::chrono::seconds(10);
inline constexpr base::Duration kZukLimit = std::chrono::seconds(60);
// The most of each of zuk's output streams that is kept: past it the run is ended.
inline constexpr size_t kZukOutputLimit = 4 * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// Platform seams

// The desktop's handler of web addresses and documents (base/opener.h): "xdg-open" here.
using Opener = base::Opener;
using base::SystemOpener;

// What the act tool's "play" action calls: the call's context and the user's words in (as the
// model gave them), the text to answer with out ("▶ Playing ..."), or the failure whose text is
// the tool's answer. The quick-command layer's video player, commands::PlayYouTube, has this
// shape and is the default.
using Player =
    std::function<base::Result<std::string>(const base::Context& ctx, const std::string& text)>;

// ---------------------------------------------------------------------------------------------
// The tools

// The machine tool over the `jux` at `jux_bin`; an empty path is replaced, once, now, by
// juxbin::Path(). Read-only hints; needs no consent.
kestrix::Tool JUXTool(std::string jux_bin);

// The act tool over the `jux` at `jux_bin` (empty: juxbin::Path(), once, now). "play" goes to
// `play` (null: commands::PlayYouTube); "kill_process" asks "Stop process <value>?" first.
kestrix::Tool ActTool(std::string jux_bin, Player play = nullptr);

// The zuk tool, running the program named `zuk_bin` (a bare name is looked up on PATH at every
// run). Refuses the login and data-management subcommands; asks before every command line that
// does not only read (zukReadOnly).
kestrix::Tool ZukTool(std::string zuk_bin = "zuk");

// The remember tool: writes one note into NotesDir() per call.
kestrix::Tool RememberTool();

// The folder of remembered notes: the data home as api::Dir finds it (the relative ".ruvo" when
// no home folder is found) joined with "notes". Reads the environment at every call. The recall's
// notes search reads this folder first.
std::string NotesDir();

// Writes one note of `text` (surrounding white space removed) written at `now` into `dir`:
// the file "<yyyymmdd-hhmmss>-<slug>.md" (local time of `now`), mode 0600, holding
// "# Remembered <yyyy-mm-dd>\n\n<text>\n"; `dir` and its missing parents are created with mode
// 0700. A file of the same name is replaced. Returns the file's path. Fails with
// "remember takes a short text" for an empty or blank text or one over 2000 bytes (nothing is
// created), else with the folder's or the file's error.
base::Result<std::string> Remember(const std::string& dir, const std::string& text, base::Time now);

// The step title of a zuk call (Stepped uses it): "zuk" for no arguments; "Search mail, WhatsApp
// and GitHub" for find; else the service ("Gmail", "Calendar", "WhatsApp", "GitHub", "Outlook" or
// "zuk <first item>"), " · <account>" when the second item holds an account handle (not for
// GitHub), and " · send" / " · add" / " · change" when the command line does not only read.
std::string ZukTitle(const kestrix::Json& args);

// ---------------------------------------------------------------------------------------------
// Pieces of the tools, exposed for tests and for the runtime's own use.

// The jux argument list of an act action other than "play", from its value (trimmed first), or
// the refusal text as the error ("set_volume takes 0-100, +n or -n", "unknown action \"x\"" ...).
base::Result<std::vector<std::string>> actArgv(const std::string& action, const std::string& value);

// The jux argument list of a machine command and its raw argument, or the refusal text as the
// error ("unknown command \"x\"; use one of the listed read-only commands", "... takes no
// argument", "... needs an argument: ...", "argument may not be a flag").
base::Result<std::vector<std::string>> juxArgv(const std::string& command, const std::string& arg);

// One run of `jux` at `bin` with `argv`, killed (with everything it started) after `limit` or
// when `stop` ends (the service stopping). Success: the trimmed, clipped standard output.
// Failure (could not start, non-zero exit, killed): IsError and "jux <argv joined by blanks>
// failed: " followed by the clipped trimmed standard error, or the run's error text when that is
// empty or the program was ended for printing more than juxbin::kMaxOutput ("standard output
// exceeds 4 MiB").
kestrix::ToolResult runJUX(const std::string& bin, const std::vector<std::string>& argv,
                           base::Duration limit = kJUXLimit,
                           const base::Context& stop = base::Context::Background());

// One run of `zuk` (`bin`, looked up on PATH when bare) with `argv` and, when not empty, `body` as
// its whole standard input; killed (with everything it started) after `limit` or when `stop`
// ends. Success: the trimmed, clipped standard output.
// Failure: IsError and "zuk <argv joined by blanks> failed: " followed by the clipped
// "<trimmed stderr>\n<trimmed stdout>" (trimmed again as a whole, so an empty part leaves no
// newline), or the run's error text when both are empty. A stream longer than kZukOutputLimit
// ends the run at once, and the message is then "standard output exceeds 4 MiB" (or standard
// error).
kestrix::ToolResult runZuk(const std::string& bin, const std::vector<std::string>& argv,
                           const std::string& body, base::Duration limit = kZukLimit,
                           const base::Context& stop = base::Context::Background());

// The listing of "downloads newest": the 20 newest files of ~/Downloads (hidden files and
// folders skipped), filtered by the extension `arg` (trimmed, lower-cased, one leading "."
// removed; empty: all), one line each "yyyy-mm-dd hh:mm  <KiB, width 8>KB  <path>\n"; or
// "no matching files in <folder>", or the text of the error that kept the folder from being read.
std::string newestDownloads(const std::string& arg);

// Whether a zuk argument list (not empty) only reads: find, doctor, version, accounts; contacts
// unless "contacts refresh"; "call" with a third item equal to GET in any case; "with" wrapping
// gh or mirto with no write word or write flag among its items (also "--flag=x" and attached
// short forms such as "-XPOST"; gh's field flags -f, -F, --field, --raw-field and --input, also
// as "-fkey=value", count only for gh). Anything else is a write.
bool zukReadOnly(const std::vector<std::string>& args);

// Whether an item of `args` equals `flag` or begins with `flag` followed by "=".
bool hasFlag(const std::vector<std::string>& args, std::string_view flag);

// The tail of a zuk approval text: empty for an empty body, else "\n" and the body, cut to its
// first 300 characters followed by "…" when longer.
std::string clipShort(std::string_view body);

}  // namespace ruvo::runtime

#endif  // RUVO_RUNTIME_TOOLS_H_
