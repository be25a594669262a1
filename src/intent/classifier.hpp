#pragma once
// Fast keyword intent classifier: a pure function of the message list that
// decides what kind of request the latest user turn is.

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
  static IntentClassification classify_fast(const std::vector<types::ChatMessage>& messages);
};

}  // namespace qf
