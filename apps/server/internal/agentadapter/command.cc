// One-shot command agents: one process per attempt.
#include "agentadapter/agentadapter.h"
#include "agentadapter/proc.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace ruvo::agentadapter {

std::string CLI::bin(std::string_view fallback) const {
  return Bin.empty() ? std::string(fallback) : Bin;
}

std::string CLI::modelFlag(std::string_view flag) const {
  return Model.empty() ? std::string(flag) : std::string();
}

std::string CLI::permissionMode() const {
  return PermissionMode.empty() ? std::string("dangerous") : PermissionMode;
}

namespace {

std::shared_ptr<CommandAgent> make(const CLI& c, std::string label, std::vector<std::string> args,
                                   std::string_view model_opt) {
  auto a = std::make_shared<CommandAgent>();
  a->Label = label;
  a->Bin = c.bin(label);
  a->Args = std::move(args);
  if (!c.Model.empty()) {
    a->Args.emplace_back(model_opt);
    a->Args.push_back(c.Model);
  }
  a->Args.insert(a->Args.end(), c.ExtraArgs.begin(), c.ExtraArgs.end());
  a->Env = c.Env;
  a->ModelFlag = c.modelFlag(model_opt);
  return a;
}

}  // namespace

std::shared_ptr<CommandAgent> Devin(const CLI& c) {
  return make(c, "devin", {"--prompt-file", "{{file}}", "-p", "--permission-mode", c.permissionMode()},
              "--model");
}

std::shared_ptr<CommandAgent> Gemini(const CLI& c) {
  return make(c, "gemini", {"-p", "{{prompt}}"}, "-m");
}

std::shared_ptr<CommandAgent> Copilot(const CLI& c) {
  return make(c, "copilot", {"-p", "{{prompt}}", "--log-level", "none", "--no-color"}, "--model");
}

std::shared_ptr<CommandAgent> OpenCode(const CLI& c) {
  auto a = make(c, "opencode", {"run", "--standalone"}, "-m");
  a->Stdin = true;
  return a;
}

std::string CommandAgent::Name() const { return Label.empty() ? Bin : Label; }

std::vector<std::string> CommandAgent::args(const Turn& turn) const {
  std::vector<std::string> out;
  out.reserve(Args.size() + 2);
  for (const std::string& tmpl : Args) {
    std::string arg = base::ReplaceAll(tmpl, "{{file}}", turn.PromptFile);
    std::string with_prompt = base::ReplaceAll(arg, "{{prompt}}", turn.Prompt);
    // The system refuses a single argument longer than 128 KiB; such a prompt is handed over
    // through its file instead of failing the start.
    if (with_prompt.size() >= kMaxArgBytes && !turn.PromptFile.empty()) {
      with_prompt = base::ReplaceAll(
          arg, "{{prompt}}",
          "Your whole prompt is too long for the command line; it is in the file " +
              turn.PromptFile + ". Read that file and answer it exactly as it says.");
    }
    out.push_back(std::move(with_prompt));
  }
  if (!ModelFlag.empty() && !turn.Model.empty()) {
    out.push_back(ModelFlag);
    out.push_back(turn.Model);
  }
  return out;
}

base::Result<std::string> CommandAgent::Execute(const base::Context& ctx, const Turn& turn) {
  // A group of its own, so that ending the program (its time limit, a cancel, a reply past the
  // limit) also ends whatever it started.
  base::Command cmd{
      .path = Bin, .args = args(turn), .env = Env, .dir = turn.Workdir, .new_process_group = true};
  if (Stdin) {
    cmd.stdin_mode = base::StdinMode::kBytes;
    cmd.stdin_data = turn.Prompt;
  }
  // The wait ends with the program itself: once it has exited its output is drained for a short
  // while only, so a helper it left behind holding the pipes delays nothing. Only the end of its
  // error output is kept for the message. A reply is at most kMaxReplyBytes: a program that
  // prints more is ended there and the turn fails with "NAME: standard output exceeds 16 MiB: ".
  cmd.stdout_sink = base::Sink::Capture(kMaxReplyBytes);
  auto tail = std::make_shared<tailBuffer>(kTailBytes);
  cmd.stderr_sink = base::Sink::Chunks([tail](std::string_view chunk) { tail->Write(chunk); });
  auto failed = [&](const base::Error& why) {
    const std::string stderr_tail = tail->String();
    return base::Fail(base::Wrap(
        why, Name() + ": " + why.message() + ": " + std::string(base::TrimSpace(stderr_tail))));
  };
  auto process = base::Process::Start(ctx, cmd);
  if (!process) return failed(process.error());
  auto status = process->Wait(ctx);
  if (!status) {
    // The time limit or a cancel: the program is killed (by the end of ctx), and its output is
    // of no use any more, so nothing waits for it to drain.
    { base::Process ended = std::move(*process); }  // killed, no longer read, reaped
    return failed(base::Wrap(*ctx.Err(), "signal: killed"));
  }
  if (auto err = process->CaptureError()) return failed(*err);
  if (auto err = status->Err()) return failed(*err);
  if (!OutputFile.empty()) {
    // Read as a regular file of at most the reply limit; anything else falls back to the output.
    if (auto content = base::ReadRegularFile(OutputFile, kMaxReplyBytes)) {
      std::string_view trimmed = base::TrimSpace(*content);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::string(base::TrimSpace(process->TakeStdout()));
}

}  // namespace ruvo::agentadapter
