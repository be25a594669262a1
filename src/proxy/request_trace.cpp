/*
 * Follows one request up to a single outcome record. Callers set model, profile and route, add
 * waits, tokens and fallbacks, and end the request through one of several methods that all lead to
 * finish. The flag owns_end_ guards this: finish and a move both clear it, so a later end is
 * ignored and one holder writes the record. Time is measured in segments with the upstream waits
 * taken off, which gives the proxy's own share. Counting the request in the metrics is separate
 * and still works on a trace that has been moved from.
 */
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

// Spaces (0x20) and control characters fail, so an accepted id cannot break a log line in two. An
// id of 128 bytes passes and one of 129 does not.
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
  // One generator per thread, seeded on first use, so drawing an id needs no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string id(32, '0');
  for (std::size_t half = 0; half < 2; ++half) {
    std::uint64_t bits = random();
    // Each 64-bit draw fills 16 digits from the right. A draw ending in 0x2f puts "f" at index 15
    // and "2" at index 14; the second draw fills 16 to 31.
    for (std::size_t i = 16; i-- > 0; bits >>= 4) id[half * 16 + i] = kHexDigits[bits & 0xF];
  }
  return id;
}

RequestTrace RequestTrace::start(const AppState& state, const net::Headers& headers) {
  // The id only ever goes into log lines.
  const bool id_in_logs = state.config.logging.include_request_id;
  // With ids kept out of the logs, the header is not read and no id is generated.
  if (!id_in_logs) return RequestTrace(state.metrics, {}, false, state.outcomes, state.prices);
  auto id = client_request_id(headers);
  return RequestTrace(state.metrics, id ? std::move(*id) : new_request_id(), true, state.outcomes, state.prices);
}

// Only this constructor sets owns_end_. A default-built trace leaves it false, so its destructor
// records nothing.
RequestTrace::RequestTrace(std::shared_ptr<metrics::ServiceMetrics> metrics, std::string id, bool id_in_logs,
                           std::shared_ptr<outcome::OutcomeSink> sink,
                           std::shared_ptr<const pricing::PriceTable> prices)
    : metrics_(std::move(metrics)),
      sink_(std::move(sink)),
      prices_(std::move(prices)),
      id_(std::move(id)),
      id_in_logs_(id_in_logs),
      owns_end_(true) {
  if (metrics_) profile_ = metrics_->no_profile_label();
  start_ = TraceClock::now();
  segment_begin();
}

// metrics_ is copied rather than moved because count and fallback still use it on the source.
// fields_ is left out, as log_fields refills it on each call.
RequestTrace::RequestTrace(RequestTrace&& other) noexcept
    : metrics_(other.metrics_),
      sink_(std::move(other.sink_)),
      prices_(std::move(other.prices_)),
      id_(std::move(other.id_)),
      id_in_logs_(other.id_in_logs_),
      // Copied: the handler still puts the decision on the answer's head.
      route_decision_(other.route_decision_),
      model_(other.model_),
      profile_(other.profile_),
      requested_model_(std::move(other.requested_model_)),
      model_name_(std::move(other.model_name_)),
      model_set_(other.model_set_),
      tokens_seen_(other.tokens_seen_),
      input_tokens_(other.input_tokens_),
      output_tokens_(other.output_tokens_),
      fallbacks_(other.fallbacks_),
      route_(other.route_),
      bypass_(other.bypass_),
      cache_(other.cache_),
      counted_by_route_(other.counted_by_route_),
      owns_end_(other.owns_end_),
      streaming_(other.streaming_),
      status_(other.status_),
      start_(other.start_),
      segment_start_(other.segment_start_),
      segment_wait_(other.segment_wait_),
      own_time_(other.own_time_),
      first_chunk_(other.first_chunk_) {
  // Without this the source's destructor would write a second record for the same request.
  other.owns_end_ = false;
}

RequestTrace::~RequestTrace() {
  // Still owning the end here means that no ending method ran, for instance because the handler's
  // coroutine was destroyed midway.
  if (owns_end_) finish(metrics::kOutcomeClientGone, {});
}

void RequestTrace::set_model(std::string_view model) {
  if (metrics_) model_ = metrics_->model_label(model);
  // Only the first call fixes the requested model. After set_model("a") and set_model("b") the
  // requested model is "a", while the label and model_name_ follow "b".
  if (!model_set_) requested_model_ = model;
  model_set_ = true;
  model_name_ = model;
}

void RequestTrace::set_profile(const std::optional<std::string>& profile) {
  if (metrics_) profile_ = profile ? metrics_->profile_label(*profile) : metrics_->no_profile_label();
}

// Call it before segment_end, which takes the collected waits off the segment and then clears
// them.
void RequestTrace::waited(TraceClock::time_point since) { segment_wait_ += TraceClock::now() - since; }

void RequestTrace::segment_begin() {
  segment_start_ = TraceClock::now();
  segment_wait_ = {};
}

// A segment of 50 ms with 45 ms of waits adds 5 ms. A negative rest, possible when waits overlap,
// is dropped. The restart at the end keeps a second call from counting the same time twice.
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
  // While this trace owns the end, the count travels in the outcome record; afterwards it goes
  // straight to the metrics. The counter is one byte and stops at 255 instead of wrapping to 0.
  if (owns_end_) {
    auto& count = fallbacks_[static_cast<std::size_t>(reason)];
    if (count < 0xFF) ++count;
  } else if (metrics_) {
    metrics_->record_fallback(reason);
  }
  // Another member of the local pool is still the local model.
  const bool local = reason == metrics::kFallbackLocalRetry && route_decision_.starts_with(kLocalPrefix);
  route_decision_ = route_header_value(local, fmt::format(kFallbackReason, metrics::fallback_reason_text(reason)));
}

