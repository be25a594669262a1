#include "routing/route_decision.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "routing/local_budget.hpp"
#include "types/json_parse.hpp"

namespace qf {
namespace {

constexpr std::string_view kAllCutPlain =
    "Fast routing (non-stream): intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back";
constexpr std::string_view kUserCutPlain =
    "Fast routing (non-stream): intent={} conf={:.2f} \u2014 the latest user message exceeds local budget, "
    "falling back";
constexpr std::string_view kAppliedPlain =
    "Fast routing (non-stream): intent={} conf={:.2f} model={} \u2192 local LLM, messages {}/{}";
constexpr std::string_view kCapabilityPlain =
    "Fast routing (non-stream): intent={} conf={:.2f} \u2014 the local model lacks {}, not fast-routed";
constexpr std::string_view kAllCutStream =
    "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back to remote";
constexpr std::string_view kUserCutStream =
    "Fast routing: intent={} conf={:.2f} \u2014 the latest user message exceeds local budget, falling back to "
    "remote";
constexpr std::string_view kAppliedStream = "Fast routing: intent={} conf={:.2f} model={} \u2192 local LLM, messages {}/{}";
constexpr std::string_view kCapabilityStream =
    "Fast routing: intent={} conf={:.2f} \u2014 the local model lacks {}, not fast-routed";
constexpr std::string_view kRuleLocal = "Routing rule {}: model={} \u2192 local LLM, messages {}/{}";
constexpr std::string_view kRuleBudget = "Routing rule {}: the latest user message exceeds local budget, not local";
constexpr std::string_view kRuleRemote = "Routing rule {}: \u2192 remote";
constexpr std::string_view kRuleModel = "Routing rule {}: model {} \u2192 {}";

constexpr std::string_view kResponseFormat = "response_format";
constexpr std::string_view kJsonSchema = "json_schema";
constexpr std::string_view kType = "type";

constexpr std::string_view kReasonIntent = "intent:{}@{:.2f}";
constexpr std::string_view kReasonRule = "rule:{}";
constexpr std::string_view kReasonCapability = "capability:{}";
constexpr std::string_view kReasonExplicit = "explicit-local";
constexpr std::string_view kReasonBudget = "budget";
constexpr std::string_view kReasonKnownLocal = "known-local-model";
constexpr std::string_view kReasonOff = "fast-routing-off";
constexpr std::string_view kReasonSkipped = "classification-skipped";
constexpr std::string_view kRouteLocal = "local";
constexpr std::string_view kRouteRemote = "remote";
constexpr std::string_view kRouteValue = "{}; reason={}";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Configured intent names are compared without regard to ASCII case ("shell" lists SHELL).
bool intent_in(const std::vector<std::string>& names, IntentKind intent) {
  const auto name = intent_name(intent);
  return std::any_of(names.begin(), names.end(), [&](const std::string& entry) { return ascii_iequals(entry, name); });
}

// `*` stands for any run of bytes, everything else for itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool holds_user(const std::vector<types::ChatMessage>& messages) {
  return std::any_of(messages.begin(), messages.end(),
                     [](const types::ChatMessage& m) { return m.role == types::MessageRole::User; });
}

bool has_image(const types::MessageContent& content) {
  const auto* parts = std::get_if<std::vector<types::ContentPart>>(&content.v);
  return parts != nullptr && std::any_of(parts->begin(), parts->end(), [](const types::ContentPart& part) {
           return std::holds_alternative<types::ContentPart::Image>(part.v);
         });
}

bool wants_json_schema(const types::ChatCompletionRequest& request) {
  for (const auto& [key, value] : request.extra) {
    if (key != kResponseFormat) continue;
    const auto* type = types::string_member(value, kType);
    return type != nullptr && *type == kJsonSchema;
  }
  return false;
}

bool has(const std::vector<LocalCapability>& capabilities, LocalCapability wanted) {
  return std::find(capabilities.begin(), capabilities.end(), wanted) != capabilities.end();
}

// The first capability the request needs that the local model lacks.
std::optional<LocalCapability> missing_capability(const RequestTraits& traits, const Config& config) {
  const auto& capabilities = config.llm.capabilities;
  if (traits.has_tools && !has(capabilities, LocalCapability::Tools)) return LocalCapability::Tools;
  if (traits.has_images && !has(capabilities, LocalCapability::Vision)) return LocalCapability::Vision;
  if (traits.json_schema && !has(capabilities, LocalCapability::JsonSchema)) return LocalCapability::JsonSchema;
  return std::nullopt;
}

struct RuleSubject {
  const types::ChatCompletionRequest& request;
  const RouteContext& context;
  const std::optional<IntentClassification>& classification;
  const RequestTraits& traits;
};

// Conditions on the intent never hold without a classification.
bool matches(const RuleConditions& when, const RuleSubject& subject) {
  if (when.model && !glob_match(*when.model, subject.request.model)) return false;
  if (when.profile && subject.context.profile != *when.profile) return false;
  if (when.intent && (!subject.classification || !intent_in(*when.intent, subject.classification->intent))) {
    return false;
  }
  if (when.min_confidence &&
      (!subject.classification || !(subject.classification->confidence >= *when.min_confidence))) {
    return false;
  }
  if (when.has_tools && *when.has_tools != subject.traits.has_tools) return false;
  if (when.has_images && *when.has_images != subject.traits.has_images) return false;
  if (when.min_prompt_tokens && subject.traits.prompt_tokens < *when.min_prompt_tokens) return false;
  if (when.max_prompt_tokens && subject.traits.prompt_tokens > *when.max_prompt_tokens) return false;
  if (when.header) {
    const std::string* value = subject.context.header ? subject.context.header(when.header->name) : nullptr;
    if (value == nullptr || *value != when.header->value) return false;
  }
  return true;
}

// The local model gets the budget's cut, which must hold the latest user
// message: system messages alone would have it answer a question it never got.
FastRouting cut_for_local(const types::ChatCompletionRequest& request, const Config& config,
                          std::vector<types::ChatMessage>& cut) {
  cut = truncate_for_local(request.messages, local_budget(config));
  if (cut.empty()) return FastRouting::AllCut;
  if (!holds_user(cut)) {
    cut.clear();
    return FastRouting::UserCut;
  }
  return FastRouting::Applied;
}

// Fast routing by the classifier's intent.
FastRouting fast_routing(const types::ChatCompletionRequest& request, const std::string& model, const Config& config,
                         const IntentClassification& classification, const RequestTraits& traits,
                         RouteDecision& decision) {
  if (is_known_local_model(model, config)) return FastRouting::KnownLocalModel;
  if (config.routing.fast_local_intents.empty()) return FastRouting::Off;
  if (!intent_in(config.routing.fast_local_intents, classification.intent)) return FastRouting::NotListed;
  // A confidence that is not a number fails this comparison too.
  if (!(classification.confidence >= config.routing.confidence_threshold)) return FastRouting::LowConfidence;
  if ((decision.missing = missing_capability(traits, config))) return FastRouting::Capability;
  return cut_for_local(request, config, decision.cut);
}

}  // namespace

