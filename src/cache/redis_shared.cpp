#include "cache/redis_shared.hpp"

#include <fmt/format.h>

namespace qf::cache {
namespace {

constexpr std::string_view kCause = "{} (Redis at {}:{}, {} errors so far)";
constexpr std::string_view kBackend = "redis";

}  // namespace

void RedisShared::failed(std::string_view reason) {
  const std::uint64_t count = errors_.fetch_add(1, std::memory_order_relaxed) + 1;
  // The cause is formatted only for the line that goes out.
  log_.failed(kBackend, [&] { return fmt::format(kCause, reason, options_.host, options_.port, count); });
}

}  // namespace qf::cache
