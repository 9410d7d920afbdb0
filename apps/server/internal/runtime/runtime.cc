#include "runtime/runtime.h"

#include <cstdlib>
#include <utility>

#include "base/text.h"

namespace ruvo::runtime {
namespace {

// Longest quote of a recalled passage in the prompt, in bytes.
constexpr size_t kMaxQuoteBytes = 800;

constexpr std::string_view kStyleLine1 =
    "Answer in a Tamsor panel: lead with the answer in 1-3 short sentences; use a short bullet "
    "list only if it truly helps. No preamble, no restating the question.\n";
constexpr std::string_view kStyleLine2 =
    "When the request needs the computer, work in a loop: look (machine tool) when you need "
    "facts, act (act tool), check the result, and repeat until it is done; call several tools in "
    "one step when they don't depend on each other. When the user tells you something to keep (a "
    "preference, a fact, \"remember \u2026\"), save it with the remember tool. Then answer with "
    "what you did in one line. Never ask the user to do a step you can do.\n";
constexpr std::string_view kStyleLine3Head =
    "For email, calendar, WhatsApp and GitHub use the zuk tool (read the zuk-skill skill for "
    "recipes; ";
constexpr std::string_view kStyleLine3Tail =
    "). Sending, adding or killing asks the person first; just call it.\n";
// The account clause of a deployment that names no account.
constexpr std::string_view kNoAccountClause = "the user's google handle is listed by zuk accounts";

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

Account AccountFromEnv() {
  return Account{Getenv("RUVO_USER_EMAIL"), Getenv("RUVO_GOOGLE_HANDLE")};
}

std::string BuildPromptWithMemory(const std::string& question, const ctxsnap::Snapshot* snap,
                                  const std::string& page_text, const std::vector<core::Hit>& hits,
                                  const Account& account) {
  std::string b;
  size_t size = kStyleLine1.size() + kStyleLine2.size() + kStyleLine3Head.size() +
                kStyleLine3Tail.size() + 64 + question.size() + page_text.size();
  for (const auto& h : hits) size += h.Source.size() + std::min(h.Quote.size(), kMaxQuoteBytes) + 8;
  if (snap != nullptr) size += snap->Summary.size() + 48;
  b.reserve(size + 256);

  b += kStyleLine1;
  b += kStyleLine2;
  b += kStyleLine3Head;
  if (!account.Mail.empty() && !account.Handle.empty()) {
    b += account.Mail;
    b += " is the google handle ";
    b += account.Handle;
  } else {
    b += kNoAccountClause;
  }
  b += kStyleLine3Tail;
  b += '\n';

  if (snap != nullptr && !base::TrimSpace(snap->Summary).empty()) {
    b += "The user's current desktop context: ";
    b += snap->Summary;
    b += "\n\n";
  }
  if (!page_text.empty()) {
    b += "Text of the page the user is looking at:\n<<<\n";
    b += page_text;
    b += "\n>>>\n\n";
  }
  if (!hits.empty()) {
    b += "From the user's own notes and past answers (use only if relevant; name the source when "
         "you do):\n";
    for (const auto& h : hits) {
      b += '[';
      b += h.Source;
      b += "]\n";
      if (h.Quote.size() > kMaxQuoteBytes) {
        // Cut at a character boundary so the model never sees half a character.
        b += base::TruncateBytes(h.Quote, kMaxQuoteBytes);
        b += "\u2026";
      } else {
        b += h.Quote;
      }
      b += "\n\n";
    }
  }
  b += "Question: ";
  b += question;
  return b;
}

std::string BuildPromptWithMemory(const std::string& question, const ctxsnap::Snapshot* snap,
                                  const std::string& page_text,
                                  const std::vector<core::Hit>& hits) {
  return BuildPromptWithMemory(question, snap, page_text, hits, AccountFromEnv());
}

base::Result<void> Runtime::Ask(const base::Context& ctx, const core::Query& q,
                                const ctxsnap::SnapshotPtr& snap, const core::Emit& emit) {
  std::string page_text = ScreenText ? ScreenText(ctx) : std::string();
  std::vector<core::Hit> hits;
  if (Recall) hits = Recall(ctx, q.Text, snap);
  std::string prompt = BuildPromptWithMemory(q.Text, snap.get(), page_text, hits);

  auto emit_token = [&emit](std::string text) {
    core::Event e;
    e.Type = "token";
    e.Text = std::move(text);
    emit(e);
  };

  // The agent in use is taken once, so a swap during the question does not change it.
  std::shared_ptr<runtime::Agent> agent = Agent;
  if (!agent) return base::Failf("runtime: no agent");
  base::Result<std::string> answer;
  if (auto* streamer = dynamic_cast<StreamAgent*>(agent.get())) {
    // The approvers wait under the question's own context, so an approval never outlives the
    // question; the tool approver reads the ask-first flag at each request, the permission
    // approver of an ACP agent always asks.
    Approver tool_approver = StoreApprover(
        ctx, Approvals, [this] { return AskFirst.load(); }, emit);
    Approver permission_approver = StoreApprover(ctx, Approvals, nullptr, emit);
    base::Context run_ctx =
        WithService(WithApprover(WithSteps(ctx, emit), std::move(tool_approver)), Service);

    std::atomic<bool> streamed{false};
    TokenFunc on_token = [&streamed, &emit_token](std::string_view text) {
      if (text.empty()) return;
      streamed.store(true);
      emit_token(std::string(text));
    };
    answer = streamer->PromptStream(run_ctx, prompt, on_token, permission_approver);
    if (answer && !streamed.load() && !answer->empty()) emit_token(*answer);
  } else {
    answer = agent->Prompt(ctx, prompt);
    if (answer && !answer->empty()) emit_token(*answer);
  }
  if (!answer) return base::Fail(answer.error());

  core::Event done;
  done.Type = "answer";
  done.Text = std::move(*answer);
  emit(done);
  return {};
}

}  // namespace ruvo::runtime
