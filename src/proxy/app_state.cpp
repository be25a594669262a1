/*
 * Copies the shared state for a new configuration holder and builds its price table and outcome
 * sinks.
 */
#include "proxy/app_state.hpp"

namespace qf {

Expected<AppState, Error> AppState::clone() const {
  // Built first, because it is the step that can report an error; nothing is assembled if it does.
  auto pipeline_copy = Pipeline::build(config);
  if (!pipeline_copy) return unexpected(std::move(pipeline_copy).error());
  // The values are positional and must follow the member order of AppState. A member with a
  // default that is left out at the end would silently start afresh instead of being shared.
  return AppState{config,   std::move(*pipeline_copy), http_client, requests_processed, stats, metrics, draining,
                  local_pool, remote_cooldowns,          prices,      history,            outcomes, started,
                  images,   response_cache};
}

std::shared_ptr<const pricing::PriceTable> build_prices(const Config& config) {
  return std::make_shared<const pricing::PriceTable>(config.pricing, pricing::local_model_names(config));
}

std::shared_ptr<outcome::OutcomeSink> build_outcome_sinks(std::shared_ptr<metrics::ServiceMetrics> metrics,
                                                         std::shared_ptr<dashboard::History> history) {
  std::vector<std::shared_ptr<outcome::OutcomeSink>> sinks;
  sinks.push_back(std::make_shared<outcome::MetricsSink>(std::move(metrics)));
  sinks.push_back(std::move(history));
  return std::make_shared<outcome::Fanout>(std::move(sinks));
}

}  // namespace qf
