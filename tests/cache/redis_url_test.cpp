#include <gtest/gtest.h>

#include <string>

#include "cache/redis_url.hpp"

namespace qf::cache {
namespace {

struct Accepted {
  std::string url;
  std::string host;
  std::uint16_t port;
  int db;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

TEST(RedisUrl, ReadsEveryPart) {
  const Accepted cases[] = {
      {"redis://127.0.0.1", "127.0.0.1", 6379, 0, std::nullopt, std::nullopt},
      {"redis://cache.internal:6380", "cache.internal", 6380, 0, std::nullopt, std::nullopt},
      {"redis://localhost:6379/0", "localhost", 6379, 0, std::nullopt, std::nullopt},
      {"redis://localhost/", "localhost", 6379, 0, std::nullopt, std::nullopt},
      {"redis://localhost/15", "localhost", 6379, 15, std::nullopt, std::nullopt},
      {"redis://:s3cret@10.0.0.5:7000/2", "10.0.0.5", 7000, 2, std::nullopt, "s3cret"},
      {"redis://alice:pw@host", "host", 6379, 0, "alice", "pw"},
      {"REDIS://Host:1", "Host", 1, 0, std::nullopt, std::nullopt},
      {"redis://[::1]:6390/1", "::1", 6390, 1, std::nullopt, std::nullopt},
      {"redis://[::1]", "::1", 6379, 0, std::nullopt, std::nullopt},
      // Encoded, and the unencoded '@' of a password: the host follows the last one.
      {"redis://bob:p%40ss%3Aw%2Fd@h:2", "h", 2, 0, "bob", "p@ss:w/d"},
      {"redis://:a@b@h", "h", 6379, 0, std::nullopt, "a@b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_redis_url(c.url);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->db, c.db);
    EXPECT_EQ(parsed->username, c.username);
    EXPECT_EQ(parsed->password, c.password);
    // The rest keeps its defaults.
    EXPECT_EQ(parsed->key_prefix, "quillfen:");
    EXPECT_EQ(parsed->command_timeout, std::chrono::milliseconds(250));
  }
}

TEST(RedisUrl, RefusesWhatItCannotServeAndSaysWhy) {
  const std::pair<std::string, std::string> cases[] = {
      {"rediss://cache:6380", "rediss:// (TLS) is not supported"},
      {"REDISS://cache", "rediss:// (TLS) is not supported"},
      {"unix:///run/redis.sock", "unix sockets are not supported"},
      {"http://cache:6379", "must start with redis://"},
      {"cache:6379", "must start with redis://"},
      {"", "must start with redis://"},
      {"redis://", "has no host"},
      {"redis://:pw@", "has no host"},
      {"redis://:6379", "has no host"},
      {"redis://host:", "invalid port"},
      {"redis://host:0", "invalid port"},
      {"redis://host:65536", "invalid port"},
      {"redis://host:12ab", "invalid port"},
      {"redis://host:-1", "invalid port"},
      {"redis://[::1", "unclosed '['"},
      {"redis://[::1]x", "invalid port"},
      {"redis://host/x", "invalid database number"},
      {"redis://host/-1", "invalid database number"},
      {"redis://host/99999999999", "invalid database number"},
      {"redis://host?timeout=1", "query or fragment"},
      {"redis://host#x", "query or fragment"},
      {"redis://alice@host", "user without a password"},
      {"redis://alice:@host", "user without a password"},
      {"redis://:p%4@host", "invalid percent escape"},
      {"redis://:p%zz@host", "invalid percent escape"},
  };
  for (const auto& [url, reason] : cases) {
    SCOPED_TRACE(url);
    auto parsed = parse_redis_url(url);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message().find(reason), std::string::npos) << parsed.error().message();
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Config);
  }
}

TEST(RedisUrl, NeverQuotesThePassword) {
  auto parsed = parse_redis_url("redis://alice:hunter2@host:99999");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace qf::cache
