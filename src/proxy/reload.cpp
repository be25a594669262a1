/*
 * Compares two configurations setting by setting and collects the names of those that differ, in
 * the order of the checks. The names are string literals, so the returned views outlive both
 * configurations. A new start-up setting needs its own check here to be reported.
 */
#include "proxy/reload.hpp"

namespace qf {

std::vector<std::string_view> settings_needing_restart(const Config& running, const Config& next) {
  std::vector<std::string_view> changed;
  const auto& a = running.server;
  const auto& b = next.server;
  if (a.bind != b.bind) changed.push_back("server.bind");
  if (a.upstream_timeout_secs != b.upstream_timeout_secs) changed.push_back("server.upstream_timeout_secs");
  if (a.max_buffered_upstream_bytes != b.max_buffered_upstream_bytes) {
    changed.push_back("server.max_buffered_upstream_bytes");
  }
  if (a.stats_max_models != b.stats_max_models) changed.push_back("server.stats_max_models");
  if (a.metrics_max_label_values != b.metrics_max_label_values) changed.push_back("server.metrics_max_label_values");
  if (a.http2_body_budget_bytes != b.http2_body_budget_bytes) changed.push_back("server.http2_body_budget_bytes");
  // Compared as a whole: one differing logging value reports the section once.
  if (!(running.logging == next.logging)) changed.push_back("logging");
  return changed;
}

}  // namespace qf
