#pragma once
// quillfen's own metric families, declared once, and the typed operations
// the request paths record through. Names follow the OpenTelemetry GenAI
// conventions where one fits (dots as underscores, unit suffixes); the rest
// carry the quillfen_ prefix.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/registry.hpp"

namespace qf::metrics {

// The `route` label of the GenAI families and the overhead: "local",
// "remote", or "none" for a chat request refused before a route was chosen.
enum class Route : std::uint8_t { None, Local, Remote };
inline constexpr Route kRouteNone = Route::None;
inline constexpr Route kRouteLocal = Route::Local;
inline constexpr Route kRouteRemote = Route::Remote;

// The `route` label of quillfen_requests_total.
enum class RequestRoute : std::uint8_t {
  ChatLocal, ChatRemote, ChatRejected, Bypass, Ollama, Models, Stats, Health, Metrics, Messages, Responses,
  OllamaChat, OllamaGenerate, Embeddings, Completions,
};
inline constexpr RequestRoute kRequestChatLocal = RequestRoute::ChatLocal;
inline constexpr RequestRoute kRequestChatRemote = RequestRoute::ChatRemote;
inline constexpr RequestRoute kRequestChatRejected = RequestRoute::ChatRejected;
inline constexpr RequestRoute kRequestBypass = RequestRoute::Bypass;
inline constexpr RequestRoute kRequestOllama = RequestRoute::Ollama;
inline constexpr RequestRoute kRequestModels = RequestRoute::Models;
inline constexpr RequestRoute kRequestStats = RequestRoute::Stats;
inline constexpr RequestRoute kRequestHealth = RequestRoute::Health;
inline constexpr RequestRoute kRequestMetrics = RequestRoute::Metrics;
inline constexpr RequestRoute kRequestMessages = RequestRoute::Messages;
inline constexpr RequestRoute kRequestResponses = RequestRoute::Responses;
inline constexpr RequestRoute kRequestOllamaChat = RequestRoute::OllamaChat;
inline constexpr RequestRoute kRequestOllamaGenerate = RequestRoute::OllamaGenerate;
inline constexpr RequestRoute kRequestEmbeddings = RequestRoute::Embeddings;
inline constexpr RequestRoute kRequestCompletions = RequestRoute::Completions;

// The `outcome` label.
enum class Outcome : std::uint8_t { Ok, UpstreamError, ClientGone, Rejected };
inline constexpr Outcome kOutcomeOk = Outcome::Ok;
inline constexpr Outcome kOutcomeUpstreamError = Outcome::UpstreamError;
inline constexpr Outcome kOutcomeClientGone = Outcome::ClientGone;
inline constexpr Outcome kOutcomeRejected = Outcome::Rejected;

// The `reason` label of quillfen_fallbacks_total.
enum class FallbackReason : std::uint8_t {
  LocalUnreachable, ContextOverflow, FastRouteLocalFailure, LocalRetry, RemoteFailover, LocalError,
};
inline constexpr FallbackReason kFallbackLocalUnreachable = FallbackReason::LocalUnreachable;
inline constexpr FallbackReason kFallbackContextOverflow = FallbackReason::ContextOverflow;
inline constexpr FallbackReason kFallbackFastRouteLocalFailure = FallbackReason::FastRouteLocalFailure;
// Another member of the local pool took the request.
inline constexpr FallbackReason kFallbackLocalRetry = FallbackReason::LocalRetry;
// A remote model's fallback model took the request.
inline constexpr FallbackReason kFallbackRemoteFailover = FallbackReason::RemoteFailover;
// The local server answered a fast-routed request with an error status.
inline constexpr FallbackReason kFallbackLocalError = FallbackReason::LocalError;
// The `reason` label's text.
std::string_view fallback_reason_text(FallbackReason reason);

// The profile label of a request without a key profile.
inline constexpr std::string_view kNoProfile = "none";

// Recording takes interned label ids for what comes from requests (model,
// profile): a request interns them once, each series lookup then compares
// ids. The fixed labels are interned when the families are declared.
class ServiceMetrics {
 public:
  explicit ServiceMetrics(std::size_t max_label_values);

  LabelId model_label(std::string_view model) { return operation_duration_.label_id(kModelLabel, model); }
  LabelId profile_label(std::string_view profile) { return token_usage_.label_id(kProfileLabel, profile); }
  LabelId no_profile_label() const { return no_profile_; }

  void record_tokens(Route route, LabelId model, LabelId profile, std::uint64_t input, std::uint64_t output);
  void record_operation(Route route, LabelId model, Outcome outcome, std::string_view error_type,
                        std::chrono::nanoseconds duration);
  void record_first_chunk(Route route, LabelId model, Outcome outcome, std::string_view error_type,
                          std::chrono::nanoseconds latency);
  void record_overhead(Route route, std::chrono::nanoseconds overhead);
  void record_request(RequestRoute route, unsigned status);
  void record_fallback(FallbackReason reason);
  // Picodollars spent on a remote answer, or saved by a local one.
  void record_money(Route route, LabelId model, std::uint64_t cost, std::uint64_t saved);
  // The last reachability of each upstream, by origin.
  std::vector<std::pair<std::string, bool>> upstream_states() const;
  void record_stream_mid_error() { stream_mid_errors_.add(); }
  void stream_opened() { streams_active_.add(); }
  void stream_closed() { streams_active_.sub(); }
  void request_started() { in_flight_.add(); }
  void request_ended() { in_flight_.sub(); }
  // 1: the upstream answered; 0: it could not be connected to.
  void record_upstream_up(std::string_view upstream, bool up);

  const Registry& registry() const { return registry_; }

 private:
  // Label positions in the operation and token families.
  static constexpr std::size_t kModelLabel = 1;
  static constexpr std::size_t kProfileLabel = 3;
  static constexpr std::size_t kErrorTypeLabel = 3;

  LabelId route_id(Route route) const { return routes_[static_cast<std::size_t>(route)]; }
  LabelId outcome_id(Outcome outcome) const { return outcomes_[static_cast<std::size_t>(outcome)]; }
  LabelId error_type_id(std::string_view error_type);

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
  Family& cost_;
  Family& saved_;
  std::array<LabelId, 3> routes_{};
  std::array<LabelId, 15> request_routes_{};
  std::array<LabelId, 4> outcomes_{};
  std::array<LabelId, 6> fallback_reasons_{};
  std::array<LabelId, 6> status_classes_{};
  std::array<LabelId, 2> token_types_{};
  LabelId no_profile_ = 0;
  LabelId no_error_ = 0;
};


}  // namespace qf::metrics
