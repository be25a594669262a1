#pragma once
// Fast keyword intent classifier: a pure function of the message list that
// decides what kind of request the latest user turn is.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat.hpp"

namespace qf {

enum class IntentKind {
  Shell,
  SimpleCode,
  Debug,
  Architecture,
  Exploration,
  Review,
  MetaQuestion,
  Vision,
  Unknown,
};

// Upper-case name compared with `routing.fast_local_intents` and printed in logs.
std::string_view intent_name(IntentKind kind);

struct IntentClassification {
  IntentKind intent = IntentKind::Unknown;
  float confidence = 0.3f;
  std::string reason;
};

struct FastClassifier {
  // Reads the latest user message. Its text blocks (or whole text) wrapped
  // entirely in one of `skip_tags` are left out; a message left with no text
  // is classified as an empty one.
  static IntentClassification classify_fast(const std::vector<types::ChatMessage>& messages,
                                            std::span<const std::string> skip_tags = {});
};

}  // namespace qf