RequestTraits traits_of(const types::ChatCompletionRequest& request) {
  RequestTraits traits;
  traits.has_tools = request.tools.has_value() && !request.tools->empty();
  std::uint64_t bytes = 0;
  for (const auto& message : request.messages) {
    bytes += message.content.text_length();
    if (message.role == types::MessageRole::Tool || (message.tool_calls && !message.tool_calls->empty())) {
      traits.has_tools = true;
    }
    traits.has_images = traits.has_images || has_image(message.content);
  }
  traits.json_schema = wants_json_schema(request);
  traits.prompt_tokens = bytes / 4;
  return traits;
}

RouteDecision decide_route(const types::ChatCompletionRequest& request, const RouteContext& context,
                           const Config& config) {
  RouteDecision decision;
  decision.model = request.model;
  if (!context.skip_classification) {
    decision.classification = FastClassifier::classify_fast(request.messages, config.routing.skip_tagged_blocks);
  }
  const auto traits = traits_of(request);
  const RuleSubject subject{request, context, decision.classification, traits};
  const auto& rules = config.routing.rules;
  for (std::size_t i = 0; i < rules.size() && !decision.rule; ++i) {
    if (matches(rules[i].when, subject)) decision.rule = i;
  }
  const RoutingRule* rule = decision.rule ? &rules[*decision.rule] : nullptr;
  if (rule != nullptr && rule->model) decision.model = *rule->model;

  if (rule != nullptr && rule->route == RuleRoute::Local) {
    decision.fast = cut_for_local(request, config, decision.cut);
  } else if (rule != nullptr && rule->route == RuleRoute::Remote) {
    decision.fast = FastRouting::RuleRemote;
  } else if (decision.classification) {
    decision.fast = fast_routing(request, decision.model, config, *decision.classification, traits, decision);
  }
  if (decision.fast == FastRouting::Applied) {
    decision.action = RouteAction::FastLocal;
  } else if (decision.model == config.llm.model) {
    decision.action = RouteAction::ExplicitLocal;
  }
  return decision;
}

