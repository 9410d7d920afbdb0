/*
 * Turns a generation request for a verb such as image or speech into HTTP calls shaped by the
 * first style that has the verb. Generate checks the arguments, maps them into a JSON body and
 * starts the job through do_, which sends one exchange and judges the reply; send below it follows
 * redirects by hand. For an async verb, poll repeats do_ until a done or failed status arrives,
 * with one deadline covering the start and every poll. Tools offers the same path as toolkit
 * tools, each holding a copy of the Media object, and DecodeMediaStyle builds the styles from
 * JSON.
 */
#include "kestrix/media/media.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "kestrix/media/media_json.h"
#include "kestrix/media/media_types.h"
#include "kestrix/types/remote.h"

namespace kestrix {

// CheckRedirect returns this to stop without failing: send then hands back the redirect response
// itself, its body still unread.
const base::Error kErrUseLastResponse = base::Error::Sentinel("use last response");
// An internal marker from do_, kept apart from the caller's own cancellation. Generate and poll
// turn it into a "timed out after" message carrying the limit.
const base::Error errMediaDeadline = base::Error::Sentinel("media deadline");
const base::Error errTooManyRedirects = base::Error::Sentinel("too many redirects");

namespace {

// Stands in when a poll gives no interval above zero: five seconds.
constexpr int64_t kDefaultIntervalMs = 5000;
// Stands in when a verb has no poll, or a poll with no limit above zero: ten minutes.
constexpr int64_t kDefaultTimeoutMs = 600000;
// Counts redirects followed, not requests: with hops running from 0 to 10, an exchange sends at
// most eleven requests.
constexpr int kMaxRedirects = 10;
// What is read of a redirect response's body before it is dropped.
constexpr size_t kRedirectDrain = 65536;
// The largest response body an exchange reads.
constexpr size_t kMaxBody = size_t{64} << 20;
// How much of an error body goes into a message, in characters.
constexpr size_t kErrorBodyChars = 1000;

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Go's canonical header name: the first letter and every letter after "-" upper-case.
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// `body` cut to its first kErrorBodyChars characters and "…"; an invalid byte counts as one.
std::string CutBody(const std::string& body) {
  // A body of exactly 1000 characters is returned whole, without the ellipsis.
  if (base::RuneCount(body) <= kErrorBodyChars) return body;
  return std::string(base::TruncateRunes(body, kErrorBodyChars)) + "…";
}

// `location` resolved against `base`.
base::Result<std::string> Resolve(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return base::Failf("out of memory");
  std::string out;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), 0);
  // libcurl resolves a relative reference when the handle already holds a URL, so this second set
  // does the joining: a base path of /v1/jobs/7 with location "8" gives /v1/jobs/8. An absolute
  // location replaces the base.
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, location.c_str(), 0);
  char* full = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &full, 0);
  // The text is copied before curl_free releases libcurl's buffer; on failure the pointer is still
  // null, which curl_free accepts.
  if (rc == CURLUE_OK) out = full;
  curl_free(full);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return base::Failf("parse {}: {}", base::Quote(location), curl_url_strerror(rc));
  }
  return out;
}

// The poll and time limits of a verb, defaults applied.
int64_t TimeoutMs(const MediaVerb& v) {
  return v.Poll && v.Poll->TimeoutMs > 0 ? v.Poll->TimeoutMs : kDefaultTimeoutMs;
}

// A text member of `f`, recording a type error.
void ReadMap(base::json::Fields& f, std::string_view key,
             std::map<std::string, std::string>* out, std::optional<base::Error>* err) {
  const Json* m = f.Find(key);
  if (m == nullptr || m->is_null()) return;
  if (!m->is_object()) {
    // Only the first error is kept, so a later bad member can't hide the one found earlier.
    // Reading goes on, and DecodeMediaStyle reports the error at its end.
    if (!*err) *err = base::Errorf("media style: {} must be an object", key);
    return;
  }
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (!it->is_string()) {
      if (!*err) *err = base::Errorf("media style: {}.{} must be a string", key, it.key());
      return;
    }
    (*out)[it.key()] = it->get<std::string>();
  }
}

}  // namespace

