#include "cache/redis_shared.hpp"

#include "log/logging.hpp"

namespace qf::cache {
namespace {

// The same line, target and cadence as the other stores' failures.
constexpr std::string_view kTarget = "quillfen::cache";
constexpr std::string_view kStoreFailed = "{} cache store failed, skipping the cache: {}";
constexpr std::string_view kCause = "{} (Redis at {}:{}, {} errors so far)";
constexpr std::string_view kBackend = "redis";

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
  log::warn(kTarget, kStoreFailed, kBackend, fmt::format(kCause, reason, options_.host, options_.port, count));
}

}  // namespace qf::cache
