/*
 * Declares quillfen's metric families in one registry and turns typed recordings into series
 * updates. The constructor registers the families first, then declares their fixed label texts and
 * keeps the ids in arrays indexed by enumeration value, so a recording call picks ids by position,
 * finds the series and updates it. Ids can be passed between families because a label name has one
 * dictionary in the registry. Durations are recorded as integer nanoseconds and money as
 * picodollars; the family's divisor turns them into seconds and USD in the exposition.
 */
#include "metrics/service_metrics.hpp"

#include <string>
#include <vector>

namespace qf::metrics {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTokenTypeInput = "input";
constexpr std::string_view kTokenTypeOutput = "output";
constexpr double kNanosPerSecond = 1e9;
// Counting in integer picodollars keeps small amounts exact: 2,500,000,000 recorded is 0.0025 USD
// exposed.
constexpr double kPicodollarsPerUsd = 1e12;

// 1, 4, 16, ... 67108864 tokens: powers of four, as the GenAI conventions advise.
std::vector<std::uint64_t> token_bounds() {
  std::vector<std::uint64_t> bounds;
  // Multiplying by four lands exactly on 67108864 (4 to the power 13), so the inclusive test keeps
  // it as the last of 14 bounds.
  for (std::uint64_t b = 1; b <= 67108864; b *= 4) bounds.push_back(b);
  return bounds;
}

// 0.01 s doubling to 81.92 s, in nanoseconds.
std::vector<std::uint64_t> duration_bounds() {
  std::vector<std::uint64_t> bounds;
  // 10,000,000 doubled 13 times is exactly 81,920,000,000, which the inclusive test keeps: 14
  // bounds.
  for (std::uint64_t b = 10'000'000; b <= 81'920'000'000; b *= 2) bounds.push_back(b);
  return bounds;
}

// 10 µs to 100 ms in 1-2-5 steps, in nanoseconds: the proxy's own cost.
std::vector<std::uint64_t> overhead_bounds() {
  std::vector<std::uint64_t> bounds;
  for (std::uint64_t decade = 10'000; decade <= 100'000'000; decade *= 10) {
    for (std::uint64_t step : {1, 2, 5}) {
      // Cuts the last decade short: at 100,000,000 step 1 passes, while 2 and 5 would exceed 100
      // ms. That leaves 13 bounds, still ascending as FamilySpec requires.
      if (decade * step <= 100'000'000) bounds.push_back(decade * step);
    }
  }
  return bounds;
}

// Shared by the two families keyed by operation, so both take their ids in this order.
// kModelLabel, kErrorTypeLabel and the index 2 used to declare the outcomes depend on these
// positions.
std::vector<std::string> operation_labels() { return {"route", "gen_ai_request_model", "outcome", "error_type"}; }

// Negative durations become 0; a plain cast would turn -1 ns into 18446744073709551615 and distort
// the histogram's sum.
std::uint64_t nanos(std::chrono::nanoseconds d) { return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0; }

// Label texts of the fixed values, indexed by the enumerations.
constexpr std::array<std::string_view, 3> kRouteTexts{"none", "local", "remote"};
// Order and length must follow RequestRoute, since record_request casts the enumerator to an
// index. A new enumerator needs its text at the same position and a larger size both here and in
// request_routes_; a text left out would leave an empty entry.
constexpr std::array<std::string_view, 15> kRequestRouteTexts{
    "chat_local", "chat_remote", "chat_rejected", "bypass",          "ollama",     "models",
    "stats",      "health",      "metrics",       "messages",        "responses",  "ollama_chat",
    "ollama_generate", "embeddings", "completions",
};
constexpr std::array<std::string_view, 4> kOutcomeTexts{"ok", "upstream_error", "client_gone", "rejected"};
// Serves both the declared label ids and fallback_reason_text, so the text a caller gets matches
// the exposed label.
constexpr std::array<std::string_view, 6> kFallbackReasonTexts{"local_unreachable", "context_overflow",
                                                               "fast_route_local_failure", "local_retry",
                                                               "remote_failover", "local_error"};
constexpr std::array<std::string_view, 6> kStatusClassTexts{"other", "1xx", "2xx", "3xx", "4xx", "5xx"};

// Index into kStatusClassTexts.
std::size_t status_class_index(unsigned status) {
  // Integer division gives the class: 404 becomes 4, hence "4xx". 0, 99 and 600 fall outside 1 to
  // 5 and map to index 0, "other".
  const unsigned hundreds = status / 100;
  return hundreds >= 1 && hundreds <= 5 ? hundreds : 0;
}

// Declares the texts for the label at position `label` and returns their ids in the same order, so
// that an enumerator's value indexes the result. Declared values don't use up the label's cap, so
// request-supplied values can't push them into "other".
template <std::size_t N>
std::array<LabelId, N> declare_all(Family& family, std::size_t label, const std::array<std::string_view, N>& texts) {
  std::array<LabelId, N> ids{};
  for (std::size_t i = 0; i < N; ++i) ids[i] = family.declare(label, texts[i]);
  return ids;
}

}  // namespace

// Initialisers run in the order the members are declared in the class: the registry must exist
// before the families, and the families before the ids declared through them. Specs are
// positional, so the cost and saved families pass an empty bounds list to reach the divisor.
// Unlabelled families are resolved to their single series here, which saves a lookup per event.
// The route ids are declared through overhead_ but used in the token, operation, first chunk and
// cost families too, as they share the "route" dictionary.
ServiceMetrics::ServiceMetrics(std::size_t max_label_values)
    : registry_(max_label_values),
      token_usage_(registry_.add({"gen_ai_client_token_usage",
                                  "Tokens per chat completion, by token type.",
                                  Kind::Histogram,
                                  {"gen_ai_token_type", "gen_ai_request_model", "route", "profile"},
                                  token_bounds()})),
      operation_duration_(registry_.add({"gen_ai_client_operation_duration_seconds",
                                         "Duration of chat completions from request to last byte.", Kind::Histogram,
                                         operation_labels(), duration_bounds(), kNanosPerSecond})),
      first_chunk_(registry_.add({"gen_ai_client_time_to_first_chunk_seconds",
                                  "Time from a streamed chat completion's request to its first chunk.", Kind::Histogram,
                                  operation_labels(), duration_bounds(), kNanosPerSecond})),
      requests_(registry_.add({"quillfen_requests_total",
                               "Requests answered, by route and status class.",
                               Kind::Counter,
                               {"route", "status_class"}})),
      fallbacks_(registry_.add(
          {"quillfen_fallbacks_total", "Requests moved to another target: from the local server to remote, between local servers, to a fallback model.", Kind::Counter, {"reason"}})),
      overhead_(registry_.add({"quillfen_overhead_seconds",
                               "Time quillfen itself spent on a chat request, waits on the upstream and the "
                               "client excluded.",
                               Kind::Histogram,
                               {"route"},
                               overhead_bounds(),
                               kNanosPerSecond})),
      upstream_up_(registry_.add({"quillfen_upstream_up",
                                  "Last outcome per upstream: 1 reachable, 0 connection failure.",
                                  Kind::Gauge,
                                  {"upstream"}})),
      stream_mid_errors_(registry_
                             .add({"quillfen_stream_mid_errors_total",
                                   "Streamed answers whose upstream failed after the first byte.", Kind::Counter})
                             .unlabelled()),
      streams_active_(
          registry_.add({"quillfen_streams_active", "Streamed answers being relayed now.", Kind::Gauge}).unlabelled()),
      in_flight_(
          registry_.add({"quillfen_requests_in_flight", "Requests whose handler has not answered yet.", Kind::Gauge})
              .unlabelled()),
      cost_(registry_.add({"quillfen_cost_usd_total",
                           "USD spent on answered requests at list prices (priced models only).",
                           Kind::Counter,
                           {"route", "gen_ai_request_model"},
                           {},
                           kPicodollarsPerUsd})),
      saved_(registry_.add({"quillfen_saved_usd_total",
                            "USD the local answers would have cost remotely at list prices (an estimate).",
                            Kind::Counter,
                            {"gen_ai_request_model"},
                            {},
                            kPicodollarsPerUsd})),
      routes_(declare_all(overhead_, 0, kRouteTexts)),
      request_routes_(declare_all(requests_, 0, kRequestRouteTexts)),
      outcomes_(declare_all(operation_duration_, 2, kOutcomeTexts)),
      fallback_reasons_(declare_all(fallbacks_, 0, kFallbackReasonTexts)),
      status_classes_(declare_all(requests_, 1, kStatusClassTexts)),
      token_types_(declare_all(token_usage_, 0, std::array<std::string_view, 2>{kTokenTypeInput, kTokenTypeOutput})),
      no_profile_(token_usage_.declare(kProfileLabel, kNoProfile)),
      no_error_(operation_duration_.declare(kErrorTypeLabel, "")) {}

// An empty error type takes the id declared at construction and skips interning. Other texts are
// interned under the label's cap, so past it new ones are counted as "other".
LabelId ServiceMetrics::error_type_id(std::string_view error_type) {
  return error_type.empty() ? no_error_ : operation_duration_.label_id(kErrorTypeLabel, error_type);
}

// Makes one observation per token type, in two series that differ in their first label. The ids
// must follow the family's label order, where the route comes third and not first; since LabelId
// is a plain integer, swapped ids would compile and land in the wrong series.
void ServiceMetrics::record_tokens(Route route, LabelId model, LabelId profile, std::uint64_t input,
                                   std::uint64_t output) {
  const LabelId route_label = route_id(route);
  token_usage_.at({token_types_[0], model, route_label, profile}).observe(input);
  token_usage_.at({token_types_[1], model, route_label, profile}).observe(output);
}

// `model` must come from model_label(), so that a request interns the name once and reuses the id
// here and in the other recordings.
void ServiceMetrics::record_operation(Route route, LabelId model, Outcome outcome, std::string_view error_type,
                                      std::chrono::nanoseconds duration) {
  operation_duration_.at({route_id(route), model, outcome_id(outcome), error_type_id(error_type)})
      .observe(nanos(duration));
}

// error_type_id() interns through operation_duration_, and the id holds here because both families
// use the same "error_type" dictionary.
void ServiceMetrics::record_first_chunk(Route route, LabelId model, Outcome outcome, std::string_view error_type,
                                        std::chrono::nanoseconds latency) {
  first_chunk_.at({route_id(route), model, outcome_id(outcome), error_type_id(error_type)}).observe(nanos(latency));
}

void ServiceMetrics::record_overhead(Route route, std::chrono::nanoseconds overhead) {
  overhead_.at({route_id(route)}).observe(nanos(overhead));
}

// Neither label needs a text lookup: the route indexes its declared ids directly and the status is
// first reduced to its class, so 200 and 204 count in the same series.
void ServiceMetrics::record_request(RequestRoute route, unsigned status) {
  requests_.at({request_routes_[static_cast<std::size_t>(route)], status_classes_[status_class_index(status)]}).add();
}

std::string_view fallback_reason_text(FallbackReason reason) {
  return kFallbackReasonTexts[static_cast<std::size_t>(reason)];
}

void ServiceMetrics::record_fallback(FallbackReason reason) {
  fallbacks_.at({fallback_reasons_[static_cast<std::size_t>(reason)]}).add();
}

// Each route feeds at most one family: a remote answer adds `cost`, a local one adds `saved`, and
// a request without a route adds nothing. The amount for the other route is ignored, so callers
// may pass both.
void ServiceMetrics::record_money(Route route, LabelId model, std::uint64_t cost, std::uint64_t saved) {
  if (route == kRouteRemote) cost_.at({route_id(route), model}).add(cost);
  if (route == kRouteLocal) saved_.at({model}).add(saved);
}

std::vector<std::pair<std::string, bool>> ServiceMetrics::upstream_states() const {
  std::vector<std::pair<std::string, bool>> states;
  for (const Series* series : upstream_up_.snapshot()) {
    // A series exists from its first lookup, slightly before its first set(), so one without a
    // value yet is skipped rather than reported as down.
    if (series->has_last() && !series->values().empty()) states.emplace_back(series->values()[0], series->last() != 0);
  }
  return states;
}

// Sets a last value instead of adding, so repeated outcomes don't accumulate. Upstreams past the
// label cap share the "other" series, where the latest outcome replaces the one before.
void ServiceMetrics::record_upstream_up(std::string_view upstream, bool up) {
  upstream_up_.at({upstream_up_.label_id(0, upstream)}).set(up ? 1 : 0);
}

}  // namespace qf::metrics
