/*
 * Builds one JSON object from a history snapshot and the service's facts by appending text
 * straight to a single string. build_dashboard_document first sums the buckets of the last hour
 * and the last few seconds, then writes the members one after another, calling the helpers above
 * it for nested values. The value helpers add no comma after what they write, so separators are
 * the caller's job. Nothing sorts the members except the fallbacks: key order is the order of the
 * statements, and a new member has to be inserted at its sorted place.
 */
#include "dashboard/document.hpp"

#include <array>
#include <string_view>

#include "pricing/prices.hpp"
#include "types/json_write.hpp"

namespace qf::dashboard {
namespace {

using types::append_json_number;
using types::append_json_string;

// Seconds averaged for the request rate.
constexpr std::int64_t kRateWindowSecs = 10;
// Indexed by fallback reason, like the snapshot's fallbacks array, so the order here must follow
// the reasons and not the alphabet. A reason added without a name would still compile and be
// written under an empty key.
constexpr std::array<std::string_view, outcome::kFallbackReasons> kFallbackKeys{
    "local_unreachable", "context_overflow", "fast_route_local_failure", "local_retry", "remote_failover", "local_error"};

// Must give the same whole second that History used as a bucket start, since buckets are matched
// by equality.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Amounts are summed as Picodollars and converted once, on writing, so rounding to double does not
// build up across buckets.
double usd(pricing::Picodollars amount) { return static_cast<double>(amount) / pricing::kPicodollarsPerUsd; }

void key(std::string_view name, std::string& out) {
  append_json_string(name, out);
  out += ':';
}

// Only 64-bit unsigned and double have overloads. A narrower integer would be ambiguous between
// them, hence the std::uint64_t{...} around such fields; signed times call append_json_number
// directly.
void number(std::uint64_t value, std::string& out) { append_json_number(value, out); }
void number(double value, std::string& out) { append_json_number(value, out); }

// An absent value is written as null, which keeps "unknown" apart from a real 0.
void optional_number(const std::optional<double>& value, std::string& out) {
  if (value) {
    append_json_number(*value, out);
  } else {
    out += "null";
  }
}

// The cache counters are left out here; they reach the document only as the ratios under
// cache_hit_rate.
void counts(const Counts& c, std::string& out) {
  out += '{';
  key("cost_usd", out), number(usd(c.cost), out), out += ',';
  key("errors", out), number(c.errors, out), out += ',';
  key("local", out), number(c.local, out), out += ',';
  key("local_tokens", out), number(c.local_tokens, out), out += ',';
  key("refused", out), number(c.refused, out), out += ',';
  key("remote", out), number(c.remote, out), out += ',';
  key("remote_tokens", out), number(c.remote_tokens, out), out += ',';
  key("saved_usd", out), number(usd(c.saved), out);
  out += '}';
}

// Nothing to divide by gives no value, written as null, not 0. For example 3 of 4 gives 0.75, and
// 0 of 0 gives null.
std::optional<double> share(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return std::nullopt;
  return static_cast<double>(part) / static_cast<double>(whole);
}

// The bucket bound (in ms) below which `fraction` of the samples lie.
std::optional<double> percentile(const std::array<std::uint64_t, kLatencyBuckets>& histogram, double fraction) {
  std::uint64_t total = 0;
  for (auto n : histogram) total += n;
  if (total == 0) return std::nullopt;
  // Rounds up to a whole sample: 10 samples at 0.95 give 9.5 + 0.999999, cut to rank 10, while
  // 0.50 gives exactly 5. A single sample gives rank 1, so empty leading buckets are not picked.
  const auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(total) + 0.999999);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kLatencyBuckets; ++i) {
    seen += histogram[i];
    if (seen >= rank) {
      // The open last bucket reports the last finite bound.
      const std::size_t bound = i + 1 < kLatencyBuckets ? i : i - 1;
      // The answer is the bucket's upper bound, not an interpolation: a lone 1.1 ms sample falls
      // in bucket 1 and is reported as 1.414 ms.
      return static_cast<double>(latency_bound_us(bound)) / 1000.0;
    }
  }
  return std::nullopt;
}

// Matches on the start time instead of computing the slot, because a slot whose period had no
// requests may still hold counts from an earlier turn of the ring.
template <class B, std::size_t N>
const B* find_bucket(const std::array<B, N>& ring, std::int64_t start) {
  for (const auto& bucket : ring) {
    if (bucket.start == start) return &bucket;
  }
  return nullptr;
}

