/*
 * Sits between the request path and a byte store, encoding answers on the way in and checking them
 * on the way out. A lookup or insert awaits the store and turns its failures into an empty result
 * or a count, so callers have no store error to handle. The counters are relaxed atomics, since
 * they only add up and order nothing else. Hits, misses and bypasses are recorded by the caller
 * through count(), not by lookup(); write_metrics() reads all counters through figures().
 */
#include "cache/response_cache.hpp"

#include <vector>

#include "metrics/exposition.hpp"

namespace qf::cache {
namespace {

constexpr std::string_view kHit = "hit";
constexpr std::string_view kMiss = "miss";
constexpr std::string_view kBypass = "bypass";

constexpr std::string_view kLookupsName = "quillfen_cache_lookups_total";
constexpr std::string_view kLookupsHelp =
    "Requests on cacheable routes while the response cache is on, by what the cache did (hit, miss, bypass).";
constexpr std::string_view kStoresName = "quillfen_cache_stores_total";
constexpr std::string_view kStoresHelp = "Answers kept in the response cache.";
constexpr std::string_view kErrorsName = "quillfen_cache_store_errors_total";
constexpr std::string_view kErrorsHelp =
    "Response cache lookups and inserts that failed; the request went on without the cache.";
constexpr std::string_view kSavedTokensName = "quillfen_cache_saved_tokens_total";
constexpr std::string_view kSavedTokensHelp = "Tokens of the answers served from the response cache.";
constexpr std::string_view kSavedUsdName = "quillfen_cache_saved_usd_total";
constexpr std::string_view kSavedUsdHelp =
    "USD the answers served from the response cache would have cost at list prices (priced models only).";
constexpr std::string_view kResultLabel = "result";
constexpr std::string_view kBackendLabel = "backend";
constexpr std::string_view kTokenTypeLabel = "gen_ai_token_type";
constexpr std::string_view kCounter = "counter";
// Costs are summed as whole picodollars, so small amounts add up without rounding; the division
// comes only at output, where 2500000000 picodollars become 0.0025 USD.
constexpr double kPicodollarsPerUsd = 1e12;

}  // namespace

std::string_view cache_result_text(CacheResult result) {
  switch (result) {
    case CacheResult::Hit:
      return kHit;
    case CacheResult::Miss:
      return kMiss;
    case CacheResult::Bypass:
      return kBypass;
  }
  // Reached only by a value outside the enum; a new enumerator needs a case above and a larger
  // kCacheResults, which sizes the counter array.
  return kMiss;
}

// Compares just the fields that decide which store is built and how. A new setting that make_store
// uses must be added here, or a reload that changes it would keep the old store.
bool ResponseCache::settings_match(const CacheConfig& next) const {
  return settings_.backend == next.backend && settings_.cache_dir == next.cache_dir &&
         settings_.max_size_mb == next.max_size_mb && settings_.redis_url == next.redis_url;
}

// An error, a miss and an entry that fails decoding all come back as nullopt, but only the error
// raises store_errors_. A damaged entry is therefore seen by the caller as a plain miss.
boost::asio::awaitable<std::optional<StoredAnswer>> ResponseCache::lookup(std::string key) {
  auto found = co_await store_->get(std::move(key));
  if (found.status == LookupStatus::error) {
    store_errors_.fetch_add(1, std::memory_order_relaxed);
    co_return std::nullopt;
  }
  if (found.status != LookupStatus::hit) co_return std::nullopt;
  co_return decode_stored_answer(found.value);
}

boost::asio::awaitable<void> ResponseCache::keep(std::shared_ptr<ResponseCache> cache, std::string key,
                                                 StoredAnswer answer, std::chrono::seconds ttl) {
  // The shared pointer is a parameter, so the coroutine's frame owns it across the await, and the
  // counters below still exist once the store has answered.
  const bool kept = co_await cache->store_->put(std::move(key), encode_stored_answer(answer), ttl);
  (kept ? cache->stores_ : cache->store_errors_).fetch_add(1, std::memory_order_relaxed);
}

void ResponseCache::saved(std::uint64_t input_tokens, std::uint64_t output_tokens, std::uint64_t picodollars) {
  saved_input_.fetch_add(input_tokens, std::memory_order_relaxed);
  saved_output_.fetch_add(output_tokens, std::memory_order_relaxed);
  saved_picodollars_.fetch_add(picodollars, std::memory_order_relaxed);
}

// Each counter is loaded on its own while others may still be moving, so the figures are not one
// instant's snapshot: a store may show up before the lookup that led to it.
ResponseCache::Figures ResponseCache::figures() const {
  Figures f;
  for (std::size_t i = 0; i < kCacheResults; ++i) f.results[i] = results_[i].load(std::memory_order_relaxed);
  f.stores = stores_.load(std::memory_order_relaxed);
  f.store_errors = store_errors_.load(std::memory_order_relaxed);
  f.saved_input_tokens = saved_input_.load(std::memory_order_relaxed);
  f.saved_output_tokens = saved_output_.load(std::memory_order_relaxed);
  f.saved_picodollars = saved_picodollars_.load(std::memory_order_relaxed);
  return f;
}

void ResponseCache::write_metrics(std::string& out) const {
  const auto f = figures();
  // One sample with an empty label set, for families that have a single value.
  const auto plain = [](double value) { return std::vector<metrics::Sample>{{{}, value}}; };
  const auto labelled = [](std::string_view label, std::string_view value, std::uint64_t figure) {
    return metrics::Sample{{{std::string(label), std::string(value)}}, static_cast<double>(figure)};
  };
  std::vector<metrics::Sample> lookups;
  // The index doubles as the enum value, so the enumerators must stay numbered from 0 without
  // gaps: 0 is hit, 1 miss, 2 bypass. Results with no requests yet are passed on as 0.
  for (std::size_t i = 0; i < kCacheResults; ++i) {
    lookups.push_back(labelled(kResultLabel, cache_result_text(static_cast<CacheResult>(i)), f.results[i]));
  }
  metrics::write_family(kLookupsName, kLookupsHelp, kCounter, lookups, out);
  metrics::write_family(kStoresName, kStoresHelp, kCounter, plain(static_cast<double>(f.stores)), out);
  // The label carries the store's own backend name, so errors of a disk cache and a Redis cache
  // form separate series.
  metrics::write_family(kErrorsName, kErrorsHelp, kCounter, {labelled(kBackendLabel, backend(), f.store_errors)}, out);
  metrics::write_family(kSavedTokensName, kSavedTokensHelp, kCounter,
                        {labelled(kTokenTypeLabel, "input", f.saved_input_tokens),
                         labelled(kTokenTypeLabel, "output", f.saved_output_tokens)},
                        out);
  metrics::write_family(kSavedUsdName, kSavedUsdHelp, kCounter,
                        plain(static_cast<double>(f.saved_picodollars) / kPicodollarsPerUsd), out);
}

}  // namespace qf::cache
