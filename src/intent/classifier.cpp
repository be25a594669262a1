/*
 * Finds the last user message, lower-cases its text and asks the keyword scan for the earliest
 * matching group, whose intent, confidence and reason become the result. Two early exits give
 * Unknown with a low confidence: no user message with content, and no keyword found. The emptiness
 * test and the text builder share one tag test, so a message made up only of tagged blocks leaves
 * at the first exit.
 */
#include "intent/classifier.hpp"

#include <variant>

#include "intent/keyword_scan.hpp"
#include "intent/keywords.hpp"
#include "intent/lowercase.hpp"
#include "intent/tagged_text.hpp"

namespace qf {
using intent::append_lower;
using intent::first_matching_group;
using intent::keyword_groups;
using intent::wrapped_in_tag;
using intent::KeywordGroup;

namespace {

constexpr std::string_view kNoUserMessage = "No user message found";
constexpr std::string_view kNoPatternMatched = "No patterns matched, using default";
constexpr float kDefaultConfidence = 0.3f;

IntentClassification unknown(std::string_view reason) {
  return {IntentKind::Unknown, kDefaultConfidence, std::string(reason)};
}

const types::ChatMessage* last_user_message(const std::vector<types::ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // The pointer refers into the caller's vector, so it holds only while that vector is left
    // unchanged.
    if (it->role == types::MessageRole::User) return &*it;
  }
  return nullptr;
}

using SkipTags = std::span<const std::string>;

bool skipped(std::string_view text, SkipTags tags) { return !tags.empty() && wrapped_in_tag(text, tags); }

// Empty as sent, or nothing left once the tagged blocks are out.
bool is_empty(const types::MessageContent& content, SkipTags tags) {
  if (const auto* text = std::get_if<std::string>(&content.v)) return text->empty() || skipped(*text, tags);
  const auto& parts = std::get<std::vector<types::ContentPart>>(content.v);
  if (parts.empty()) return true;
  // With no tags to skip, a list of parts counts as content even if its texts are all empty; such
  // a message ends with the no-pattern reason.
  if (tags.empty()) return false;
  for (const auto& part : parts) {
    const auto* text = std::get_if<types::ContentPart::Text>(&part.v);
    if (text == nullptr || !skipped(text->text, tags)) return false;
  }
  return true;
}

// Text parts joined with "\n", images and tagged blocks skipped, as
// `contains` sees them.
std::string lowered_text(const types::MessageContent& content, SkipTags tags) {
  std::string out;
  if (const auto* text = std::get_if<std::string>(&content.v)) {
    // No tag test is needed here, because is_empty has already turned away a wrapped plain string.
    // That check must therefore run first.
    append_lower(*text, out);
    return out;
  }
  bool first = true;
  for (const auto& part : std::get<std::vector<types::ContentPart>>(content.v)) {
    const auto* text = std::get_if<types::ContentPart::Text>(&part.v);
    if (text == nullptr || skipped(text->text, tags)) continue;
    // The separator stops a keyword from matching across two parts: "stack" followed by "trace"
    // gives "stack\ntrace", which does not contain "stack trace".
    if (!first) out.push_back('\n');
    first = false;
    append_lower(text->text, out);
  }
  return out;
}

}  // namespace

std::string_view intent_name(IntentKind kind) {
  switch (kind) {
    case IntentKind::Shell: return "SHELL";
    case IntentKind::SimpleCode: return "SIMPLE_CODE";
    case IntentKind::Debug: return "DEBUG";
    case IntentKind::Architecture: return "ARCHITECTURE";
    case IntentKind::Exploration: return "EXPLORATION";
    case IntentKind::Review: return "REVIEW";
    case IntentKind::MetaQuestion: return "META";
    case IntentKind::Vision: return "VISION";
    case IntentKind::Unknown: return "UNKNOWN";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is left out.
  return "UNKNOWN";
}

IntentClassification FastClassifier::classify_fast(const std::vector<types::ChatMessage>& messages,
                                                   std::span<const std::string> skip_tags) {
  const types::ChatMessage* user = last_user_message(messages);
  if (user == nullptr || is_empty(user->content, skip_tags)) return unknown(kNoUserMessage);
  const auto group = first_matching_group(lowered_text(user->content, skip_tags));
  if (!group) return unknown(kNoPatternMatched);
  const KeywordGroup& g = keyword_groups()[*group];
  return {g.intent, g.confidence, std::string(g.reason)};
}

}  // namespace qf
