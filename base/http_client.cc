#include "base/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/http_status.h"
#include "base/libcurl.h"
#include "base/line_reader.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"

namespace base::http {

const Error kTooManyRedirects = Error::Sentinel("too many redirects");
const Error kBodyTooLarge = Error::Sentinel("response body too large");

namespace {

// Go's redirect budget: the 10th redirect response fails instead of being followed.
constexpr int kMaxRequests = 10;
// How much of an intermediate redirect body is read so the connection can be reused.
constexpr size_t kRedirectDrainBytes = 2 << 10;
// Above this many unread bytes the transfer pauses until the reader catches up.
constexpr size_t kPauseAt = 1 << 20;
// Longest wait in one poll. The context wakes a poll at once when it ends; this is only a backstop.
constexpr int kMaxPollMs = 5000;
// Go's dialer: 30 seconds to connect, TCP keep-alive every 30 seconds.
constexpr long kConnectTimeoutMs = 30000;
constexpr long kKeepAliveSeconds = 30;

// ---- text helpers ----

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 7230 token characters (header names, methods).
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// A field value may hold no control character other than a horizontal tab.
bool ValidFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "POST" -> "Post", as Go names the operation of a failed request.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = Lower(op[i]);
  return op;
}

// Go's "url.Error": `Method "url": cause`, the cause kept for Is().
Error URLError(std::string_view op, std::string_view url, const Error& cause) {
  return Wrap(cause,
              fmt::format("{} {}: {}", op, Quote(url::RedactPassword(url)), cause.message()));
}

// ---- URLs ----

// What a request needs of its URL.
struct URLInfo {
  std::string host;    // lower case, without brackets
  std::string port;    // the scheme's port when the URL names none
  std::string origin;  // scheme://host:port, for telling hops apart
};

// Reads an absolute http or https URL. Errors: the Go texts for a bad scheme or a missing host
// (to be wrapped by the caller), or "parse ..." for a URL that does not parse.
Result<URLInfo> ParseURL(std::string_view raw) {
  const std::string scheme = ToLowerASCII(url::Split(raw).scheme);
  if (scheme != "http" && scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme {}", Quote(scheme)));
  }
  auto u = url::Parse(raw);
  if (!u) {
    return Fail(
        Wrapf(u.error(), "parse {}: {}", Quote(url::RedactPassword(raw)), u.error().message()));
  }
  URLInfo info;
  info.host = ToLowerASCII(u->Hostname());
  if (info.host.empty()) return Fail(Error("http: no Host in request URL"));
  info.port = u->Port();
  if (info.port.empty()) info.port = url::DefaultPort(scheme);
  info.origin = u->Origin();
  return info;
}

// Go's rule for keeping sensitive headers on a redirect: the new host is the first request's host
// or a subdomain of it (ports play no part).
bool DomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string_view::npos) return false;  // IPv6 literal
  if (sub.size() <= parent.size() || !sub.ends_with(parent)) return false;
  return sub[sub.size() - parent.size() - 1] == '.';
}

bool IsRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// ---- process-wide curl set-up ----

// Opens libcurl and sets it up, once per process. nullopt when it can be used; else
// "curl: cannot be used: WHY", where WHY names the library file and what is wrong with it
// ("/x/libcurl.so.4: file too short"). The failure is logged once: every request fails with it.
const std::optional<Error>& GlobalInit() {
  static const std::optional<Error> failure = []() -> std::optional<Error> {
    std::string why = curl::LoadError();
    if (why.empty()) {
      if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        why = fmt::format("{}: curl_global_init: {}", curl::kLibraryName, curl_easy_strerror(rc));
      }
    }
    // Transfers run with CURLOPT_NOSIGNAL; a peer that closes while TLS writes must not kill the
    // process.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
    if (why.empty()) return std::nullopt;
    Error err("curl: cannot be used: " + why);
    Log(err.message());
    return err;
  }();
  return failure;
}

}  // namespace

