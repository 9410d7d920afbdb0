// The quick-command layer: the link of the answering chain that answers short play and volume
// commands ("vol 30", "mute", "play lofi beats", "play x and set volume to 30") itself, without
// the agent. It asks the router which card each part of the question names and, when every part
// is recognised with enough confidence and has a runner, runs the runners and emits one "answer"
// event; every other question goes unchanged to the next link.
#ifndef RUVO_COMMANDS_QUICK_H_
#define RUVO_COMMANDS_QUICK_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/opener.h"
#include "commands/router.h"
#include "core/core.h"

namespace ruvo::commands {

// Carries out one recognised part of a question: the request's context and the part's text in,
// the answer text or an error out.
using Runner = std::function<base::Result<std::string>(const base::Context&, const std::string&)>;

// The acceptance thresholds on the best match's fused score: with a model a card must rank near
// the top of both lists (ranks adding up to at most 3); by keywords alone the top keyword hit.
inline constexpr double kModelThreshold = 0.0325;
inline constexpr double kKeywordThreshold = 0.016;

// The layer, a plain record the service fills. Keeps no state between questions: safe to call
// from several threads at once (the router is read-only).
class Quick final : public core::Asker {
 public:
  // The command router. When null, LoadRouter gives it; when both are null (or LoadRouter gives
  // null) every question goes to Next.
  std::shared_ptr<const commands::Router> Router{};
  // Gives the router when Router is null, called only for a question that needs one (not for a
  // question or conditional wording, which goes to Next anyway). The service passes a
  // LazyRouter's Get, so the router is built when the first command comes.
  std::function<std::shared_ptr<const commands::Router>()> LoadRouter{};
  // The next link (the agent runtime). Must be set.
  std::shared_ptr<core::Asker> Next{};
  // Runners by card id; when set it is used alone (even empty), else the built-in table.
  std::optional<std::map<std::string, Runner>> Run{};

  // Answers the question when it is a quick command (one "answer" event, no error); otherwise
  // returns exactly what Next returns for the unchanged query. Questions with conditional or
  // preference wording ("if", "unless", "usual", ...) always go to Next.
  //
  // When a later part of a compound command fails after earlier parts took effect, the done
  // parts are not handed over to be done again: Next gets only the failed part and the parts
  // after it (joined with " and "), the answers of the done parts are emitted first as a "token"
  // event, and they head the text of Next's "answer" event.
  base::Result<void> Ask(const base::Context& ctx, const core::Query& q,
                         const ctxsnap::SnapshotPtr& snap, const core::Emit& emit) override;
};

// The built-in runner table: play-youtube and play-music play a video; set-volume, volume-set,
// set-output-volume and mute set the volume.
std::map<std::string, Runner> BuiltinRunners();

// Plays what `text` asks for: strips the play wording ("play", "put on", "listen to", ...,
// "on youtube"), looks the rest up on the video site (at most 4 s and 4 MiB of the results
// page; `ctx` ends it earlier), and opens the first video's watch page, or the results page when
// none was found, with the system opener. Answers "▶ Playing " and the video's title (or the
// search words). Fails when the opener fails, or with the context's error (opening nothing) when
// `ctx` has ended by the time the page is chosen. Also the act tool's "play" action.
base::Result<std::string> PlayYouTube(const base::Context& ctx, const std::string& text);

// Reads the volume through `jux audio volume`, works out the level `text` asks for and sets it
// with `jux audio volume <level>` (under `ctx`). Answers "🔇 Muted" for 0, else
// "🔊 Volume N%". Fails with "volume: jux: <err>" when the volume cannot be read, "volume: no
// level in \"text\"" when the text names none, or the set command's run error.
base::Result<std::string> setVolume(const base::Context& ctx, const std::string& text);

// The level `text` asks for at the current level `current`, first rule that applies (words are
// substring tests on the lower-cased text): "unmute" keeps the level but at least 30; "mute",
// "silence", "shut up" give 0; the first run of one to three digits gives that number (at most
// 100); an up word ("increase", "louder", "up", "raise", "more", "badha", "athigam", "jaasti")
// adds 15 (at most 100); a down word ("decrease", "lower", "quieter", "down", "reduce", "less",
// "kammi", "kam") takes 15 (at least 0). Otherwise no level: {0, false}.
std::pair<int, bool> VolumeTarget(std::string_view text, int current);

// The first video of the site's results page for `query`: its 11-character id and its title
// (unquoted as a string literal when that works, else raw). Empty id and title when the lookup
// failed or found nothing. Never fails.
struct Video {
  std::string id;
  std::string title;
};
Video firstVideo(const base::Context& ctx, const std::string& query);

// Opens `url` with the system opener and waits for it; returns its error.
base::Result<void> openURL(const std::string& url);

namespace internal {

// The video site: "https://www.youtube.com", or the value of RUVO_VIDEO_SITE when it is set (a
// stand-in site for tests, e.g. "http://127.0.0.1:8080"; read at every call).
std::string VideoSite();

// PlayYouTube over `opener` and the site `site`.
base::Result<std::string> Play(const base::Context& ctx, const std::string& text,
                               base::Opener& opener, const std::string& site);

// firstVideo against `site`.
Video FirstVideo(const base::Context& ctx, const std::string& query, const std::string& site);

// The title of a matched page: `raw` unquoted with the rules of a double-quoted Go string
// literal, or `raw` unchanged when those rules refuse it.
std::string UnquoteTitle(std::string_view raw);

// setVolume with the `jux` at `jux` instead of juxbin::Path().
base::Result<std::string> SetVolume(const base::Context& ctx, const std::string& text,
                                    const std::string& jux);

}  // namespace internal

}  // namespace ruvo::commands

#endif  // RUVO_COMMANDS_QUICK_H_
