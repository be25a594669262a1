#pragma once
// What one chat request reports and carries into its log lines: its id,
// route, model and profile, the time spent waiting on the upstream (so the
// proxy's own share can be told apart), its tokens, fallbacks and how it
// ended. Held in the handler's frame; a streamed answer's tap takes it over,
// and whoever holds it last finishes the request's outcome record, prices
// it, and hands it to the sinks once.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "error/expected.hpp"
#include "http/http_message.hpp"
#include "log/logging.hpp"
#include "metrics/service_metrics.hpp"
#include "outcome/request_outcome.hpp"
#include "pricing/prices.hpp"
#include "upstream/url_origin.hpp"

namespace qf {

struct AppState;

using TraceClock = std::chrono::steady_clock;

// The client's "x-request-id" when it is 1 to kMaxRequestIdBytes bytes of
// 0x21..0x7E; nothing otherwise.
inline constexpr std::size_t kMaxRequestIdBytes = 128;
std::optional<std::string> client_request_id(const net::Headers& headers);
// A new id: 32 lower-case hex digits.
std::string new_request_id();

class RequestTrace {
 public:
  // A request's trace: its id from the client's "x-request-id" or a new one.
  static RequestTrace start(const AppState& state, const net::Headers& headers);

  // Records nothing (tests that build a relay on its own).
  RequestTrace() = default;
  // Without sinks the outcome goes to `metrics` alone.
  RequestTrace(std::shared_ptr<metrics::ServiceMetrics> metrics, std::string id, bool id_in_logs,
               std::shared_ptr<outcome::OutcomeSink> sink = nullptr,
               std::shared_ptr<const pricing::PriceTable> prices = nullptr);
  // Takes over recording the end (and the id and labels); the source still
  // counts its answer under its route.
  RequestTrace(RequestTrace&& other) noexcept;
  RequestTrace& operator=(RequestTrace&&) = delete;
  ~RequestTrace();

  void set_model(std::string_view model);
  // A fallback model answered instead: its prices apply; the labels keep
  // the model asked for.
  void set_answered_model(std::string_view model) { model_name_ = model; }
  void set_profile(const std::optional<std::string>& profile);
  void set_route(metrics::Route route) { route_ = route; }
  void set_bypass() { bypass_ = true; }
  void set_cache(outcome::CacheUse use) { cache_ = use; }
  // The route hooks count this request in requests_total under its own
  // route (Messages); the trace records the rest.
  void set_counted_by_route() { counted_by_route_ = true; }
  // The status of the answer a stream goes with (set before a tap takes over).
  void set_status(unsigned status) { status_ = status; }

  // Adds the time since `since` to the waits on the upstream.
  void waited(TraceClock::time_point since);
  // The proxy's own time is counted between begin and end, waits excluded.
  void segment_begin();
  void segment_end();
  void first_chunk();

  void upstream_reached(std::string_view url, bool connect_failure);
  // The routing decision as the x-quillfen-route value ("local; reason=...");
  // from then on it is a field of the request's log lines.
  void set_route_decision(std::string value) { route_decision_ = std::move(value); }
  // Counted, and the decision's text now names the fallback.
  void fallback(metrics::FallbackReason reason);
  void tokens(std::uint64_t input, std::uint64_t output);
  void stream_mid_error();
  void stream_opened();

  // Counts the answer and, unless a stream goes on, ends the request: 2xx ok,
  // another status upstream_error.
  net::Response answered(net::Response response);
  // An answer held whole in memory, streamed or not (a cached one): counts
  // it and ends the request now.
  net::Response answered_whole(net::Response response);
  // An Error answered for the request (upstream failures).
  net::Response failed(const Error& error, net::Response response);
  // Refused before routing (body, authentication).
  net::Response rejected(net::Response response);
  // The routing's result, before it is translated for the client, of a
  // request the route hooks count: as answered or failed.
  void record(const Expected<net::Response, Error>& result);
  // The stream ended (cleanly or not) with the answer's status.
  void stream_finished(bool interrupted);

  // The fields every log line of this request carries.
  log::Fields log_fields() const;
  const std::string& id() const { return id_; }
  // Empty before the decision (refused requests, bypass).
  const std::string& route_decision() const { return route_decision_; }
  // The answer with its x-quillfen-route header, once a decision was made.
  net::Response with_route_header(net::Response response) const;

 private:
  void count(unsigned status);
  void end_answered(unsigned status);
  // A streamed answer's end belongs to the tap that relays it.
  void end_unless_streamed(unsigned status, bool streamed);
  void end_failed(const Error& error);
  void finish(metrics::Outcome outcome, std::string_view error_type);
  metrics::RequestRoute request_route() const;

  std::shared_ptr<metrics::ServiceMetrics> metrics_;
  std::shared_ptr<outcome::OutcomeSink> sink_;
  std::shared_ptr<const pricing::PriceTable> prices_;
  std::string id_;
  bool id_in_logs_ = false;
  mutable std::array<log::Field, 2> fields_{};
  std::string route_decision_;
  // Interned once, so that each series lookup compares ids.
  metrics::LabelId model_ = 0;
  metrics::LabelId profile_ = 0;
  // The client's model (the first one set) and the one after the routing rules.
  std::string requested_model_;
  std::string model_name_;
  bool model_set_ = false;
  bool tokens_seen_ = false;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  std::array<std::uint8_t, outcome::kFallbackReasons> fallbacks_{};
  metrics::Route route_ = metrics::kRouteNone;
  bool bypass_ = false;
  outcome::CacheUse cache_ = outcome::CacheUse::None;
  bool counted_by_route_ = false;
  bool owns_end_ = false;
  bool streaming_ = false;
  unsigned status_ = 0;
  TraceClock::time_point start_{};
  TraceClock::time_point segment_start_{};
  TraceClock::duration segment_wait_{};
  TraceClock::duration own_time_{};
  std::optional<TraceClock::duration> first_chunk_;
};

}  // namespace qf