const std::vector<MediaVerbSpec>& mediaVerbs() {
  // Built once on first use and never freed, so the reference stays valid even while other statics
  // are destroyed at exit. The order of the entries is the order in which Tools lists its tools.
  static const auto* verbs = new std::vector<MediaVerbSpec>{
      {"image",
       "generate_image",
       "Generate an image from a text prompt.",
       {{"prompt", "string", "", "What to draw.", true},
        {"width", "integer", "", "Width in pixels.", false},
        {"height", "integer", "", "Height in pixels.", false},
        {"aspectRatio", "string", "", "Aspect ratio, e.g. 16:9.", false},
        {"seed", "integer", "", "Seed for reproducible output.", false}}},
      {"video",
       "generate_video",
       "Generate a short video from a prompt, optionally starting from an image URL. Can take "
       "minutes.",
       {{"prompt", "string", "", "What should happen in the video.", true},
        {"image", "string", "", "URL of the starting image.", false},
        {"seconds", "integer", "", "Video length in seconds.", false},
        {"aspectRatio", "string", "", "Aspect ratio, e.g. 9:16.", false}}},
      {"speech",
       "generate_speech",
       "Speak text aloud and return the audio.",
       {{"text", "string", "", "The text to speak.", true},
        {"voice", "string", "", "Voice or speaker id.", false}}},
      {"transcribe",
       "transcribe_audio",
       "Transcribe speech in an audio URL to text.",
       {{"audio", "string", "", "URL of the audio.", true}}},
      {"cloneVoice",
       "clone_voice",
       "Create a cloned voice from audio sample URLs and return its voice id.",
       {{"name", "string", "", "Name for the new voice.", true},
        {"samples", "array", "string", "URLs of audio samples of the voice.", true}}},
      {"talking",
       "talking_video",
       "Make the person in an image speak the given audio (lip-synced video).",
       {{"image", "string", "", "URL of the face image.", true},
        {"audio", "string", "", "URL of the speech audio.", true}}},
  };
  return *verbs;
}

// Generate runs this on the chosen style before building a body, so each argument that reaches
// dotSet has a path that isn't empty. The first fault in key order is the one reported.
std::optional<base::Error> validateMediaStyle(const MediaStyle& style) {
  // std::map keeps verb keys and argument names in ascending byte order already.
  for (const auto& [verb, v] : style.Verbs) {
    for (const auto& [arg, path] : v.Args) {
      if (path.empty()) return base::Errorf("style: empty path for argument {}", base::Quote(arg));
    }
  }
  return std::nullopt;
}

// Used for job ids placed in a poll path: "a/b" becomes "a%2Fb" and stays a single path segment.
std::string percentEncode(std::string_view text) {
  return base::url::Escape(text, base::url::Encoding::kUnreserved);
}

// The host is lowered and a missing port filled in so that equal origins compare equal as text: an
// https URL without a port matches one with :443. A URL that can't be parsed or has no scheme
// gives an empty string.
std::string origin(std::string_view url) {
  auto u = base::url::Parse(url);
  if (!u || u->scheme.empty()) return {};
  std::string port = u->Port();
  if (port.empty()) port = base::url::DefaultPort(u->scheme);
  return u->scheme + "://" + base::ToLowerASCII(u->Hostname()) + ":" + port;
}

