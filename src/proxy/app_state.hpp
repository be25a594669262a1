#pragma once
// The state shared by every request: immutable configuration, the one
// outgoing HTTP client, and the two pieces of mutable state (the request
// counter and the statistics), each behind its own reader-writer lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "cache/response_cache.hpp"
#include "config/config.hpp"
#include "dashboard/history.hpp"
#include "outcome/request_outcome.hpp"
#include "pricing/prices.hpp"
#include "metrics/service_metrics.hpp"
#include "error/error.hpp"
#include "error/expected.hpp"
#include "image/image_rewriter.hpp"
#include "pool/local_pool.hpp"
#include "pool/remote_failover.hpp"
#include "proxy/pipeline.hpp"
#include "upstream/http_client.hpp"
#include "stats/stats.hpp"

namespace qf {

struct RequestCounter {
  mutable std::shared_mutex mutex;
  std::uint64_t value = 0;

  void increment() {
    std::unique_lock lock(mutex);
    ++value;
  }
  std::uint64_t read() const {
    std::shared_lock lock(mutex);
    return value;
  }
};

struct SharedStats {
  mutable std::shared_mutex mutex;
  Stats stats;

  // Runs `update(stats)` under the write lock; keep it to a few additions.
  template <class F>
  void write(F&& update) {
    std::unique_lock lock(mutex);
    update(stats);
  }
};

struct AppState {
  Config config;
  Pipeline pipeline;
  std::shared_ptr<client::HttpClient> http_client;
  std::shared_ptr<RequestCounter> requests_processed;
  std::shared_ptr<SharedStats> stats;
  // Recorded without locks (per-thread shards); read by /metrics.
  std::shared_ptr<metrics::ServiceMetrics> metrics;
  // Set once the service has begun its graceful shutdown (health answers 503).
  std::shared_ptr<std::atomic<bool>> draining = std::make_shared<std::atomic<bool>>(false);
  // The local servers with their health and requests in flight; without it
  // the local server is `llm.endpoint` alone.
  std::shared_ptr<pool::LocalPool> local_pool;
  // Remote upstreams passed over for a while because they asked for a pause.
  std::shared_ptr<pool::RemoteCooldowns> remote_cooldowns;
  // List prices from the configuration (rebuilt on reload).
  std::shared_ptr<const pricing::PriceTable> prices = std::make_shared<const pricing::PriceTable>();
  // The last hour of requests, for the dashboard.
  std::shared_ptr<dashboard::History> history = std::make_shared<dashboard::History>();
  // Where each finished request's outcome goes: the metrics and the history.
  std::shared_ptr<outcome::OutcomeSink> outcomes;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // The image stage's pool, cache and figures; absent while rewriting is off.
  std::shared_ptr<images::ImageRewriter> images;

  // The response cache with its store and figures; absent while it is off.
  std::shared_ptr<cache::ResponseCache> response_cache;

  // Deep-copies the configuration and rebuilds the pipeline; the client, the
  // counter, the statistics, the metrics, the draining flag, the local
  // pool, the remote cooldowns, the prices, the history, the outcome sinks,
  // the image stage and the response cache are shared with the original.
  Expected<AppState, Error> clone() const;
};

using AppStatePtr = std::shared_ptr<const AppState>;

// The price table of a configuration.
std::shared_ptr<const pricing::PriceTable> build_prices(const Config& config);
// The sinks every request's outcome goes to.
std::shared_ptr<outcome::OutcomeSink> build_outcome_sinks(std::shared_ptr<metrics::ServiceMetrics> metrics,
                                                         std::shared_ptr<dashboard::History> history);

}  // namespace qf
