#include "proxy/app_state.hpp"

namespace qf {

Expected<AppState, Error> AppState::clone() const {
  auto pipeline_copy = Pipeline::build(config);
  if (!pipeline_copy) return unexpected(std::move(pipeline_copy).error());
  return AppState{config, std::move(*pipeline_copy), http_client, requests_processed, stats, metrics, draining,
                  local_pool, remote_cooldowns, images};
}

}  // namespace qf