// Parallel arrays per field, oldest first: compact for the charts.
template <class B, std::size_t N>
void series(const std::array<B, N>& ring, std::int64_t newest, std::int64_t period, std::string& out) {
  // Each period is looked up once here and the pointers are reused by every column. Periods
  // without a bucket point to the shared zero Counts, so all columns have N entries and line up by
  // index.
  std::array<const Counts*, N> at{};
  static const Counts kEmpty{};
  // The newest period is the last entry and is still filling. With 60 minute buckets the first
  // entry starts 59 × 60 = 3540 seconds before it.
  const std::int64_t first = newest - static_cast<std::int64_t>(N - 1) * period;
  for (std::size_t i = 0; i < N; ++i) {
    const auto* bucket = find_bucket(ring, first + static_cast<std::int64_t>(i) * period);
    at[i] = bucket ? &bucket->counts : &kEmpty;
  }
  // The type that `field` returns, integer or double, selects the number overload.
  const auto column = [&](std::string_view name, auto field, bool last) {
    key(name, out);
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
      if (i) out += ',';
      number(field(*at[i]), out);
    }
    out += last ? "]" : "],";
  };
  out += '{';
  column("cost_usd", [](const Counts& c) { return usd(c.cost); }, false);
  column("errors", [](const Counts& c) { return c.errors; }, false);
  column("local", [](const Counts& c) { return c.local; }, false);
  column("local_tokens", [](const Counts& c) { return c.local_tokens; }, false);
  column("remote", [](const Counts& c) { return c.remote; }, false);
  column("remote_tokens", [](const Counts& c) { return c.remote_tokens; }, false);
  column("saved_usd", [](const Counts& c) { return usd(c.saved); }, false);
  // Entry i of every column covers the period beginning at start + i × step, in Unix seconds.
  key("start", out);
  append_json_number(first, out);
  out += ',';
  key("step", out);
  append_json_number(period, out);
  out += '}';
}

// Percentiles cannot be averaged across minutes, so the histograms are added up first, in 64-bit
// counters, and the percentiles are taken from the sums.
void latency(const HistorySnapshot& history, std::int64_t hour_start, std::string& out) {
  std::array<std::array<std::uint64_t, kLatencyBuckets>, 2> total{};
  std::array<std::array<std::uint64_t, kLatencyBuckets>, 2> first_chunk{};
  for (const auto& minute : history.minutes) {
    // Drops minutes left in the ring from before the hour, and unused buckets, whose start is -1.
    if (minute.start < hour_start) continue;
    for (std::size_t r = 0; r < 2; ++r) {
      for (std::size_t i = 0; i < kLatencyBuckets; ++i) {
        total[r][i] += minute.latency.total[r][i];
        first_chunk[r][i] += minute.latency.first_chunk[r][i];
      }
    }
  }
  out += '{';
  // Index 0 is local and 1 remote, as route_index assigns them when recording.
  for (std::size_t r = 0; r < 2; ++r) {
    key(r == 0 ? "local" : "remote", out);
    out += '{';
    key("first_chunk_p50_ms", out), optional_number(percentile(first_chunk[r], 0.50), out), out += ',';
    key("first_chunk_p95_ms", out), optional_number(percentile(first_chunk[r], 0.95), out), out += ',';
    key("p50_ms", out), optional_number(percentile(total[r], 0.50), out), out += ',';
    key("p95_ms", out), optional_number(percentile(total[r], 0.95), out);
    out += r == 0 ? "}," : "}";
  }
  out += '}';
}

std::string_view route_text(metrics::Route route) {
  if (route == metrics::kRouteLocal) return "local";
  if (route == metrics::kRouteRemote) return "remote";
  return "none";
}

void recent(const HistorySnapshot& history, std::string& out) {
  out += '[';
  // Newest first.
  for (std::size_t i = history.recent_count; i-- > 0;) {
    const auto& r = history.recent[i];
    out += '{';
    // An unpriced request shows null, since its stored cost would read as free. The cast to void
    // gives both branches of the conditional the same type.
    key("cost_usd", out), r.priced ? number(usd(r.cost), out) : void(out += "null"), out += ',';
    key("fallback", out), out += r.fell_back ? "true," : "false,";
    key("input_tokens", out), number(r.input_tokens, out), out += ',';
    key("latency_ms", out), number(std::uint64_t{r.latency_ms}, out), out += ',';
    key("model", out), append_json_string(r.model.view(), out), out += ',';
    key("output_tokens", out), number(r.output_tokens, out), out += ',';
    key("route", out), append_json_string(route_text(r.route), out), out += ',';
    key("saved_usd", out), r.priced ? number(usd(r.saved), out) : void(out += "null"), out += ',';
    key("status", out), number(std::uint64_t{r.status}, out), out += ',';
    key("time_ms", out), append_json_number(r.unix_ms, out);
    // Entry 0 is the oldest and is written last, so it is the one without a comma.
    out += i == 0 ? "}" : "},";
  }
  out += ']';
}

