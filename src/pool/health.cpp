/*
 * Steps the cooldown from the last one: 5, 10, 20, 40, then 60.
 */
#include "pool/health.hpp"

#include <algorithm>

namespace qf::pool {

std::chrono::seconds next_cooldown(std::chrono::seconds previous) {
  if (previous.count() <= 0) return kFirstCooldown;
  return std::min(previous * 2, kLongestCooldown);
}

}  // namespace qf::pool
