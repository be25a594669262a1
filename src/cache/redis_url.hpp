#pragma once
// redis://[user:password@]host[:port][/db] → RedisOptions. User and password
// may be percent-encoded; an IPv6 host is written in brackets. Plain TCP
// only: rediss:// (TLS) and unix sockets are refused with a message that
// says so.

#include <string_view>

#include "cache/redis_options.hpp"
#include "error/error.hpp"
#include "error/expected.hpp"

namespace qf::cache {

// Time-outs and the key prefix keep their defaults.
Expected<RedisOptions, Error> parse_redis_url(std::string_view url);

}  // namespace qf::cache
