#include "base/sse.h"

#include <memory>
#include <mutex>
#include <utility>

namespace base::sse {

// ---------------------------------------------------------------------------------------------
// Writer

void AppendFrame(std::string& out, std::string_view type, std::string_view data) {
  if (!type.empty()) {
    out += "event: ";
    out += type;
    out += '\n';
  }
  // Each line of the data gets its own field, so a newline inside cannot end the event early.
  for (;;) {
    size_t nl = data.find('\n');
    out += "data: ";
    out += data.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out += '\n';
}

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
  AppendFrame(frame, type, data);
  return SendRaw(frame);
}

bool Writer::SendRaw(std::string_view frames) {
  std::lock_guard lock(state_->mu);
  if (state_->w == nullptr) return false;
  if (!state_->w->Write(frames)) return false;
  return state_->w->Flush().has_value();
}

void Writer::Close() {
  std::lock_guard lock(state_->mu);
  state_->w = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Readers

namespace {

// A source that turns every line end into one line feed: a carriage return alone, a line feed
// alone, and the pair, also when the pair is split between two reads.
ByteSource UnifyLineEnds(ByteSource source) {
  auto after_cr = std::make_shared<bool>(false);
  return [source = std::move(source), after_cr](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      Result<size_t> got = source(buf, n);
      if (!got || *got == 0) return got;
      size_t out = 0;
      for (size_t i = 0; i < *got; ++i) {
        char c = buf[i];
        if (c == '\n' && *after_cr) {
          *after_cr = false;
          continue;
        }
        *after_cr = c == '\r';
        buf[out++] = *after_cr ? '\n' : c;
      }
      if (out > 0) return out;
      // The read held only the line feed of a pair whose carriage return came before.
    }
  };
}

}  // namespace

Reader::Reader(ByteSource source, size_t max_buffer, ReaderOptions options)
    : lines_(options.lone_cr_ends_line ? UnifyLineEnds(std::move(source)) : std::move(source),
             max_buffer),
      options_(options) {}

bool Reader::Scan() {
  std::string data;
  bool has_data = false;
  while (lines_.Scan()) {
    std::string_view line = lines_.line();
    if (first_line_) {
      first_line_ = false;
      if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    }
    if (line.empty()) {
      if (!has_data && !(options_.named_without_data && !type_.empty())) {
        type_.clear();
        continue;
      }
      event_.type = std::move(type_);
      event_.data = std::move(data);
      event_.id = last_id_;
      type_.clear();
      return true;
    }
    if (line.front() == ':') continue;
    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value;
    bool blank = false;
    if (colon != std::string_view::npos) {
      value = line.substr(colon + 1);
      blank = value.starts_with(' ');
      if (blank) value.remove_prefix(1);
    }
    if (field == "event") {
      type_ = value;
    } else if (field == "data") {
      if (options_.data_blank_required && !blank) continue;
      if (options_.each_data_line) {
        event_.type = type_;
        event_.data = value;
        event_.id = last_id_;
        return true;
      }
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
