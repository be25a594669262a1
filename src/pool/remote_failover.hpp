#pragma once
// When a remote model's request goes to its fallback model instead, and how
// long an upstream that asked for a pause is passed over. Pure rules here;
// the cooldown table is shared by every worker thread through atomics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "http/http_message.hpp"

namespace qf::pool {

// An answer a fallback model may do better with: rate limited, overloaded or
// failing (429, 500, 502, 503, 504, 529). The caller's own faults (400, 401,
// 403, 404, 422) would only repeat, and are relayed.
constexpr bool is_failover_status(unsigned status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504 || status == 529;
}
// A status whose retry-after cools the upstream down.
constexpr bool is_pause_status(unsigned status) { return status == 429 || status == 503; }

// The pause an answer asks for: "retry-after-ms" (milliseconds), else
// "retry-after" as seconds or as an HTTP date (relative to `now`). None when
// absent, unreadable or not in the future.
std::optional<std::chrono::milliseconds> requested_pause(const net::Headers& headers,
                                                         std::chrono::system_clock::time_point now);

// The models a request for `model` may go to, itself first.
std::vector<std::string> failover_chain(const Config& config, std::string_view model);

// Upstreams (by URL) passed over until a time.
class RemoteCooldowns {
 public:
  explicit RemoteCooldowns(const Config& config);

  // Time left of the upstream's cooldown; none when it is not cooling down.
  std::optional<std::chrono::milliseconds> left(std::string_view url) const;
  // Cools the upstream down for `pause`, at most `cap`; returns the time applied.
  std::chrono::milliseconds cool(std::string_view url, std::chrono::milliseconds pause, std::chrono::seconds cap);

  struct Figures {
    std::string url;
    double left_secs = 0;
  };
  std::vector<Figures> figures() const;

 private:
  struct Entry {
    std::string url;
    // steady_clock nanoseconds; 0 when not cooling down.
    std::unique_ptr<std::atomic<std::int64_t>> until;
  };
  const Entry* find(std::string_view url) const;
  std::vector<Entry> entries_;
};

}  // namespace qf::pool
