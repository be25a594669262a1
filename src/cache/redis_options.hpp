#pragma once
// Where the Redis store connects and how long it waits. Parsed from a
// redis:// URL (redis_url.hpp) or filled in directly.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qf::cache {

struct RedisOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 6379;
  int db = 0;
  // Redis 6 ACL user; without one, AUTH sends only the password.
  std::optional<std::string> username;
  std::optional<std::string> password;

  // A connect attempt (resolving, TCP, AUTH and SELECT) that takes longer is given up.
  std::chrono::milliseconds connect_timeout{1000};
  // A command with no reply by then fails, and its connection is dropped:
  // a cache that answers slower than this is worse than no cache.
  std::chrono::milliseconds command_timeout{250};
  // At most one connect attempt per worker loop in this period.
  std::chrono::milliseconds reconnect_interval{1000};

  // Put before every key, so that several services can share one database.
  std::string key_prefix = "quillfen:";
};

}  // namespace qf::cache
