/*
 * Runs the media client against scripted HTTP servers on the loopback address, then checks both
 * the outcome and the requests those servers recorded. A test typically sets an answer function,
 * decodes a style whose baseUrl points at the server, and calls Generate or a tool's Execute. The
 * answer function runs on the server's side while the test waits in that call, so the handler and
 * the request records are shared under a mutex. Failures are mostly compared by their exact text,
 * which makes the wording part of the tested behaviour.
 */
#include "kestrix/media/media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/http_server.h"
#include "base/json.h"
#include "base/sync.h"
#include "kestrix/toolkit.h"

namespace kestrix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

Json J(std::string_view text) { return *base::json::Parse(text); }

// Owns copies of the request's parts, so a test can read them after the server is done with the
// request. A body that can't be read is recorded as "".
struct Seen {
  std::string method;
  std::string target;
  base::http::Header header;
  std::string body;
};

// A scripted provider on 127.0.0.1: every request is recorded and answered by the handler.
class Provider {
 public:
  using Handler = std::function<void(base::http::ResponseWriter&, const Seen&)>;

  // Port 0 lets the system choose a free port, which url() then reads from the listener. The
  // thread starts last, once listener_ and server_ are set; the mutex and records declared after
  // serving_ are already constructed when this body runs.
  Provider() {
    auto l = base::http::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    server_ = std::make_unique<base::http::Server>(
        [this](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
          // The body is read before the lock is taken, so a slow upload does not hold up seen() or
          // Answer().
          Seen s{r.method(), r.target(), r.header(), r.ReadBody().value_or("")};
          Handler h;
          {
            std::lock_guard lock(mu_);
            seen_.push_back(s);
            // The handler is copied under the lock and called outside it, so one that blocks, as
            // in TimeLimits, leaves the lock free. Recording comes before answering: once a client
            // has its reply, seen() already includes that request.
            h = handler_;
          }
          if (h) h(w, s);
        });
    serving_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  // Close has to come before join, since the thread stays inside Serve until the server stops. The
  // join is needed because destroying a joinable std::thread ends the process.
  ~Provider() {
    server_->Close();
    serving_.join();
  }
  std::string url() const { return "http://" + listener_->addr(); }
  void Answer(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // Returns a snapshot, so callers index it without the lock; requests that arrive later are
  // missing from it and need a new call.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Seen> seen_;
};

void Reply(base::http::ResponseWriter& w, int status, const std::string& body,
           const std::string& location = "") {
  // Location is set before WriteHeader so that it goes out with the status. Empty strings mean no
  // Location and no body, which the redirect cases use.
  if (!location.empty()) w.header().Set("Location", location);
  w.WriteHeader(status);
  if (!body.empty()) static_cast<void>(w.Write(body));
}

// A style that does not decode marks the test as failed but lets it go on with an empty
// MediaStyle, so later failures may only be a consequence of this one.
MediaStyle Style(const std::string& json) {
  auto style = DecodeMediaStyle(J(json));
  EXPECT_TRUE(style.has_value()) << (style ? "" : style.error().message());
  return style.value_or(MediaStyle{});
}

// A synchronous image verb on `base` whose result is at "data.0.url".
MediaStyle ImageStyle(const std::string& base) {
  // The base URL ends in two slashes, yet the expected target is /v1/images, so they must be
  // dropped on joining. The paths "input" and "input.seed" overlap, which makes the order of
  // writing visible in the body, and "options.width" lands inside an object that comes from the
  // defaults.
  return Style(R"({"baseUrl":")" + base + R"(//","headers":{"authorization":"Bearer ${MEDIA_TEST_KEY}",
      "x-literal":"$HOME and ${1X}"},
      "verbs":{"image":{"kind":"image","start":{"path":"/v1/images"},
        "defaults":{"model":"m","options":{"steps":20}},
        "args":{"prompt":"input","seed":"input.seed","width":"options.width"},
        "resultPath":"data.0.url"}}})");
}