namespace internal {

// ---- shared state of one client ----

// DNS answers and TLS sessions are shared by every transfer of a client. Connections are not
// (libcurl's shared connection cache is not safe across threads): they live in the multi handles
// of CurlMultiPool. The share is made by the client's first transfer, so that a client that is
// made but never used does not open libcurl.
class CurlShare {
 public:
  CurlShare() = default;
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
  ~CurlShare() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  CURLSH* get() const {
    std::call_once(made_, [this] {
      share_ = curl_share_init();
      if (share_ == nullptr) return;
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share_;
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlShare*>(user)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlShare*>(user)->mu_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  mutable std::once_flag made_;
  mutable CURLSH* share_ = nullptr;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> mu_;
};

// Idle multi handles, each with the connections its last transfers left open. A transfer takes
// the most recently used one that last talked to the same origin (so a warm connection is reused
// between requests), else the most recent one, else a new one; it gives it back when done.
class CurlMultiPool {
 public:
  struct Entry {
    CURLM* multi = nullptr;
    std::string origin;
  };

  ~CurlMultiPool() {
    for (auto& e : idle_) curl_multi_cleanup(e.multi);
  }

  Entry Take(const std::string& origin) {
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->origin == origin) {
          Entry e = std::move(*it);
          idle_.erase(std::next(it).base());
          return e;
        }
      }
      if (!idle_.empty()) {
        Entry e = std::move(idle_.back());
        idle_.pop_back();
        return e;
      }
    }
    Entry e;
    e.multi = curl_multi_init();
    if (e.multi != nullptr) curl_multi_setopt(e.multi, CURLMOPT_MAXCONNECTS, 8L);
    return e;
  }

  void Put(Entry e) {
    if (e.multi == nullptr) return;
    CURLM* evicted = nullptr;
    {
      std::lock_guard lock(mu_);
      if (idle_.size() >= kMaxIdle) {
        evicted = idle_.front().multi;
        idle_.erase(idle_.begin());
      }
      idle_.push_back(std::move(e));
    }
    if (evicted != nullptr) curl_multi_cleanup(evicted);
  }

 private:
  static constexpr size_t kMaxIdle = 8;
  std::mutex mu_;
  std::vector<Entry> idle_;  // most recently returned last
};

class ClientImpl : public std::enable_shared_from_this<ClientImpl> {
 public:
  explicit ClientImpl(ClientOptions options);

  Result<ResponseStream> Open(const Context& ctx, const Request& req);

  const ClientOptions& options() const { return options_; }
  CURLSH* share() const { return share_.get(); }
  const std::string& no_proxy() const { return no_proxy_; }
  CurlMultiPool& pool() { return pool_; }
  bool IsSensitive(std::string_view name) const {
    return std::any_of(sensitive_.begin(), sensitive_.end(),
                       [&](const std::string& s) { return EqualFoldASCII(s, name); });
  }

 private:
  ClientOptions options_;
  CurlShare share_;
  CurlMultiPool pool_;
  std::string no_proxy_;
  std::vector<std::string> sensitive_;
};

// One request with its redirects: a multi handle from the pool, one easy handle per hop, and the
// bytes of the current response that the reader has not taken yet.
class ClientTransfer {
 public:
  ClientTransfer(std::shared_ptr<ClientImpl> client, const Context& ctx, const std::string& origin)
      : client_(std::move(client)), ctx_(ctx) {
    entry_ = client_->pool().Take(origin);
    if (entry_.multi != nullptr) {
      CURLM* multi = entry_.multi;
      wake_ = ctx_.AfterDone([multi] { curl_multi_wakeup(multi); });
    }
  }

  ~ClientTransfer() { Release(); }

  ClientTransfer(const ClientTransfer&) = delete;
  ClientTransfer& operator=(const ClientTransfer&) = delete;

  // Starts one hop. `headers` are the fields to send, already filtered.
  Result<void> StartHop(const std::string& method, const std::string& url, const Headers& headers,
                        bool send_body, const std::string& body, const std::string& origin);

  // Drives the hop until its response headers are complete or it ended. Errors are the
  // context's or the transport's, without the URL prefix.
  Result<void> AwaitHeaders();

  // Reads and drops a little of a redirect's body, then ends the hop.
  void DrainAndEndHop();

  // Drives the transfer until more than `have` unread bytes are there or the body ended.
  // Fails with the context's error (and then abandons the transfer).
  Result<void> Fill(size_t have = 0);

  // Unread bytes of the body.
  std::string_view Pending() const {
    return std::string_view(pending_).substr(std::min(off_, pending_.size()));
  }
  void Consume(size_t n) { off_ += n; }
  bool Finished() const { return done_; }

