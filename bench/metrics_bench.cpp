// The metrics one chat request records, on series that already exist: its
// model and profile interned, the request counter, in-flight gauge, token,
// duration and overhead histograms and the upstream gauge. The budget is
// 100 ns per request.

#include <benchmark/benchmark.h>

#include <chrono>

#include "metrics/service_metrics.hpp"

namespace {

using namespace qf::metrics;
using namespace std::chrono_literals;

// What a request records from start to end; a streamed one also the stream
// gauge and its first chunk. The model and profile are interned once, as the
// request's trace does.
void record_one_request(ServiceMetrics& m, bool streamed) {
  m.request_started();
  const LabelId model = m.model_label("gpt-4o-mini-2024-07-18");
  const LabelId profile = m.profile_label("team-backend");
  if (streamed) m.stream_opened();
  m.record_upstream_up("http://127.0.0.1:8081", true);
  m.record_request(kRequestChatRemote, 200);
  m.record_tokens(kRouteRemote, model, profile, 1200, 350);
  m.record_operation(kRouteRemote, model, kOutcomeOk, "", 850ms);
  if (streamed) {
    m.record_first_chunk(kRouteRemote, model, kOutcomeOk, "", 120ms);
    m.stream_closed();
  }
  m.record_overhead(kRouteRemote, 42us);
  m.request_ended();
}

void BM_RecordOneRequest(benchmark::State& state) {
  static ServiceMetrics metrics(100);
  for (auto _ : state) record_one_request(metrics, false);
}
// Two threads: the workers of a two-core machine, each in its own shard.
BENCHMARK(BM_RecordOneRequest)->Threads(1)->Threads(2);

void BM_RecordStreamedRequest(benchmark::State& state) {
  static ServiceMetrics metrics(100);
  for (auto _ : state) record_one_request(metrics, true);
}
BENCHMARK(BM_RecordStreamedRequest);

}  // namespace

BENCHMARK_MAIN();
