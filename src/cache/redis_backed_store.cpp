// The Redis backend as `cache.backend: redis` names it. A URL that does not
// parse leaves a store that fails every call: the cache is skipped (fails
// open) and the cause logged, as for a server that cannot be reached.
#include <string>

#include "cache/failure_log.hpp"
#include "cache/redis_store.hpp"
#include "cache/redis_url.hpp"
#include "cache/store_factory.hpp"

namespace qf::cache {
namespace {

constexpr std::string_view kRedis = "redis";

class UnusableRedisStore final : public Store {
 public:
  explicit UnusableRedisStore(std::string cause) : cause_(std::move(cause)) {}

  std::string_view backend() const override { return kRedis; }
  boost::asio::awaitable<Lookup> get(std::string) override {
    failures_.failed(kRedis, cause_);
    co_return Lookup{LookupStatus::error, {}};
  }
  boost::asio::awaitable<bool> put(std::string, std::string, std::chrono::seconds) override {
    failures_.failed(kRedis, cause_);
    co_return false;
  }

 private:
  std::string cause_;
  FailureLog failures_;
};

}  // namespace

std::unique_ptr<Store> make_redis_backed_store(const CacheConfig& config) {
  auto options = parse_redis_url(config.redis_url);
  if (!options) return std::make_unique<UnusableRedisStore>(options.error().message());
  return make_redis_store(std::move(*options));
}

}  // namespace qf::cache
