/*
 * Feeds one finished request into the service's metrics: the operation is recorded for every
 * outcome, the other figures only when the outcome carries them.
 */
#include "outcome/request_outcome.hpp"

namespace qf::outcome {

void MetricsSink::record(const RequestOutcome& outcome) {
  auto& m = *metrics_;
  if (outcome.tokens_seen) {
    m.record_tokens(outcome.route, outcome.model_label, outcome.profile_label, outcome.input_tokens,
                    outcome.output_tokens);
  }
  // One call records one move, so a count of 3 makes three calls; the index into fallbacks has to
  // match the FallbackReason value.
  for (std::size_t reason = 0; reason < kFallbackReasons; ++reason) {
    for (std::uint8_t n = 0; n < outcome.fallbacks[reason]; ++n) {
      m.record_fallback(static_cast<metrics::FallbackReason>(reason));
    }
  }
  m.record_operation(outcome.route, outcome.model_label, outcome.result, outcome.error_type, outcome.duration);
  if (outcome.streamed && outcome.first_chunk) {
    m.record_first_chunk(outcome.route, outcome.model_label, outcome.result, outcome.error_type, *outcome.first_chunk);
  }
  if (outcome.route != metrics::kRouteNone) m.record_overhead(outcome.route, outcome.overhead);
  if (outcome.money.priced) m.record_money(outcome.route, outcome.model_label, outcome.money.cost, outcome.money.saved);
}

}  // namespace qf::outcome
