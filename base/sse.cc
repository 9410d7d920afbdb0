#include "base/sse.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace base::sse {

const base::Error kLineTooLong = base::Error::Sentinel("bufio.Scanner: token too long");

// ---------------------------------------------------------------------------------------------
// Writer

struct Writer::State {
  std::mutex mu;
  http::ResponseWriter* w;  // null once closed
};

Writer::Writer(http::ResponseWriter& w) : state_(std::make_shared<State>()) {
  state_->w = &w;
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
}

bool Writer::Send(std::string_view type, std::string_view data) {
  std::string frame;
  frame.reserve(type.size() + data.size() + 16);
  if (!type.empty()) {
    frame += "event: ";
    frame += type;
    frame += '\n';
  }
  // Each line of the data gets its own field, so a newline inside cannot end the event early.
  for (;;) {
    size_t nl = data.find('\n');
    frame += "data: ";
    frame += data.substr(0, nl);
    frame += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  frame += '\n';
  std::lock_guard lock(state_->mu);
  if (state_->w == nullptr) return false;
  if (!state_->w->Write(frame)) return false;
  return state_->w->Flush().has_value();
}

void Writer::Close() {
  std::lock_guard lock(state_->mu);
  state_->w = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Readers

ByteSource StreamSource(std::istream& in) {
  return [&in](char* buf, size_t n) -> base::Result<size_t> {
    in.read(buf, static_cast<std::streamsize>(n));
    if (in.bad()) return base::Failf("read: input stream failed");
    return static_cast<size_t>(in.gcount());
  };
}

LineReader::LineReader(ByteSource source, size_t max_line)
    : source_(std::move(source)), max_line_(max_line) {}

bool LineReader::Scan() {
  if (err_) return false;
  constexpr size_t kInitialBuffer = 64 * 1024;
  for (;;) {
    const size_t end = buf_.size();
    const char* base = buf_.data();
    const void* nl = std::memchr(base + start_ + scanned_, '\n', end - start_ - scanned_);
    if (nl != nullptr) {
      size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - base);
      if (pos - start_ > max_line_) break;
      line_ = std::string_view(base + start_, pos - start_);
      if (line_.ends_with('\r')) line_.remove_suffix(1);
      start_ = pos + 1;
      scanned_ = 0;
      return true;
    }
    scanned_ = end - start_;
    if (scanned_ > max_line_) break;
    if (eof_) {
      if (start_ == end) return false;
      line_ = std::string_view(base + start_, end - start_);
      if (line_.ends_with('\r')) line_.remove_suffix(1);
      start_ = end;
      scanned_ = 0;
      return true;
    }
    // Keep the unfinished line at the front and read more behind it; the buffer grows only for
    // long lines, up to what the longest line and its line feed need.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    size_t want = std::max(kInitialBuffer, std::min(buf_.size() * 2, max_line_ + 1));
    want = std::max(want, buf_.size() + 1);
    const size_t old = buf_.size();
    base::Result<size_t> got = 0;
    buf_.resize_and_overwrite(want, [&](char* p, size_t n) {
      got = source_(p + old, n - old);
      return old + (got ? *got : 0);
    });
    if (!got) {
      err_ = got.error();
      return false;
    }
    if (*got == 0) eof_ = true;
  }
  err_ = kLineTooLong;
  return false;
}

Reader::Reader(ByteSource source, size_t max_line) : lines_(std::move(source), max_line) {}

bool Reader::Scan() {
  std::string type;
  std::string data;
  bool has_data = false;
  while (lines_.Scan()) {
    std::string_view line = lines_.line();
    if (first_line_) {
      first_line_ = false;
      if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    }
    if (line.empty()) {
      if (!has_data) {
        type.clear();
        continue;
      }
      event_.type = std::move(type);
      event_.data = std::move(data);
      event_.id = last_id_;
      return true;
    }
    if (line.front() == ':') continue;
    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
      value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "event") {
      type = value;
    } else if (field == "data") {
      if (has_data) data += '\n';
      data += value;
      has_data = true;
    } else if (field == "id") {
      if (value.find('\0') == std::string_view::npos) last_id_ = value;
    }
    // "retry" and unknown fields are ignored.
  }
  return false;
}

}  // namespace base::sse
