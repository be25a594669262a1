// The image stage on a 1920x1080 screenshot (PNG, made at start): one
// rewrite on one core, a cache hit, and what a request waits for one such
// data-URL image through the rewriter (pool hop, base64 both ways), rewritten
// and from the cache. Peak resident memory is reported as a counter; the
// tokens saved on the fixture set are printed once.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>

#include "image/data_url.hpp"
#include "image/fixtures.hpp"
#include "image/image_rewriter.hpp"
#include "image/image_tokens.hpp"

namespace {

namespace asio = boost::asio;
namespace fx = qf::test::images;
using qf::images::ImageSettings;

// Measures rewrite_image directly, then a ResultCache lookup, then the same image sent through
// ImageRewriter as a data URL on an event loop. The benchmarks share one screenshot, built on
// first use and kept for the life of the process. Before they run, main prints a table of what
// rewriting does to each fixture.
const std::string& screenshot() {
  static const std::string bytes = fx::screenshot_png();
  return bytes;
}

// Linux gives ru_maxrss in KiB, so 2048 reads as 2.0. It is the high-water mark of the whole
// process and never falls: a figure also covers the benchmarks run earlier and the fixture table
// printed at start.
double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_RewriteScreenshotOneCore(benchmark::State& state) {
  const auto& original = screenshot();
  for (auto _ : state) {
    auto outcome = qf::images::rewrite_image(original, ImageSettings{});
    benchmark::DoNotOptimize(outcome.bytes.data());
  }
  state.counters["bytes_in"] = static_cast<double>(original.size());
  // Rewrites once more outside the timed loop, only to learn the output size.
  state.counters["bytes_out"] = static_cast<double>(qf::images::rewrite_image(original, ImageSettings{}).bytes.size());
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_RewriteScreenshotOneCore)->Unit(benchmark::kMillisecond);

void BM_CacheHit(benchmark::State& state) {
  const auto& original = screenshot();
  qf::images::ResultCache cache(64 << 20);
  const auto key = qf::images::ResultCache::key_of(original, ImageSettings{});
  // Filled before timing starts, under the key the loop computes again from the same bytes and
  // settings.
  cache.insert(key, std::make_shared<qf::images::ImageOutcome>(qf::images::rewrite_image(original, ImageSettings{})));
  for (auto _ : state) {
    // Hashing the original is most of a hit.
    auto found = cache.find(qf::images::ResultCache::key_of(original, ImageSettings{}));
    benchmark::DoNotOptimize(found.get());
  }
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond);

// One data-URL image as a request hands it over, awaited on an event loop.
void request_wait(benchmark::State& state, bool use_cache) {
  // One rewriter serves all iterations, so with use_cache set a later pass can find what an
  // earlier one left. Encoding the URL also stays outside the loop.
  qf::images::ImageRewriter rewriter;
  const auto url = qf::images::make_data_url("image/png", qf::images::encode_base64(screenshot()));
  asio::io_context io;
  for (auto _ : state) {
    // Each pass starts from the original URL, since the call works on the string it is given. The
    // time of this copy is part of the result.
    std::string copy = url;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await rewriter.rewrite_data_url(copy, ImageSettings{}, use_cache);
    }, asio::detached);
    // run() returns once the coroutine has finished, so the references it captured stay valid
    // throughout. It leaves the context stopped, and without restart() the next run() would return
    // at once without doing any work.
    io.run();
    io.restart();
    benchmark::DoNotOptimize(copy.data());
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
void BM_RequestImageRewritten(benchmark::State& state) { request_wait(state, false); }
void BM_RequestImageFromCache(benchmark::State& state) { request_wait(state, true); }
BENCHMARK(BM_RequestImageRewritten)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestImageFromCache)->Unit(benchmark::kMillisecond);

void print_tokens_saved() {
  struct Fixture {
    const char* name;
    std::string bytes;
  };
  const Fixture fixtures[] = {{"screenshot 1920x1080 png", fx::screenshot_png()},
                              {"photo 1600x1200 jpeg", fx::photo_jpeg()},
                              {"alpha 2000x1000 png", fx::alpha_png()},
                              {"animated gif", fx::animated_gif()},
                              {"truncated png", fx::truncated(fx::screenshot_png())},
                              {"png bomb", fx::png_bomb()}};
  std::uint64_t openai = 0;
  std::uint64_t anthropic = 0;
  for (const auto& f : fixtures) {
    // Token savings are the estimate for the old dimensions minus that for the new ones. An image
    // that was kept prints the reason in place of a media type, its own size on both sides and a
    // saving of 0.
    const auto o = qf::images::rewrite_image(f.bytes, ImageSettings{});
    const auto oa = qf::images::openai_tiled_tokens(o.width_before, o.height_before) -
                    qf::images::openai_tiled_tokens(o.width_after, o.height_after);
    const auto an = qf::images::anthropic_pixel_tokens(o.width_before, o.height_before) -
                    qf::images::anthropic_pixel_tokens(o.width_after, o.height_after);
    std::printf("%-26s %-16s %7zu -> %7zu bytes  %4ux%-4u -> %4ux%-4u  saved openai %4llu anthropic %4llu\n", f.name,
                o.rewritten ? o.media_type.c_str() : qf::images::kept_reason_text(o.kept).data(), f.bytes.size(),
                o.rewritten ? o.bytes.size() : f.bytes.size(), o.width_before, o.height_before, o.width_after,
                o.height_after, static_cast<unsigned long long>(o.rewritten ? oa : 0),
                static_cast<unsigned long long>(o.rewritten ? an : 0));
    // Only rewritten images count towards the totals.
    if (o.rewritten) {
      openai += oa;
      anthropic += an;
    }
  }
  std::printf("tokens saved on the fixture set: openai_tiled %llu, anthropic_pixels %llu\n",
              static_cast<unsigned long long>(openai), static_cast<unsigned long long>(anthropic));
}

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the table comes first, once, whatever benchmark
// flags are given.
int main(int argc, char** argv) {
  print_tokens_saved();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