std::string RouteDecision::reason() const {
  if (rule) return fmt::format(kReasonRule, *rule);
  switch (fast) {
    case FastRouting::Applied:
    case FastRouting::NotListed:
    case FastRouting::LowConfidence:
      if (action != RouteAction::ExplicitLocal) {
        return fmt::format(kReasonIntent, intent_name(classification->intent), classification->confidence);
      }
      break;
    case FastRouting::Capability:
      if (action != RouteAction::ExplicitLocal) return fmt::format(kReasonCapability, capability_name(*missing));
      break;
    case FastRouting::AllCut:
    case FastRouting::UserCut:
      if (action != RouteAction::ExplicitLocal) return std::string(kReasonBudget);
      break;
    case FastRouting::KnownLocalModel:
      if (action != RouteAction::ExplicitLocal) return std::string(kReasonKnownLocal);
      break;
    case FastRouting::Off:
      if (action != RouteAction::ExplicitLocal) return std::string(kReasonOff);
      break;
    case FastRouting::Skipped:
      if (action != RouteAction::ExplicitLocal) return std::string(kReasonSkipped);
      break;
    case FastRouting::RuleRemote: break;
  }
  return std::string(kReasonExplicit);
}

std::string route_header_value(bool local, std::string_view reason) {
  return fmt::format(kRouteValue, local ? kRouteLocal : kRouteRemote, reason);
}

void log_fast_routing(const RouteDecision& decision, const types::ChatCompletionRequest& request, bool streamed,
                      const Config& config, log::Fields fields) {
  if (!log::enabled(log::Level::Info, log::kServer)) return;
  const auto received_messages = request.messages.size();
  if (decision.rule) {
    const auto index = *decision.rule;
    const auto& rule = config.routing.rules[index];
    if (rule.model) {
      log::info_with(fields, log::kServer, kRuleModel, index, request.model, *rule.model);
    }
    if (decision.fast == FastRouting::Applied) {
      log::info_with(fields, log::kServer, kRuleLocal, index, config.llm.model, decision.cut.size(),
                     received_messages);
    } else if (decision.fast_attempted()) {
      log::info_with(fields, log::kServer, kRuleBudget, index);
    } else if (decision.fast == FastRouting::RuleRemote) {
      log::info_with(fields, log::kServer, kRuleRemote, index);
    }
    if (rule.route) return;
  }
  if (!decision.classification) return;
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
    case FastRouting::Capability:
      if (streamed) {
        log::info_with(fields, log::kServer, kCapabilityStream, intent, confidence, capability_name(*decision.missing));
      } else {
        log::info_with(fields, log::kServer, kCapabilityPlain, intent, confidence, capability_name(*decision.missing));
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
    default: return;
  }
}

}  // namespace qf
