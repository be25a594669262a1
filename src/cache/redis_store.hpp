#pragma once
// The response cache's store on a Redis server: GET and SET ... EX, with
// Redis's own expiry. One connection per worker loop, made on first use and
// remade in the background after a failure; while there is none, lookups
// fail at once (the cache treats them as misses) rather than waiting.

#include <cstdint>
#include <memory>

#include "cache/redis_options.hpp"
#include "cache/redis_url.hpp"
#include "cache/store.hpp"

namespace qf::cache {

class RedisShared;

class RedisStore final : public Store {
 public:
  // Never connects here: a server down at startup only means errors until it is up.
  explicit RedisStore(RedisOptions options);
  ~RedisStore() override;
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  std::string_view backend() const override;
  boost::asio::awaitable<Lookup> get(std::string key) override;
  boost::asio::awaitable<bool> put(std::string key, std::string value, std::chrono::seconds ttl) override;

  // Gets and puts that failed (errors and false), from every worker so far.
  std::uint64_t errors() const;

 private:
  std::shared_ptr<RedisShared> shared_;
};

std::unique_ptr<Store> make_redis_store(RedisOptions options);

}  // namespace qf::cache
