/*
 * Checks how a conversation is turned into an intent, a confidence and a reason by keyword search
 * in its last user message. Small helpers build messages from a string or from parts, and tables
 * pair texts with the expected result. Two tests read the shared keyword table instead: one tries
 * the first keyword of each group, the other compares the classifier with a plain substring search
 * on random texts. The order of the groups in that table is part of the behaviour, since the first
 * group that matches wins.
 */
#include "intent/classifier.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <random>
#include <string>
#include <vector>

#include "intent/keywords.hpp"

namespace qf {
namespace {

using types::ChatMessage;
using types::ContentPart;
using types::MessageContent;
using types::MessageRole;

ChatMessage text_message(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  // The content is either one string or a list of parts; this helper sets the string,
  // parts_message the list.
  m.content.v = std::move(text);
  return m;
}

ChatMessage user(std::string text) { return text_message(MessageRole::User, std::move(text)); }

ChatMessage parts_message(std::vector<ContentPart> parts) {
  ChatMessage m;
  m.role = MessageRole::User;
  m.content.v = std::move(parts);
  return m;
}

ContentPart text_part(std::string text) { return {ContentPart::Text{std::move(text)}}; }
ContentPart image_part() { return {ContentPart::Image{{"data:image/png;base64,AAAA", std::nullopt}}}; }

// The reasons are written out here and not read from the keyword table, so a changed wording there
// fails the tests.
constexpr std::string_view kShell = "Matched shell-related keywords";
constexpr std::string_view kMeta = "Matched meta-question keywords";
constexpr std::string_view kSimple = "Matched simple code keywords";
constexpr std::string_view kDebug = "Matched debug/error keywords";
constexpr std::string_view kVision = "Matched vision-related keywords";
constexpr std::string_view kReview = "Matched review/analysis keywords";
constexpr std::string_view kArch = "Matched architecture/design keywords";
constexpr std::string_view kExplore = "Matched exploration/understanding keywords";
constexpr std::string_view kNoUser = "No user message found";
constexpr std::string_view kDefault = "No patterns matched, using default";

struct Case {
  std::string text;
  IntentKind intent;
  float confidence;
  std::string_view reason;
};

TEST(FastClassifier, KeywordGroupsAndTieBreaks) {
  // An error alone is Debug, but in the question about a function an earlier group also matches
  // and wins with SimpleCode. Spaces belong to some keywords: "ls -la" matches and a bare "ls"
  // does not, and "plan" needs the space that "x plan " has.
  const std::vector<Case> cases = {
      {"Please LIST THE open ports", IntentKind::Shell, 0.8f, kShell},
      {"What is the latest release?", IntentKind::Shell, 0.8f, kShell},
      {"What is the error in this function?", IntentKind::SimpleCode, 0.7f, kSimple},
      {"Find where the config is loaded", IntentKind::Shell, 0.8f, kShell},
      {"Who are you?", IntentKind::MetaQuestion, 0.9f, kMeta},
      {"fix it", IntentKind::SimpleCode, 0.7f, kSimple},
      {"an error", IntentKind::Debug, 0.75f, kDebug},
      {"a screenshot", IntentKind::Vision, 0.8f, kVision},
      {"please review", IntentKind::Review, 0.7f, kReview},
      {"a design", IntentKind::Architecture, 0.7f, kArch},
      {"how does it", IntentKind::Exploration, 0.7f, kExplore},
      {"how does this work", IntentKind::Exploration, 0.7f, kExplore},
      {"ls", IntentKind::Unknown, 0.3f, kDefault},
      {"ls -la", IntentKind::Shell, 0.8f, kShell},
      {"hello", IntentKind::Unknown, 0.3f, kDefault},
      // Keywords match inside longer words.
      {"debugger", IntentKind::Debug, 0.75f, kDebug},
      // Keyword at the very end of the text.
      {"x plan ", IntentKind::Architecture, 0.7f, kArch},
      {"plan", IntentKind::Unknown, 0.3f, kDefault},
  };
  for (const auto& c : cases) {
    const auto r = FastClassifier::classify_fast({user(c.text)});
    EXPECT_EQ(r.intent, c.intent) << c.text;
    EXPECT_EQ(r.confidence, c.confidence) << c.text;
    EXPECT_EQ(r.reason, c.reason) << c.text;
  }
}

TEST(FastClassifier, FirstKeywordOfEveryGroup) {
  for (const auto& g : intent::keyword_groups()) {
    // The padding keeps the keyword off both ends of the text. The test holds only while no group
    // is empty and no group's first keyword, padded like this, contains a keyword of an earlier
    // group, which would win instead; mind this when reordering the table.
    const std::string text = "xx " + std::string(*g.keywords.begin()) + " yy";
    const auto r = FastClassifier::classify_fast({user(text)});
    EXPECT_EQ(r.intent, g.intent) << text;
    EXPECT_EQ(r.confidence, g.confidence) << text;
    EXPECT_EQ(r.reason, g.reason) << text;
  }
}

TEST(FastClassifier, NoUserMessage) {
  // Keywords in system or assistant messages do not count, and a user message with empty text or
  // an empty list of parts is treated as if there were none.
  const std::vector<std::vector<ChatMessage>> conversations = {
      {},
      {text_message(MessageRole::System, "list the files")},
      {text_message(MessageRole::Assistant, "run tests")},
      {user("")},
      {parts_message({})},
  };
  for (const auto& conversation : conversations) {
    const auto r = FastClassifier::classify_fast(conversation);
    EXPECT_EQ(r.intent, IntentKind::Unknown);
    EXPECT_EQ(r.confidence, 0.3f);
    EXPECT_EQ(r.reason, kNoUser);
  }
}

TEST(FastClassifier, OnlyTheLastUserMessageCounts) {
  // The earlier user message alone would give Shell, and the assistant and tool messages after
  // "hello" hold keywords too; a result of Unknown shows that none of them was read.
  const auto r = FastClassifier::classify_fast({
      text_message(MessageRole::System, "run build test debug review"),
      user("list the files"),
      user("hello"),
      text_message(MessageRole::Assistant, "run the build"),
      text_message(MessageRole::Tool, "error"),
  });
  EXPECT_EQ(r.intent, IntentKind::Unknown);
  EXPECT_EQ(r.reason, kDefault);
}

TEST(FastClassifier, PartsAreJoinedWithLineFeedsAndImagesSkipped) {
  // An image alone still counts as a user message, so the reason is the default one and not
  // kNoUser, unlike the empty list of parts above.
  auto r = FastClassifier::classify_fast({parts_message({image_part()})});
  EXPECT_EQ(r.intent, IntentKind::Unknown);
  EXPECT_EQ(r.reason, kDefault);

  // The joined text is "look at", a line feed, "this", so a keyword with a space in that place is
  // not found across the border.
  r = FastClassifier::classify_fast({parts_message({text_part("look at"), text_part("this")})});
  EXPECT_EQ(r.intent, IntentKind::Unknown);

  r = FastClassifier::classify_fast(
      {parts_message({text_part("LOOK AT THIS"), image_part(), text_part("x")})});
  EXPECT_EQ(r.intent, IntentKind::Vision);

  // The image between two parts adds no separator of its own.
  r = FastClassifier::classify_fast(
      {parts_message({text_part("ls"), image_part(), text_part("x")})});
  // The text is "ls", a line feed, "x": the line feed does not stand in for the space that the
  // Shell keyword needs.
  EXPECT_EQ(r.intent, IntentKind::Unknown);
}

TEST(FastClassifier, FullUnicodeLowerCasing) {
  const std::vector<Case> cases = {
      // A non-ASCII text still folds its ASCII letters.
      {"ÜBER ERROR", IntentKind::Debug, 0.75f, kDebug},
      // Kelvin sign lower-cases to an ASCII k.
      {"CHEC\u212A it", IntentKind::Review, 0.7f, kReview},
      // Full mapping: İ becomes i + U+0307, so "image" is not formed.
      {"İMAGE", IntentKind::Unknown, 0.3f, kDefault},
      {"ÉRROR", IntentKind::Unknown, 0.3f, kDefault},
      {"Ça CRASH", IntentKind::Debug, 0.75f, kDebug},
  };
  for (const auto& c : cases) {
    const auto r = FastClassifier::classify_fast({user(c.text)});
    EXPECT_EQ(r.intent, c.intent) << c.text;
    EXPECT_EQ(r.reason, c.reason) << c.text;
  }
}

TEST(FastClassifier, IntentNames) {
  // The names are fixed strings, not the enumerator names: MetaQuestion is "META".
  const std::vector<std::pair<IntentKind, std::string_view>> names = {
      {IntentKind::Shell, "SHELL"},         {IntentKind::SimpleCode, "SIMPLE_CODE"},
      {IntentKind::Debug, "DEBUG"},         {IntentKind::Architecture, "ARCHITECTURE"},
      {IntentKind::Exploration, "EXPLORATION"}, {IntentKind::Review, "REVIEW"},
      {IntentKind::MetaQuestion, "META"},   {IntentKind::Vision, "VISION"},
      {IntentKind::Unknown, "UNKNOWN"},
  };
  for (const auto& [kind, name] : names) EXPECT_EQ(intent_name(kind), name);
}

// The plain algorithm: ordered substring tests on the ICU lower-cased text.
IntentClassification reference(const std::string& text) {
  std::string lowered;
  // The root locale keeps the result free of language rules such as the Turkish dotless i,
  // whatever the machine is set to.
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  for (const auto& g : intent::keyword_groups()) {
    for (std::string_view k : g.keywords) {
      // The group order decides, not the position in the text: a keyword of an earlier group wins
      // even when one of a later group stands before it.
      if (lowered.find(k) != std::string::npos) return {g.intent, g.confidence, std::string(g.reason)};
    }
  }
  return {IntentKind::Unknown, 0.3f, std::string(kDefault)};
}

TEST(FastClassifier, MatchesOrderedSubstringSearchOnRandomTexts) {
  // Fragments that build keywords and near-misses across fragment borders.
  const std::vector<std::string> fragments = {
      "l", "s", " ", "ls", "te", "st", "er", "ror", "how ", "does", "plan", "PLAN ", "x", "E",
      "fin", "d ", "where", "look", "at", "this", "é", "İ", "\u212A", "chec", "k ", "Σ", "\n",
      "imag", "e", "review", "audit", "who are", " you", "crash", "bu", "g", "fix", "design"};
  // The fixed seed repeats the same texts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (int i = length(rng); i > 0; --i) text += fragments[pick(rng)];
    // An empty text has to be left out: the classifier reports kNoUser for it, while reference()
    // would answer with kDefault.
    if (text.empty()) continue;
    const auto expected = reference(text);
    const auto actual = FastClassifier::classify_fast({user(text)});
    // ASSERT stops at the first difference and prints its text, instead of repeating one fault
    // over up to 20000 texts.
    ASSERT_EQ(actual.intent, expected.intent) << text;
    ASSERT_EQ(actual.reason, expected.reason) << text;
  }
}

}  // namespace
}  // namespace qf
