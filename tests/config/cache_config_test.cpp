// The response cache's keys: off unless asked for, the values each accepts,
// and a profile's own switch.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config.hpp"

namespace qf {
namespace {

TEST(CacheConfig, OffByDefaultAndOnlyExactWithEnabledServes) {
  const auto plain = Config::from_yaml("server: {bind: '127.0.0.1:1'}\n");
  ASSERT_TRUE(plain) << plain.error().debug();
  const auto& cache = plain->cache;
  EXPECT_EQ(cache.mode, CacheMode::Off);
  EXPECT_EQ(cache.backend, CacheBackend::Disk);
  EXPECT_EQ(cache.max_size_mb, 512u);
  EXPECT_EQ(cache.redis_url, "redis://127.0.0.1:6379");
  EXPECT_FALSE(cache.serves());

  struct Case {
    const char* yaml;
    bool serves;
  };
  for (const auto& c : {Case{"cache: {mode: exact}\n", true}, Case{"cache: {mode: exact, enabled: false}\n", false},
                        Case{"cache: {mode: 'off'}\n", false}, Case{"cache: {enabled: true}\n", false}}) {
    const auto config = Config::from_yaml(c.yaml);
    ASSERT_TRUE(config) << c.yaml << config.error().debug();
    EXPECT_EQ(config->cache.serves(), c.serves) << c.yaml;
  }
  const auto redis = Config::from_yaml("cache: {mode: exact, backend: redis, redis_url: 'redis://10.0.0.1:6380/2'}\n");
  ASSERT_TRUE(redis) << redis.error().debug();
  EXPECT_EQ(redis->cache.backend, CacheBackend::Redis);
  EXPECT_EQ(redis->cache.redis_url, "redis://10.0.0.1:6380/2");
}

TEST(CacheConfig, RejectedValues) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"cache: {mode: similar}\n", "unknown variant `similar`, expected `off` or `exact`"},
      {"cache: {backend: memcached}\n", "unknown variant `memcached`, expected `disk` or `redis`"},
      {"cache: {mode: exact, ttl_minutes: 0}\n", "cache.ttl_minutes: must be greater than 0"},
      {"cache: {mode: exact, max_size_mb: 0}\n", "cache.max_size_mb: must be greater than 0"},
      {"cache: {mode: exact, max_size_mb: 2000000}\n", "cache.max_size_mb: must be at most 1048576"},
      {"cache: {mode: exact, backend: redis, redis_url: 'http://x'}\n", "cache.redis_url: must start with `redis://`"},
      {"cache: {mode: exact, cache_dir: ''}\n", "cache_dir must not be empty"},
  };
  for (const auto& c : cases) {
    const auto config = Config::from_yaml(c.yaml);
    ASSERT_FALSE(config) << c.yaml;
    EXPECT_NE(config.error().debug().find(c.message), std::string::npos) << c.yaml << config.error().debug();
  }
  // The same values pass while the cache is off: existing files keep loading.
  EXPECT_TRUE(Config::from_yaml("cache: {ttl_minutes: 0, max_size_mb: 0}\n"));
}

TEST(CacheConfig, ProfileSwitch) {
  const auto config = Config::from_yaml(
      "api_key_profiles:\n"
      "  - {name: a, key: ka, chain: []}\n"
      "  - {name: b, key: kb, chain: [], cache: false}\n");
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_TRUE(config->api_key_profiles[0].cache);
  EXPECT_FALSE(config->api_key_profiles[1].cache);
}

}  // namespace
}  // namespace qf
