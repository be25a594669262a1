/*
 * Files each finished request into fixed rings and running totals, and hands out copies of them.
 * History::record_at works out the time slots and latency buckets first, then updates everything
 * under one lock, so a snapshot holds a request in all its places or in none. Rings are not
 * cleared as time passes: a slot is emptied only when a request of another period lands on it.
 * Readers of a snapshot must therefore check each bucket's start before using its counts.
 */
#include "dashboard/history.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace qf::dashboard {
namespace {

constexpr std::int64_t kSecondsPerMinute = 60;

// Every route but local maps to 1, kRouteNone included, so the index is meaningful only for routed
// requests.
std::size_t route_index(metrics::Route route) { return route == metrics::kRouteLocal ? 0 : 1; }

// Rounds towards negative infinity where plain division rounds towards zero: -1 over 60 gives -1,
// not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The bucket for `start` in a ring, emptied when it last held an older period.
template <class B, std::size_t N>
B& slot(std::array<B, N>& ring, std::int64_t start, std::int64_t period) {
  // Periods N apart share a slot: minutes 3660 and 7260 are periods 61 and 121, both slot 1 of 60.
  auto& bucket = ring[static_cast<std::size_t>(floor_div(start, period)) % N];
  if (bucket.start != start) {
    bucket = B{};
    bucket.start = start;
  }
  return bucket;
}

// Clamps instead of wrapping: 70000 stored in 16 bits becomes 65535.
template <class T>
T saturated(std::uint64_t value) {
  return value > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(value);
}

}  // namespace

// Buckets 0 to 3 end at 1000, 1414, 2000 and 2828 µs. Multiplying before dividing keeps the
// integer result exact to the microsecond.
std::uint64_t latency_bound_us(std::size_t bucket) {
  // 1000 µs × 2^(bucket/2), the odd buckets at √2 between.
  const std::uint64_t base = 1000ULL << (bucket / 2);
  return bucket % 2 == 0 ? base : base * 1414 / 1000;
}

std::size_t latency_bucket(std::chrono::nanoseconds latency) {
  // A negative duration counts as zero.
  const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(latency.count() / 1000, 0));
  // Beyond this return, (us - 1) / 1000 is at least 1, so k is at least 1 and 2 * k - 1 below
  // cannot wrap.
  if (us <= latency_bound_us(0)) return 0;
  // The first power-of-two bound at or above: 1000 << k; the √2 bound below it may do.
  const auto k = static_cast<std::size_t>(std::bit_width((us - 1) / 1000));
  // Latencies above 32.768 s, the bound of bucket 30, all go to the open last bucket.
  if (2 * k - 1 >= kLatencyBuckets - 1) return kLatencyBuckets - 1;
  // For 2500 µs k is 2, and 2500 is within the 2828 of bucket 3. For 1500 µs k is 1, and 1500
  // exceeds 1414, so bucket 2 takes it.
  const std::size_t bucket = us <= latency_bound_us(2 * k - 1) ? 2 * k - 1 : 2 * k;
  return std::min(bucket, kLatencyBuckets - 1);
}

void ShortName::assign(std::string_view text) {
  std::size_t n = std::min(text.size(), kMaxModelBytes);
  // Never end inside a UTF-8 sequence.
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  // Bytes past the new size keep their old content; view() stops at size.
  std::copy_n(text.data(), n, bytes.data());
  size = static_cast<std::uint8_t>(n);
}

// Errors are counted on top of the route, so a failed local request raises both local and errors.
void Counts::add(const outcome::RequestOutcome& outcome) {
  const std::uint64_t tokens = outcome.input_tokens + outcome.output_tokens;
  if (outcome.route == metrics::kRouteLocal) {
    ++local;
    local_tokens += tokens;
  } else if (outcome.route == metrics::kRouteRemote) {
    ++remote;
    remote_tokens += tokens;
  } else {
    ++refused;
  }
  if (outcome.result != metrics::kOutcomeOk || outcome.status >= 400) ++errors;
  cost += outcome.money.cost;
  saved += outcome.money.saved;
  if (outcome.cache == outcome::CacheUse::Hit || outcome.cache == outcome::CacheUse::Miss) ++cache_lookups;
  if (outcome.cache == outcome::CacheUse::Hit) ++cache_hits;
}

