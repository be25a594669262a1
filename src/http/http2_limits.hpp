#pragma once
// What an h2c connection allows a client, given to the session so that tests
// can use other values.

#include <cstddef>

#include "http/connection.hpp"

namespace qf::net::detail {

// Fields of one request's header list, pseudo-header fields included. Clients
// of this service send a few dozen at most; the cap bounds what a stream can
// make the connection hold (each field is two strings) far below what the
// octet limit alone allows (2,000 fields of 32 octets each).
inline constexpr std::size_t kMaxHeaderFields = 100;
// What every field adds to the header list size besides its name and value
// (RFC 7541, section 4.1).
inline constexpr std::size_t kHeaderFieldOverhead = 32;

struct Http2Limits {
  std::size_t header_list_size = kHeaderLimit;  // counted as RFC 7541 counts it
  std::size_t header_fields = kMaxHeaderFields;
};

// `buffer` holds every byte read so far, the client preface included.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, ReadBuffer buffer,
                                         std::shared_ptr<const Router> router, Http2Limits limits);

}  // namespace qf::net::detail