  // The error that ended the body, once Finished() and Pending() is empty; nullopt for a clean end.
  std::optional<Error> EndError() const { return end_error_; }

  // Abandons the rest of the body; later reads see a clean end.
  void Close() {
    Release();
    done_ = true;
    end_error_.reset();
    pending_.clear();
    off_ = 0;
  }

  const std::string& RedirectURL() const { return redirect_url_; }

  int status_code = 0;
  std::string status;
  Headers headers;
  bool decoded = false;  // the client asked for gzip; the body arrives decoded

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  size_t HeaderLine(std::string_view line);
  size_t Write(const char* data, size_t n);

  // Drives curl until `ready()` holds or the hop ended. Fails only with the context's error or a
  // multi-handle failure.
  template <typename Ready>
  Result<void> Pump(Ready ready);

  Error ContextError() const { return ctx_.Err().value_or(kCanceled); }
  Error TransportError(CURLcode code, bool in_body) const;
  void EndHop();
  void Settle();
  void Release();

  std::shared_ptr<ClientImpl> client_;
  Context ctx_;
  std::string url_;
  CurlMultiPool::Entry entry_;
  AfterDoneHandle wake_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string body_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool unix_ = false;

  // Response of the current hop.
  bool saw_status_ = false;
  bool headers_done_ = false;
  std::vector<Headers::Field> fields_;  // of the response being received
  std::string pending_;
  size_t off_ = 0;

  bool accepting_ = true;
  bool paused_ = false;
  bool performed_ = false;  // the last call into libcurl for this transfer was a perform
  bool draining_ = false;
  size_t drained_ = 0;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> end_error_;
  std::string redirect_url_;
};

// ---- ClientTransfer ----

Result<void> ClientTransfer::StartHop(const std::string& method, const std::string& url,
                                      const Headers& headers_to_send, bool send_body,
                                      const std::string& body, const std::string& origin) {
  EndHop();
  url_ = url;
  entry_.origin = origin;
  status_code = 0;
  status.clear();
  headers = Headers();
  decoded = false;
  saw_status_ = headers_done_ = false;
  fields_.clear();
  pending_.clear();
  off_ = 0;
  accepting_ = true;
  paused_ = draining_ = false;
  drained_ = 0;
  done_ = false;
  result_ = CURLE_OK;
  end_error_.reset();
  redirect_url_.clear();
  errbuf_[0] = '\0';
  body_ = body;

  if (entry_.multi == nullptr) {
    if (const std::string& why = curl::LoadError(); !why.empty()) {
      return Fail(Error("curl: cannot be used: " + why));
    }
    return Fail(Error("curl: cannot create a multi handle"));
  }
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return Fail(Error("curl: cannot create an easy handle"));

  const ClientOptions& opts = client_->options();
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ClientTransfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ClientTransfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  if (client_->share() != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, client_->share());
  unix_ = !opts.unix_socket.empty();
  if (unix_) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, opts.unix_socket.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    curl_easy_setopt(e, CURLOPT_NOPROXY, client_->no_proxy().c_str());
  }

  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The caller's fields, then blanks for the fields libcurl would add on its own and Go does not
  // send (Accept, Expect, a form Content-Type).
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next != nullptr) header_list_ = next;
  };
  for (const auto& [name, value] : headers_to_send) {
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!headers_to_send.Has("Accept")) append("Accept:");
  if (!headers_to_send.Has("Expect")) append("Expect:");
  if (send_body && !headers_to_send.Has("Content-Type")) append("Content-Type:");
  if (!headers_to_send.Has("User-Agent") && !opts.user_agent.empty()) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
  }
  if (!headers_to_send.Has("Accept-Encoding") && !headers_to_send.Has("Range") &&
      method != "HEAD") {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    decoded = true;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);

  performed_ = false;
  CURLMcode mc = curl_multi_add_handle(entry_.multi, e);
  if (mc != CURLM_OK) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
    return Fail(Errorf("curl: {}", curl_multi_strerror(mc)));
  }
  return {};
}

