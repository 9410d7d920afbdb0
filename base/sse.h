// Server-sent events: a Writer that handlers use to stream events, and readers that split any
// byte stream into lines (LineReader) or events (Reader).
//
// Writing, in a handler:
//   sse::Writer events(w);                                  // event-stream headers, status 200
//   events.Send("token", R"({"type":"token","text":"hi"})");  // "event: token\ndata: {...}\n\n"
//   ...
//   events.Close();                                         // before the handler returns
//
// Reading, from a response body or any other source:
//   sse::Reader events(source, 1 << 20);
//   while (events.Scan()) Use(events.event().type, events.event().data);
//   if (events.err()) ...
#ifndef RUVO_BASE_SSE_H_
#define RUVO_BASE_SSE_H_

#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_server.h"

namespace base::sse {

// A line longer than the reader's limit: "bufio.Scanner: token too long".
extern const base::Error kLineTooLong;

// Writes server-sent events to one response. A cheap handle: copies share the stream, and every
// method is safe to call from any thread. Each Send writes one whole frame and flushes it under
// the stream's lock, so frames from several threads never interleave.
//
// The response writer must stay valid until Close; call Close before the handler returns. After
// Close, Sends from tasks that outlive the request write nothing.
class Writer {
 public:
  // Sets "Content-Type: text/event-stream" and "Cache-Control: no-cache" and status 200 on `w`.
  // Nothing is sent yet: the header leaves with the first event.
  explicit Writer(http::ResponseWriter& w);

  // Writes "event: <type>\n" (left out when `type` is empty), then "data: <line>\n" for each line
  // of `data` (one line for the usual one-line JSON), then "\n", and flushes. Returns false
  // without writing once the stream is closed, and false when the write fails (the client left).
  bool Send(std::string_view type, std::string_view data);

  // Ends the stream for every copy; later Sends write nothing. Idempotent.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Reads up to `n` bytes into `buf`, waiting for at least one. Returns the number read, 0 at the
// end of the input, or an error.
using ByteSource = std::function<base::Result<size_t>(char* buf, size_t n)>;

// A ByteSource over `in` (which must outlive it). A failing stream (badbit) is an error.
ByteSource StreamSource(std::istream& in);

// Splits a byte source into lines. A line ends at a line feed; one carriage return just before
// it is dropped; a last line without a line feed is returned when it is not empty. A line may
// hold at most `max_line` bytes before its line feed (a carriage return counts); a longer one
// stops the reader with kLineTooLong. Not thread-safe.
class LineReader {
 public:
  LineReader(ByteSource source, size_t max_line);

  // Reads the next line. False at the end of the input or on an error (see err()).
  bool Scan();
  // The line read by the last successful Scan; valid until the next Scan.
  std::string_view line() const { return line_; }
  // The error that stopped the reader: the source's error or kLineTooLong; nullopt at the end of
  // the input or while reading goes on.
  const std::optional<base::Error>& err() const { return err_; }

 private:
  ByteSource source_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;    // first byte of the next line
  size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool eof_ = false;
  std::string_view line_;
  std::optional<base::Error> err_;
};

// One event of a stream.
struct Event {
  std::string type;  // the "event" field; empty when the event named none
  std::string data;  // the "data" fields joined with "\n"
  std::string id;    // the last "id" field seen so far in the stream
};

// Splits a byte source into events: "field: value" lines, an empty line ending each event,
// lines starting with ":" ignored as comments, one blank after the colon dropped, a field name
// without a colon taken with an empty value, a byte-order mark at the start ignored. An event
// without data is not delivered, nor is one cut off by the end of the input. Lines follow
// LineReader's rules (LF or CRLF, at most `max_line` bytes). Not thread-safe.
class Reader {
 public:
  Reader(ByteSource source, size_t max_line);

  // Reads the next event. False at the end of the input or on an error (see err()).
  bool Scan();
  const Event& event() const { return event_; }
  const std::optional<base::Error>& err() const { return lines_.err(); }

 private:
  LineReader lines_;
  bool first_line_ = true;
  std::string last_id_;
  Event event_;
};

}  // namespace base::sse

#endif  // RUVO_BASE_SSE_H_
