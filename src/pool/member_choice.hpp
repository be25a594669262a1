#pragma once
// Which pool member takes the next request: a pure function of the members'
// state, so the balancing rules are tested without sockets.

#include <cstdint>
#include <optional>
#include <span>

namespace qf::pool {

struct MemberView {
  std::uint32_t in_flight = 0;
  std::uint32_t weight = 1;
  // Serves the model, is not set aside and was not tried for this request.
  bool eligible = true;
};

// The eligible member with the fewest requests in flight per unit of weight.
// Among equals the first one at or after `rotation` (modulo the count) wins,
// so a counter that advances per request spreads ties over all of them.
std::optional<std::size_t> choose_member(std::span<const MemberView> members, std::uint64_t rotation);

}  // namespace qf::pool