template <typename Ready>
Result<void> ClientTransfer::Pump(Ready ready) {
  accepting_ = true;
  if (paused_ && easy_ != nullptr) {
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
    performed_ = false;
  }
  for (;;) {
    if (ready() || done_) return {};
    if (ctx_.Done()) return Fail(ContextError());
    // When the last call into libcurl was a perform, it took everything that had arrived (or
    // set itself a timer that ends the wait at once), so waiting comes first: a streamed body
    // costs one wait and one perform per piece, not an extra empty perform before each wait.
    if (!performed_) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(entry_.multi, &running);
      if (mc != CURLM_OK) return Fail(Errorf("curl: {}", curl_multi_strerror(mc)));
      performed_ = true;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(entry_.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || done_) return {};
      if (ctx_.Done()) return Fail(ContextError());
    }
    int timeout_ms = kMaxPollMs;
    if (auto deadline = ctx_.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, kMaxPollMs));
    }
    CURLMcode mc = curl_multi_poll(entry_.multi, nullptr, 0, timeout_ms, nullptr);
    if (mc != CURLM_OK) return Fail(Errorf("curl: {}", curl_multi_strerror(mc)));
    performed_ = false;
  }
}

Result<void> ClientTransfer::AwaitHeaders() {
  auto r = Pump([this] { return headers_done_; });
  if (!r) return r;
  if (headers_done_) {
    if (decoded && !TrimOWS(headers.Get("Content-Encoding")).empty()) {
      // The caller sees the decoded body, so the encoding and the encoded length are gone.
      headers.Del("Content-Encoding");
      headers.Del("Content-Length");
    } else {
      decoded = false;
    }
    char* location = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      redirect_url_ = location;
    }
    return {};
  }
  // Ended without a complete response.
  if (result_ == CURLE_OK) return Fail(Error("malformed HTTP response"));
  return Fail(TransportError(result_, false));
}

void ClientTransfer::DrainAndEndHop() {
  draining_ = true;
  drained_ = Pending().size();
  if (drained_ <= kRedirectDrainBytes) {
    (void)Pump([this] { return drained_ > kRedirectDrainBytes; });
  }
  EndHop();
}

void ClientTransfer::Settle() {
  if (!done_ || entry_.multi == nullptr) return;
  if (!end_error_ && result_ != CURLE_OK) end_error_ = TransportError(result_, true);
  // The body is all here (or the transfer failed): the connection goes back to the pool now,
  // not when the reader closes the stream.
  Release();
}

Result<void> ClientTransfer::Fill(size_t have) {
  Settle();
  if (Pending().size() > have || done_) return {};
  if (off_ > 0) {
    pending_.erase(0, off_);
    off_ = 0;
  }
  auto r = Pump([this, have] { return Pending().size() > have; });
  if (!r) {
    // The context ended: abandon the transfer so its connection is not left half-read.
    EndHop();
    done_ = true;
    end_error_ = r.error();
    return r;
  }
  Settle();
  return {};
}

size_t ClientTransfer::OnHeader(char* data, size_t size, size_t n, void* self) {
  return static_cast<ClientTransfer*>(self)->HeaderLine(std::string_view(data, size * n));
}

size_t ClientTransfer::HeaderLine(std::string_view raw) {
  size_t n = raw.size();
  if (headers_done_) return n;  // trailers
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) response may come before the final one.
    saw_status_ = true;
    fields_.clear();
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::string_view code_text = rest.substr(0, rest.find(' '));
    int code = 0;
    std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
    status_code = code;
    std::string_view reason =
        code_text.size() < rest.size() ? rest.substr(code_text.size() + 1) : std::string_view();
    reason = TrimOWS(reason);
    if (reason.empty() && !line.starts_with("HTTP/1")) reason = base::http::StatusText(code);
    status = reason.empty() ? std::string(code_text) : fmt::format("{} {}", code_text, reason);
    return n;
  }
  if (line.empty()) {
    if (saw_status_ && status_code >= 200) {
      headers_done_ = true;
      headers = Headers();
      for (auto& [name, value] : fields_) headers.Add(name, value);
    }
    saw_status_ = false;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !fields_.empty()) {
    // Obsolete line folding: part of the previous value.
    fields_.back().second += ' ';
    fields_.back().second += TrimOWS(line);
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  fields_.emplace_back(TrimOWS(line.substr(0, colon)), TrimOWS(line.substr(colon + 1)));
  return n;
}

