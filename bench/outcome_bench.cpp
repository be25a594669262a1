// What finishing one chat request costs: the metric calls a request made
// before the outcome record existed, against the record built, priced and
// handed to both sinks (metrics and the dashboard's history). Run with a
// fixed iteration count under valgrind (cachegrind) for instructions per
// request; the two fixed counts per case cancel start-up out.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "dashboard/history.hpp"
#include "metrics/service_metrics.hpp"
#include "outcome/request_outcome.hpp"
#include "pricing/prices.hpp"

namespace {

using namespace qf;
using namespace std::chrono_literals;

constexpr std::string_view kModel = "gpt-4o-mini-2024-07-18";

struct Labels {
  metrics::LabelId model;
  metrics::LabelId profile;
};

Labels labels(metrics::ServiceMetrics& m) { return {m.model_label(kModel), m.profile_label("team-backend")}; }

// The request's end as the trace recorded it before: tokens when the answer
// came, then duration and overhead.
void BM_MetricCalls(benchmark::State& state) {
  static metrics::ServiceMetrics m(100);
  const auto l = labels(m);
  for (auto _ : state) {
    m.record_tokens(metrics::kRouteRemote, l.model, l.profile, 1200, 350);
    m.record_operation(metrics::kRouteRemote, l.model, metrics::kOutcomeOk, "", 850ms);
    m.record_overhead(metrics::kRouteRemote, 42us);
  }
}

// The same end through the outcome record: the model names the trace now
// keeps, the price, and both sinks.
void BM_OutcomeRecord(benchmark::State& state) {
  static auto m = std::make_shared<metrics::ServiceMetrics>(100);
  static auto history = std::make_shared<dashboard::History>();
  static outcome::Fanout sinks({std::make_shared<outcome::MetricsSink>(m), history});
  static const pricing::PriceTable prices = [] {
    PricingConfig config;
    config.models[std::string(kModel)] = {0.15, 0.60, 0.075};
    return pricing::PriceTable(config, {"local-model"});
  }();
  const auto l = labels(*m);
  std::string requested;
  std::string model;
  for (auto _ : state) {
    requested = kModel;
    model = kModel;
    outcome::RequestOutcome record;
    record.route = metrics::kRouteRemote;
    record.requested_model = requested;
    record.model = model;
    record.model_label = l.model;
    record.profile_label = l.profile;
    record.tokens_seen = true;
    record.input_tokens = 1200;
    record.output_tokens = 350;
    record.status = 200;
    record.duration = 850ms;
    record.overhead = 42us;
    record.money = prices.remote_answer(model, {1200, 350, 0});
    record.finished_at = std::chrono::system_clock::now();
    sinks.record(record);
    benchmark::DoNotOptimize(record);
  }
}

BENCHMARK(BM_MetricCalls);
BENCHMARK(BM_OutcomeRecord);
// Fixed counts for instruction counting (--benchmark_filter=/iterations).
BENCHMARK(BM_MetricCalls)->Iterations(100000);
BENCHMARK(BM_MetricCalls)->Iterations(200000);
BENCHMARK(BM_OutcomeRecord)->Iterations(100000);
BENCHMARK(BM_OutcomeRecord)->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
