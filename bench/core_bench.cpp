// Request-path logic without I/O: the local cut of a large conversation and
// the statistics document of a busy store.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "routing/local_budget.hpp"
#include "stats/stats_document.hpp"

namespace {

// Times two pure computations on data built once before the loop, so set-up stays out of the
// figures. One cuts a 1 MiB conversation with truncate_for_local, the other turns filled Stats
// into a document.
void BM_TruncateForLocal1MiB(benchmark::State& state) {
  std::vector<qf::types::ChatMessage> messages;
  std::size_t bytes = 0;
  // At 2048 bytes a message the loop stops after 512: index 0 is the system message, odd ones are
  // the user's, even ones the assistant's, so the last (511) is a user message.
  for (int i = 0; bytes < (1u << 20); ++i) {
    qf::types::ChatMessage m;
    m.role = i == 0 ? qf::types::MessageRole::System
                    : (i % 2 ? qf::types::MessageRole::User : qf::types::MessageRole::Assistant);
    m.content.v = std::string(2048, 'a' + i % 26);
    bytes += 2048;
    messages.push_back(std::move(m));
  }
  for (auto _ : state) {
    auto kept = qf::truncate_for_local(messages, 6144);
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_StatsDocument50Models(benchmark::State& state) {
  qf::Config config;
  config.upstreams.push_back({"openai", "https://api.example/v1", std::string("k"), {}, {"a", "b"}});
  qf::Stats stats;
  for (int i = 0; i < 50; ++i) {
    const std::string model = "model-" + std::to_string(i);
    // Fifty models share five profiles, ten models each: model-7 goes to profile-2.
    stats.record_remote(model, std::string("profile-") + std::to_string(i % 5), 1000, 2000);
    stats.record_rate_limits(model, {{"x-ratelimit-remaining-requests", "99"},
                                     {"x-ratelimit-remaining-tokens", "12345"}});
  }
  for (auto _ : state) {
    auto doc = qf::build_stats_document(stats, 1234, config);
    benchmark::DoNotOptimize(doc);
  }
}

}  // namespace

BENCHMARK(BM_TruncateForLocal1MiB);
BENCHMARK(BM_StatsDocument50Models);
BENCHMARK_MAIN();
