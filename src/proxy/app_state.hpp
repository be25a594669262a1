#pragma once
// The state shared by every request: immutable configuration, the one
// outgoing HTTP client, and the two pieces of mutable state (the request
// counter and the statistics), each behind its own reader-writer lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "config/config.hpp"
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
  // The image stage's pool, cache and figures; absent while rewriting is off.
  std::shared_ptr<images::ImageRewriter> images;

  // Deep-copies the configuration and rebuilds the pipeline; the client, the
  // counter, the statistics, the metrics, the draining flag, the local
  // pool, the remote cooldowns and the image stage are shared with the original.
  Expected<AppState, Error> clone() const;
};

using AppStatePtr = std::shared_ptr<const AppState>;

}  // namespace qf
