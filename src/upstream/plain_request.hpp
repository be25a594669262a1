#pragma once
// A cleartext request as the plain engine sends it: the URL taken apart and
// the request head written byte for byte as curl writes it today (Host first,
// the given headers by curl's rules, Content-Length for a body). Requests
// whose URL or headers curl would rewrite or treat specially are not taken
// apart here: they stay on curl.

#include <optional>
#include <string>
#include <string_view>

#include "upstream/http_client.hpp"

namespace qf::client {

struct PlainUrl {
  std::string host;         // as written; an IPv6 literal without brackets
  unsigned short port = 80;
  std::string host_header;  // Host's value: "[::1]:8080", "example.com"
  std::string target;       // path and query, never empty
  std::string origin;       // "host:port", the key of the connection pool
};

// An "http://" URL curl would send unchanged, else empty: no user part or
// fragment, a plain name or canonical address, a port without leading zeros,
// a path without dot segments and only visible ASCII.
std::optional<PlainUrl> parse_plain_url(std::string_view url);

// True when nothing in the request needs curl's own handling (a Host,
// Content-Length, Transfer-Encoding or Expect header of the caller's, a body
// on HEAD).
bool plain_headers(const Request& request);

// Whether the request carries a body (and so a Content-Length).
bool sends_body(const Request& request);

// The request head, up to and including the blank line.
std::string request_head(const Request& request, const PlainUrl& url);

}  // namespace qf::client
