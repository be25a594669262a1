#pragma once
// The response cache as the request path sees it: look an answer up, keep a
// fresh one, and the figures /metrics shows. It wraps one store and fails
// open: a store that cannot answer is a miss, a put that fails is counted
// and forgotten. Nothing of a key or an answer is logged or counted.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/stored_answer.hpp"
#include "cache/store.hpp"
#include "config/config.hpp"

namespace qf::cache {

// What the cache did for one request, as the "x-quillfen-cache" header says.
enum class CacheResult : std::uint8_t { Hit, Miss, Bypass };
inline constexpr std::size_t kCacheResults = 3;
std::string_view cache_result_text(CacheResult result);

class ResponseCache {
 public:
  ResponseCache(std::unique_ptr<Store> store, CacheConfig settings = {})
      : store_(std::move(store)), settings_(std::move(settings)) {}

  // Whether `next` keeps the store this cache was built for (a reload that
  // changes only the time to live or the mode keeps the cache).
  bool settings_match(const CacheConfig& next) const;

  std::string_view backend() const { return store_->backend(); }

  // The answer kept under `key`; nothing on a miss, a store failure or an
  // entry that does not check out (torn or damaged: never served).
  boost::asio::awaitable<std::optional<StoredAnswer>> lookup(std::string key);
  // Keeps `answer` for `ttl`; failures are counted, never raised. A static
  // coroutine holding the cache, so that it outlives the request.
  static boost::asio::awaitable<void> keep(std::shared_ptr<ResponseCache> cache, std::string key, StoredAnswer answer,
                                           std::chrono::seconds ttl);

  void count(CacheResult result) { results_[static_cast<std::size_t>(result)].fetch_add(1, std::memory_order_relaxed); }
  // What a hit saved: the answer's tokens and, when priced, their cost.
  void saved(std::uint64_t input_tokens, std::uint64_t output_tokens, std::uint64_t picodollars);

  struct Figures {
    std::array<std::uint64_t, kCacheResults> results{};
    std::uint64_t stores = 0;
    std::uint64_t store_errors = 0;
    std::uint64_t saved_input_tokens = 0;
    std::uint64_t saved_output_tokens = 0;
    std::uint64_t saved_picodollars = 0;
  };
  Figures figures() const;
  // The cache's metric families in the text format.
  void write_metrics(std::string& out) const;

 private:
  std::unique_ptr<Store> store_;
  CacheConfig settings_;
  std::array<std::atomic<std::uint64_t>, kCacheResults> results_{};
  std::atomic<std::uint64_t> stores_{0};
  std::atomic<std::uint64_t> store_errors_{0};
  std::atomic<std::uint64_t> saved_input_{0};
  std::atomic<std::uint64_t> saved_output_{0};
  std::atomic<std::uint64_t> saved_picodollars_{0};
};

}  // namespace qf::cache
