// Private to base's HTTP server sources: the Boost.Beast and Asio headers they use. Keep this
// out of every public header; each file that includes it compiles slowly.
#ifndef RUVO_BASE_ASIO_H_
#define RUVO_BASE_ASIO_H_

// Debian's Boost 1.74 Asio uses std::exchange without including <utility>, which C++23's
// standard headers no longer pull in for it.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <utility>

#endif  // RUVO_BASE_ASIO_H_