// Lists every field by hand; one added to Counts but not here would be missing from the hour's
// sums.
void Counts::add(const Counts& other) {
  local += other.local;
  remote += other.remote;
  refused += other.refused;
  errors += other.errors;
  local_tokens += other.local_tokens;
  remote_tokens += other.remote_tokens;
  cost += other.cost;
  saved += other.saved;
  cache_hits += other.cache_hits;
  cache_lookups += other.cache_lookups;
}

void History::record_at(const outcome::RequestOutcome& outcome, std::chrono::system_clock::time_point now) {
  const auto unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::int64_t second = floor_div(unix_ms, 1000);
  const std::int64_t minute = floor_div(second, kSecondsPerMinute) * kSecondsPerMinute;

  const bool routed = outcome.route != metrics::kRouteNone;
  const std::size_t route = route_index(outcome.route);
  const std::size_t total_bucket = latency_bucket(outcome.duration);
  // kLatencyBuckets, one past the last index, marks a request without a first chunk.
  const auto first_chunk_bucket = outcome.first_chunk ? latency_bucket(*outcome.first_chunk) : kLatencyBuckets;
  const auto latency_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(outcome.duration.count(), 0)) / 1'000'000;

  std::lock_guard lock(mutex_);
  slot(state_.seconds, second, 1).counts.add(outcome);
  auto& minute_bucket = slot(state_.minutes, minute, kSecondsPerMinute);
  minute_bucket.counts.add(outcome);
  if (routed) {
    ++minute_bucket.latency.total[route][total_bucket];
    if (first_chunk_bucket < kLatencyBuckets) ++minute_bucket.latency.first_chunk[route][first_chunk_bucket];
  }
  state_.total.add(outcome);
  for (std::size_t i = 0; i < outcome::kFallbackReasons; ++i) state_.fallbacks[i] += outcome.fallbacks[i];
  // Once the ring is full this is the oldest entry, so every field has to be overwritten.
  auto& entry = state_.recent[recent_next_];
  entry.unix_ms = unix_ms;
  entry.route = outcome.route;
  entry.model.assign(outcome.requested_model);
  entry.input_tokens = outcome.input_tokens;
  entry.output_tokens = outcome.output_tokens;
  entry.status = saturated<std::uint16_t>(outcome.status);
  entry.fell_back = outcome.fell_back();
  entry.priced = outcome.money.priced;
  entry.latency_ms = saturated<std::uint32_t>(latency_ms);
  entry.cost = outcome.money.cost;
  entry.saved = outcome.money.saved;
  recent_next_ = (recent_next_ + 1) % kRecentRequests;
  state_.recent_count = std::min(state_.recent_count + 1, kRecentRequests);
  if (routed && !outcome.money.priced) {
    // A remote answer is priced by the model that answered.
    ShortName name;
    // The name is cut before the lookup because the stored names are cut; an uncut long name would
    // match none and be added again each time.
    name.assign(outcome.route == metrics::kRouteRemote ? outcome.model : outcome.requested_model);
    note_unpriced(name.view());
  }
}

// Expects mutex_ to be held by the caller and does not lock it, as std::mutex is not recursive.
void History::note_unpriced(std::string_view model) {
  for (std::size_t i = 0; i < state_.unpriced_count; ++i) {
    if (state_.unpriced[i].view() == model) return;
  }
  if (state_.unpriced_count == kMaxUnpricedModels) {
    state_.unpriced_more = true;
    return;
  }
  state_.unpriced[state_.unpriced_count++].assign(model);
}

HistorySnapshot History::snapshot() const {
  std::lock_guard lock(mutex_);
  HistorySnapshot copy = state_;
  // The ring from its oldest entry on.
  if (copy.recent_count == kRecentRequests) {
    // While the ring is filling, entries already run from the oldest at 0. Once full, recent_next_
    // points at the oldest: after 52 requests it is 2, and entry 2 moves to the front.
    std::rotate(copy.recent.begin(), copy.recent.begin() + static_cast<std::ptrdiff_t>(recent_next_),
                copy.recent.end());
  }
  return copy;
}

}  // namespace qf::dashboard