net::Response RequestTrace::with_route_header(net::Response response) const {
  if (!route_decision_.empty()) response.headers.push_back({std::string(kRouteHeader), route_decision_});
  return response;
}

void RequestTrace::tokens(std::uint64_t input, std::uint64_t output) {
  // A trace that no longer ends the request has nothing to carry them into.
  if (!owns_end_) {
    if (metrics_) metrics_->record_tokens(route_, model_, profile_, input, output);
    return;
  }
  // Tells a reported usage of zero from no usage at all. Repeated calls add up.
  tokens_seen_ = true;
  input_tokens_ += input;
  output_tokens_ += output;
}

void RequestTrace::stream_mid_error() {
  if (metrics_) metrics_->record_stream_mid_error();
}

// Call it on the trace that will end the request: finish reports the stream as closed only if its
// own streaming_ is set.
void RequestTrace::stream_opened() {
  streaming_ = true;
  if (metrics_) metrics_->stream_opened();
}

metrics::RequestRoute RequestTrace::request_route() const {
  // Tested first because a bypass also has its route set to remote when it is forwarded.
  if (bypass_) return metrics::kRequestBypass;
  if (route_ == metrics::kRouteLocal) return metrics::kRequestChatLocal;
  if (route_ == metrics::kRouteRemote) return metrics::kRequestChatRemote;
  return metrics::kRequestChatRejected;
}

// Does not look at owns_end_, so a handler whose trace has moved into a stream's tap still counts
// its answer.
void RequestTrace::count(unsigned status) {
  if (metrics_ && !counted_by_route_) metrics_->record_request(request_route(), status);
}

void RequestTrace::end_answered(unsigned status) {
  status_ = status;
  if (!owns_end_) return;
  // Must precede finish, which copies own_time_ into the record. A 204 then ends as ok, and a 404
  // as an upstream error of type "404".
  segment_end();
  const bool ok = status >= 200 && status <= 299;
  finish(ok ? metrics::kOutcomeOk : metrics::kOutcomeUpstreamError, ok ? "" : std::to_string(status));
}

void RequestTrace::end_failed(const Error& error) {
  if (!owns_end_) return;
  status_ = error.status();
  segment_end();
  finish(metrics::kOutcomeUpstreamError, error.code());
}

void RequestTrace::end_unless_streamed(unsigned status, bool streamed) {
  if (streamed) {
    // Kept so that stream_finished can later judge the answer by it.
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

net::Response RequestTrace::answered_whole(net::Response response) {
  count(response.status);
  end_answered(response.status);
  return response;
}

// The request count uses the status sent to the client, while the outcome record keeps the error's
// own status.
net::Response RequestTrace::failed(const Error& error, net::Response response) {
  count(response.status);
  end_failed(error);
  return response;
}

net::Response RequestTrace::rejected(net::Response response) {
  count(response.status);
  if (owns_end_) {
    status_ = response.status;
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

// An interruption outweighs a 2xx status. The open segment is not closed here, so time since the
// last segment_end is not counted as the proxy's own.
void RequestTrace::stream_finished(bool interrupted) {
  if (!owns_end_) return;
  const bool ok = status_ >= 200 && status_ <= 299;
  if (interrupted) {
    finish(metrics::kOutcomeUpstreamError, kStreamInterrupted);
  } else {
    finish(ok ? metrics::kOutcomeOk : metrics::kOutcomeUpstreamError, ok ? "" : std::to_string(status_));
  }
}

void RequestTrace::finish(metrics::Outcome result, std::string_view error_type) {
  // Cleared first, so neither the destructor nor another ending method can finish the request
  // again. Without metrics_ nothing is recorded, even if a sink is set.
  owns_end_ = false;
  if (!metrics_) return;
  if (streaming_) metrics_->stream_closed();
  outcome::RequestOutcome record;
  record.route = route_;
  record.streamed = streaming_;
  record.requested_model = requested_model_;
  record.model = model_name_;
  record.model_label = model_;
  record.profile_label = profile_;
  record.tokens_seen = tokens_seen_;
  record.input_tokens = input_tokens_;
  record.output_tokens = output_tokens_;
  record.status = status_;
  record.result = result;
  record.error_type = error_type;
  record.duration = as_nanos(TraceClock::now() - start_);
  if (first_chunk_) record.first_chunk = as_nanos(*first_chunk_);
  record.overhead = as_nanos(own_time_);
  record.fallbacks = fallbacks_;
  record.cache = cache_;
  if (prices_) {
    // A remote answer is priced by the model that answered, a local one by the model the client
    // first asked for. A request with neither route gets no price.
    const pricing::Usage usage{input_tokens_, output_tokens_, 0};
    if (route_ == metrics::kRouteRemote) record.money = prices_->remote_answer(model_name_, usage);
    if (route_ == metrics::kRouteLocal) record.money = prices_->local_answer(requested_model_, usage);
  }
  // Wall-clock time, since the steady clock used for the durations has no calendar meaning.
  record.finished_at = std::chrono::system_clock::now();
  if (sink_) {
    sink_->record(record);
  } else {
    outcome::MetricsSink(metrics_).record(record);
  }
}

// The result is built over the member array fields_, which the next call overwrites, so pass it to
// the log at once and do not store it.
log::Fields RequestTrace::log_fields() const {
  std::size_t count = 0;
  if (id_in_logs_ && !id_.empty()) fields_[count++] = log::Field{kRequestIdField, id_};
  if (!route_decision_.empty()) fields_[count++] = log::Field{kRouteField, route_decision_};
  return log::Fields(fields_.data(), count);
}

}  // namespace qf
