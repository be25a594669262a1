/*
 * Writes the warning for a refused request, passing the error text through log::excerpt before it
 * is logged.
 */
#include "proxy/refusal.hpp"

namespace qf {
namespace {

constexpr std::string_view kRefused = "Request refused: route={} status={} error={}";

}  // namespace

void log_refusal(log::Fields fields, std::string_view route, unsigned status, std::string_view error_text) {
  log::warn_with(fields, log::kServer, kRefused, route, status, log::excerpt(error_text));
}

}  // namespace qf