base::Result<MediaStyle> DecodeMediaStyle(const Json& json) {
  MediaStyle style;
  std::optional<base::Error> err;
  base::json::Fields f(json, "kestrix.MediaStyle");
  f.Get("baseUrl", &style.BaseURL);
  ReadMap(f, "headers", &style.Headers, &err);
  // A null envelope counts as absent, which leaves ErrorEnvelope unset and switches off the check
  // in do_.
  if (const Json* env = f.Find("errorEnvelope"); env != nullptr && !env->is_null()) {
    base::json::Fields e = f.Object("errorEnvelope", "kestrix.MediaErrorEnvelope");
    MediaErrorEnvelope envelope;
    e.Get("codePath", &envelope.CodePath);
    Json ok;
    if (e.Get("okValues", &ok) == base::json::Fields::kSet) {
      if (ok.is_array()) {
        envelope.OkValues.assign(ok.begin(), ok.end());
      } else if (!err) {
        err = base::Errorf("media style: errorEnvelope.okValues must be a list");
      }
    }
    e.Get("messagePath", &envelope.MessagePath);
    style.ErrorEnvelope = std::move(envelope);
  }
  if (const Json* verbs = f.Find("verbs"); verbs != nullptr && !verbs->is_null()) {
    if (!verbs->is_object()) return base::Failf("media style: verbs must be an object");
    for (auto it = verbs->begin(); it != verbs->end(); ++it) {
      MediaVerb v;
      base::json::Fields vf(*it, "kestrix.MediaVerb");
      vf.Get("mode", &v.Mode);
      vf.Get("kind", &v.Kind);
      base::json::Fields start = vf.Object("start", "kestrix.MediaStart");
      start.Get("method", &v.Start.Method);
      start.Get("path", &v.Start.Path);
      vf.Get("defaults", &v.Defaults);
      ReadMap(vf, "args", &v.Args, &err);
      vf.Get("idPath", &v.IDPath);
      vf.Get("resultPath", &v.ResultPath);
      // An absent or null poll leaves Poll unset, which poll refuses for an async verb. An empty
      // object sets it, with the default interval and limit applied later.
      if (const Json* p = vf.Find("poll"); p != nullptr && !p->is_null()) {
        MediaPoll poll;
        base::json::Fields pf = vf.Object("poll", "kestrix.MediaPoll");
        pf.Get("method", &poll.Method);
        pf.Get("path", &poll.Path);
        pf.Get("statusPath", &poll.StatusPath);
        pf.Get("done", &poll.Done);
        pf.Get("failed", &poll.Failed);
        pf.Get("errorPath", &poll.ErrorPath);
        pf.Get("intervalMs", &poll.IntervalMs);
        pf.Get("timeoutMs", &poll.TimeoutMs);
        v.Poll = std::move(poll);
      }
      // A verb's field error ends decoding here, so it is reported ahead of a header or argument
      // map error already held in err.
      if (auto e = vf.error()) return base::Fail(*e);
      style.Verbs[it.key()] = std::move(v);
    }
  }
  if (auto e = f.error()) return base::Fail(*e);
  if (err) return base::Fail(*err);
  return style;
}

Media::Media(std::vector<MediaStyle> styles, MediaOptions opts)
    : styles_(std::move(styles)), opts_(std::move(opts)) {
  base::http::ClientOptions http = opts_.HTTP;
  // The client must not follow redirects itself: send does, so that it can withhold the style's
  // headers from other origins and consult CheckRedirect before each hop.
  http.follow_redirects = false;
  // Shared ownership lets the copies of this object held by tools use the same HTTP client.
  http_ = std::make_shared<base::http::Client>(std::move(http));
}

