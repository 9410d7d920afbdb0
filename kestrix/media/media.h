// The declarative media-generation client: images, video, speech, transcription, voice cloning
// and talking-head video from any HTTP API that a media style describes. Nothing about a
// particular provider is built in: a style names the API's base URL and headers, how it reports
// errors inside a 2xx response, and for each verb how to start a generation, where each tool
// argument goes in the JSON body (dot paths, see media_json.h), whether the answer comes at once
// or as a job to poll, and where the result sits.
//
//   kestrix::Media media({style});
//   auto result = media.Generate(ctx, "image", {{"prompt", "a red fox"}});
//   std::vector<kestrix::Tool> tools = media.Tools();   // one tool per supported verb
//
// A Media never changes after it is made: any number of generations may run at once, from any
// thread.
#ifndef RUVO_KESTRIX_MEDIA_MEDIA_H_
#define RUVO_KESTRIX_MEDIA_MEDIA_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "kestrix/types.h"

namespace kestrix {

// One poll response of an asynchronous job, for the host's progress display.
struct MediaProgress {
  std::string Verb;
  std::string JobID;
  std::string Status;
};

// What the host tells a media client.
struct MediaOptions {
  // Called after every poll response, on the generating thread (possibly several at once).
  std::function<void(const MediaProgress&)> OnProgress{};
  // The options of the client every request goes through; the media client follows redirects
  // itself, so that style headers never leave their origin (follow_redirects is ignored).
  base::http::ClientOptions HTTP{};
  // Consulted before each redirect is followed with the next request and the earlier ones,
  // oldest first: nullopt follows it; kErrUseLastResponse makes the redirect response the final
  // one; any other error ends the exchange with it.
  std::function<std::optional<base::Error>(const base::http::Request& next,
                                           const std::vector<base::http::Request>& via)>
      CheckRedirect{};
};

// See MediaOptions::CheckRedirect.
extern const base::Error kErrUseLastResponse;
// An exchange stopped by the generation's own time limit ("media deadline"); a generation always
// turns it into one of its "timed out" messages.
extern const base::Error errMediaDeadline;
// An eleventh redirect ("too many redirects").
extern const base::Error errTooManyRedirects;

// How an API reports a failure inside a 2xx JSON response.
struct MediaErrorEnvelope {
  std::string CodePath;         // "codePath"
  std::vector<Json> OkValues;   // "okValues": codes meaning success, compared as JSON values
  std::string MessagePath;      // "messagePath" (optional)
};

struct MediaStart {
  std::string Method;  // "method"; empty: POST
  std::string Path;    // "path", appended to the base URL as written
};

struct MediaPoll {
  std::string Method;               // "method"; empty: GET; polls carry no body
  std::string Path;                 // "path"; "{id}" becomes the job id, percent-encoded
  std::string StatusPath;           // "statusPath"
  std::vector<std::string> Done;    // "done": statuses of a finished job
  std::vector<std::string> Failed;  // "failed": statuses of a failed job (checked after Done)
  std::string ErrorPath;            // "errorPath" (optional)
  int64_t IntervalMs = 0;           // "intervalMs"; 0 or less: 5000
  int64_t TimeoutMs = 0;            // "timeoutMs"; 0 or less: 600000, the whole generation
};

// How one provider performs one verb.
struct MediaVerb {
  std::string Mode;  // "mode": "async" polls a job; anything else answers at once
  std::string Kind;  // "kind": "text", "image", "audio", "video" (others: files)
  MediaStart Start;  // "start"
  Json Defaults;     // "defaults" (optional object): the body's initial content
  std::map<std::string, std::string> Args;  // "args": argument name -> dot path in the body
  std::string IDPath;                       // "idPath": the job id in the start response
  std::optional<MediaPoll> Poll;            // "poll"
  std::string ResultPath;                   // "resultPath"; empty: the whole response
};

// One provider.
struct MediaStyle {
  std::string BaseURL;                                // "baseUrl"
  std::map<std::string, std::string> Headers;         // "headers"; "${NAME}" from the environment
  std::optional<MediaErrorEnvelope> ErrorEnvelope;    // "errorEnvelope"
  std::map<std::string, MediaVerb> Verbs;             // "verbs", by verb key
};

// Reads a style from its JSON form (the keys in the comments above). Fails on a member of the
// wrong type, naming it.
base::Result<MediaStyle> DecodeMediaStyle(const Json& json);

// One generated file.
struct MediaFile {
  std::string Type;      // "image", "audio" or "file"
  std::string MimeType;
  std::string URL;
};

// The outcome of a generation.
struct MediaResult {
  std::vector<MediaFile> Files;  // in the order of the result's URLs; empty for text
  std::string Text;              // a text verb's result
  std::string JobID;             // an asynchronous job's id
  std::string Status;            // "completed", or the final poll status
  bool IsText = false;
};

// One argument of a verb as the tools offer it.
struct MediaArgSpec {
  std::string Name;
  std::string Type;      // JSON Schema type
  std::string ItemType;  // for "array"
  std::string Description;
  bool Required = false;
};
// One row of the fixed verb table.
struct MediaVerbSpec {
  std::string Key;
  std::string ToolName;
  std::string Description;
  std::vector<MediaArgSpec> Args;
};
// The verbs that can become tools, in the order tools are offered: image, video, speech,
// transcribe, cloneVoice, talking.
const std::vector<MediaVerbSpec>& mediaVerbs();

// Nothing, or "style: empty path for argument %q" for the first argument (verbs and argument
// names in byte order) mapped to the empty path.
std::optional<base::Error> validateMediaStyle(const MediaStyle& style);

// Every byte outside the unreserved characters (letters, digits, "-", ".", "_", "~") as %XX.
std::string percentEncode(std::string_view text);

// "scheme://host:port" in lower case, the port defaulted for http (80) and https (443); "" when
// the URL does not parse.
std::string origin(std::string_view url);

class Media {
 public:
  explicit Media(std::vector<MediaStyle> styles, MediaOptions opts = {});

