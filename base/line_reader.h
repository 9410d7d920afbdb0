// Reading a byte stream line by line with a bound on the line, the way Go's bufio.Scanner with
// ScanLines reads: a line ends at a line feed, one carriage return just before it is dropped, a
// last line without a line feed counts when it is not empty, and a line over the limit stops the
// reading with kLineTooLong.
//
//   base::LineReader lines(source, size_t{1} << 20);
//   while (lines.Scan()) Use(lines.line());
//   if (lines.err()) ...  // the source's error or kLineTooLong
//
// The source is anything that reads bytes into a buffer: a socket, a pipe, a response body, a
// string. A descriptor that must also watch for a stop request is read by base::FdSource
// (base/process.h), which polls both and ends the read on the stop.
#ifndef RUVO_BASE_LINE_READER_H_
#define RUVO_BASE_LINE_READER_H_

#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A line that does not fit in the reader's buffer: "bufio.Scanner: token too long".
extern const Error kLineTooLong;

// Reads up to `n` bytes into `buf`, waiting for at least one. Returns the number read, 0 at the
// end of the input, or an error.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

// A ByteSource over `in` (which must outlive it). A failing stream (badbit) is an error.
ByteSource StreamSource(std::istream& in);

// A ByteSource over the bytes of `data`, handed out at most `step` bytes per read.
ByteSource StringSource(std::string data, size_t step = std::string::npos);

// Splits a byte source into lines. Not thread-safe.
class LineReader {
 public:
  // The buffer's first size; it grows only for longer lines.
  static constexpr size_t kInitialBuffer = 64 * 1024;

  // What the reader's limit counts.
  enum class Limit {
    // The largest the buffer grows, as with bufio.Scanner: a raw line (one carriage return
    // before its line feed included) and its line feed must fit in it, so a line holds at most
    // limit - 1 bytes. A last line without a line feed must also leave that one byte free.
    kBuffer,
    // The longest line, its line end excluded: a line of `limit` bytes passes with "\n" or
    // "\r\n" after it, and as the last line without one. An unfinished line fails as soon as it
    // is longer, unless its one extra byte is a carriage return that may begin its line end.
    kLine,
  };

  LineReader(ByteSource source, size_t limit, Limit kind = Limit::kBuffer);

  // Reads the next line. False at the end of the input or on an error (see err()). After an
  // error, bytes of an unfinished line are not returned.
  bool Scan();
  // The line read by the last successful Scan, without its line end; valid until the next call
  // of any method.
  std::string_view line() const { return line_; }
  // The error that stopped the reader: the source's error or kLineTooLong; nullopt at the end of
  // the input or while reading goes on.
  const std::optional<Error>& err() const { return err_; }

  // Changes the limit (counted as the constructor's `kind` says) for the lines still to come.
  void set_max_buffer(size_t limit) { max_ = limit; }

  // Forgets an error of the source, so that the next Scan asks the source again and goes on with
  // the unfinished line: for a source whose error only ends one wait (a stop request, a
  // cancelled wait) rather than the input. kLineTooLong stays.
  void ClearError();

  // Bytes already taken from the source and not returned as lines. A reader of the rest of the
  // input as a whole takes these first, then reads the source itself.
  std::string_view buffered() const;
  // Forgets the first `n` buffered bytes (at most all of them).
  void SkipBuffered(size_t n);

 private:
  // Whether `n` bytes of a line starting at `p` (its line feed excluded) pass the limit.
  bool TooLong(const char* p, size_t n) const;

  ByteSource source_;
  size_t max_;
  Limit kind_;
  std::string buf_;
  size_t start_ = 0;    // first byte of the next line
  size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool eof_ = false;
  std::string_view line_;
  std::optional<Error> err_;
};

}  // namespace base

#endif  // RUVO_BASE_LINE_READER_H_
