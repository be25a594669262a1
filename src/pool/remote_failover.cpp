/*
 * Works out how long an upstream asked to be left alone, which models may take a request in turn,
 * and which upstreams are cooling down. requested_pause turns an answer's headers into a duration
 * measured from the caller's wall clock; cool caps that duration and stores it as a steady-clock
 * deadline, so later wall clock changes do not move it. The set of entries is fixed by the
 * constructor, and afterwards only the atomic deadlines change, which is why lookups take no lock.
 */
#include "pool/remote_failover.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

namespace qf::pool {
namespace {

constexpr std::string_view kRetryAfter = "retry-after";
constexpr std::string_view kRetryAfterMs = "retry-after-ms";
// IMF-fixdate, the form HTTP dates are sent in: "Sun, 06 Nov 1994 08:49:37 GMT".
constexpr const char* kHttpDate = "%a, %d %b %Y %H:%M:%S GMT";

std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Outer spaces are dropped, then from_chars must use up the whole text: " 120 " gives 120, while
// "1.5", "-5", an empty text or a number beyond 64 bits gives none.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::chrono::system_clock::time_point> http_date(const std::string& text) {
  std::tm parts{};
  const char* end = ::strptime(text.c_str(), kHttpDate, &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, matching the literal GMT in the format; mktime would shift the
  // result by the local time zone.
  const std::time_t seconds = ::timegm(&parts);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

// Large enough for any sensible pause, small enough to never overflow.
constexpr std::uint64_t kLongestPauseMs = std::uint64_t{24} * 3600 * 1000;

}  // namespace

std::optional<std::chrono::milliseconds> requested_pause(const net::Headers& headers,
                                                         std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  // A zero or unreadable millisecond value is no final answer: control falls through to
  // retry-after.
  if (const auto* ms = net::find_header(headers, kRetryAfterMs)) {
    if (const auto value = whole_number(*ms); value && *value > 0) {
      return milliseconds(std::min(*value, kLongestPauseMs));
    }
  }
  const auto* after = net::find_header(headers, kRetryAfter);
  if (after == nullptr) return std::nullopt;
  if (const auto seconds = whole_number(*after)) {
    if (*seconds == 0) return std::nullopt;
    // Clamped in seconds before the multiplication, so a huge value cannot overflow: 90000 becomes
    // 86400 and then 86400000 ms.
    return milliseconds(std::min(*seconds, kLongestPauseMs / 1000) * 1000);
  }
  const auto date = http_date(*after);
  if (!date || *date <= now) return std::nullopt;
  const auto pause = std::chrono::duration_cast<milliseconds>(*date - now);
  // The cast to unsigned cannot wrap, since dates not after `now` have already returned.
  return milliseconds(std::min<std::uint64_t>(static_cast<std::uint64_t>(pause.count()), kLongestPauseMs));
}

// Only the model's own fallbacks are listed, not the fallbacks of those. Duplicates and the model
// itself are left out, so "a" with fallbacks b, a, b gives a, b.
std::vector<std::string> failover_chain(const Config& config, std::string_view model) {
  std::vector<std::string> chain{std::string(model)};
  if (const auto* to = config.fallbacks_of(model)) {
    for (const auto& next : *to) {
      if (std::find(chain.begin(), chain.end(), next) == chain.end()) chain.push_back(next);
    }
  }
  return chain;
}

RemoteCooldowns::RemoteCooldowns(const Config& config) {
  const auto add = [&](const std::string& url) {
    // The atomic sits behind a pointer because atomics cannot be moved, which a growing vector
    // requires. A URL shared by several upstreams gets one entry and so one cooldown.
    if (find(url) == nullptr) entries_.push_back(Entry{url, std::make_unique<std::atomic<std::int64_t>>(0)});
  };
  add(config.server.upstream_url);
  for (const auto& upstream : config.upstreams) add(upstream.url);
}

const RemoteCooldowns::Entry* RemoteCooldowns::find(std::string_view url) const {
  for (const auto& entry : entries_) {
    if (entry.url == url) return &entry;
  }
  return nullptr;
}

std::optional<std::chrono::milliseconds> RemoteCooldowns::left(std::string_view url) const {
  const auto* entry = find(url);
  if (entry == nullptr) return std::nullopt;
  const std::int64_t until = entry->until->load(std::memory_order_relaxed);
  const std::int64_t now = steady_now();
  if (until <= now) return std::nullopt;
  // Rounds down, so under a millisecond left gives a present value of 0: test for presence, not
  // for a positive count.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(until - now));
}

std::chrono::milliseconds RemoteCooldowns::cool(std::string_view url, std::chrono::milliseconds pause,
                                                std::chrono::seconds cap) {
  const auto* entry = find(url);
  // With a pause of 120000 ms and a cap of 60 s, 60000 ms is applied. An unknown URL or a result
  // not above zero changes nothing and returns 0.
  const auto applied = std::min<std::chrono::milliseconds>(pause, cap);
  if (entry == nullptr || applied.count() <= 0) return std::chrono::milliseconds(0);
  entry->until->store(steady_now() + std::chrono::duration_cast<std::chrono::nanoseconds>(applied).count());
  return applied;
}

std::vector<RemoteCooldowns::Figures> RemoteCooldowns::figures() const {
  std::vector<Figures> out;
  for (const auto& entry : entries_) {
    const auto left_now = left(entry.url);
    out.push_back({entry.url, left_now ? static_cast<double>(left_now->count()) / 1000.0 : 0.0});
  }
  return out;
}

}  // namespace qf::pool
