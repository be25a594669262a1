#pragma once
// The /metrics answer: the recorded families, the rate-limit headroom the
// statistics remember, and the process figures.

#include <string>

#include "proxy/app_state.hpp"

namespace qf {

std::string build_metrics_document(const AppState& state);

}  // namespace qf
