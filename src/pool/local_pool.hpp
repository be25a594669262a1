#pragma once
// The local server pool: its members as configured and their shared state
// (requests in flight, when a member that failed may be chosen again), kept
// in atomics so every worker thread chooses from the same figures without a
// lock. A pool of one keeps no health: its only server is always tried.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "upstream/http_client.hpp"

namespace qf::pool {

// A member's health changed: its origin, and whether it may be chosen again.
using HealthHook = std::function<void(std::string_view origin, bool up)>;

// The members a request has been sent to, one bit each.
using Tried = std::uint64_t;
inline constexpr std::size_t kMaxMembers = kMaxLocalEndpoints;

struct MemberFigures {
  std::string origin;
  bool up = true;
  std::uint32_t in_flight = 0;
  double cooldown_left_secs = 0;
};

class LocalPool : public std::enable_shared_from_this<LocalPool> {
 public:
  // The members of `llm.endpoints`, or `llm.endpoint` alone.
  static std::shared_ptr<LocalPool> create(const LlmConfig& llm, std::shared_ptr<client::HttpClient> client,
                                           HealthHook on_health = {});

  std::size_t size() const { return members_.size(); }
  const std::string& url(std::size_t member) const { return members_[member].url; }
  const std::string& origin(std::size_t member) const { return members_[member].origin; }

  // Chooses a member for `model` among those not in `tried` and counts the
  // request in flight on it (release() ends that). A first attempt finds
  // every member set aside only when all of them failed; it is then given
  // the least busy of them all rather than no answer.
  std::optional<std::size_t> acquire(std::string_view model, Tried tried);
  void release(std::size_t member);
  // Whether a member that is not set aside and not in `tried` serves `model`.
  bool has_other(std::string_view model, Tried tried) const;

  // Passive health. A failure sets the member aside (once per cooldown) and
  // starts its probe on `executor`; an answer clears its failure streak.
  void failed(std::size_t member, const std::string& reason, const boost::asio::any_io_executor& executor);
  void succeeded(std::size_t member);

  std::vector<MemberFigures> figures() const;

 private:
  struct Member {
    std::string url;
    std::string origin;
    std::string probe_url;
    std::uint32_t weight = 1;
    std::vector<std::string> models;
  };
  // Apart per cache line: every request writes one of them.
  struct alignas(64) MemberState {
    std::atomic<std::uint32_t> in_flight{0};
    // steady_clock nanoseconds until which the member is set aside; 0 when up.
    std::atomic<std::int64_t> down_until{0};
    // The cooldown last applied, in seconds; 0 once the member answered.
    std::atomic<std::int64_t> cooldown_secs{0};
    std::atomic<bool> probing{false};
  };

  LocalPool(std::vector<Member> members, std::shared_ptr<client::HttpClient> client, HealthHook on_health);
  bool serves(std::size_t member, std::string_view model) const;
  bool down(std::size_t member, std::int64_t now) const;
  void readmit(std::size_t member, std::string_view why);
  void start_probe(std::size_t member, const boost::asio::any_io_executor& executor);
  static boost::asio::awaitable<void> probe(std::weak_ptr<LocalPool> pool, std::size_t member);

  std::vector<Member> members_;
  std::unique_ptr<MemberState[]> states_;
  std::shared_ptr<client::HttpClient> client_;
  HealthHook on_health_;
  alignas(64) std::atomic<std::uint64_t> rotation_{0};
};

// scheme://host[:port] of a URL, any user information left out.
std::string url_origin(std::string_view url);

}  // namespace qf::pool
