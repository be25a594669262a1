// The Redis store's round trip on loopback, against a redis-server started
// here on a free port: a get of a 2 KB value on one worker loop's connection
// (the latency a cached answer adds), its put, and 16 gets in flight at once
// on that one connection (hiredis pipelines them). Compare with
// `redis-benchmark -p PORT -c 1 -d 2048 -t get`, Redis's own client alone.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

#include "cache/redis_server.hpp"
#include "cache/redis_store.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using qf::cache::LookupStatus;
using qf::cache::RedisOptions;
using qf::cache::RedisStore;

constexpr std::size_t kValueBytes = 2048;
constexpr int kInFlight = 16;

qf::testing::RedisServer& server() {
  static qf::testing::RedisServer running;
  return running;
}

RedisOptions options() {
  RedisOptions options;
  options.port = server().port();
  options.key_prefix = "bench:";
  return options;
}

// Runs body on a fresh loop on the bench's thread until it returns (the
// store's connection keeps waiting for replies, so the loop is stopped then).
template <typename Body>
void on_loop(benchmark::State& state, Body body) {
  if (!server().running()) {
    state.SkipWithError(server().error().c_str());
    return;
  }
  boost::asio::io_context loop;
  boost::asio::co_spawn(loop, body(), [&loop](std::exception_ptr) { loop.stop(); });
  loop.run();
}

void BM_RedisGet2KB(benchmark::State& state) {
  RedisStore store(options());
  on_loop(state, [&]() -> awaitable<void> {
    if (!co_await store.put("answer", std::string(kValueBytes, 'a'), 600s)) {
      state.SkipWithError("put failed");
      co_return;
    }
    for (auto _ : state) {
      auto found = co_await store.get("answer");
      if (found.status != LookupStatus::hit) {
        state.SkipWithError("not a hit");
        break;
      }
      benchmark::DoNotOptimize(found.value.data());
    }
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kValueBytes));
}
BENCHMARK(BM_RedisGet2KB)->UseRealTime();

void BM_RedisPut2KB(benchmark::State& state) {
  RedisStore store(options());
  const std::string value(kValueBytes, 'p');
  on_loop(state, [&]() -> awaitable<void> {
    for (auto _ : state) {
      if (!co_await store.put("written", value, 600s)) {
        state.SkipWithError("put failed");
        break;
      }
    }
  });
}
BENCHMARK(BM_RedisPut2KB)->UseRealTime();

// One iteration: 16 gets started together on one loop, until all have answered.
void BM_RedisGet2KBInFlight16(benchmark::State& state) {
  RedisStore store(options());
  on_loop(state, [&]() -> awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    if (!co_await store.put("answer", std::string(kValueBytes, 'a'), 600s)) {
      state.SkipWithError("put failed");
      co_return;
    }
    for (auto _ : state) {
      int answered = 0;
      boost::asio::steady_timer all(executor, std::chrono::steady_clock::time_point::max());
      for (int i = 0; i < kInFlight; ++i) {
        boost::asio::co_spawn(executor, store.get("answer"), [&](std::exception_ptr, qf::cache::Lookup) {
          if (++answered == kInFlight) all.cancel();
        });
      }
      co_await all.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  });
  state.SetItemsProcessed(state.iterations() * kInFlight);
}
BENCHMARK(BM_RedisGet2KBInFlight16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
