#pragma once
// The JSON document the dashboard page polls: shares, money, rates,
// latencies, fallbacks, targets and the last requests, from a history
// snapshot and a few facts the service knows. Pure: tested without sockets.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/history.hpp"

namespace qf::dashboard {

// One upstream or local server, as the page lists it.
struct TargetFacts {
  std::string name;
  std::string url;
  bool local = false;
  // Unknown until a request reached it.
  std::optional<bool> up;
  // Local pool members only.
  std::optional<std::uint64_t> in_flight;
  std::optional<double> cooldown_secs;
};

struct DashboardFacts {
  std::vector<TargetFacts> targets;
  double uptime_secs = 0;
};

// Compact JSON, object members in ascending byte order.
std::string build_dashboard_document(const HistorySnapshot& history, const DashboardFacts& facts,
                                     std::chrono::system_clock::time_point now);

}  // namespace qf::dashboard
