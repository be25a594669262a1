/*
 * Finds the eligible member with the lowest load for its weight in one pass that starts at the
 * rotation and wraps round.
 */
#include "pool/member_choice.hpp"

namespace qf::pool {

std::optional<std::size_t> choose_member(std::span<const MemberView> members, std::uint64_t rotation) {
  const std::size_t count = members.size();
  if (count == 0) return std::nullopt;
  const std::size_t first = static_cast<std::size_t>(rotation % count);
  std::optional<std::size_t> best;
  for (std::size_t step = 0; step < count; ++step) {
    const std::size_t i = (first + step) % count;
    const auto& member = members[i];
    if (!member.eligible) continue;
    if (!best) {
      best = i;
      continue;
    }
    // a/wa < b/wb without division: a*wb < b*wa.
    const auto& current = members[*best];
    const std::uint64_t mine = std::uint64_t{member.in_flight} * current.weight;
    const std::uint64_t theirs = std::uint64_t{current.in_flight} * member.weight;
    // Strictly less, so a tie keeps the member met first: 4 in flight at weight 2 against 2 at
    // weight 1 compares 4 with 4.
    if (mine < theirs) best = i;
  }
  return best;
}

}  // namespace qf::pool
