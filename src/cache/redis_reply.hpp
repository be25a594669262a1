#pragma once
// What a Redis command comes back with: the server's reply (which may be an
// error reply), or a fault of the connection that never let it arrive.

#include <string>

#include "error/expected.hpp"

namespace qf::cache {

struct RedisReply {
  enum class Kind { string, nil, status, integer, error, other };
  Kind kind = Kind::nil;
  std::string text;  // string, status and error replies; the digits of an integer
};

struct RedisFault {
  enum class Kind {
    unavailable,  // no connection to send it on (down, or waiting to reconnect)
    timed_out,    // no reply within the command time-out
    lost,         // the connection closed before the reply came
    cancelled,    // the caller stopped waiting
  };
  Kind kind = Kind::unavailable;
  // Why, for the log: never a key's or a value's bytes.
  std::string reason;
};

using RedisResult = Expected<RedisReply, RedisFault>;

}  // namespace qf::cache
