// The HTTP server's request parser, on Beast's: the one place outside the connection code that
// includes Beast, and only the connection code includes it. Not for use outside base/http_*.cc.
#ifndef RUVO_BASE_HTTP_REQUEST_PARSER_H_
#define RUVO_BASE_HTTP_REQUEST_PARSER_H_

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/http_header.h"

namespace base::http::internal {

// The largest request head (request line and fields) a client may send.
inline constexpr uint32_t kMaxHeaderBytes = (1 << 20) + 4096;

// Beast's parser, delivering the request line and fields as plain strings and appending body
// bytes (chunked or not) to `body`.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(kMaxHeaderBytes);
    // Limits are the handler's business (MaxBytesReader). Beast 1.74 compares the declared
    // length against an empty limit as if it were smaller, so "no limit" is the largest one.
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(true);
  }

  std::string method;
  std::string target;
  int version = 11;
  Header header;
  std::string body;  // decoded body bytes not yet handed on

 private:
  static std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method_str,
                       boost::beast::string_view target_str, int v,
                       boost::beast::error_code&) override {
    method = View(method_str);
    target = View(target_str);
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override {
    if (!header_done_) header.Add(View(name), View(value));  // trailers are dropped
  }
  void on_header_impl(boost::beast::error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view b, boost::beast::error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view b,
                            boost::beast::error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  bool header_done_ = false;
};

}  // namespace base::http::internal

#endif  // RUVO_BASE_HTTP_REQUEST_PARSER_H_