TEST(Media, SynchronousGenerationBuildsTheBodyAndLabelsTheFiles) {
  Provider api;
  api.Answer([](auto& w, const Seen&) {
    Reply(w, 200, R"({"data":[{"url":"https://cdn.example/out.WEBP?sig=1"}]})");
  });
  setenv("MEDIA_TEST_KEY", "k-123", 1);
  Media media({ImageStyle(api.url())});
  // The style maps no "height", but its value is null and so counts as absent; a non-null unmapped
  // argument would fail, as "zz" does in GenerationErrors.
  auto result = media.Generate(base::Context::Background(), "image",
                               J(R"({"prompt":"fox","seed":7,"width":512,"height":null})"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Status, "completed");
  // A synchronous verb has no job, so the id is empty and the status is the fixed word
  // "completed".
  EXPECT_EQ(result->JobID, "");
  ASSERT_EQ(result->Files.size(), 1u);
  EXPECT_EQ(result->Files[0].Type, "image");
  // The type follows from the .WEBP ending, matched without regard to case and with the query
  // ?sig=1 set aside.
  EXPECT_EQ(result->Files[0].MimeType, "image/webp");

  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/images");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer k-123");
  // Neither $HOME nor ${1X} counts as a variable reference, so the text is sent unchanged; compare
  // ${MEDIA_TEST_KEY} above.
  EXPECT_EQ(seen[0].header.Get("X-Literal"), "$HOME and ${1X}");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  // prompt is written before seed, which then replaces the string by an object.
  EXPECT_EQ(J(seen[0].body), J(R"({"model":"m","options":{"steps":20,"width":512},
                                   "input":{"seed":7}})"));

  // The stored defaults are not changed by a generation.
  ASSERT_TRUE(media.Generate(base::Context::Background(), "image", J(R"({"prompt":"b"})")));
  EXPECT_EQ(J(api.seen()[1].body), J(R"({"model":"m","options":{"steps":20},"input":"b"})"));
  // The same client is used after the variable is gone, which shows that headers are expanded for
  // a generation and not once when Media is built.
  unsetenv("MEDIA_TEST_KEY");
  ASSERT_TRUE(media.Generate(base::Context::Background(), "image", J(R"({"prompt":"c"})")));
  // An unset variable gives the empty text (the server trims the blank that is left).
  EXPECT_EQ(api.seen()[2].header.Get("Authorization"), "Bearer");
}

// An asynchronous verb: a job id from the start response, then polls of jobs/{id}.
MediaStyle VideoStyle(const std::string& base, int64_t interval_ms, int64_t timeout_ms) {
  // Both numbers are milliseconds. The status "both" stands in the done and the failed list, so
  // JobEndings can tell which list wins. In the poll path {id} is replaced by the job id found at
  // job.id.
  return Style(R"({"baseUrl":")" + base + R"(","verbs":{"video":{"mode":"async","kind":"video",
      "start":{"path":"/start"},"args":{"prompt":"prompt"},"idPath":"job.id",
      "poll":{"path":"/jobs/{id}/status","statusPath":"state","done":["done","both"],
        "failed":["failed","both"],"errorPath":"error.message","intervalMs":)" +
               std::to_string(interval_ms) + R"(,"timeoutMs":)" + std::to_string(timeout_ms) +
               R"(},"resultPath":"output"}}})");
}

TEST(Media, AsynchronousJobsArePolledToTheirEnd) {
  Provider api;
  // Atomic because the handler runs on the server's side, not on the test's thread.
  std::atomic<int> polls = 0;
  api.Answer([&](auto& w, const Seen& s) {
    if (s.target == "/start") return Reply(w, 200, R"({"job":{"id":"a/b c"}})");
    // Polls 1 and 2 answer "running" and poll 3 "done". With the start request that makes four
    // requests, and progress is reported for the last poll too.
    const int n = ++polls;
    if (n < 3) return Reply(w, 200, R"({"state":"running"})");
    Reply(w, 200, R"({"state":"done","output":[["https://x/1.mp4"],"https://x/2"]})");
  });
  std::vector<std::string> progress;
  MediaOptions opts;
  opts.OnProgress = [&](const MediaProgress& p) {
    progress.push_back(p.Verb + " " + p.JobID + " " + p.Status);
  };
  Media media({VideoStyle(api.url(), 5, 60000)}, opts);
  auto result = media.Generate(base::Context::Background(), "video", J(R"({"prompt":"waves"})"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->JobID, "a/b c");
  EXPECT_EQ(result->Status, "done");
  ASSERT_EQ(result->Files.size(), 2u);
  EXPECT_EQ(result->Files[0].Type, "file");
  EXPECT_EQ(result->Files[0].MimeType, "video/mp4");
  EXPECT_EQ(result->Files[1].MimeType, "video/mp4");
  EXPECT_THAT(progress, ElementsAre("video a/b c running", "video a/b c running",
                                    "video a/b c done"));
  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].method, "GET");
  // The id is encoded as a single path segment; the raw slash in "a/b c" would otherwise split it
  // and address another resource.
  EXPECT_EQ(seen[1].target, "/jobs/a%2Fb%20c/status");
  EXPECT_EQ(seen[1].body, "");
}

TEST(Media, JobEndings) {
  struct Case {
    std::string name;
    std::string start;
    std::string poll;
    std::string want;  // error text, or "ok:<status>"
  };
  // The two cases with a bad id have an empty poll text because the job ends before polling: 12.5
  // is not integral and "" is no id. In the last case the job is done, but an object in the output
  // gives no URL, so success without a result is an error.
  const std::vector<Case> cases = {
      {"failed with a message", R"({"job":{"id":42}})",
       R"({"state":"failed","error":{"message":"out of credit"}})", "job 42 failed: out of credit"},
      {"failed without one", R"({"job":{"id":42}})", R"({"state":"failed"})", "job 42 failed"},
      {"done and failed counts as done", R"({"job":{"id":42}})",
       R"({"state":"both","output":"https://x/v.webm"})", "ok:both"},
      {"fractional job id", R"({"job":{"id":12.5}})", "", "video: no job id at job.id"},
      {"empty job id", R"({"job":{"id":""}})", "", "video: no job id at job.id"},
      {"no result", R"({"job":{"id":1}})", R"({"state":"done","output":[{"url":"u"}]})",
       "video: no result at output"},
  };
  for (const Case& c : cases) {
    Provider api;
    api.Answer([&](auto& w, const Seen& s) {
      Reply(w, 200, s.target == "/start" ? c.start : c.poll);
    });
    Media media({VideoStyle(api.url(), 1, 60000)});
    auto r = media.Generate(base::Context::Background(), "video", J(R"({"prompt":"p"})"));
    // Folds success and failure into one string, so a case that ends the wrong way shows its
    // status or error text in the mismatch.
    const std::string got = r ? "ok:" + r->Status : r.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Media, GenerationErrors) {
  Provider api;
  api.Answer([](auto& w, const Seen& s) {
    // Of the 1200 bytes the error text keeps the first 1000 and adds an ellipsis.
    if (s.target == "/500") return Reply(w, 500, std::string(1200, 'e'));
    if (s.target == "/two") return Reply(w, 200, "{} {}");
    // 0.0 must match the okValues entry 0: codes are compared by numeric value, not by their text.
    if (s.target == "/envelope-ok") return Reply(w, 200, R"({"code":0.0,"text":"t"})");
    if (s.target == "/envelope-bad") return Reply(w, 200, R"({"code":3,"msg":"quota"})");
    if (s.target == "/envelope-obj") return Reply(w, 200, R"({"code":{"a":1}})");
    if (s.target == "/no-code") return Reply(w, 200, R"({"text":12.0})");
    Reply(w, 200, R"({"text":"fine"})");
  });
  // `extra` is spliced in directly before "verbs", so a non-empty one must end with a comma, as
  // `envelope` does.
  auto style = [&](const std::string& path, const std::string& extra = "") {
    return Style(R"({"baseUrl":")" + api.url() + R"(",)" + extra +
                 R"("verbs":{"transcribe":{"kind":"text","start":{"path":")" + path +
                 R"("},"args":{"audio":"audio"},"resultPath":"text"}}})");
  };
  const std::string envelope = R"("errorEnvelope":{"codePath":"code","okValues":[0],
                                  "messagePath":"msg"},)";
  struct Case {
    std::string name;
    MediaStyle style;
    std::string verb;
    std::string args;
    std::string want;
  };
  // Cases with "{}" show that Generate does not insist on mapped arguments. With an envelope, a
  // missing code counts as success (/ok), an object code is printed as JSON, and a missing message
  // leaves the text after the colon empty.
  const std::vector<Case> cases = {
      {"text result", style("/ok"), "transcribe", R"({"audio":"u"})", "ok:fine"},
      {"number as text result", style("/no-code"), "transcribe", "{}", "ok:12"},
      {"no style", style("/ok"), "image", "{}", R"(media: no style supports "image")"},
      {"unmapped argument", style("/ok"), "transcribe", R"({"zz":1,"audio":"u"})",
       R"(transcribe: argument "zz" not supported by this style)"},
      {"error status", style("/500"), "transcribe", "{}",
       "HTTP 500: " + std::string(1000, 'e') + "…"},
      {"two values", style("/two"), "transcribe", "{}", "transcribe: response is not JSON"},
      {"envelope ok", style("/envelope-ok", envelope), "transcribe", "{}", "ok:t"},
      {"envelope error", style("/envelope-bad", envelope), "transcribe", "{}",
       "API error 3: quota"},
      {"envelope object code", style("/envelope-obj", envelope), "transcribe", "{}",
       R"(API error {"a":1}: )"},
      {"envelope without code", style("/ok", envelope), "transcribe", "{}", "ok:fine"},
  };
  for (const Case& c : cases) {
    Media media({c.style});
    auto r = media.Generate(base::Context::Background(), c.verb, J(c.args));
    const std::string got = r ? "ok:" + r->Text : r.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Media, StyleValidationAndChoice) {
  Provider first;
  Provider second;
  first.Answer([](auto& w, const Seen&) { Reply(w, 200, R"({"u":"https://a/x.png"})"); });
  second.Answer([](auto& w, const Seen&) { Reply(w, 200, R"({"u":"https://b/x.png"})"); });
  const std::string image = R"("image":{"kind":"image","start":{"path":"/i"},
                               "args":{"prompt":"p"},"resultPath":"u"})";
  MediaStyle a = Style(R"({"baseUrl":")" + first.url() + R"(","verbs":{)" + image + "}}");
  MediaStyle b = Style(R"({"baseUrl":")" + second.url() + R"(","verbs":{)" + image + "}}");
  // Both styles offer "image"; the first in the list serves it, and the empty record of the second
  // server shows that it was not tried as well.
  Media media({a, b});
  auto r = media.Generate(base::Context::Background(), "image", J(R"({"prompt":"x"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Files[0].URL, "https://a/x.png");
  EXPECT_THAT(second.seen(), IsEmpty());

  // The first empty path in verb-key order, then argument-name order, fails every verb.
  MediaStyle broken = Style(R"({"baseUrl":"http://127.0.0.1:9","verbs":{
      "speech":{"args":{"text":""}},
      "image":{"args":{"prompt":"","aspectRatio":""}},
      "cloneVoice":{"args":{"samples":"s"}}}})");
  // The keys sort as cloneVoice, image, speech. The path "s" of cloneVoice is fine, then
  // aspectRatio comes before prompt within image, so a call for speech reports a path that belongs
  // to image.
  auto v = Media({broken}).Generate(base::Context::Background(), "speech", J("{}"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), R"(style: empty path for argument "aspectRatio")");
}

TEST(Media, TimeLimits) {
  Provider api;
  base::Signal release;
  api.Answer([&](auto& w, const Seen& s) {
    if (s.target == "/slow") {
      // Holds the answer far beyond the 200 ms limit; the 10 s cap ends the wait even if Notify is
      // not reached.
      release.WaitFor(10s);
      return Reply(w, 200, "{}");
    }
    if (s.target == "/start") return Reply(w, 200, R"({"job":{"id":"j1"}})");
    Reply(w, 200, R"({"state":"running"})");
  });
  // A synchronous verb with a poll record is bounded by its time limit.
  MediaStyle slow = Style(R"({"baseUrl":")" + api.url() + R"(","verbs":{"image":{"kind":"image",
      "start":{"path":"/slow"},"poll":{"timeoutMs":200},"resultPath":"u"}}})");
  auto r = Media({slow}).Generate(base::Context::Background(), "image", J("{}"));
  // Notified before the assertion, because a failing ASSERT returns from the test and would leave
  // the handler to wait out its 10 s.
  release.Notify();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image: timed out after 200ms");

  // A job that never finishes. The limit counts from before the start request, so it leaves that
  // request time to be answered on a busy machine.
  auto job = Media({VideoStyle(api.url(), 20, 1000)})
                 .Generate(base::Context::Background(), "video", J("{}"));
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message(), "job j1 timed out after 1000ms");
}

