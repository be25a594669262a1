/*
 * Decides whether a chat request goes to the local model, and logs how fast routing came out.
 * decide_route classifies the conversation unless told to skip that, lets fast_routing test the
 * result and build the shortened conversation, and then turns the outcome into an action.
 * log_fast_routing reads the same decision afterwards. It needs the cut still in place for its
 * message count, so it has to run before the route moves the cut into the request.
 */
#include "routing/route_decision.hpp"

#include <algorithm>

#include "routing/local_budget.hpp"

namespace qf {
namespace {

// The placeholders are filled by position in log_fast_routing, so a change here needs the same
// change in its arguments. Confidence is rounded only for the log: 0.796 prints as 0.80 yet fails
// a threshold of 0.8.
constexpr std::string_view kAllCutPlain =
    "Fast routing (non-stream): intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back";
constexpr std::string_view kUserCutPlain =
    "Fast routing (non-stream): intent={} conf={:.2f} \u2014 the latest user message exceeds local budget, "
    "falling back";
constexpr std::string_view kAppliedPlain =
    "Fast routing (non-stream): intent={} conf={:.2f} model={} \u2192 local LLM, messages {}/{}";
constexpr std::string_view kAllCutStream =
    "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back to remote";
constexpr std::string_view kUserCutStream =
    "Fast routing: intent={} conf={:.2f} \u2014 the latest user message exceeds local budget, falling back to "
    "remote";
constexpr std::string_view kAppliedStream = "Fast routing: intent={} conf={:.2f} model={} \u2192 local LLM, messages {}/{}";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Configured names are compared without regard to ASCII case ("shell" lists SHELL).
bool intent_listed(const Config& config, IntentKind intent) {
  const auto name = intent_name(intent);
  return std::any_of(config.routing.fast_local_intents.begin(), config.routing.fast_local_intents.end(),
                     [&](const std::string& entry) { return ascii_iequals(entry, name); });
}

bool holds_user(const std::vector<types::ChatMessage>& messages) {
  return std::any_of(messages.begin(), messages.end(),
                     [](const types::ChatMessage& m) { return m.role == types::MessageRole::User; });
}

// Stage one: whether the classified request may go to the local model, and
// with which messages.
FastRouting fast_routing(const types::ChatCompletionRequest& request, const Config& config,
                         const IntentClassification& classification, std::vector<types::ChatMessage>& cut) {
  // The checks run before the cut is built, so a request that fails one copies no messages. `cut`
  // comes in empty and holds messages on return only for Applied.
  if (is_known_local_model(request.model, config)) return FastRouting::KnownLocalModel;
  if (config.routing.fast_local_intents.empty()) return FastRouting::Off;
  if (!intent_listed(config, classification.intent)) return FastRouting::NotListed;
  // A confidence that is not a number fails this comparison too.
  if (!(classification.confidence >= config.routing.confidence_threshold)) return FastRouting::LowConfidence;
  // For a max_context of 8192 the budget is 6144, which truncate_for_local doubles to 12288 bytes.
  // A latest message of 13000 bytes then does not fit: with no system message the cut is empty
  // (AllCut), with one only that is left (UserCut).
  cut = truncate_for_local(request.messages, local_budget(config));
  if (cut.empty()) return FastRouting::AllCut;
  // The local model must see the message it is answering: system messages
  // alone would have it answer a question it never got.
  if (!holds_user(cut)) {
    // Drops the system messages left over, so that no caller can take them for a usable
    // conversation.
    cut.clear();
    return FastRouting::UserCut;
  }
  return FastRouting::Applied;
}

}  // namespace

RouteDecision decide_route(const types::ChatCompletionRequest& request, bool skip_classification,
                           const Config& config) {
  RouteDecision decision;
  if (!skip_classification) {
    decision.classification = FastClassifier::classify_fast(request.messages, config.routing.skip_tagged_blocks);
    decision.fast = fast_routing(request, config, *decision.classification, decision.cut);
  }
  // Applied is tested first, so a request that names the local model and also passes fast routing
  // is FastLocal and carries a cut. One that names it but was not applied becomes ExplicitLocal
  // and keeps its whole conversation.
  if (decision.fast == FastRouting::Applied) {
    decision.action = RouteAction::FastLocal;
  } else if (request.model == config.llm.model) {
    decision.action = RouteAction::ExplicitLocal;
  }
  return decision;
}

void log_fast_routing(const RouteDecision& decision, std::size_t received_messages, bool streamed,
                      const Config& config, log::Fields fields) {
  // Besides saving work when info logging is off, this guards the dereferences of `classification`
  // below, which is empty when classification was skipped.
  if (!decision.fast_attempted() || !log::enabled(log::Level::Info, log::kServer)) return;
  const auto intent = intent_name(decision.classification->intent);
  const auto confidence = decision.classification->confidence;
  switch (decision.fast) {
    case FastRouting::AllCut:
      if (streamed) {
        log::info_with(fields, log::kServer, kAllCutStream, intent, confidence, received_messages);
      } else {
        log::info_with(fields, log::kServer, kAllCutPlain, intent, confidence, received_messages);
      }
      return;
    case FastRouting::UserCut:
      if (streamed) {
        log::info_with(fields, log::kServer, kUserCutStream, intent, confidence);
      } else {
        log::info_with(fields, log::kServer, kUserCutPlain, intent, confidence);
      }
      return;
    case FastRouting::Applied:
      if (streamed) {
        log::info_with(fields, log::kServer, kAppliedStream, intent, confidence, config.llm.model,
                       decision.cut.size(), received_messages);
      } else {
        log::info_with(fields, log::kServer, kAppliedPlain, intent, confidence, config.llm.model,
                       decision.cut.size(), received_messages);
      }
      return;
    // The other outcomes, such as an unlisted intent or low confidence, leave no log line.
    default: return;
  }
}

}  // namespace qf
