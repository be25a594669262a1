#include "cache/redis_shared.hpp"

#include "log/logging.hpp"

namespace qf::cache {
namespace {

constexpr std::string_view kFailing =
    "Redis cache at {}:{} failing: {} ({} errors so far; requests go on without the cache, next report in a minute at "
    "the earliest)";

constexpr std::chrono::minutes kLogInterval{1};

}  // namespace

void RedisShared::failed(std::string_view reason) {
  const std::uint64_t count = errors_.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto quiet_until = quiet_until_.load(std::memory_order_relaxed);
  if (now < quiet_until) return;
  const auto next = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLogInterval).count();
  // Of several threads failing at once, one reports.
  if (!quiet_until_.compare_exchange_strong(quiet_until, next, std::memory_order_relaxed)) return;
  log::warn(log::kServer, kFailing, options_.host, options_.port, reason, count);
}

}  // namespace qf::cache
