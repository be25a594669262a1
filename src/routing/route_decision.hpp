#pragma once
// The routing decision for a chat request: the rules of `routing.rules`,
// fast local routing by intent (within the local model's capabilities and
// budget), the explicit local model, or the remote upstream. A pure function
// of the request, its profile and headers, and the configuration; the
// handlers (plain, streamed, Messages), the explain endpoint and `--explain`
// only carry it out or show it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "intent/classifier.hpp"
#include "log/logging.hpp"
#include "types/chat.hpp"

namespace qf {

enum class RouteAction {
  FastLocal,      // the local model with `cut` as the conversation
  ExplicitLocal,  // the model is `llm.model`: the local model, conversation as sent
  Remote,         // the upstream chosen by model and profile
};

// How far local routing by rule or intent got, and where it stopped.
enum class FastRouting {
  Skipped,          // the profile skips classification (and no rule decided)
  KnownLocalModel,  // an upstream named "local" serves the requested model
  Off,              // routing.fast_local_intents is empty
  NotListed,        // the intent is not in routing.fast_local_intents
  LowConfidence,    // below routing.confidence_threshold (or not a number)
  Capability,       // the request needs what the local model lacks
  AllCut,           // nothing survived the local budget
  UserCut,          // the latest user message did not fit: only system messages were left
  RuleRemote,       // a rule sent it to the remote path
  Applied,          // the cut goes to the local model
};

// What the request is and needs, as rules and capabilities see it.
struct RequestTraits {
  bool has_tools = false;    // tools offered, or tool calls and results in the conversation
  bool has_images = false;   // an image part in any message
  bool json_schema = false;  // response_format of type json_schema
  std::uint64_t prompt_tokens = 0;  // message text bytes / 4
};
RequestTraits traits_of(const types::ChatCompletionRequest& request);

struct RouteContext {
  std::optional<std::string> profile;
  bool skip_classification = false;
  // The request's header of that name (ASCII case ignored), if any.
  std::function<const std::string*(std::string_view)> header;
};

struct RouteDecision {
  RouteAction action = RouteAction::Remote;
  FastRouting fast = FastRouting::Skipped;
  // The model the request goes on with (a rule may have rewritten it).
  std::string model;
  // Absent when the profile skips classification.
  std::optional<IntentClassification> classification;
  // The rule that matched (its index in routing.rules).
  std::optional<std::size_t> rule;
  // FastRouting::Capability: what was missing.
  std::optional<LocalCapability> missing;
  // FastLocal: the messages the local server gets.
  std::vector<types::ChatMessage> cut;

  // Local routing reached its cut, whatever it kept. A streamed request for
  // `llm.model` after such an attempt is not an explicit one: it may fall back.
  bool fast_attempted() const {
    return fast == FastRouting::AllCut || fast == FastRouting::UserCut || fast == FastRouting::Applied;
  }
  bool local() const { return action != RouteAction::Remote; }
  // "intent:SHELL@0.80", "rule:2", "explicit-local", "capability:vision", ...
  std::string reason() const;
};

RouteDecision decide_route(const types::ChatCompletionRequest& request, const RouteContext& context,
                           const Config& config);

// The INFO lines of a decision made by a rule, that reached the local cut or
// was kept off the local model by a capability (nothing for the others), in
// the form of the plain or the streamed path. `request` as received.
void log_fast_routing(const RouteDecision& decision, const types::ChatCompletionRequest& request, bool streamed,
                      const Config& config, log::Fields fields);

// "local; reason=..." or "remote; reason=...": the x-quillfen-route value.
std::string route_header_value(bool local, std::string_view reason);

}  // namespace qf
