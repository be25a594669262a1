#pragma once
// quillfen's own metric families, declared once, and the typed operations
// the request paths record through. Names follow the OpenTelemetry GenAI
// conventions where one fits (dots as underscores, unit suffixes); the rest
// carry the quillfen_ prefix.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/registry.hpp"

namespace qf::metrics {

// Values of the `route` label of the GenAI families and the overhead.
inline constexpr std::string_view kRouteLocal = "local";
inline constexpr std::string_view kRouteRemote = "remote";
// A chat request refused before any route was chosen.
inline constexpr std::string_view kRouteNone = "none";

// Values of the `route` label of quillfen_requests_total.
inline constexpr std::string_view kRequestChatLocal = "chat_local";
inline constexpr std::string_view kRequestChatRemote = "chat_remote";
inline constexpr std::string_view kRequestChatRejected = "chat_rejected";
inline constexpr std::string_view kRequestBypass = "bypass";
inline constexpr std::string_view kRequestOllama = "ollama";
inline constexpr std::string_view kRequestModels = "models";
inline constexpr std::string_view kRequestStats = "stats";
inline constexpr std::string_view kRequestHealth = "health";
inline constexpr std::string_view kRequestMetrics = "metrics";
inline constexpr std::string_view kRequestMessages = "messages";
inline constexpr std::string_view kRequestResponses = "responses";

// Values of the `outcome` label.
inline constexpr std::string_view kOutcomeOk = "ok";
inline constexpr std::string_view kOutcomeUpstreamError = "upstream_error";
inline constexpr std::string_view kOutcomeClientGone = "client_gone";
inline constexpr std::string_view kOutcomeRejected = "rejected";

// Values of the `reason` label of quillfen_fallbacks_total.
inline constexpr std::string_view kFallbackLocalUnreachable = "local_unreachable";
inline constexpr std::string_view kFallbackContextOverflow = "context_overflow";
inline constexpr std::string_view kFallbackFastRouteLocalFailure = "fast_route_local_failure";

// The profile label of a request without a key profile.
inline constexpr std::string_view kNoProfile = "none";

class ServiceMetrics {
 public:
  explicit ServiceMetrics(std::size_t max_label_values);

  void record_tokens(std::string_view route, std::string_view model, std::string_view profile, std::uint64_t input,
                     std::uint64_t output);
  void record_operation(std::string_view route, std::string_view model, std::string_view outcome,
                        std::string_view error_type, std::chrono::nanoseconds duration);
  void record_first_chunk(std::string_view route, std::string_view model, std::string_view outcome,
                          std::string_view error_type, std::chrono::nanoseconds latency);
  void record_overhead(std::string_view route, std::chrono::nanoseconds overhead);
  void record_request(std::string_view route, unsigned status);
  void record_fallback(std::string_view reason);
  void record_stream_mid_error() { stream_mid_errors_.add(); }
  void stream_opened() { streams_active_.add(); }
  void stream_closed() { streams_active_.sub(); }
  void request_started() { in_flight_.add(); }
  void request_ended() { in_flight_.sub(); }
  // 1: the upstream answered; 0: it could not be connected to.
  void record_upstream_up(std::string_view upstream, bool up);

  const Registry& registry() const { return registry_; }

 private:
  Registry registry_;
  Family& token_usage_;
  Family& operation_duration_;
  Family& first_chunk_;
  Family& requests_;
  Family& fallbacks_;
  Family& overhead_;
  Family& upstream_up_;
  Series& stream_mid_errors_;
  Series& streams_active_;
  Series& in_flight_;
};

// "2xx" .. "5xx" (and "1xx"); anything else "other".
std::string_view status_class(unsigned status);

}  // namespace qf::metrics
