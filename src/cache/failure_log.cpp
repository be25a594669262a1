/*
 * Lets one failure line through per interval, using a single atomic time of the last line, and
 * writes it as a warning.
 */
#include "cache/failure_log.hpp"

#include "log/logging.hpp"

namespace qf::cache {
namespace {

constexpr std::string_view kStoreFailed = "{} cache store failed, skipping the cache: {}";

}  // namespace

bool FailureLog::due() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  auto last = last_ns_.load(std::memory_order_relaxed);
  const std::int64_t interval = std::chrono::nanoseconds(kInterval).count();
  // INT64_MIN means nothing was logged yet; it is tested first because subtracting it would
  // overflow.
  if (last != INT64_MIN && now - last < interval) return false;
  // Fails if another thread has stored its time since the load.
  return last_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

void FailureLog::write(std::string_view backend, std::string_view cause) {
  log::warn(kCacheTarget, fmt::runtime(kStoreFailed), backend, cause);
}

}  // namespace qf::cache
