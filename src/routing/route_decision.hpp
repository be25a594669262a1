#pragma once
// The routing decision for a chat request: fast local routing by intent, the
// explicit local model, or the remote upstream. A pure function of the
// request, the profile's skip flag and the configuration; the handlers only
// carry it out (plain, streamed, and the Messages route through them).

#include <cstddef>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "intent/classifier.hpp"
#include "log/logging.hpp"
#include "types/chat.hpp"

namespace qf {

enum class RouteAction {
  FastLocal,      // the local model with `cut` as the conversation
  ExplicitLocal,  // the client named `llm.model`: the local model, conversation as sent
  Remote,         // the upstream chosen by model and profile
};

// How far fast local routing got, and where it stopped.
enum class FastRouting {
  Skipped,          // the profile skips classification
  KnownLocalModel,  // an upstream named "local" serves the requested model
  Off,              // routing.fast_local_intents is empty
  NotListed,        // the intent is not in routing.fast_local_intents
  LowConfidence,    // below routing.confidence_threshold (or not a number)
  AllCut,           // nothing survived the local budget
  UserCut,          // the latest user message did not fit: only system messages were left
  Applied,          // the cut goes to the local model
};

struct RouteDecision {
  RouteAction action = RouteAction::Remote;
  FastRouting fast = FastRouting::Skipped;
  // Absent when the profile skips classification.
  std::optional<IntentClassification> classification;
  // FastLocal: the messages the local server gets.
  std::vector<types::ChatMessage> cut;

  // Fast routing reached its cut, whatever it kept. A streamed request for
  // `llm.model` after such an attempt is not an explicit one: it may fall back.
  bool fast_attempted() const {
    return fast == FastRouting::AllCut || fast == FastRouting::UserCut || fast == FastRouting::Applied;
  }
};

RouteDecision decide_route(const types::ChatCompletionRequest& request, bool skip_classification,
                           const Config& config);

// The INFO line of a fast-routing attempt that reached its cut (nothing for
// the others), in the form of the plain or the streamed path.
void log_fast_routing(const RouteDecision& decision, std::size_t received_messages, bool streamed,
                      const Config& config, log::Fields fields);

}  // namespace qf
