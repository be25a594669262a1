// STUB, to be deleted when the Redis store lands: until then the redis
// backend is a store that fails every call, so the cache is skipped (fails
// open) and counted under backend="redis". The real make_redis_backed_store
// parses config.redis_url and calls make_redis_store.
#include "cache/failure_log.hpp"
#include "cache/store_factory.hpp"

namespace qf::cache {
namespace {

constexpr std::string_view kRedis = "redis";
constexpr std::string_view kNotBuilt = "this build has no Redis store";

class UnavailableRedisStore final : public Store {
 public:
  std::string_view backend() const override { return kRedis; }
  boost::asio::awaitable<Lookup> get(std::string) override {
    failures_.failed(kRedis, kNotBuilt);
    co_return Lookup{LookupStatus::error, {}};
  }
  boost::asio::awaitable<bool> put(std::string, std::string, std::chrono::seconds) override {
    failures_.failed(kRedis, kNotBuilt);
    co_return false;
  }

 private:
  FailureLog failures_;
};

}  // namespace

std::unique_ptr<Store> make_redis_backed_store(const CacheConfig&) { return std::make_unique<UnavailableRedisStore>(); }

}  // namespace qf::cache
