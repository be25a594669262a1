#pragma once
// The last hour of requests in fixed memory, fed by request outcomes:
// per-second buckets for five minutes, per-minute buckets (with latency
// histograms) for sixty, totals since start, and the last requests. Nothing
// grows with traffic or with the names clients send: every array is sized
// here, and a model name is cut to kMaxModelBytes.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "outcome/request_outcome.hpp"

namespace qf::dashboard {

inline constexpr std::size_t kSecondBuckets = 300;
inline constexpr std::size_t kMinuteBuckets = 60;
inline constexpr std::size_t kRecentRequests = 50;
inline constexpr std::size_t kMaxModelBytes = 64;
inline constexpr std::size_t kMaxUnpricedModels = 16;
// 1 ms doubling every two buckets: the last finite bound is about 46 s.
inline constexpr std::size_t kLatencyBuckets = 32;
// Upper bound of a latency bucket in microseconds (the last one is open).
std::uint64_t latency_bound_us(std::size_t bucket);
std::size_t latency_bucket(std::chrono::nanoseconds latency);

// A name cut to kMaxModelBytes (at a UTF-8 boundary), stored inline.
struct ShortName {
  std::array<char, kMaxModelBytes> bytes{};
  std::uint8_t size = 0;

  void assign(std::string_view text);
  std::string_view view() const { return {bytes.data(), size}; }
};

// Requests by route and what they used, over one bucket or since start.
struct Counts {
  std::uint64_t local = 0;
  std::uint64_t remote = 0;
  // Refused before a route was chosen.
  std::uint64_t refused = 0;
  // Answered with a status of 400 or more, or failed.
  std::uint64_t errors = 0;
  std::uint64_t local_tokens = 0;
  std::uint64_t remote_tokens = 0;
  pricing::Picodollars cost = 0;
  pricing::Picodollars saved = 0;
  // Response cache: answers served from it, and requests it looked up (hits and misses).
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_lookups = 0;

  void add(const outcome::RequestOutcome& outcome);
  void add(const Counts& other);
};

struct Bucket {
  // The bucket's first second since the epoch; -1 while unused.
  std::int64_t start = -1;
  Counts counts;
};

// Latency and time to first chunk, local then remote.
struct LatencyHistograms {
  std::array<std::array<std::uint32_t, kLatencyBuckets>, 2> total{};
  std::array<std::array<std::uint32_t, kLatencyBuckets>, 2> first_chunk{};
};

struct MinuteBucket {
  std::int64_t start = -1;
  Counts counts;
  LatencyHistograms latency;
};

struct RecentRequest {
  std::int64_t unix_ms = 0;
  metrics::Route route = metrics::kRouteNone;
  ShortName model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint16_t status = 0;
  bool fell_back = false;
  bool priced = false;
  std::uint32_t latency_ms = 0;
  pricing::Picodollars cost = 0;
  pricing::Picodollars saved = 0;
};

// A consistent copy of everything, for one document.
struct HistorySnapshot {
  std::array<Bucket, kSecondBuckets> seconds{};
  std::array<MinuteBucket, kMinuteBuckets> minutes{};
  Counts total;
  std::array<std::uint64_t, outcome::kFallbackReasons> fallbacks{};
  // Oldest first.
  std::array<RecentRequest, kRecentRequests> recent{};
  std::size_t recent_count = 0;
  std::array<ShortName, kMaxUnpricedModels> unpriced{};
  std::size_t unpriced_count = 0;
  // More unpriced models than listed.
  bool unpriced_more = false;
};

// Everything is held inline: sizeof(History) is all the memory it takes, and
// it never allocates.
class History final : public outcome::OutcomeSink {
 public:
  void record(const outcome::RequestOutcome& outcome) override { record_at(outcome, outcome.finished_at); }
  // As record, at the given time (a synthetic clock in tests).
  void record_at(const outcome::RequestOutcome& outcome, std::chrono::system_clock::time_point now);
  HistorySnapshot snapshot() const;

 private:
  void note_unpriced(std::string_view model);

  mutable std::mutex mutex_;
  HistorySnapshot state_;
  // The slot the next recent request goes to.
  std::size_t recent_next_ = 0;
};

}  // namespace qf::dashboard