size_t ClientTransfer::OnWrite(char* data, size_t size, size_t n, void* self) {
  return static_cast<ClientTransfer*>(self)->Write(data, size * n);
}

size_t ClientTransfer::Write(const char* data, size_t n) {
  if (draining_) {
    drained_ += n;
    return drained_ > kRedirectDrainBytes ? 0 : n;  // 0 aborts: too much to read for reuse
  }
  if (!accepting_) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  pending_.append(data, n);
  if (pending_.size() - off_ >= kPauseAt) accepting_ = false;
  return n;
}

Error ClientTransfer::TransportError(CURLcode code, bool in_body) const {
  long os_errno = 0;
  if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(code);
  auto remote = [&]() -> std::string {
    char* ip = nullptr;
    long port = 0;
    if (easy_ != nullptr) {
      curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip);
      curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port);
    }
    if (ip != nullptr && *ip != '\0' && port != 0) {
      return std::strchr(ip, ':') != nullptr ? fmt::format("[{}]:{}", ip, port)
                                             : fmt::format("{}:{}", ip, port);
    }
    auto info = ParseURL(url_);
    if (!info) return "";
    return url::JoinHostPort(info->host, info->port);
  };
  auto os_text = [&] { return ErrnoText(static_cast<int>(os_errno)); };
  auto network = [&]() {
    if (unix_) return fmt::format("unix {}", client_->options().unix_socket);
    return fmt::format("tcp {}", remote());
  };
  auto failed = [&](ExchangeFailure::Stage stage, const Error& err) {
    return err.WithDetail(std::make_shared<const ExchangeFailure>(
        ExchangeFailure{stage, static_cast<int>(os_errno)}));
  };
  using Stage = ExchangeFailure::Stage;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: {
      auto info = ParseURL(url_);
      return failed(Stage::connect,
                    Errorf("dial tcp: lookup {}: no such host", info ? info->host : std::string()));
    }
    case CURLE_COULDNT_CONNECT:
      if (os_errno != 0) {
        return failed(Stage::connect, Errorf("dial {}: connect: {}", network(), os_text()));
      }
      return failed(Stage::connect, Errorf("dial {}: {}", network(), detail));
    case CURLE_OPERATION_TIMEDOUT:
      return failed(Stage::connect, Errorf("dial {}: i/o timeout", network()));
    case CURLE_GOT_NOTHING:
      return failed(Stage::no_response, Error("EOF"));
    case CURLE_PARTIAL_FILE:
      return failed(Stage::receive, Error("unexpected EOF"));
    case CURLE_RECV_ERROR:
      if (os_errno != 0) {
        return failed(Stage::receive, Errorf("read {}: read: {}", network(), os_text()));
      }
      return failed(Stage::receive, Error(in_body ? "unexpected EOF" : "EOF"));
    case CURLE_SEND_ERROR:
      if (os_errno != 0) {
        return failed(Stage::send, Errorf("write {}: write: {}", network(), os_text()));
      }
      return failed(Stage::send, Errorf("write {}: {}", network(), detail));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return Errorf("tls: {}", detail);
    case CURLE_WEIRD_SERVER_REPLY:
      return Errorf("malformed HTTP response: {}", detail);
    case CURLE_BAD_CONTENT_ENCODING:
      return Errorf("gzip: {}", detail);
    default:
      return Error(detail);
  }
}

