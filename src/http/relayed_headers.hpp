#pragma once
// The headers of an upstream's answer that a relayed answer passes on to the
// client: its rate limits and how long to back off. The rest of the
// upstream's head belongs to that hop.

#include <string_view>

#include "http/http_message.hpp"

namespace qf::net {

// Lower-case name begins with "x-ratelimit-" or "x-request-limit", and the
// value is tabs and 0x20..0x7E only.
bool is_rate_limit_header(std::string_view name, std::string_view value);

// Appends every qualifying rate-limit header of `from`, in order.
void copy_rate_limit_headers(const Headers& from, Headers& to);
// Appends "retry-after" and "retry-after-ms" of `from` (visible ASCII), so a
// client backs off as the upstream asked.
void copy_retry_headers(const Headers& from, Headers& to);
// Both of the above: what an upstream answer passes on to the client.
void copy_relayed_headers(const Headers& from, Headers& to);

}  // namespace qf::net
