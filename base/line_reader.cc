/*
 * Cuts the bytes pulled from a source into lines held in one buffer. Scan searches for a line
 * feed, and when there is none it moves the unfinished line to the front and asks the source for
 * more. Lines are views into that buffer, so a later read can invalidate them. A stored error
 * makes Scan return false at once until ClearError drops it.
 */
#include "base/line_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace base {

const Error kLineTooLong = Error::Sentinel("bufio.Scanner: token too long");

ByteSource StreamSource(std::istream& in) {
  return [&in](char* buf, size_t n) -> Result<size_t> {
    in.read(buf, static_cast<std::streamsize>(n));
    // Reaching the end sets failbit but not badbit, so a short last read still returns its count.
    if (in.bad()) return Failf("read: input stream failed");
    return static_cast<size_t>(in.gcount());
  };
}

ByteSource StringSource(std::string data, size_t step) {
  // Shared, so that copies of the returned function advance one position.
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), step, pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min({n, step, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

LineReader::LineReader(ByteSource source, size_t limit, Limit kind)
    : source_(std::move(source)), max_(limit), kind_(kind) {}

bool LineReader::TooLong(const char* p, size_t n) const {
  if (kind_ == Limit::kBuffer) return n >= max_;  // the line feed needs one more byte
  // With a limit of 4, "abcd\r" counts as 4 and passes, while "abcd\rx" counts as 6 and fails.
  return n - (n > 0 && p[n - 1] == '\r' ? 1 : 0) > max_;
}

void LineReader::ClearError() {
  if (err_ && !Is(*err_, kLineTooLong)) err_.reset();
}

std::string_view LineReader::buffered() const { return std::string_view(buf_).substr(start_); }

void LineReader::SkipBuffered(size_t n) {
  start_ += std::min(n, buf_.size() - start_);
  // The count is relative to start_, which has just moved.
  scanned_ = 0;
}

bool LineReader::Scan() {
  if (err_) return false;
  for (;;) {
    const size_t end = buf_.size();
    const char* base = buf_.data();
    const void* nl = std::memchr(base + start_ + scanned_, '\n', end - start_ - scanned_);
    if (nl != nullptr) {
      size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - base);
      if (TooLong(base + start_, pos - start_)) break;
      line_ = std::string_view(base + start_, pos - start_);
      if (line_.ends_with('\r')) line_.remove_suffix(1);
      start_ = pos + 1;
      scanned_ = 0;
      return true;
    }
    // The next pass searches only the newly read bytes.
    scanned_ = end - start_;
    if (TooLong(base + start_, scanned_)) break;
    if (eof_) {
      if (start_ == end) return false;
      line_ = std::string_view(base + start_, end - start_);
      if (line_.ends_with('\r')) line_.remove_suffix(1);
      start_ = end;
      scanned_ = 0;
      return true;
    }
    // Keep the unfinished line at the front and read more behind it; the buffer grows only for
    // long lines, up to the largest size.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    const size_t cap = kind_ == Limit::kBuffer ? max_ : max_ + 2;  // "\r\n" after the line
    size_t want = std::max(kInitialBuffer, std::min(buf_.size() * 2, cap));
    // Leaves room for at least one byte, as a zero-length read would look like the end of the
    // input.
    want = std::max(want, buf_.size() + 1);
    const size_t old = buf_.size();
    Result<size_t> got = 0;
    buf_.resize_and_overwrite(want, [&](char* p, size_t n) {
      got = source_(p + old, n - old);
      // On an error the size falls back to the old bytes, which keeps the unfinished line for a
      // Scan after ClearError.
      return old + (got ? std::min(*got, n - old) : 0);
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

}  // namespace base