base::Result<base::http::ResponseStream> Media::send(const base::Context& ctx,
                                                     const MediaStyle& style,
                                                     const std::string& method_in,
                                                     std::string url,
                                                     std::optional<std::string> body) const {
  std::string method = method_in;
  // Fixed before the loop: each hop is compared with where the exchange began, not with the
  // previous hop, so a chain that leaves and returns carries the style's headers again.
  const std::string first_origin = origin(url);
  std::vector<base::http::Request> via;
  std::optional<base::http::ResponseStream> previous;
  for (int hops = 0;; ++hops) {
    base::http::Request req;
    req.method = method;
    req.url = url;
    if (body) {
      // Copied rather than moved, because a 307 or 308 sends the same body again on the next hop.
      req.body = *body;
      req.headers.Set("Content-Type", "application/json");
    }
    // The style's headers (keys, tokens) go only to the origin the exchange began at.
    if (origin(url) == first_origin) {
      for (const auto& [name, value] : style.Headers) {
        req.headers.Set(CanonicalHeader(name), expandEnvRefs(value, EnvNames::kIdentifier));
      }
    }
    // This runs before the previous response is drained, since a refusal may hand that response to
    // the caller. From the second pass on, previous is set and via holds the earlier requests,
    // oldest first.
    if (hops > 0 && opts_.CheckRedirect) {
      if (auto refused = opts_.CheckRedirect(req, via)) {
        if (base::Is(*refused, kErrUseLastResponse)) return std::move(*previous);
        previous->Close();
        return base::Fail(*refused);
      }
    }
    if (previous) {
      char sink[8192];
      size_t drained = 0;
      // Reading a short body to its end gives the connection a chance to be reused. The bound
      // keeps a long one from holding up the exchange: at most eight full reads of 8192 bytes make
      // 65536.
      while (drained < kRedirectDrain) {
        auto n = previous->Read(sink, std::min(sizeof sink, kRedirectDrain - drained));
        if (!n || *n == 0) break;
        drained += *n;
      }
      previous->Close();
      previous.reset();
    }
    auto resp = http_->Open(ctx, req);
    if (!resp) return base::Fail(resp.error());
    const int code = resp->status_code();
    const std::string location = resp->headers().Get("Location");
    const bool redirect =
        (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
        !location.empty();
    // A redirect status without a Location ends up here too, as do other 3xx codes; do_ then
    // reports them as HTTP errors.
    if (!redirect) return std::move(*resp);
    if (hops == kMaxRedirects) {
      resp->Close();
      return base::Fail(errTooManyRedirects);
    }
    auto next = Resolve(url, location);
    if (!next) {
      resp->Close();
      return base::Fail(next.error());
    }
    // These codes turn a POST into a GET without a body, and the change lasts for the rest of the
    // chain. 307 and 308 keep both method and body.
    if ((code == 301 || code == 302 || code == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      body.reset();
    }
    // The request can be moved now that its exchange is over; the next pass builds a new one.
    via.push_back(std::move(req));
    previous = std::move(*resp);
    url = std::move(*next);
  }
}

base::Result<Json> Media::do_(const base::Context& ctx, base::Clock::time_point deadline,
                              std::string_view verb, const MediaStyle& style,
                              const std::string& method, const std::string& path,
                              const Json* body) const {
  auto [limited, release] = base::WithDeadline(ctx, deadline);
  // Releases the derived context on every return path. Being declared before the response, it is
  // destroyed after it, so the context outlasts the stream that was opened with it.
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release_at_end{release};

  // Tells the caller's end, the generation's deadline and other failures apart.
  auto classify = [&](const base::Error& err) -> base::Error {
    // The caller's context must be tested first: its end also ends the derived one, and a
    // cancellation would otherwise be reported as a timeout.
    if (ctx.Done()) return *ctx.Err();
    if (limited.Done()) return errMediaDeadline;
    return base::Wrapf(err, "{}: {}", verb, err.message());
  };

  std::optional<std::string> bytes;
  if (body != nullptr) {
    auto encoded = base::json::MarshalStrict(*body);
    if (!encoded) return base::Fail(base::Wrapf(encoded.error(), "{}: {}", verb,
                                                encoded.error().message()));
    bytes = std::move(*encoded);
  }
  // Trailing slashes are dropped so that a base ending in "/v1/" and the path "/jobs" join as
  // "/v1/jobs". No slash is added, so the path has to bring its own.
  std::string url = style.BaseURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;

  auto resp = send(limited, style, method, std::move(url), std::move(bytes));
  if (!resp) {
    if (base::Is(resp.error(), errTooManyRedirects)) {
      return base::Failf("{}: too many redirects", verb);
    }
    return base::Fail(classify(resp.error()));
  }
  std::string text;
  if (auto read = resp->ReadAll(&text, kMaxBody); !read) return base::Fail(classify(read.error()));
  resp->Close();

  const int code = resp->status_code();
  // Checked before parsing, so an error page that isn't JSON still has its text shown.
  if (code < 200 || code > 299) return base::Failf("HTTP {}: {}", code, CutBody(text));

  auto doc = parseKeepingNumbers(text);
  if (!doc) return base::Failf("{}: response is not JSON", verb);

  // Some services report failure inside a successful HTTP response. With OkValues holding 0, a
  // code of 0 passes, while 1001 with the message "quota" gives "API error 1001: quota". A reply
  // with no value at CodePath passes as well.
  if (style.ErrorEnvelope) {
    const MediaErrorEnvelope& env = *style.ErrorEnvelope;
    const Json* got = dotGet(*doc, env.CodePath);
    if (got != nullptr && !jsonEqualAny(*got, env.OkValues)) {
      std::string code_text;
      if (got->is_string()) {
        code_text = got->get<std::string>();
      } else if (auto [t, ok] = scalarText(got); ok) {
        code_text = t;
      } else {
        code_text = marshalKeepingNumbers(*got);
      }
      std::string message;
      if (!env.MessagePath.empty()) {
        if (const Json* m = dotGet(*doc, env.MessagePath); m != nullptr && m->is_string()) {
          message = m->get<std::string>();
        }
      }
      return base::Failf("API error {}: {}", code_text, message);
    }
  }
  return std::move(*doc);
}

base::Result<std::pair<Json, std::string>> Media::poll(const base::Context& ctx,
                                                       base::Clock::time_point deadline,
                                                       std::string_view verb,
                                                       const MediaStyle& style, const MediaVerb& v,
                                                       const std::string& job_id) const {
  if (!v.Poll) return base::Failf("{}: async verb has no poll", verb);
  const MediaPoll& p = *v.Poll;
  std::string path = p.Path;
  const std::string encoded_id = percentEncode(job_id);
  // The search resumes after the inserted id, so replaced text is never scanned again. Every
  // placeholder is filled: "/jobs/{id}" with the id "a/b" becomes "/jobs/a%2Fb".
  for (size_t at = path.find("{id}"); at != std::string::npos;
       at = path.find("{id}", at + encoded_id.size())) {
    path.replace(at, 4, encoded_id);
  }
  const auto interval = std::chrono::milliseconds(p.IntervalMs > 0 ? p.IntervalMs
                                                                   : kDefaultIntervalMs);
  // Serves only the message. The deadline itself was set by Generate before the start request, so
  // the time spent starting counts against it.
  const int64_t limit_ms = TimeoutMs(v);
  const std::string method = p.Method.empty() ? "GET" : p.Method;
  const auto timed_out = [&] {
    return base::Errorf("job {} timed out after {}ms", job_id, limit_ms);
  };

  // Each round waits first, so a job is never polled straight after its start. With an interval of
  // 5000, a limit of 12000 and quick replies, polls fall at about 5, 10 and 15 seconds, and the
  // last one reports the timeout.
  for (;;) {
    // The wait is not cut short by the deadline: the poll that follows fails on it at once.
    if (ctx.WaitFor(interval)) return base::Fail(*ctx.Err());
    auto doc = do_(ctx, deadline, verb, style, method, path, nullptr);
    if (!doc) {
      if (base::Is(doc.error(), errMediaDeadline)) return base::Fail(timed_out());
      // No retry: one failed poll, such as an HTTP error or a reply that isn't JSON, ends the
      // generation.
      return base::Fail(doc.error());
    }
    const std::string status = scalarText(dotGet(*doc, p.StatusPath)).first;
    // Called for each status read, before it is judged, so the final done or failed status is
    // reported too.
    if (opts_.OnProgress) opts_.OnProgress(MediaProgress{std::string(verb), job_id, status});
    // Done is tested before Failed, so a status listed in both counts as done. One listed in
    // neither means the job is still running.
    if (Contains(p.Done, status)) return std::make_pair(std::move(*doc), status);
    if (Contains(p.Failed, status)) {
      if (!p.ErrorPath.empty()) {
        if (auto [message, ok] = scalarText(dotGet(*doc, p.ErrorPath)); ok) {
          return base::Failf("job {} {}: {}", job_id, status, message);
        }
      }
      return base::Failf("job {} {}", job_id, status);
    }
    // Spares a pointless wait when the deadline passed during this round.
    if (base::Clock::now() >= deadline) return base::Fail(timed_out());
  }
}

base::Result<MediaResult> Media::Generate(const base::Context& ctx, std::string_view verb,
                                          const Json& args, const Json& extra) const {
  const std::string key(verb);
  const MediaStyle* style = nullptr;
  // The first style with the verb wins, even if a later one would accept more arguments. Tools
  // picks by the same rule, and the two must agree or a tool's schema and kind would describe
  // another style.
  for (const MediaStyle& s : styles_) {
    if (s.Verbs.contains(key)) {
      style = &s;
      break;
    }
  }
  if (style == nullptr) return base::Failf("media: no style supports {}", base::Quote(key));
  if (auto invalid = validateMediaStyle(*style)) return base::Fail(*invalid);
  const MediaVerb& v = style->Verbs.at(key);

  // Arguments in byte order of their names; nulls are skipped, unmapped ones refused.
  std::map<std::string, const Json*> given;
  // Arguments that aren't an object count as none. The map points into args, which outlives it.
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (!it->is_null()) given[it.key()] = &*it;
    }
  }
  for (const auto& [name, value] : given) {
    if (!v.Args.contains(name)) {
      return base::Failf("{}: argument {} not supported by this style", key, base::Quote(name));
    }
  }
  // The defaults are copied because the style is shared by all calls. Arguments are written over
  // them and extra over both: a default "n" of 1 with an extra "n" of 2 sends 2. Extra keys
  // replace whole top-level members and aren't checked against the verb's Args.
  Json body = v.Defaults.is_object() ? deepCopyJSON(v.Defaults) : Json::object();
  for (const auto& [name, value] : given) dotSet(body, v.Args.at(name), *value);
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = *it;
  }

  const std::string method = v.Start.Method.empty() ? "POST" : v.Start.Method;
  const int64_t limit_ms = TimeoutMs(v);
  // One limit for the whole generation: poll receives this same time point rather than starting
  // afresh.
  const auto deadline = base::Clock::now() + std::chrono::milliseconds(limit_ms);

  auto doc = do_(ctx, deadline, key, *style, method, v.Start.Path, &body);
  if (!doc) {
    if (base::Is(doc.error(), errMediaDeadline)) {
      return base::Failf("{}: timed out after {}ms", key, limit_ms);
    }
    return base::Fail(doc.error());
  }

  MediaResult result;
  result.Status = "completed";
  Json final_doc = std::move(*doc);
  // In any other mode the reply to the start request is already the final document.
  if (v.Mode == "async") {
    auto [id, ok] = jobIDText(dotGet(final_doc, v.IDPath));
    if (!ok) return base::Failf("{}: no job id at {}", key, v.IDPath);
    result.JobID = id;
    auto polled = poll(ctx, deadline, key, *style, v, id);
    if (!polled) return base::Fail(polled.error());
    final_doc = std::move(polled->first);
    // For an async verb this is the service's own done word, not "completed".
    result.Status = std::move(polled->second);
  }

  // The pointer reaches into final_doc, so it may be taken only after polling has replaced that
  // document.
  const Json* value = dotGet(final_doc, v.ResultPath);
  if (v.Kind == "text") {
    if (value != nullptr && value->is_string()) {
      result.Text = value->get<std::string>();
    } else if (auto [t, ok] = scalarText(value); ok) {
      result.Text = t;
    } else {
      return base::Failf("{}: no result at {}", key, v.ResultPath);
    }
    result.IsText = true;
    return result;
  }
  const std::string type = v.Kind == "image" ? "image" : v.Kind == "audio" ? "audio" : "file";
  for (std::string& url : flattenURLs(value)) {
    // Braces evaluate their members left to right, so mediaMime reads the URL before it is moved.
    // Putting the URL first would leave it a moved-from string.
    result.Files.push_back(MediaFile{type, mediaMime(v.Kind, url), std::move(url)});
  }
  // A result path that yields no URL is a failure, so a successful result that isn't text has at
  // least one file.
  if (result.Files.empty()) return base::Failf("{}: no result at {}", key, v.ResultPath);
  return result;
}