TEST(Media, CancellingEndsAPollWaitAtOnce) {
  Provider api;
  api.Answer([](auto& w, const Seen&) { Reply(w, 200, R"({"job":{"id":"j1"}})"); });
  // With an hour between polls, the call can return soon only if cancelling interrupts the wait
  // itself.
  Media media({VideoStyle(api.url(), 3600000, 0)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    while (api.seen().empty()) std::this_thread::sleep_for(5ms);
    // The start request is recorded before it is answered, so the cancel may arrive while that
    // reply is on its way or during the wait after it. Both must give the same error.
    cancel();
  });
  auto r = media.Generate(ctx, "video", J("{}"));
  // Joined before the assertions, since an early return with a joinable thread would end the
  // process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST(Media, RedirectsKeepStyleHeadersOnTheirOrigin) {
  Provider api;
  Provider storage;
  // The first generation goes from /v1/images (302) to /blob on the other server (303) and back to
  // /back on the first (200). The servers differ by port, which is enough to make them different
  // origins.
  api.Answer([&](auto& w, const Seen& s) {
    if (s.target == "/v1/images") return Reply(w, 302, "", storage.url() + "/blob");
    if (s.target == "/307") return Reply(w, 307, "", "/final");
    if (s.target == "/no-location") return Reply(w, 302, "");
    if (s.target.starts_with("/hop/")) {
      // Skips the five characters of "/hop/", so /hop/3 redirects to /hop/4 and the chain has no
      // end of its own.
      const int n = std::stoi(s.target.substr(5));
      return Reply(w, 302, "", "/hop/" + std::to_string(n + 1));
    }
    Reply(w, 200, R"({"data":[{"url":"https://cdn/x.png"}]})");
  });
  storage.Answer([&](auto& w, const Seen&) { Reply(w, 303, "", api.url() + "/back"); });

  setenv("MEDIA_TEST_KEY", "secret", 1);
  Media media({ImageStyle(api.url())});
  auto r = media.Generate(base::Context::Background(), "image", J(R"({"prompt":"p"})"));
  ASSERT_TRUE(r) << r.error().message();
  auto at_api = api.seen();
  auto at_storage = storage.seen();
  ASSERT_EQ(at_api.size(), 2u);
  ASSERT_EQ(at_storage.size(), 1u);
  EXPECT_EQ(at_storage[0].method, "GET");  // a 302 to a POST becomes a GET without body
  EXPECT_EQ(at_storage[0].body, "");
  EXPECT_EQ(at_storage[0].header.Get("Authorization"), "");
  EXPECT_EQ(at_api[1].target, "/back");
  // The header is back on the style's own server although the hop between lacked it, so it is
  // decided for the target of a hop and not dropped for the rest of the chain.
  EXPECT_EQ(at_api[1].header.Get("Authorization"), "Bearer secret");
  // The environment belongs to the whole process, so a value left behind would reach the tests
  // that run later.
  unsetenv("MEDIA_TEST_KEY");

  auto with_path = [&](const std::string& path) {
    return Style(R"({"baseUrl":")" + api.url() + R"(","verbs":{"image":{"kind":"image",
        "start":{"path":")" + path + R"("},"args":{"prompt":"p"},"resultPath":"data.0.url"}}})");
  };
  // 307 repeats the POST with its body.
  ASSERT_TRUE(Media({with_path("/307")}).Generate(base::Context::Background(), "image",
                                                  J(R"({"prompt":"q"})")));
  // The server's record still holds the requests of the first generation, hence back() for the
  // newest one.
  auto seen = api.seen();
  EXPECT_EQ(seen.back().target, "/final");
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(J(seen.back().body), J(R"({"p":"q"})"));

  auto no_location = Media({with_path("/no-location")})
                         .Generate(base::Context::Background(), "image", J("{}"));
  ASSERT_FALSE(no_location);
  // Without a Location there is nothing to follow, so the 302 is reported like an error status,
  // here with an empty body after the colon.
  EXPECT_EQ(no_location.error().message(), "HTTP 302: ");

  // Ten redirects are followed (hop 1 .. 10 then 11 answers 302 again: the eleventh fails).
  auto too_many = Media({with_path("/hop/0")}).Generate(base::Context::Background(), "image",
                                                        J("{}"));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "image: too many redirects");
  // /hop/0 is the start request and /hop/10 the tenth redirect's target; /hop/11 is named in the
  // last answer but not requested.
  EXPECT_EQ(api.seen().back().target, "/hop/10");
}