  // Runs `verb` on the first style that has it: builds the body from the verb's defaults and
  // `args` (null arguments skipped; an unmapped one fails), then `extra` at the top level, sends
  // the start request, polls an asynchronous job until done, failed or out of time (the poll
  // record's timeoutMs bounds the whole generation, 600000 ms by default), and reads the result.
  // Errors are the messages "media: no style supports %q", "%s: argument %q not supported by
  // this style", "%s: timed out after %dms", "%s: no job id at %s", "%s: async verb has no
  // poll", "job %s timed out after %dms", "job %s %s[: %s]", "%s: no result at %s", those of an
  // exchange ("HTTP %d: %s", "%s: response is not JSON", "API error %s: %s", ...), or the
  // context's own error when `ctx` ends.
  base::Result<MediaResult> Generate(const base::Context& ctx, std::string_view verb,
                                     const Json& args, const Json& extra = Json()) const;

  // One tool per verb of mediaVerbs() that some style supports, in table order; sends nothing.
  std::vector<Tool> Tools() const;

  // Runs a generation and shapes it for the model: the text of a text verb, or a "<label> ready:"
  // line with the URLs and one content part per file; failures as error results.
  ToolResult toolResult(const base::Context& ctx, const std::string& verb, const std::string& kind,
                        const Json& args) const;

  // One exchange: the request, redirects kept on the style's origin, the status, the JSON body and
  // the style's error envelope. `body` may be null (no body).
  base::Result<Json> do_(const base::Context& ctx, base::Clock::time_point deadline,
                         std::string_view verb, const MediaStyle& style, const std::string& method,
                         const std::string& path, const Json* body) const;

 private:
  base::Result<base::http::ResponseStream> send(const base::Context& ctx, const MediaStyle& style,
                                                const std::string& method, std::string url,
                                                std::optional<std::string> body) const;
  // Polls a job to its end; the final poll response and its status.
  base::Result<std::pair<Json, std::string>> poll(const base::Context& ctx,
                                                  base::Clock::time_point deadline,
                                                  std::string_view verb, const MediaStyle& style,
                                                  const MediaVerb& v,
                                                  const std::string& job_id) const;

  std::vector<MediaStyle> styles_;
  MediaOptions opts_;
  std::shared_ptr<base::http::Client> http_;
};

}  // namespace kestrix

#endif  // RUVO_KESTRIX_MEDIA_MEDIA_H_