ToolResult Media::toolResult(const base::Context& ctx, const std::string& verb,
                             const std::string& kind, const Json& args) const {
  ToolResult out;
  auto result = Generate(ctx, verb, args);
  // A failure is returned as tool output with the error flag set, not as a failed Result, so the
  // toolkit receives its message as the tool's answer.
  if (!result) {
    out.Output = result.error().message();
    out.IsError = true;
    return out;
  }
  out.Metadata = Json{{"source", "media"}, {"verb", verb}, {"status", result->Status}};
  if (!result->JobID.empty()) out.Metadata["jobId"] = result->JobID;
  if (kind == "text") {
    out.Output = result->Text;
    return out;
  }
  const std::string label = kind == "image" ? "image" : kind == "video" ? "video" : "audio";
  out.Output = label + " ready: ";
  // The URLs appear both in the text, one per line after the label, and as parts with their type:
  // two images give "image ready: " and the first URL, then the second on its own line.
  for (size_t i = 0; i < result->Files.size(); ++i) {
    const MediaFile& f = result->Files[i];
    if (i > 0) out.Output += "\n";
    out.Output += f.URL;
    ContentPart part;
    part.Type = f.Type;
    part.MimeType = f.MimeType;
    part.URL = f.URL;
    out.Parts.push_back(std::move(part));
  }
  return out;
}

