// classify_fast on one large last user message: the whole text is lowered
// and scanned, since the filler matches no keyword.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "intent/classifier.hpp"

namespace {

// Times FastClassifier::classify_fast on a system prompt followed by one 102,400-byte user
// message. The two benchmarks differ only in the filler repeated to make that message, plain ASCII
// or text with multi-byte characters, and run does the timing for both.
constexpr std::size_t kMessageBytes = 100 * 1024;

std::vector<qf::types::ChatMessage> conversation(std::string_view filler) {
  std::string text;
  while (text.size() < kMessageBytes) text += filler;
  // The last repeat overshoots, so the text is cut to the exact size. The cut counts bytes, not
  // characters.
  text.resize(kMessageBytes);
  qf::types::ChatMessage system;
  system.role = qf::types::MessageRole::System;
  system.content.v = std::string("You are a helpful assistant.");
  qf::types::ChatMessage user;
  user.role = qf::types::MessageRole::User;
  user.content.v = std::move(text);
  return {system, user};
}

void run(benchmark::State& state, std::string_view filler) {
  const auto messages = conversation(filler);
  for (auto _ : state) {
    auto r = qf::FastClassifier::classify_fast(messages);
    benchmark::DoNotOptimize(r);
  }
  // Throughput counts the user message alone; the short system prompt is left out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageBytes));
}

void BM_ClassifyAscii(benchmark::State& state) {
  run(state, "The Quick brown fox JUMPS over the lazy dog; it was a sunny day in the park. ");
}

void BM_ClassifyNonAscii(benchmark::State& state) {
  run(state, "Über den Wolken muß die Freiheit wohl grenzenlos sein, ÇA VA? Ωμέγα ");
}

}  // namespace

BENCHMARK(BM_ClassifyAscii);
BENCHMARK(BM_ClassifyNonAscii);
BENCHMARK_MAIN();
