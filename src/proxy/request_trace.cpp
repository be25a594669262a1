#include "proxy/request_trace.hpp"

#include <fmt/format.h>

#include <random>

#include "proxy/app_state.hpp"
#include "routing/route_decision.hpp"

namespace qf {
namespace {

constexpr std::string_view kRequestIdHeader = "x-request-id";
constexpr std::string_view kRequestIdField = "request_id";
constexpr std::string_view kRouteField = "route";
constexpr std::string_view kRouteHeader = "x-quillfen-route";
constexpr std::string_view kFallbackReason = "fallback:{}";
constexpr std::string_view kLocalPrefix = "local;";
// The error type of a stream whose upstream failed after the head.
constexpr std::string_view kStreamInterrupted = "stream_interrupted";

bool is_sane_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdBytes) return false;
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::chrono::nanoseconds as_nanos(TraceClock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace

std::optional<std::string> client_request_id(const net::Headers& headers) {
  const auto* value = net::find_header(headers, kRequestIdHeader);
  if (value == nullptr || !is_sane_id(*value)) return std::nullopt;
  return *value;
}

// Hex digits by hand: fmt's format parsing costs more than the rest of the
// request's tracing together.
std::string new_request_id() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string id(32, '0');
  for (std::size_t half = 0; half < 2; ++half) {
    std::uint64_t bits = random();
    for (std::size_t i = 16; i-- > 0; bits >>= 4) id[half * 16 + i] = kHexDigits[bits & 0xF];
  }
  return id;
}

RequestTrace RequestTrace::start(const AppState& state, const net::Headers& headers) {
  // The id only ever goes into log lines.
  const bool id_in_logs = state.config.logging.include_request_id;
  if (!id_in_logs) return RequestTrace(state.metrics, {}, false);
  auto id = client_request_id(headers);
  return RequestTrace(state.metrics, id ? std::move(*id) : new_request_id(), true);
}

RequestTrace::RequestTrace(std::shared_ptr<metrics::ServiceMetrics> metrics, std::string id, bool id_in_logs)
    : metrics_(std::move(metrics)), id_(std::move(id)), id_in_logs_(id_in_logs), owns_end_(true) {
  if (metrics_) profile_ = metrics_->no_profile_label();
  start_ = TraceClock::now();
  segment_begin();
}

RequestTrace::RequestTrace(RequestTrace&& other) noexcept
    : metrics_(other.metrics_),
      id_(std::move(other.id_)),
      id_in_logs_(other.id_in_logs_),
      // Copied: the handler still puts the decision on the answer's head.
      route_decision_(other.route_decision_),
      model_(other.model_),
      profile_(other.profile_),
      route_(other.route_),
      bypass_(other.bypass_),
      counted_by_route_(other.counted_by_route_),
      owns_end_(other.owns_end_),
      streaming_(other.streaming_),
      status_(other.status_),
      start_(other.start_),
      segment_start_(other.segment_start_),
      segment_wait_(other.segment_wait_),
      own_time_(other.own_time_),
      first_chunk_(other.first_chunk_) {
  other.owns_end_ = false;
}

RequestTrace::~RequestTrace() {
  if (owns_end_) finish(metrics::kOutcomeClientGone, {});
}

void RequestTrace::set_model(std::string_view model) {
  if (metrics_) model_ = metrics_->model_label(model);
}

void RequestTrace::set_profile(const std::optional<std::string>& profile) {
  if (metrics_) profile_ = profile ? metrics_->profile_label(*profile) : metrics_->no_profile_label();
}

void RequestTrace::waited(TraceClock::time_point since) { segment_wait_ += TraceClock::now() - since; }

void RequestTrace::segment_begin() {
  segment_start_ = TraceClock::now();
  segment_wait_ = {};
}

void RequestTrace::segment_end() {
  const auto spent = TraceClock::now() - segment_start_ - segment_wait_;
  if (spent.count() > 0) own_time_ += spent;
  segment_start_ = TraceClock::now();
  segment_wait_ = {};
}

void RequestTrace::first_chunk() {
  if (!first_chunk_) first_chunk_ = TraceClock::now() - start_;
}

void RequestTrace::upstream_reached(std::string_view url, bool connect_failure) {
  if (!metrics_) return;
  std::string scratch;
  metrics_->record_upstream_up(url_origin(url, scratch), !connect_failure);
}

void RequestTrace::fallback(metrics::FallbackReason reason) {
  if (metrics_) metrics_->record_fallback(reason);
  // Another member of the local pool is still the local model.
  const bool local = reason == metrics::kFallbackLocalRetry && route_decision_.starts_with(kLocalPrefix);
  route_decision_ = route_header_value(local, fmt::format(kFallbackReason, metrics::fallback_reason_text(reason)));
}

net::Response RequestTrace::with_route_header(net::Response response) const {
  if (!route_decision_.empty()) response.headers.push_back({std::string(kRouteHeader), route_decision_});
  return response;
}

void RequestTrace::tokens(std::uint64_t input, std::uint64_t output) {
  if (metrics_) metrics_->record_tokens(route_, model_, profile_, input, output);
}

void RequestTrace::stream_mid_error() {
  if (metrics_) metrics_->record_stream_mid_error();
}

void RequestTrace::stream_opened() {
  streaming_ = true;
  if (metrics_) metrics_->stream_opened();
}

metrics::RequestRoute RequestTrace::request_route() const {
  if (bypass_) return metrics::kRequestBypass;
  if (route_ == metrics::kRouteLocal) return metrics::kRequestChatLocal;
  if (route_ == metrics::kRouteRemote) return metrics::kRequestChatRemote;
  return metrics::kRequestChatRejected;
}

void RequestTrace::count(unsigned status) {
  if (metrics_ && !counted_by_route_) metrics_->record_request(request_route(), status);
}

void RequestTrace::end_answered(unsigned status) {
  status_ = status;
  if (!owns_end_) return;
  segment_end();
  const bool ok = status >= 200 && status <= 299;
  finish(ok ? metrics::kOutcomeOk : metrics::kOutcomeUpstreamError, ok ? "" : std::to_string(status));
}

void RequestTrace::end_failed(const Error& error) {
  if (!owns_end_) return;
  segment_end();
  finish(metrics::kOutcomeUpstreamError, error.code());
}

void RequestTrace::end_unless_streamed(unsigned status, bool streamed) {
  if (streamed) {
    status_ = status;
  } else {
    end_answered(status);
  }
}

net::Response RequestTrace::answered(net::Response response) {
  count(response.status);
  end_unless_streamed(response.status, response.stream != nullptr);
  return response;
}

net::Response RequestTrace::failed(const Error& error, net::Response response) {
  count(response.status);
  end_failed(error);
  return response;
}

net::Response RequestTrace::rejected(net::Response response) {
  count(response.status);
  if (owns_end_) {
    segment_end();
    finish(metrics::kOutcomeRejected, std::to_string(response.status));
  }
  return response;
}

void RequestTrace::record(const Expected<net::Response, Error>& result) {
  if (!result) {
    end_failed(result.error());
  } else {
    end_unless_streamed(result->status, result->stream != nullptr);
  }
}

void RequestTrace::stream_finished(bool interrupted) {
  if (!owns_end_) return;
  const bool ok = status_ >= 200 && status_ <= 299;
  if (interrupted) {
    finish(metrics::kOutcomeUpstreamError, kStreamInterrupted);
  } else {
    finish(ok ? metrics::kOutcomeOk : metrics::kOutcomeUpstreamError, ok ? "" : std::to_string(status_));
  }
}

void RequestTrace::finish(metrics::Outcome outcome, std::string_view error_type) {
  owns_end_ = false;
  if (!metrics_) return;
  const auto total = TraceClock::now() - start_;
  metrics_->record_operation(route_, model_, outcome, error_type, as_nanos(total));
  if (streaming_) {
    if (first_chunk_) metrics_->record_first_chunk(route_, model_, outcome, error_type, as_nanos(*first_chunk_));
    metrics_->stream_closed();
  }
  if (route_ != metrics::kRouteNone) metrics_->record_overhead(route_, as_nanos(own_time_));
}

log::Fields RequestTrace::log_fields() const {
  std::size_t count = 0;
  if (id_in_logs_ && !id_.empty()) fields_[count++] = log::Field{kRequestIdField, id_};
  if (!route_decision_.empty()) fields_[count++] = log::Field{kRouteField, route_decision_};
  return log::Fields(fields_.data(), count);
}

}  // namespace qf
