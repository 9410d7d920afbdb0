#include "commands/quick.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "juxbin/juxbin.h"
#include "juxbin/run.h"

namespace ruvo::commands {

namespace {

// The package's patterns, compiled once and only read afterwards.
const RE2& SplitAnd() {
  static const RE2 re(R"((?i)\s+(?:and then|and|then|&)\s+)");
  return re;
}
// A comma followed by a blank, with or without a blank before it ("1,000" and "lofi,jazz" are
// one word).
const RE2& SplitComma() {
  static const RE2 re(R"(\s*,\s+)");
  return re;
}
// The words that begin a play command ("yt play", "put on", …).
constexpr std::string_view kPlayVerbs = R"((?:yt\s+)?(?:play|put on|start|listen to|stream))";
// What a quick command begins with: the verbs of the catalogue's play, volume and mute commands.
// A comma splits only before one of them, so "play x, set volume to 30" is two commands while a
// title with a comma ("play Hello, Adele") and a polite ending ("set volume to 30, please") stay
// one.
const RE2& CommandStart() {
  static const RE2 re(
      "(?i)^(?:" + std::string(kPlayVerbs) +
      R"(|set|mute|unmute|silence|turn|vol|volume|raise|lower|increase|decrease|reduce|crank|make it)\b)");
  return re;
}
const RE2& ThinkRe() {
  static const RE2 re(
      R"((?i)\b(if|unless|otherwise|else|whenever|until|only when|in case|favou?rite|usual)\b)");
  return re;
}
// A question ("how do I turn the volume up", "is it muted") asks about a setting, never to
// change it: a request that begins with one of these words goes to the agent. Polite commands
// ("can you mute", "could you turn it up") begin otherwise and stay commands.
const RE2& QuestionRe() {
  static const RE2 re(
      R"((?i)^\s*(?:how|what|why|when|where|who|which|whose|is|are|does|do|did)\b)");
  return re;
}
const RE2& PlayWords() {
  static const RE2 re("(?i)^\\s*" + std::string(kPlayVerbs) +
                      R"(\s+|\s+(?:on|in)\s+(?:youtube|yt)\s*$)");
  return re;
}
const RE2& VideoRe() {
  static const RE2 re(
      R"re("videoRenderer":\{"videoId":"([\w-]{11})".*?"title":\{"runs":\[\{"text":"((?:[^"\\]|\\.)*)")re");
  return re;
}
const RE2& NumRe() {
  static const RE2 re(R"(\d{1,3})");
  return re;
}

constexpr size_t kMaxPage = 4194304;
// The most of a video's title that an answer shows.
constexpr size_t kMaxTitleChars = 200;
constexpr base::Duration kPageLimit = std::chrono::seconds(4);
constexpr int kStep = 15;
constexpr int kUnmuteFloor = 30;
constexpr int kCeiling = 100;

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// The parts of a question, split at "and", "then", "&" between blanks and at a comma followed by
// a blank and a command verb; all kept.
std::vector<std::string> SplitParts(std::string_view s) {
  std::vector<std::string> parts;
  const re2::StringPiece input = Piece(s);
  // The next comma from `from` that a command follows, as [start, end), or nothing.
  auto next_comma = [&](size_t from) -> std::optional<std::pair<size_t, size_t>> {
    re2::StringPiece m;
    while (from < s.size() && SplitComma().Match(input, from, s.size(), RE2::UNANCHORED, &m, 1)) {
      const size_t start = static_cast<size_t>(m.data() - s.data());
      const size_t end = start + m.size();
      if (RE2::PartialMatch(Piece(s.substr(end)), CommandStart())) {
        return std::pair{start, end};
      }
      from = end;
    }
    return std::nullopt;
  };
  size_t pos = 0;
  while (pos < s.size()) {
    std::optional<std::pair<size_t, size_t>> cut;
    re2::StringPiece m;
    if (SplitAnd().Match(input, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
      const size_t start = static_cast<size_t>(m.data() - s.data());
      cut = std::pair{start, start + m.size()};
    }
    if (auto comma = next_comma(pos); comma && (!cut || comma->first < cut->first)) cut = comma;
    if (!cut) break;
    parts.emplace_back(s.substr(pos, cut->first - pos));
    pos = cut->second;
  }
  parts.emplace_back(s.substr(pos));
  return parts;
}

bool Contains(std::string_view s, std::string_view word) {
  return s.find(word) != std::string_view::npos;
}

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return Contains(s, w); });
}

// The results-page URL of `query` on `site`.
std::string ResultsURL(const std::string& site, std::string_view query) {
  return site + "/results?search_query=" + base::url::QueryEscape(query);
}

// The run error of a `jux` run, as the caller reports it.
base::Error RunError(const juxbin::Output& r) { return *r.error; }

}  // namespace

std::map<std::string, Runner> BuiltinRunners() {
  Runner play = PlayYouTube;
  Runner volume = setVolume;
  return {{"play-youtube", play}, {"play-music", play},          {"set-volume", volume},
          {"volume-set", volume}, {"set-output-volume", volume}, {"mute", volume}};
}

base::Result<void> Quick::Ask(const base::Context& ctx, const core::Query& q,
                              const ctxsnap::SnapshotPtr& snap, const core::Emit& emit) {
  if ((!Router && !LoadRouter) || RE2::PartialMatch(Piece(q.Text), ThinkRe()) ||
      RE2::PartialMatch(Piece(q.Text), QuestionRe())) {
    return Next->Ask(ctx, q, snap, emit);
  }
  const std::shared_ptr<const commands::Router> router = Router ? Router : LoadRouter();
  if (!router) return Next->Ask(ctx, q, snap, emit);
  const std::map<std::string, Runner> table = Run ? *Run : BuiltinRunners();
  const double threshold = router->model() != nullptr ? kModelThreshold : kKeywordThreshold;

  struct Step {
    const Runner* run;
    std::string text;
  };
  std::vector<std::string> parts = SplitParts(base::TrimSpace(q.Text));
  std::vector<Step> steps;
  for (const std::string& part : parts) {
    std::vector<Match> best = router->Route(part, 1);
    if (best.empty() || best[0].Score < threshold) return Next->Ask(ctx, q, snap, emit);
    auto it = table.find(best[0].Card.ID);
    if (it == table.end() || !it->second) return Next->Ask(ctx, q, snap, emit);
    steps.push_back(Step{&it->second, part});
  }

  std::vector<std::string> answers;
  for (size_t i = 0; i < steps.size(); i++) {
    base::Result<std::string> answer = (*steps[i].run)(ctx, steps[i].text);
    if (answer) {
      answers.push_back(std::move(*answer));
      continue;
    }
    if (i == 0) return Next->Ask(ctx, q, snap, emit);
    // Earlier steps took effect: say so, and hand over only what is left to do.
    std::string done = base::Join(answers, "\n") + "\n";
    emit(core::Event{.Type = "token", .Text = done});
    std::vector<std::string> rest(parts.begin() + static_cast<ptrdiff_t>(i), parts.end());
    core::Query left = q;
    left.Text = base::Join(rest, " and ");
    bool prefixed = false;
    core::Emit relay = [&](const core::Event& e) {
      if (e.Type == "answer" && !prefixed) {
        prefixed = true;
        core::Event with = e;
        with.Text = done + e.Text;
        emit(with);
        return;
      }
      emit(e);
    };
    return Next->Ask(ctx, left, snap, relay);
  }
  emit(core::Event{.Type = "answer", .Text = base::Join(answers, "\n")});
  return {};
}

std::pair<int, bool> VolumeTarget(std::string_view text, int current) {
  std::string t = base::ToLower(text);
  if (Contains(t, "unmute")) return {std::max(current, kUnmuteFloor), true};
  if (ContainsAny(t, {"mute", "silence", "shut up"})) return {0, true};
  re2::StringPiece digits;
  if (NumRe().Match(Piece(t), 0, t.size(), RE2::UNANCHORED, &digits, 1)) {
    int n = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return {std::min(n, kCeiling), true};
  }
  if (ContainsAny(t, {"increase", "louder", "up", "raise", "more", "badha", "athigam", "jaasti"})) {
    return {std::min(current + kStep, kCeiling), true};
  }
  if (ContainsAny(t, {"decrease", "lower", "quieter", "down", "reduce", "less", "kammi", "kam"})) {
    return {std::max(current - kStep, 0), true};
  }
  return {0, false};
}

base::Result<std::string> setVolume(const base::Context& ctx, const std::string& text) {
  return internal::SetVolume(ctx, text, juxbin::Path());
}

base::Result<std::string> PlayYouTube(const base::Context& ctx, const std::string& text) {
  static const std::shared_ptr<base::Opener> opener = base::SystemOpener();
  return internal::Play(ctx, text, *opener, internal::VideoSite());
}

Video firstVideo(const base::Context& ctx, const std::string& query) {
  return internal::FirstVideo(ctx, query, internal::VideoSite());
}

base::Result<void> openURL(const std::string& url) {
  static const std::shared_ptr<base::Opener> opener = base::SystemOpener();
  return opener->Open(url);
}

namespace internal {

std::string VideoSite() {
  const char* site = std::getenv("RUVO_VIDEO_SITE");
  return site != nullptr && *site != '\0' ? std::string(site) : "https://www.youtube.com";
}

base::Result<std::string> SetVolume(const base::Context& ctx, const std::string& text,
                                    const std::string& jux) {
  juxbin::Output read = juxbin::Run(ctx, jux, {"audio", "volume"});
  if (!read.ok()) return base::Fail(base::Prefix("volume: jux", RunError(read)));
  std::string_view out = base::TrimSpace(read.out);
  int current = 0;
  {
    // A decimal integer with an optional sign, as a whole; anything else counts as 0.
    std::string_view digits = out;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), current);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) current = 0;
  }
  auto [level, ok] = VolumeTarget(text, current);
  if (!ok) return base::Failf("volume: no level in {}", base::Quote(text));
  juxbin::Output set = juxbin::Run(ctx, jux, {"audio", "volume", std::to_string(level)});
  if (!set.ok()) return base::Fail(RunError(set));
  if (level == 0) return std::string("\U0001F507 Muted");
  return "\U0001F50A Volume " + std::to_string(level) + "%";
}