void ClientTransfer::EndHop() {
  if (easy_ != nullptr) {
    // Removing an unfinished transfer closes its connection; a finished one stays cached.
    curl_multi_remove_handle(entry_.multi, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (header_list_ != nullptr) {
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
  }
}

void ClientTransfer::Release() {
  if (easy_ != nullptr && !done_ && headers_done_ && !ctx_.Done()) {
    // The reader stopped early. When the rest of the body is already here (the end of a chunked
    // stream after its last event, say), one more step finishes the transfer and keeps the
    // connection for the next request instead of closing it.
    draining_ = true;
    drained_ = 0;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    int running = 0;
    curl_multi_perform(entry_.multi, &running);
  }
  EndHop();
  wake_.Stop();  // waits for a wake-up in progress, so the multi handle is ours again
  if (entry_.multi != nullptr) {
    client_->pool().Put(std::move(entry_));
    entry_.multi = nullptr;
  }
}

// ---- ClientImpl ----

ClientImpl::ClientImpl(ClientOptions options) : options_(std::move(options)) {
  // Never through a proxy to this machine, as Go's proxy rule says; the environment's list still
  // applies to every other host.
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  if (list != "*") {
    if (!list.empty()) list += ',';
    list += "localhost,127.0.0.0/8,::1";
  }
  no_proxy_ = list;
  sensitive_ = {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "X-Api-Key", "Api-Key"};
  for (const auto& name : options_.sensitive_headers) sensitive_.push_back(name);
}

Result<ResponseStream> ClientImpl::Open(const Context& ctx, const Request& req) {
  std::string method = req.method.empty() ? "GET" : req.method;
  if (!IsToken(method)) return Fail(Errorf("net/http: invalid method {}", Quote(method)));
  const std::string op = OpName(method);
  // Here rather than when the client is made: libcurl is opened on first use. Before anything
  // calls into it, so that a library that cannot be used says so instead of failing its calls.
  if (const std::optional<Error>& unusable = GlobalInit()) {
    return Fail(URLError(op, req.url, *unusable));
  }
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) {
      return Fail(
          URLError(op, req.url, Errorf("net/http: invalid header field name {}", Quote(name))));
    }
    if (!ValidFieldValue(value)) {
      return Fail(URLError(op, req.url,
                           Errorf("net/http: invalid header field value for {}", Quote(name))));
    }
  }
  auto first = ParseURL(req.url);
  if (!first) {
    if (first.error().message().starts_with("parse ")) return Fail(first.error());
    return Fail(URLError(op, req.url, first.error()));
  }
  if (ctx.Done()) return Fail(URLError(op, req.url, ctx.Err().value_or(kCanceled)));

  const std::string origin = options_.unix_socket.empty() ? first->origin : "unix";
  auto transfer = std::make_unique<ClientTransfer>(shared_from_this(), ctx, origin);

  std::string url = req.url;
  std::string hop_origin = origin;
  bool send_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  bool strip_sensitive = false;
  for (int requests = 1;; ++requests) {
    Headers to_send;
    for (const auto& [name, value] : req.headers) {
      if (EqualFoldASCII(name, "Host") || EqualFoldASCII(name, "Content-Length") ||
          EqualFoldASCII(name, "Transfer-Encoding") || EqualFoldASCII(name, "Trailer")) {
        continue;
      }
      if (strip_sensitive && IsSensitive(name)) continue;
      to_send.Add(name, value);
    }
    auto started = transfer->StartHop(method, url, to_send, send_body,
                                      send_body ? req.body : std::string(), hop_origin);
    if (!started) return Fail(URLError(op, url, started.error()));
    auto got = transfer->AwaitHeaders();
    if (!got) return Fail(URLError(op, url, got.error()));

    int code = transfer->status_code;
    std::string location = transfer->headers.Get("Location");
    if (!options_.follow_redirects || !IsRedirectStatus(code) || location.empty()) break;
    if (transfer->RedirectURL().empty()) {
      return Fail(URLError(op, url, Errorf("failed to parse Location header {}", Quote(location))));
    }
    if (requests >= kMaxRequests) {
      transfer->Close();
      return Fail(URLError(op, location, Wrap(kTooManyRedirects, "stopped after 10 redirects")));
    }
    std::string next = transfer->RedirectURL();
    auto info = ParseURL(next);
    if (!info) {
      transfer->Close();
      return Fail(URLError(op, next, info.error()));
    }
    if (code == 301 || code == 302 || code == 303) {
      // The follow-up of a 301, 302 or 303 is a GET without body (GET and HEAD stay).
      if (method != "GET" && method != "HEAD") method = "GET";
      send_body = false;
    }
    if (!strip_sensitive && !DomainOrSubdomain(info->host, first->host)) strip_sensitive = true;
    transfer->DrainAndEndHop();
    url = std::move(next);
    hop_origin = options_.unix_socket.empty() ? info->origin : "unix";
  }
  return ResponseStream(std::move(transfer));
}

}  // namespace internal

// ---- ResponseStream ----

