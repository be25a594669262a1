/*
 * Builds the metrics text by appending block after block to one string: the recorded registry
 * first, then gauges worked out at the moment of the call, then the process figures. Rate-limit
 * samples are gathered from the statistics under a shared lock and formatted once it is released.
 * The local pool, image and response cache blocks appear only when the state holds those objects.
 */
#include "proxy/metrics_document.hpp"

#include <charconv>
#include <cmath>
#include <shared_mutex>
#include <vector>

#include "metrics/exposition.hpp"
#include "metrics/process.hpp"

namespace qf {
namespace {

constexpr std::string_view kRateLimitName = "quillfen_upstream_ratelimit_remaining";
constexpr std::string_view kRateLimitHelp =
    "Latest numeric value of each remaining-quota rate-limit header the upstream sent, per model.";
constexpr std::string_view kInFlightName = "quillfen_upstream_in_flight";
constexpr std::string_view kInFlightHelp = "Requests in flight per local server of the pool.";
constexpr std::string_view kCooldownName = "quillfen_upstream_cooldown_seconds";
constexpr std::string_view kCooldownHelp =
    "Seconds until a local server that failed may be chosen again (0 when it may).";
constexpr std::string_view kUpstreamLabel = "upstream";
constexpr std::string_view kGauge = "gauge";
constexpr std::string_view kModelLabel = "gen_ai_request_model";
constexpr std::string_view kHeaderLabel = "header";
// Only the headers that tell what is left ("x-ratelimit-remaining-tokens").
constexpr std::string_view kRemaining = "remaining";

// Accepts the text only when from_chars consumes all of it, so "1500" gives 1500 while "12s", " 5"
// and an empty string give nothing. from_chars also parses "inf" and "nan", which the isfinite
// test turns away.
std::optional<double> numeric(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Models in byte order up to the label cap; a gauge cannot be folded into
// "other", so the rest are left out.
std::vector<metrics::Sample> rate_limit_samples(const Stats& stats, std::size_t max_models) {
  std::vector<metrics::Sample> samples;
  std::size_t models = 0;
  for (const auto& [model, entry] : stats.per_model) {
    // The cap counts models that produced a sample, not models visited. With a cap of 2 and models
    // a, b, c, d of which a has no usable header, the samples are those of b and c.
    if (models == max_models) break;
    bool any = false;
    for (const auto& [header, value] : entry.rate_limits) {
      if (header.find(kRemaining) == std::string::npos) continue;
      const auto number = numeric(value);
      if (!number) continue;
      any = true;
      samples.push_back(
          {{{std::string(kModelLabel), metrics::clean_label_value(model)}, {std::string(kHeaderLabel), header}},
           *number});
    }
    // Counted once however many headers matched, so one model's samples are never cut off halfway.
    if (any) ++models;
  }
  return samples;
}

}  // namespace

std::string build_metrics_document(const AppState& state) {
  std::string out;
  metrics::write_registry(state.metrics->registry(), out);
  std::vector<metrics::Sample> samples;
  {
    // The lock covers only the gathering. samples is declared outside the block so that the text
    // is written without holding up threads that update the statistics.
    std::shared_lock lock(state.stats->mutex);
    samples =
        rate_limit_samples(state.stats->stats, static_cast<std::size_t>(state.config.server.metrics_max_label_values));
  }
  metrics::write_family(kRateLimitName, kRateLimitHelp, kGauge, samples, out);
  if (state.local_pool) {
    std::vector<metrics::Sample> in_flight;
    std::vector<metrics::Sample> cooldown;
    // Both gauges are filled from a single figures() call, so they list the same origins in the
    // same order. They are collected in two vectors because the exposition format keeps the
    // samples of one family together.
    for (const auto& member : state.local_pool->figures()) {
      const std::string origin = metrics::clean_label_value(member.origin);
      in_flight.push_back({{{std::string(kUpstreamLabel), origin}}, static_cast<double>(member.in_flight)});
      cooldown.push_back({{{std::string(kUpstreamLabel), origin}}, member.cooldown_left_secs});
    }
    metrics::write_family(kInFlightName, kInFlightHelp, kGauge, in_flight, out);
    metrics::write_family(kCooldownName, kCooldownHelp, kGauge, cooldown, out);
  }
  if (state.images) state.images->write_metrics(out);
  if (state.response_cache) state.response_cache->write_metrics(out);
  metrics::write_process_figures(metrics::read_process_figures(), out);
  return out;
}

}  // namespace qf
