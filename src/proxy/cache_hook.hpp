#pragma once
// Where the response cache meets the chat and Messages paths: one request's
// step from its arrival (canonical body) through the routing decision (key,
// lookup) to its answer (header, keeping a fresh answer). Does nothing
// unless `cache.mode` is exact and `cache.enabled` holds.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/cache_key.hpp"
#include "cache/response_cache.hpp"
#include "cache/stored_answer.hpp"
#include "config/config.hpp"
#include "http/http_message.hpp"
#include "proxy/app_state.hpp"
#include "proxy/request_trace.hpp"
#include "routing/route_decision.hpp"

namespace qf {

inline constexpr std::string_view kCacheHeader = "x-quillfen-cache";
inline constexpr std::string_view kCacheTtlHeader = "x-quillfen-cache-ttl";

// The cache a state built from `config` uses: `current` carried over while
// the store's settings stay the same (its figures survive a reload), a new
// one when they change, none while the cache is off.
std::shared_ptr<cache::ResponseCache> response_cache_for(const Config& config,
                                                         std::shared_ptr<cache::ResponseCache> current);

// What the route's answer goes to, as the key names it: "local" or the
// remote upstream's name (its URL for the default upstream).
std::string cache_target(const Config& config, const RouteDecision& decision,
                         const std::optional<std::string>& client_key);

class CacheStep {
 public:
  // Before the body is decoded and dropped: whether the cache applies to
  // this request at all, and its canonical form.
  static CacheStep begin(const AppState& state, const net::Headers& headers, std::string_view body,
                         cache::AnswerForm form);

  // After authentication and routing: the key (the route's target from the
  // decision), or a bypass for a profile with `cache: false` and a request
  // asking for several answers.
  void route(const AppState& state, const std::optional<std::string>& profile, const RouteDecision& decision,
             const std::optional<std::string>& client_key, RequestTrace& trace);

  // Whether serve_hit may find anything: checked first, so that a request
  // with the cache off or bypassed pays for no lookup coroutine.
  bool looks_up() const { return cache_ && look_up_; }

  // A request that asked quillfen to stay out of its way is not cached.
  void skip(RequestTrace& trace);

  // A stored answer in the form asked for, counted and ended in the trace;
  // nothing on a miss or a bypass.
  boost::asio::awaitable<std::optional<net::Response>> serve_hit(const AppState& state, bool streamed,
                                                                 const RouteDecision& decision, RequestTrace& trace);

  // The header on the answer; a fresh 200 answer is kept, a streamed one
  // once its stream has ended whole.
  // `executor` runs the insert of a plain answer after it was sent.
  net::Response finish(net::Response response, const boost::asio::any_io_executor& executor);

 private:
  std::shared_ptr<cache::ResponseCache> cache_;
  cache::AnswerForm form_ = cache::AnswerForm::Chat;
  std::optional<cache::CanonicalRequest> canonical_;
  cache::CacheResult result_ = cache::CacheResult::Bypass;
  bool look_up_ = false;
  bool keep_ = false;
  std::chrono::seconds ttl_{0};
  std::string key_;
};

}  // namespace qf
