#pragma once
// How one request ended, as one record: the request finishes it once and
// hands it to the sinks (metrics, the dashboard's history), so that no sink
// is fed from the request path's own call sites.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "metrics/service_metrics.hpp"
#include "pricing/prices.hpp"

namespace qf::outcome {

inline constexpr std::size_t kFallbackReasons = 6;

// What the response cache did for the request (None: off, or not a cacheable route).
enum class CacheUse : std::uint8_t { None, Hit, Miss, Bypass };

// Views into the finishing request; a sink copies what it keeps.
struct RequestOutcome {
  metrics::Route route = metrics::kRouteNone;
  bool streamed = false;
  // The model the client asked for, and the one the request went to after
  // the routing rules.
  std::string_view requested_model;
  std::string_view model;
  // Interned once by the request, for the metrics sink.
  metrics::LabelId model_label = 0;
  metrics::LabelId profile_label = 0;
  bool tokens_seen = false;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // The answer's status (0 when none was sent).
  unsigned status = 0;
  metrics::Outcome result = metrics::kOutcomeOk;
  std::string_view error_type;
  std::chrono::nanoseconds duration{};
  std::optional<std::chrono::nanoseconds> first_chunk;
  // The proxy's own time, waits on the upstream excluded.
  std::chrono::nanoseconds overhead{};
  // Moves to another target, counted per reason.
  std::array<std::uint8_t, kFallbackReasons> fallbacks{};
  pricing::Money money;
  CacheUse cache = CacheUse::None;
  std::chrono::system_clock::time_point finished_at{};

  bool fell_back() const {
    for (auto n : fallbacks) {
      if (n != 0) return true;
    }
    return false;
  }
};

class OutcomeSink {
 public:
  virtual ~OutcomeSink() = default;
  // Called on the worker that finished the request; keep it to a few additions.
  virtual void record(const RequestOutcome& outcome) = 0;
};

// The service's metric families.
class MetricsSink final : public OutcomeSink {
 public:
  explicit MetricsSink(std::shared_ptr<metrics::ServiceMetrics> metrics) : metrics_(std::move(metrics)) {}
  void record(const RequestOutcome& outcome) override;

 private:
  std::shared_ptr<metrics::ServiceMetrics> metrics_;
};

// Every sink, in order.
class Fanout final : public OutcomeSink {
 public:
  explicit Fanout(std::vector<std::shared_ptr<OutcomeSink>> sinks) : sinks_(std::move(sinks)) {}
  void record(const RequestOutcome& outcome) override {
    for (const auto& sink : sinks_) sink->record(outcome);
  }

 private:
  std::vector<std::shared_ptr<OutcomeSink>> sinks_;
};

}  // namespace qf::outcome