base::Result<std::string> Play(const base::Context& ctx, const std::string& text,
                               base::Opener& opener, const std::string& site) {
  std::string query = text;
  RE2::GlobalReplace(&query, PlayWords(), " ");
  query = std::string(base::TrimSpace(query));
  Video v = FirstVideo(ctx, query, site);
  // A question that was given up (the user left, the service stops) opens nothing.
  if (std::optional<base::Error> err = ctx.Err()) return base::Fail(*err);
  std::string page = ResultsURL(site, query);
  std::string name = query;
  if (!v.id.empty()) {
    page = site + "/watch?v=" + base::url::QueryEscape(v.id);
    if (!v.title.empty()) name = v.title;
  }
  if (base::Result<void> r = opener.Open(page); !r) return base::Fail(r.error());
  // The title is the video site's text: one escaped line of bounded length, so it can neither
  // forge a second line of the answer nor reach a terminal as a control sequence.
  return "\u25B6 Playing " + base::EscapeLine(name, kMaxTitleChars);
}

Video FirstVideo(const base::Context& ctx, const std::string& query, const std::string& site) {
  auto [limited, cancel] = base::WithTimeout(ctx, kPageLimit);
  base::http::Request req{
      .method = "GET", .url = ResultsURL(site, query), .headers = {}, .body = {}};
  req.headers.Set("Accept-Language", "en");
  base::Result<base::http::ResponseStream> resp = base::http::DefaultClient().Open(limited, req);
  Video v;
  if (resp) {
    std::string body;
    (void)resp->ReadAll(&body, kMaxPage);  // a read error keeps what was read
    if (body.size() > kMaxPage) body.resize(kMaxPage);
    resp->Close();
    re2::StringPiece id;
    re2::StringPiece title;
    if (RE2::PartialMatch(Piece(body), VideoRe(), &id, &title)) {
      v.id = std::string(id.data(), id.size());
      v.title = UnquoteTitle(std::string_view(title.data(), title.size()));
    }
  }
  cancel();
  return v;
}