ResponseStream::ResponseStream(std::unique_ptr<internal::ClientTransfer> transfer)
    : transfer_(std::move(transfer)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

int ResponseStream::status_code() const { return transfer_->status_code; }
const std::string& ResponseStream::status() const { return transfer_->status; }
const Headers& ResponseStream::headers() const { return transfer_->headers; }

namespace {

// Reads body bytes straight from the transfer.
Result<size_t> ReadTransfer(internal::ClientTransfer& t, char* buf, size_t n) {
  if (n == 0) return 0;
  if (auto r = t.Fill(); !r) return Fail(r.error());
  std::string_view pending = t.Pending();
  if (pending.empty()) {
    if (auto err = t.EndError()) return Fail(*err);
    return 0;
  }
  size_t k = std::min(n, pending.size());
  std::memcpy(buf, pending.data(), k);
  t.Consume(k);
  return k;
}

}  // namespace

Result<size_t> ResponseStream::Read(char* buf, size_t n) {
  // Bytes the line reader took from the transfer come first.
  if (lines_ && n > 0 && !lines_->buffered().empty()) {
    std::string_view held = lines_->buffered();
    size_t k = std::min(n, held.size());
    std::memcpy(buf, held.data(), k);
    lines_->SkipBuffered(k);
    return k;
  }
  return ReadTransfer(*transfer_, buf, n);
}

Result<bool> ResponseStream::ReadLine(std::string* line, size_t max_line) {
  if (!lines_) {
    internal::ClientTransfer* t = transfer_.get();
    lines_ = std::make_unique<base::LineReader>(
        [t](char* buf, size_t n) { return ReadTransfer(*t, buf, n); }, max_line);
  } else {
    lines_->set_max_buffer(max_line);
  }
  if (lines_->Scan()) {
    line->assign(lines_->line());
    return true;
  }
  if (const auto& err = lines_->err()) return Fail(*err);
  return false;
}

Result<void> ResponseStream::ReadAll(std::string* out, size_t max_bytes) {
  auto& t = *transfer_;
  size_t start = out->size();
  auto too_large = [&] {
    t.Close();
    return Fail(
        Wrap(kBodyTooLarge, fmt::format("response body too large (limit {} bytes)", max_bytes)));
  };
  if (lines_) {
    std::string_view held = lines_->buffered();
    if (held.size() > max_bytes) {
      out->append(held.substr(0, max_bytes));
      lines_->SkipBuffered(held.size());
      return too_large();
    }
    out->append(held);
    lines_->SkipBuffered(held.size());
  }
  for (;;) {
    if (auto r = t.Fill(); !r) return r;
    std::string_view pending = t.Pending();
    if (pending.empty()) {
      if (auto err = t.EndError()) return Fail(*err);
      return {};
    }
    size_t room = max_bytes - (out->size() - start);
    if (pending.size() > room) {
      out->append(pending.substr(0, room));
      return too_large();
    }
    out->append(pending);
    t.Consume(pending.size());
  }
}

void ResponseStream::Close() {
  if (transfer_) transfer_->Close();
}

// ---- Client ----

Client::Client(ClientOptions options) {
  impl_ = std::make_shared<internal::ClientImpl>(std::move(options));
}

Client::~Client() = default;

Result<ResponseStream> Client::Open(const Context& ctx, const Request& req) const {
  return impl_->Open(ctx, req);
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  auto stream = impl_->Open(ctx, req);
  if (!stream) return Fail(stream.error());
  const size_t cap = impl_->options().max_body_bytes;
  Response resp;
  resp.status_code = stream->status_code();
  resp.status = stream->status();
  resp.headers = stream->headers();
  // A declared length over the cap fails before anything is read.
  std::string length = resp.headers.Get("Content-Length");
  if (!length.empty() && req.method != "HEAD") {
    unsigned long long declared = 0;
    auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    if (ec == std::errc() && ptr == length.data() + length.size() && declared > cap) {
      stream->Close();
      return Fail(
          Wrap(kBodyTooLarge, fmt::format("response body too large (limit {} bytes)", cap)));
    }
  }
  auto read = stream->ReadAll(&resp.body, cap);
  if (!read) return Fail(read.error());
  return resp;
}

void Prepare() { (void)GlobalInit(); }

Client& DefaultClient() {
  static Client* client = new Client();  // never destroyed: used until the process exits
  return *client;
}

}  // namespace base::http