TEST(Media, Origins) {
  // Scheme and host compare without case, 443 is the default port of https, and path, query and
  // fragment are not part of an origin.
  EXPECT_EQ(origin("HTTPS://API.Example.COM:443/x?y#z"), origin("https://api.example.com/other"));
  EXPECT_EQ(origin("http://h/x"), "http://h:80");
  // The brackets of an IPv6 host are dropped in the result, so this text is for comparing and is
  // not a usable URL.
  EXPECT_EQ(origin("http://[::1]:8080/x"), "http://::1:8080");
  EXPECT_NE(origin("http://h:81/"), origin("http://h/"));
  // "~" stays as it is, while "é" is two UTF-8 bytes and gives two escapes.
  EXPECT_EQ(percentEncode("a/b c~é"), "a%2Fb%20c~%C3%A9");
}

TEST(Media, ToolsFollowTheVerbTable) {
  MediaStyle s = Style(R"({"baseUrl":"http://127.0.0.1:9","verbs":{
      "transcribe":{"kind":"text","args":{"audio":"a"}},
      "music":{"kind":"audio","args":{"prompt":"p"}},
      "cloneVoice":{"kind":"text","args":{"samples":"s","extra":"x"}},
      "image":{"kind":"image","args":{"prompt":"p"}}}})");
  // The style names its verbs in another order than the tools come out, so the order is the
  // client's own; "music" gives no tool even though the style supports it.
  Media media({s});
  std::vector<std::string> names;
  for (const Tool& t : media.Tools()) names.push_back(t.Name);
  EXPECT_THAT(names, ElementsAre("generate_image", "transcribe_audio", "clone_voice"));
  auto tools = media.Tools();
  EXPECT_EQ(base::json::Marshal(tools[0].InputSchema),
            R"({"type":"object","properties":{"prompt":{"type":"string","description":)"
            R"("What to draw."}},"required":["prompt"]})");
  EXPECT_EQ(base::json::Marshal(tools[2].InputSchema["properties"]["samples"]),
            R"({"type":"array","description":"URLs of audio samples of the voice.",)"
            R"("items":{"type":"string"}})");
  EXPECT_EQ(base::json::Marshal(tools[2].InputSchema["required"]), R"(["samples"])");
  EXPECT_EQ(tools[0].Source, "media");
  EXPECT_TRUE(tools[0].ConcurrencySafe(J("{}")));

  // A toolkit given the client offers the same tools, in the same order.
  ToolkitOptions opts;
  // The toolkit shares ownership of this client, so the test need not keep it alive separately.
  opts.Media = std::make_shared<Media>(std::vector<MediaStyle>{s});
  // Without the built-in tools the list holds just the media tools, and the exact match below can
  // work.
  opts.Builtins = false;
  auto tk = CreateToolkit(base::Context::Background(), std::move(opts));
  ASSERT_TRUE(tk) << tk.error().message();
  std::vector<std::string> listed;
  for (const Tool& t : (*tk)->Tools()) listed.push_back(t.Name);
  EXPECT_THAT(listed, ElementsAre("generate_image", "transcribe_audio", "clone_voice"));
}

