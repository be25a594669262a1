#pragma once
// The statistics document: every counter of the store, the configured
// upstreams (without their keys) and a few configuration facts.

#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "stats/stats.hpp"

namespace qf {

// Compact JSON; the members of every object in ascending byte order.
std::string build_stats_document(const Stats& stats, std::uint64_t requests_processed,
                                 const Config& config);

}  // namespace qf
