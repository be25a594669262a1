#pragma once
// How long a failing member is set aside, and what counts as a failure.

#include <chrono>
#include <cstdint>

namespace qf::pool {

inline constexpr std::chrono::seconds kFirstCooldown{5};
inline constexpr std::chrono::seconds kLongestCooldown{60};
// How often a member that is set aside is probed.
inline constexpr std::chrono::seconds kProbeInterval{2};

// The cooldown after `previous` (zero: the member had not failed since its
// last success): 5 s, then doubling up to 60 s.
std::chrono::seconds next_cooldown(std::chrono::seconds previous);

// An answer status that sets the member aside: the server itself failed.
constexpr bool is_server_failure(unsigned status) { return status >= 500 && status <= 599; }
// An answer status another member may do better with, when there is one.
constexpr bool is_retryable_status(unsigned status) { return status == 502 || status == 503; }

}  // namespace qf::pool
