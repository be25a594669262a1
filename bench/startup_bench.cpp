// Time from process start to the "Configuration loaded" line on standard
// output: command line, configuration load, logger installation.

#include <benchmark/benchmark.h>

#include <chrono>

#include "../tests/app/process.hpp"
#include "../tests/app/workspace.hpp"

namespace {

constexpr const char* kConfig = "server:\n  bind: \"127.0.0.1:0\"\nlogging:\n  level: info\n";
constexpr const char* kLogFile = "  file: \"quillfen.log\"\n";
constexpr const char* kLoadedLine = "Configuration loaded from:";
constexpr std::chrono::milliseconds kTimeout{10000};

void BM_StartToConfigurationLoaded(benchmark::State& state) {
  qf::testing::Workspace ws;
  // Argument 1 adds the daily log file and its writer thread.
  ws.write("quillfen.yaml", std::string(kConfig) + (state.range(0) != 0 ? kLogFile : ""));
  auto env = ws.env();
  for (auto _ : state) {
    qf::testing::Process p(QUILLFEN_BINARY, {}, ws.root(), env);
    if (!p.wait_for_stdout(kLoadedLine, kTimeout)) {
      state.SkipWithError("the binary did not log its start lines");
      break;
    }
    // Killing and reaping the child is not part of the measured start-up.
    state.PauseTiming();
    p.kill();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToConfigurationLoaded)->ArgName("log_file")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