TEST(Media, ToolResults) {
  Provider api;
  api.Answer([](auto& w, const Seen& s) {
    if (s.target == "/video") {
      return Reply(w, 200, R"({"urls":["https://x/a.mp4","https://x/b"]})");
    }
    if (s.target == "/speech") return Reply(w, 200, R"({"url":"https://x/voice.wav"})");
    if (s.target == "/text") return Reply(w, 200, R"({"text":"hello there"})");
    Reply(w, 500, "nope");
  });
  MediaStyle s = Style(R"({"baseUrl":")" + api.url() + R"(","verbs":{
      "video":{"kind":"video","start":{"path":"/video"},"args":{"prompt":"p"},"resultPath":"urls"},
      "speech":{"kind":"audio","start":{"path":"/speech"},"args":{"text":"t"},"resultPath":"url"},
      "transcribe":{"kind":"text","start":{"path":"/text"},"args":{"audio":"a"},"resultPath":"text"},
      "image":{"kind":"image","start":{"path":"/fail"},"args":{"prompt":"p"},"resultPath":"u"}}})");
  Media media({s});
  std::map<std::string, Tool> tools;
  // The map is read with operator[], which creates an empty Tool for an unknown name, so the names
  // used below must match the generated ones exactly.
  for (Tool& t : media.Tools()) tools[t.Name] = t;

  // A null context is accepted here; the speech call below passes a real one.
  auto video = tools["generate_video"].Execute(J(R"({"prompt":"p"})"), nullptr);
  ASSERT_TRUE(video);
  // The text starts with the verb's kind, not its name, which is why the speech tool below says
  // "audio ready". Several URLs are joined by line breaks.
  EXPECT_EQ(video->Output, "video ready: https://x/a.mp4\nhttps://x/b");
  EXPECT_FALSE(video->IsError);
  ASSERT_EQ(video->Parts.size(), 2u);
  EXPECT_EQ(video->Parts[0].Type, "file");
  EXPECT_EQ(video->Parts[0].MimeType, "video/mp4");
  EXPECT_EQ(video->Parts[1].URL, "https://x/b");
  EXPECT_EQ(base::json::Marshal(video->Metadata),
            R"({"source":"media","verb":"video","status":"completed"})");

  ToolContext tc;
  tc.Ctx = base::Context::Background();
  auto speech = tools["generate_speech"].Execute(J(R"({"text":"hi"})"), &tc);
  ASSERT_TRUE(speech);
  EXPECT_EQ(speech->Output, "audio ready: https://x/voice.wav");
  ASSERT_EQ(speech->Parts.size(), 1u);
  // Audio parts have a type of their own, while the video above is given as a plain "file".
  EXPECT_EQ(speech->Parts[0].Type, "audio");
  EXPECT_EQ(speech->Parts[0].MimeType, "audio/wav");

  auto text = tools["transcribe_audio"].Execute(J(R"({"audio":"u"})"), nullptr);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Output, "hello there");
  // For a text verb the result is the output itself, without a "ready" prefix or parts.
  EXPECT_THAT(text->Parts, IsEmpty());

  auto failed = tools["generate_image"].Execute(J(R"({"prompt":"p"})"), nullptr);
  // A failed generation still gives a result that holds a value: the error text is in Output with
  // IsError set, and Metadata stays null. Callers must therefore look at IsError and not just at
  // whether Execute returned a value.
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->IsError);
  EXPECT_EQ(failed->Output, "HTTP 500: nope");
  EXPECT_TRUE(failed->Metadata.is_null());
}

}  // namespace
}  // namespace kestrix
