// Server-sent events: a Writer that handlers use to stream events, the frame it writes, and a
// Reader that splits any byte stream into events.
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
//
// Streams that put one JSON value on each data line (model APIs, the service's own answers) are
// read with ReaderOptions::each_data_line, which hands every data line on as soon as it is read.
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
#include "base/line_reader.h"

namespace base::sse {

// Lines are read by base::LineReader; its names are at hand here too.
using base::ByteSource;
using base::kLineTooLong;
using base::StreamSource;

// Appends one event to `out`: "event: <type>\n" (left out when `type` is empty), then
// "data: <line>\n" for each line of `data` (one line for the usual one-line JSON), then "\n".
void AppendFrame(std::string& out, std::string_view type, std::string_view data);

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

  // Writes the frame of AppendFrame and flushes. Returns false without writing once the stream
  // is closed, and false when the write fails (the client left).
  bool Send(std::string_view type, std::string_view data);

  // Writes bytes that are already whole frames (or the stream's own end line) and flushes, with
  // Send's results. For callers that build their frames in a buffer they keep.
  bool SendRaw(std::string_view frames);

  // Ends the stream for every copy; later Sends write nothing. Idempotent.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One event of a stream.
struct Event {
  std::string type;  // the "event" field; empty when the event named none
  std::string data;  // the "data" fields joined with "\n"
  std::string id;    // the last "id" field seen so far in the stream
};

// How a Reader splits its stream; the defaults are the standard's rules except that only a line
// feed (with or without a carriage return before it) ends a line.
struct ReaderOptions {
  // Every data line is an event of its own, delivered as soon as the line is read, with the type
  // named so far in its frame: the lines of a frame are not joined, and no blank line is needed.
  bool each_data_line = false;
  // A carriage return alone ends a line too, as the standard allows; a line feed right after it
  // belongs to the same line end, also when it arrives in a later read.
  bool lone_cr_ends_line = false;
  // An event that names its type but carries no data is delivered too, with empty data.
  bool named_without_data = false;
  // A data line counts only when a blank follows its colon ("data: ..."); other data lines are
  // skipped, as readers that look for that exact prefix do.
  bool data_blank_required = false;
};

// Splits a byte source into events: "field: value" lines, an empty line ending each event,
// lines starting with ":" ignored as comments, one blank after the colon dropped, a field name
// without a colon taken with an empty value, a byte-order mark at the start ignored. An event
// without data is not delivered, nor is one cut off by the end of the input. Lines follow
// base::LineReader's rules (LF or CRLF; a line and its line feed fit in `max_buffer` bytes).
// ReaderOptions change some of these rules. Not thread-safe.
class Reader {
 public:
  Reader(ByteSource source, size_t max_buffer, ReaderOptions options = {});

  // Reads the next event. False at the end of the input or on an error (see err()).
  bool Scan();
  const Event& event() const { return event_; }
  const std::optional<base::Error>& err() const { return lines_.err(); }

 private:
  base::LineReader lines_;
  ReaderOptions options_;
  bool first_line_ = true;
  std::string last_id_;
  std::string type_;  // the type named so far in the frame being read
  Event event_;
};

}  // namespace base::sse

#endif  // RUVO_BASE_SSE_H_
