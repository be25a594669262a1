// Health, statistics, model list and the error answer.
#include "metrics/exposition.hpp"
#include "proxy/metrics_document.hpp"
#include "proxy/models_list.hpp"
#include "stats/stats_document.hpp"
#include "proxy/handlers.hpp"

namespace qf {

namespace {
constexpr std::string_view kHealthBody =
    R"({"service":"quillfen","status":"healthy","version":"0.1.0"})";
// While shutting down: load balancers stop sending here.
constexpr std::string_view kDrainingBody =
    R"({"service":"quillfen","status":"draining","version":"0.1.0"})";
}  // namespace

net::Response error_response(const Error& error) {
  return net::Response::json(error.status(), error.json_body());
}

// The flag is shared between cloned states, so setting it once turns the answer to 503 for each of
// them. A relaxed load is enough because no other data is read on the strength of it.
net::Response health_handler(const AppState& state) {
  if (state.draining->load(std::memory_order_relaxed)) return net::Response::json(503, std::string(kDrainingBody));
  return net::Response::json(200, std::string(kHealthBody));
}

net::Response stats_handler(const AppState& state) {
  // Read before the statistics lock is taken, so the two locks are never held together here. The
  // count and the statistics may therefore differ by requests that finish in between.
  const auto requests = state.requests_processed->read();
  std::string body;
  {
    // Held while the document is built, since it reads the live statistics; the scope ends before
    // the response is made, so writers wait no longer than needed.
    std::shared_lock lock(state.stats->mutex);
    body = build_stats_document(state.stats->stats, requests, state.config);
  }
  return net::Response::json(200, std::move(body));
}

net::Response metrics_handler(const AppState& state) {
  return net::Response::text(200, std::string(metrics::kContentType), build_metrics_document(state));
}

net::Response models_handler(const AppState& state) {
  return net::Response::json(200, build_models_list(state.config));
}

}  // namespace qf
