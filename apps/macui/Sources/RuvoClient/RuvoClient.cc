#include "RuvoClient/RuvoClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/datahome.h"
#include "base/json.h"
#include "base/text.h"

namespace ruvo::client {
namespace {

constexpr size_t kReadSize = 16384;
constexpr size_t kMaxSocketPath = 103;

// Invalid UTF-8 replaced by U+FFFD, as the platform's lossy decoding does.
std::string Lossy(std::string_view bytes) {
  if (base::ValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    auto r = base::DecodeRune(bytes.substr(i));
    if (r.rune == base::kRuneError && r.size <= 1) {
      out += "\uFFFD";
      i += 1;
    } else {
      out.append(bytes.substr(i, r.size));
      i += r.size;
    }
  }
  return out;
}

bool IsBlank(char32_t c) { return c == ' ' || c == '\t' || c == 0xA0 || c == 0x1680 ||
                                  (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
                                  c == 0x3000; }

// Trims spaces and tabs (Unicode space separators and U+0009) from both ends.
std::string TrimBlanks(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto r = base::DecodeRune(s.substr(start));
    if (!IsBlank(r.rune)) break;
    start += r.size;
  }
  size_t end = s.size();
  while (end > start) {
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    auto r = base::DecodeRune(s.substr(back, end - back));
    if (!IsBlank(r.rune)) break;
    end = back;
  }
  return std::string(s.substr(start, end - start));
}

// A decimal integer with an optional sign, the whole text; nullopt otherwise.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> OptString(const nlohmann::json& obj, const char* key, bool& bad) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// A quoted literal: quotes, backslashes and control characters escaped.
std::string QuoteLiteral(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Every character outside the URL-path set becomes %XX per UTF-8 byte; "/" is escaped too, so
// an id that holds one still names one approval.
std::string PercentEncodePath(std::string_view s) {
  static constexpr std::string_view kAllowed = "!$&'()*+,-.:=@_~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kAllowed.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string RuvoError::describe() const {
  switch (kind) {
    case Kind::daemonDown: return "daemonDown(" + QuoteLiteral(text) + ")";
    case Kind::http: return "http(" + std::to_string(status) + ", " + QuoteLiteral(text) + ")";
    case Kind::protocolError: return "protocolError(" + QuoteLiteral(text) + ")";
    case Kind::notServed: return "notServed";
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<Connection> Connection::open(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(RuvoError::daemonDown("socket()"));
  if (path.size() > kMaxSocketPath) {
    ::close(fd);
    return std::unexpected(RuvoError::daemonDown("socket path too long"));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const std::string text = std::strerror(errno);
    ::close(fd);
    return std::unexpected(RuvoError::daemonDown(text));
  }
  return Connection(fd);
}

Result<void> Connection::writeAll(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL: a peer that has gone gives an error, never SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      close();
      return std::unexpected(RuvoError::daemonDown("write failed"));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::optional<std::string>> Connection::read() {
  std::string buf(kReadSize, '\0');
  ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n < 0) return std::unexpected(RuvoError::daemonDown("read failed"));
  if (n == 0) return std::optional<std::string>();
  buf.resize(static_cast<size_t>(n));
  return std::optional<std::string>(std::move(buf));
}

void Connection::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// ---------------------------------------------------------------------------------------------
// Response reading

std::string ChunkedDecoder::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::string out;
  if (finished) return out;
  size_t p = 0;
  for (;;) {
    if (remaining_ == -2) {
      if (buf_.size() - p < 2) break;
      p += 2;
      remaining_ = -1;
    } else if (remaining_ == -1) {
      size_t j = buf_.find("\r\n", p);
      if (j == std::string::npos) break;
      std::string line = Lossy(std::string_view(buf_).substr(p, j - p));
      p = j + 2;
      std::string size_text;
      for (std::string& piece : base::Split(line, ";")) {
        if (!piece.empty()) {
          size_text = std::move(piece);
          break;
        }
      }
      size_text = TrimBlanks(size_text);
      std::string_view digits = size_text;
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      int64_t size = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          size <= 0) {
        finished = true;
        break;
      }
      remaining_ = size;
    } else {
      size_t k = std::min<size_t>(static_cast<size_t>(remaining_), buf_.size() - p);
      if (k == 0) break;
      out.append(buf_, p, k);
      remaining_ -= static_cast<int64_t>(k);
      p += k;
      if (remaining_ == 0) remaining_ = -2;
    }
  }
  buf_.erase(0, p);
  return out;
}

std::string ResponseReader::feed(std::string_view bytes) {
  std::string body;
  if (!status) {
    headBuf_.append(bytes);
    size_t i = headBuf_.find("\r\n\r\n");
    if (i == std::string::npos) return {};
    const std::string head = Lossy(std::string_view(headBuf_).substr(0, i));
    body = headBuf_.substr(i + 4);
    headBuf_.clear();
    std::vector<std::string> lines = base::Split(head, "\r\n");
    std::vector<std::string> words;
    for (std::string& w : base::Split(lines[0], " ")) {
      if (!w.empty()) words.push_back(std::move(w));
    }
    status = words.size() > 1 ? static_cast<int>(ParseInt(words[1]).value_or(0)) : 0;
    for (size_t k = 1; k < lines.size(); ++k) {
      size_t colon = lines[k].find(':');
      if (colon == std::string::npos) continue;
      const std::string name = base::ToLowerASCII(lines[k].substr(0, colon));
      const std::string value = TrimBlanks(std::string_view(lines[k]).substr(colon + 1));
      if (name == "transfer-encoding" &&
          base::ToLowerASCII(value).find("chunked") != std::string::npos) {
        chunked_.emplace();
      } else if (name == "content-length") {
        length_ = ParseInt(value);
      }
    }
    if (!chunked_ && length_ && *length_ == 0) bodyFinished = true;
  } else {
    body.assign(bytes);
  }
  if (chunked_) {
    std::string out = chunked_->feed(body);
    bodyFinished = chunked_->finished;
    return out;
  }
  got_ += static_cast<int64_t>(body.size());
  if (length_ && *length_ <= got_) bodyFinished = true;
  return body;
}

// ---------------------------------------------------------------------------------------------
// Server-sent events

std::vector<SSEMessage> SSEParser::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<SSEMessage> out;
  size_t start = 0;
  size_t i = 0;
  while (i < buf_.size()) {
    char c = buf_[i];
    if (c != '\n' && c != '\r') {
      ++i;
      continue;
    }
    // A CR at the very end may be the first half of CR LF: wait for the next bytes.
    if (c == '\r' && i + 1 == buf_.size()) break;
    if (auto m = line(Lossy(std::string_view(buf_).substr(start, i - start)))) {
      out.push_back(std::move(*m));
    }
    i += (c == '\r' && buf_[i + 1] == '\n') ? 2 : 1;
    start = i;
  }
  buf_.erase(0, start);
  return out;
}

std::optional<SSEMessage> SSEParser::line(const std::string& text) {
  if (text.empty()) {
    std::optional<SSEMessage> m;
    if (sawField_ && (!data_.empty() || event_)) {
      m = SSEMessage{event_, base::Join(data_, "\n"), id_};
    }
    event_.reset();
    data_.clear();
    sawField_ = false;
    return m;
  }
  if (text[0] == ':') return std::nullopt;
  size_t colon = text.find(':');
  std::string field = text.substr(0, colon);
  std::string value = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.erase(0, 1);
  if (field == "event") {
    event_ = value;
    sawField_ = true;
  } else if (field == "data") {
    data_.push_back(value);
    sawField_ = true;
  } else if (field == "id") {
    id_ = value;
  }
  return std::nullopt;
}

RuvoEvent RuvoEvent::make(std::string type, std::optional<std::string> text,
                          std::optional<std::string> id,
                          std::optional<std::vector<std::string>> options,
                          std::optional<std::string> action) {
  RuvoEvent e;
  e.type = std::move(type);
  e.text = std::move(text);
  e.id = std::move(id);
  e.options = std::move(options);
  e.action = std::move(action);
  return e;
}

std::optional<RuvoEvent> RuvoEvent::decode(const SSEMessage& message) {
  RuvoEvent e;
  std::optional<std::string> type;
  auto parsed = nlohmann::json::parse(message.data, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    bool bad = false;
    RuvoEvent p;
    type = OptString(parsed, "type", bad);
    p.text = OptString(parsed, "text", bad);
    p.quote = OptString(parsed, "quote", bad);
    p.source = OptString(parsed, "source", bad);
    p.kind = OptString(parsed, "kind", bad);
    p.title = OptString(parsed, "title", bad);
    p.action = OptString(parsed, "action", bad);
    p.persona = OptString(parsed, "persona", bad);
    p.name = OptString(parsed, "name", bad);
    p.status = OptString(parsed, "status", bad);
    p.id = OptString(parsed, "id", bad);
    p.reason = OptString(parsed, "reason", bad);
    if (auto it = parsed.find("options"); it != parsed.end() && !it->is_null()) {
      if (!it->is_array()) bad = true;
      std::vector<std::string> options;
      for (const auto& o : *it) {
        if (!o.is_string()) {
          bad = true;
          break;
        }
        options.push_back(o.get<std::string>());
      }
      p.options = std::move(options);
    }
    if (auto it = parsed.find("citations"); it != parsed.end() && !it->is_null()) {
      if (!it->is_array()) bad = true;
      std::vector<Citation> citations;
      for (const auto& c : *it) {
        auto s = c.is_object() ? c.find("source") : c.end();
        auto q = c.is_object() ? c.find("quote") : c.end();
        if (!c.is_object() || s == c.end() || q == c.end() || !s->is_string() ||
            !q->is_string()) {
          bad = true;
          break;
        }
        citations.push_back({s->get<std::string>(), q->get<std::string>()});
      }
      p.citations = std::move(citations);
    }
    if (!bad) {
      e = std::move(p);
    } else {
      type.reset();
    }
  }
  e.type = type.value_or("");
  if (message.event && !message.event->empty()) e.type = *message.event;
  if (e.type.empty()) return std::nullopt;
  return e;
}

std::string RuvoEvent::encode() const {
  nlohmann::ordered_json j;
  j["type"] = type;
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  put("text", text);
  put("quote", quote);
  put("source", source);
  put("kind", kind);
  put("title", title);
  put("action", action);
  put("persona", persona);
  put("name", name);
  put("status", status);
  put("id", id);
  if (options) j["options"] = *options;
  if (citations) {
    j["citations"] = nlohmann::ordered_json::array();
    for (const Citation& c : *citations) {
      j["citations"].push_back({{"source", c.source}, {"quote", c.quote}});
    }
  }
  put("reason", reason);
  return base::json::Marshal(j);
}

std::optional<ContextSnapshot> ContextSnapshot::decode(std::string_view json) {
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto it = parsed.find("summary");
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  return ContextSnapshot{it->get<std::string>()};
}

std::string Query::encode() const {
  nlohmann::ordered_json j{{"text", text}, {"mode", mode}};
  if (agent) j["agent"] = *agent;
  return base::json::Marshal(j);
}

// ---------------------------------------------------------------------------------------------
// Operations

std::string RuvoClient::ruvoHome(const std::map<std::string, std::string>& environment) {
  auto value = [&](const char* name) -> std::optional<std::string_view> {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
  return api::Dir(value("RUVO_HOME"), value("HOME")).value_or(api::kHomeName);
}

std::string RuvoClient::readToken(const std::string& home) { return api::Token(home).value_or(""); }

RuvoClient RuvoClient::fromEnvironment(const std::map<std::string, std::string>& environment) {
  const std::string home = ruvoHome(environment);
  return RuvoClient(api::SocketPath(home), readToken(home));
}

std::string RuvoClient::head(const std::string& method, const std::string& path,
                             const std::optional<std::string>& body,
                             const std::string& accept) const {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: ruvod\r\nAuthorization: Bearer " +
                    token + "\r\nAccept: " + accept + "\r\nConnection: close\r\n";
  if (body) {
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
           "\r\n";
  }
  out += "\r\n";
  if (body) out += *body;
  return out;
}

Result<std::pair<int, std::string>> RuvoClient::request(
    const std::string& method, const std::string& path,
    const std::optional<std::string>& body) const {
  auto conn = Connection::open(socketPath);
  if (!conn) return std::unexpected(conn.error());
  if (auto w = conn->writeAll(head(method, path, body, "application/json")); !w) {
    return std::unexpected(w.error());
  }
  ResponseReader reader;
  std::string content;
  for (;;) {
    auto got = conn->read();
    if (!got) return std::unexpected(got.error());
    if (!*got) break;
    content += reader.feed(**got);
    if (reader.bodyFinished) break;
  }
  conn->close();
  if (!reader.status) return std::unexpected(RuvoError::protocolError("no response"));
  return std::make_pair(*reader.status, std::move(content));
}

Result<ContextSnapshot> RuvoClient::context() const {
  auto r = request("GET", "/context", std::nullopt);
  if (!r) return std::unexpected(r.error());
  auto [status, body] = std::move(*r);
  if (status >= 200 && status <= 299) {
    auto snap = ContextSnapshot::decode(body);
    if (!snap) return std::unexpected(RuvoError::protocolError("bad /context json"));
    return *snap;
  }
  if (status == 404) return std::unexpected(RuvoError::notServed());
  return std::unexpected(RuvoError::http(status, Lossy(body)));
}

Result<void> RuvoClient::resolveApproval(const std::string& id, const std::string& option,
                                         const std::string& actor) const {
  nlohmann::ordered_json body{{"option", option}, {"actor", actor}};
  auto r = request("POST", "/approvals/" + PercentEncodePath(id), base::json::Marshal(body));
  if (!r) return std::unexpected(r.error());
  const int status = r->first;
  if (status >= 200 && status <= 299) return {};
  if (status == 404) return std::unexpected(RuvoError::notServed());
  return std::unexpected(RuvoError::http(status, Lossy(r->second)));
}

void StreamHandle::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool StreamHandle::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void StreamHandle::attach(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
  if (closed_) ::shutdown(fd_, SHUT_RDWR);
}

void StreamHandle::detach() {
  std::lock_guard lock(mu_);
  fd_ = -1;
}

Result<void> RuvoClient::query(const Query& q, const std::function<bool()>& isCancelled,
                               const std::function<void(const RuvoEvent&)>& onEvent) const {
  return query(q, isCancelled, onEvent, nullptr);
}

Result<void> RuvoClient::query(const Query& q, const std::function<bool()>& isCancelled,
                               const std::function<void(const RuvoEvent&)>& onEvent,
                               const std::shared_ptr<StreamHandle>& handle) const {
  auto conn = Connection::open(socketPath);
  if (!conn) return std::unexpected(conn.error());
  // Detached before the connection closes, so a late close never reaches a reused descriptor.
  struct Attached {
    StreamHandle* h;
    ~Attached() {
      if (h) h->detach();
    }
  } attached{handle.get()};
  if (handle) handle->attach(conn->fd());
  if (auto w = conn->writeAll(head("POST", "/query", q.encode(), "text/event-stream")); !w) {
    return std::unexpected(w.error());
  }
  ResponseReader reader;
  SSEParser parser;
  if (isCancelled && isCancelled()) return {};
  bool checked = false;
  for (;;) {
    auto got = conn->read();
    if (!got) return std::unexpected(got.error());
    if (!*got) return {};
    std::string body = reader.feed(**got);
    if (reader.status) {
      if (!checked) {
        checked = true;
        const int status = *reader.status;
        if (status < 200 || status > 299) {
          if (status == 404) return std::unexpected(RuvoError::notServed());
          return std::unexpected(RuvoError::http(status, Lossy(body)));
        }
      }
      for (const SSEMessage& m : parser.feed(body)) {
        auto event = RuvoEvent::decode(m);
        if (!event) continue;
        if (onEvent) onEvent(*event);
        if (event->type == "done") return {};
      }
      if (reader.bodyFinished) return {};
    }
    if (isCancelled && isCancelled()) return {};
  }
}

}  // namespace ruvo::client
