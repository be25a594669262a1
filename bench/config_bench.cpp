// Configuration loading: the shipped default file, and a file with 20
// upstreams and 20 key profiles.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "config/config.hpp"

namespace {

// Times qf::Config::load_from_file from opening the path to the finished config. Both benchmarks
// hand a path to load, which runs the timed loop: one uses the default file in the source tree,
// the other a temporary file filled from generated YAML and removed afterwards.
std::string twenty_upstreams_and_profiles() {
  std::string yaml = "server:\n  bind: \"127.0.0.1:8080\"\nupstreams:\n";
  for (int i = 0; i < 20; ++i) {
    yaml += fmt::format(
        "  - name: \"up{0}\"\n    url: \"https://up{0}.example.com/v1\"\n    api_key: \"sk-{0}\"\n"
        "    user_agent: \"quillfen-bench\"\n    models: [\"model-{0}-a\", \"model-{0}-b\", \"model-{0}-c\"]\n",
        i);
  }
  yaml += "api_key_profiles:\n";
  for (int i = 0; i < 20; ++i) {
    // The modulo keeps the second upstream in each chain a defined one: profile 18 chains up18 and
    // up19, profile 19 chains up19 and up0.
    yaml += fmt::format("  - name: \"profile{0}\"\n    key: \"qf-key-{0}\"\n    chain: [\"up{0}\", \"up{1}\"]\n", i,
                        (i + 1) % 20);
  }
  return yaml;
}

void load(benchmark::State& state, const std::filesystem::path& path) {
  for (auto _ : state) {
    auto config = qf::Config::load_from_file(path);
    if (!config) {
      // SkipWithError marks the run as failed but does not leave a range-for loop, hence the
      // break.
      state.SkipWithError(config.error().debug().c_str());
      break;
    }
    benchmark::DoNotOptimize(config);
  }
}

void BM_LoadDefaultFile(benchmark::State& state) { load(state, QUILLFEN_SOURCE_DIR "/config/default.yaml"); }
BENCHMARK(BM_LoadDefaultFile);

void BM_LoadTwentyUpstreamsAndProfiles(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qf-bench-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd >= 0) ::close(fd);
  // The stream is a temporary, so it is flushed and closed here, before load opens the path.
  std::ofstream(pattern, std::ios::binary | std::ios::trunc) << twenty_upstreams_and_profiles();
  load(state, pattern);
  std::filesystem::remove(pattern);
}
BENCHMARK(BM_LoadTwentyUpstreamsAndProfiles);

}  // namespace

BENCHMARK_MAIN();
