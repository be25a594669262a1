#include "metrics/service_metrics.hpp"

#include <string>
#include <vector>

namespace qf::metrics {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTokenTypeInput = "input";
constexpr std::string_view kTokenTypeOutput = "output";
constexpr double kNanosPerSecond = 1e9;

// 1, 4, 16, ... 67108864 tokens: powers of four, as the GenAI conventions advise.
std::vector<std::uint64_t> token_bounds() {
  std::vector<std::uint64_t> bounds;
  for (std::uint64_t b = 1; b <= 67108864; b *= 4) bounds.push_back(b);
  return bounds;
}

// 0.01 s doubling to 81.92 s, in nanoseconds.
std::vector<std::uint64_t> duration_bounds() {
  std::vector<std::uint64_t> bounds;
  for (std::uint64_t b = 10'000'000; b <= 81'920'000'000; b *= 2) bounds.push_back(b);
  return bounds;
}

// 10 µs to 100 ms in 1-2-5 steps, in nanoseconds: the proxy's own cost.
std::vector<std::uint64_t> overhead_bounds() {
  std::vector<std::uint64_t> bounds;
  for (std::uint64_t decade = 10'000; decade <= 100'000'000; decade *= 10) {
    for (std::uint64_t step : {1, 2, 5}) {
      if (decade * step <= 100'000'000) bounds.push_back(decade * step);
    }
  }
  return bounds;
}

std::vector<std::string> operation_labels() { return {"route", "gen_ai_request_model", "outcome", "error_type"}; }

std::uint64_t nanos(std::chrono::nanoseconds d) { return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0; }

}  // namespace

std::string_view status_class(unsigned status) {
  switch (status / 100) {
    case 1: return "1xx";
    case 2: return "2xx";
    case 3: return "3xx";
    case 4: return "4xx";
    case 5: return "5xx";
    default: return "other";
  }
}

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
          {"quillfen_fallbacks_total", "Requests moved from the local server to remote.", Kind::Counter, {"reason"}})),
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
              .unlabelled()) {}

void ServiceMetrics::record_tokens(std::string_view route, std::string_view model, std::string_view profile,
                                   std::uint64_t input, std::uint64_t output) {
  token_usage_.at({kTokenTypeInput, model, route, profile}).observe(input);
  token_usage_.at({kTokenTypeOutput, model, route, profile}).observe(output);
}

void ServiceMetrics::record_operation(std::string_view route, std::string_view model, std::string_view outcome,
                                      std::string_view error_type, std::chrono::nanoseconds duration) {
  operation_duration_.at({route, model, outcome, error_type}).observe(nanos(duration));
}

void ServiceMetrics::record_first_chunk(std::string_view route, std::string_view model, std::string_view outcome,
                                        std::string_view error_type, std::chrono::nanoseconds latency) {
  first_chunk_.at({route, model, outcome, error_type}).observe(nanos(latency));
}

void ServiceMetrics::record_overhead(std::string_view route, std::chrono::nanoseconds overhead) {
  overhead_.at({route}).observe(nanos(overhead));
}

void ServiceMetrics::record_request(std::string_view route, unsigned status) {
  requests_.at({route, status_class(status)}).add();
}

void ServiceMetrics::record_fallback(std::string_view reason) { fallbacks_.at({reason}).add(); }

void ServiceMetrics::record_upstream_up(std::string_view upstream, bool up) {
  upstream_up_.at({upstream}).set(up ? 1 : 0);
}

}  // namespace qf::metrics
