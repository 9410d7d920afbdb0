// A ResponseWriter that keeps what a handler writes, for calling handlers without a server in
// tests.
#ifndef RUVO_BASE_HTTP_RECORDER_H_
#define RUVO_BASE_HTTP_RECORDER_H_

#include <string>
#include <string_view>

#include "base/http_server.h"

namespace base::http {

class Recorder final : public ResponseWriter {
 public:
  Header& header() override { return headers; }
  void WriteHeader(int status) override {
    if (code == 0) code = status;
  }
  base::Result<void> Write(std::string_view data) override {
    WriteHeader(200);
    body += data;
    return {};
  }
  base::Result<void> Flush() override {
    ++flushes;
    return {};
  }

  int code = 0;  // the status written first; 0 while nothing was written
  std::string body;
  Header headers;
  int flushes = 0;
};

}  // namespace base::http

#endif  // RUVO_BASE_HTTP_RECORDER_H_