std::vector<Tool> Media::Tools() const {
  std::vector<Tool> tools;
  // Only verbs in the fixed table become tools; a style's other verbs can still be reached through
  // Generate.
  for (const MediaVerbSpec& spec : mediaVerbs()) {
    const MediaVerb* v = nullptr;
    for (const MediaStyle& s : styles_) {
      if (auto it = s.Verbs.find(spec.Key); it != s.Verbs.end()) {
        v = &it->second;
        break;
      }
    }
    if (v == nullptr) continue;
    Json properties = Json::object();
    Json required = Json::array();
    for (const MediaArgSpec& arg : spec.Args) {
      // Arguments the style doesn't map are left out of the schema, since Generate would refuse
      // them. A required one that isn't mapped is therefore not listed as required either.
      if (!v->Args.contains(arg.Name)) continue;
      Json prop = {{"type", arg.Type}, {"description", arg.Description}};
      if (arg.Type == "array") prop["items"] = Json{{"type", arg.ItemType}};
      properties[arg.Name] = std::move(prop);
      if (arg.Required) required.push_back(arg.Name);
    }
    Tool t;
    t.Name = spec.ToolName;
    t.Description = spec.Description;
    t.InputSchema = {{"type", "object"}, {"properties", std::move(properties)},
                     {"required", std::move(required)}};
    t.Source = "media";
    // The tool keeps its own copy of the client (styles, options, the shared HTTP client), so
    // it works however long the toolkit outlives this object.
    t.Execute = [self = *this, verb = spec.Key, kind = v->Kind](
                    const Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
      // Without a context from the caller nothing can cancel the call, and only the verb's own
      // time limit ends it.
      const base::Context ctx =
          tc != nullptr && tc->Ctx ? *tc->Ctx : base::Context::Background();
      return self.toolResult(ctx, verb, kind, args);
    };
    // Calls may overlap, so the OnProgress and CheckRedirect callbacks in the options can be
    // entered by several of them at once.
    t.ConcurrencySafe = [](const Json&) { return true; };
    tools.push_back(std::move(t));
  }
  return tools;
}

}  // namespace kestrix
