/*
 * Holds the fixed table that maps keywords to an intent, a confidence and a reason. A group's
 * position is both its priority and the index that the scan returns to the classifier, so moving a
 * group changes results.
 */
#pragma once
// The keyword groups in testing order. The first group with any keyword in
// the lower-cased text decides; the order of groups is the tie-break.

#include <array>
#include <initializer_list>
#include <string_view>

#include "intent/classifier.hpp"

namespace qf::intent {

struct KeywordGroup {
  IntentKind intent;
  // Plays no part in the choice: "fix the error" matches SimpleCode (index 2, 0.7) and Debug
  // (index 3, 0.75), and SimpleCode wins by position.
  float confidence;
  std::string_view reason;
  // Each keyword must be lower case, since it is compared byte by byte with lowered text, and at
  // least three bytes long, since the scan reads three bytes of it without a length check.
  std::initializer_list<std::string_view> keywords;
};

// Trailing spaces are part of the keywords.
inline const std::array<KeywordGroup, 8>& keyword_groups() {
  // Matching ignores word boundaries, so "latest" contains "test" and selects Shell.
  static const std::array<KeywordGroup, 8> groups{{
      {IntentKind::Shell, 0.8f, "Matched shell-related keywords",
       {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
        "search for", "look for", "run ", "execute ", "build", "compile", "test"}},
      {IntentKind::MetaQuestion, 0.9f, "Matched meta-question keywords",
       {"who are you", "what are you", "about you", "your name", "your capabilities",
        "limitations"}},
      {IntentKind::SimpleCode, 0.7f, "Matched simple code keywords",
       {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does",
        "help me ", "one-liner", "shorten", "simplify"}},
      {IntentKind::Debug, 0.75f, "Matched debug/error keywords",
       {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working",
        "why is it", "debug"}},
      {IntentKind::Vision, 0.8f, "Matched vision-related keywords",
       {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
        "see the"}},
      {IntentKind::Review, 0.7f, "Matched review/analysis keywords",
       {"review", "audit", "security", "performance", "analyze", "check ", "assess",
        "evaluate"}},
      {IntentKind::Architecture, 0.7f, "Matched architecture/design keywords",
       {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
        "implement", "plan "}},
      {IntentKind::Exploration, 0.7f, "Matched exploration/understanding keywords",
       {"how does", "how does this work", "where is", "find where", "understand", "explain",
        "document", "show me the"}},
  }};
  return groups;
}

}  // namespace qf::intent