std::string UnquoteTitle(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (c == '"' || c == '\n') return std::string(raw);
    if (c != '\\') {
      // Plain text up to the next escape, quote or line feed; none of these bytes can be part
      // of a multi-byte character, so the run never cuts one.
      const size_t end = std::min(raw.find_first_of("\\\"\n", i), raw.size());
      base::AppendReplacingInvalidUTF8(&out, raw.substr(i, end - i));
      i = end;
      continue;
    }
    if (i + 1 >= raw.size()) return std::string(raw);
    char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > raw.size()) return std::string(raw);
        uint32_t v = 0;
        for (size_t k = 0; k < n; k++) {
          int h = base::HexDigitValue(raw[i + k]);
          if (h < 0) return std::string(raw);
          v = v << 4 | static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::string(raw);
          base::AppendRune(&out, static_cast<char32_t>(v));
        }
        continue;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        if (i + 2 > raw.size()) return std::string(raw);
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; k++) {
          char d = raw[i + k];
          if (d < '0' || d > '7') return std::string(raw);
          v = v << 3 | static_cast<uint32_t>(d - '0');
        }
        if (v > 255) return std::string(raw);
        i += 2;
        out += static_cast<char>(v);
        continue;
      }
      default:
        return std::string(raw);  // \/, \' and the like: not an escape of a Go string
    }
  }
  return out;
}

}  // namespace internal

}  // namespace ruvo::commands