void targets(const std::vector<TargetFacts>& list, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& t = list[i];
    if (i) out += ',';
    out += '{';
    key("cooldown_s", out), optional_number(t.cooldown_secs, out), out += ',';
    key("in_flight", out);
    if (t.in_flight) {
      number(*t.in_flight, out);
    } else {
      out += "null";
    }
    out += ',';
    key("kind", out), append_json_string(t.local ? "local" : "remote", out), out += ',';
    key("name", out), append_json_string(t.name, out), out += ',';
    // Three states: null until the target's condition is known, then true or false.
    key("up", out), out += t.up ? (*t.up ? "true" : "false") : "null", out += ',';
    key("url", out), append_json_string(t.url, out);
    out += '}';
  }
  out += ']';
}

}  // namespace

// All time windows derive from the one `now` passed in, so the hour's sums, the rate and the
// charts end at the same moment.
std::string build_dashboard_document(const HistorySnapshot& history, const DashboardFacts& facts,
                                     std::chrono::system_clock::time_point now) {
  const std::int64_t second = unix_seconds(now);
  const std::int64_t minute = second - second % 60;
  // The hour is the current partial minute and the 59 before it. At second 7265 the minute starts
  // at 7260 and the hour at 3720.
  const std::int64_t hour_start = minute - 59 * 60;

  Counts hour;
  for (const auto& bucket : history.minutes) {
    // The ring may still hold minutes older than the hour, so the start decides, not the position.
    if (bucket.start >= hour_start && bucket.start <= minute) hour.add(bucket.counts);
  }
  std::uint64_t recent_requests = 0;
  for (const auto& bucket : history.seconds) {
    // Takes ten one-second buckets including the current one: at second 100, those from 91 to 100.
    // Refused requests count towards the rate too.
    if (bucket.start > second - kRateWindowSecs && bucket.start <= second) {
      recent_requests += bucket.counts.local + bucket.counts.remote + bucket.counts.refused;
    }
  }
  const auto& total = history.total;
  std::string out;
  // A starting capacity that spares regrowth; longer documents still fit.
  out.reserve(16384);
  out += '{';
  // Null while nothing was looked up (the cache off, or no cacheable request yet).
  key("cache_hit_rate", out);
  out += '{';
  key("hour", out), optional_number(share(hour.cache_hits, hour.cache_lookups), out), out += ',';
  key("since_start", out), optional_number(share(total.cache_hits, total.cache_lookups), out);
  out += "},";
  key("fallbacks", out);
  out += '{';
  // Written in key order, not reason order.
  std::array<std::size_t, outcome::kFallbackReasons> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices instead of names, so each name stays paired with its counter. The present names
  // come out in the order 1, 2, 5, 3, 0, 4.
  std::sort(order.begin(), order.end(), [](auto a, auto b) { return kFallbackKeys[a] < kFallbackKeys[b]; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i) out += ',';
    key(kFallbackKeys[order[i]], out);
    number(history.fallbacks[order[i]], out);
  }
  out += "},";
  key("hour", out), counts(hour, out), out += ',';
  key("latency", out), latency(history, hour_start, out), out += ',';
  key("local_share", out);
  out += '{';
  // Refused requests had no route and are in neither the part nor the whole.
  key("requests", out), optional_number(share(total.local, total.local + total.remote), out), out += ',';
  key("tokens", out),
      optional_number(share(total.local_tokens, total.local_tokens + total.remote_tokens), out);
  out += "},";
  key("minutes", out), series(history.minutes, minute, 60, out), out += ',';
  key("now_ms", out);
  append_json_number(
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()),
      out);
  out += ',';
  key("recent", out), recent(history, out), out += ',';
  // The cast comes before the division to keep the fraction: 25 requests in the window give 2.5.
  key("requests_per_second", out), number(static_cast<double>(recent_requests) / kRateWindowSecs, out), out += ',';
  key("seconds", out), series(history.seconds, second, 1, out), out += ',';
  key("since_start", out), counts(total, out), out += ',';
  key("targets", out), targets(facts.targets, out), out += ',';
  key("unpriced", out);
  out += '[';
  // Names appear in the order they were first noted; unpriced_more tells that the list was full
  // when another came.
  for (std::size_t i = 0; i < history.unpriced_count; ++i) {
    if (i) out += ',';
    append_json_string(history.unpriced[i].view(), out);
  }
  out += "],";
  key("unpriced_more", out), out += history.unpriced_more ? "true," : "false,";
  key("uptime_s", out), number(facts.uptime_secs, out);
  out += '}';
  return out;
}

}  // namespace qf::dashboard
