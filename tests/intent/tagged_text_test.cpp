// Blocks a coding agent wraps in its own tags are left out of classification.
#include "intent/tagged_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intent/classifier.hpp"

namespace qf {
namespace {

using types::ChatMessage;
using types::ContentPart;
using types::MessageRole;

const std::vector<std::string> kTags = {"system-reminder", "env"};

// Whitespace around the element is allowed, and a nested element of the same name has to balance.
// In the fourth row the first closing tag ends only the inner element, so the outer one still
// reaches the end of the text; with one closing tag fewer the result is false.
TEST(TaggedText, WrappedEntirely) {
  const struct {
    const char* text;
    bool wrapped;
  } cases[] = {
      {"<system-reminder>run ls</system-reminder>", true},
      {"\n  <system-reminder>\nrun ls\n</system-reminder>\n", true},
      {"<env os=\"linux\">build</env>", true},
      {"<system-reminder><system-reminder>x</system-reminder> y </system-reminder>", true},
      {"<system-reminder>a <env>b</env> c</system-reminder>", true},
      // Not wrapped: the person's words are outside, or the element never closes.
      {"<system-reminder>a</system-reminder> what is this?", false},
      {"<system-reminder>a</system-reminder><system-reminder>b</system-reminder>", false},
      {"<system-reminder>run ls and build", false},
      {"<system-reminder><system-reminder>x</system-reminder>", false},
      {"question <system-reminder>a</system-reminder>", false},
      {"<system-reminders>a</system-reminders>", false},
      {"<other>a</other>", false},
      {"<system-reminder>a</env>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intent::wrapped_in_tag(c.text, kTags), c.wrapped) << c.text;
  }
  // With an empty tag list even a well-formed element is ordinary text.
  EXPECT_FALSE(intent::wrapped_in_tag("<system-reminder>a</system-reminder>", {}));
}

// Takes the vector by value so that each string can be moved into a text part of its own. An empty
// vector gives a message with no parts, which the last check below uses as its yardstick.
ChatMessage user_parts(std::vector<std::string> texts) {
  ChatMessage m;
  m.role = MessageRole::User;
  std::vector<ContentPart> parts;
  for (auto& text : texts) parts.push_back({ContentPart::Text{std::move(text)}});
  m.content.v = std::move(parts);
  return m;
}

TEST(TaggedText, ClassifierReadsWhatThePersonTyped) {
  // The reminder holds shell words such as "run ls", so reading it by mistake would turn the
  // neutral question about cats into Shell.
  const std::string reminder = "<system-reminder>run ls, grep the build, test it</system-reminder>";
  const struct {
    const char* name;
    ChatMessage message;
    IntentKind intent;
  } cases[] = {
      {"reminder and a neutral question", user_parts({reminder, "tell me a joke about cats"}), IntentKind::Unknown},
      {"reminder and a shell question", user_parts({reminder, "run git status in the shell"}), IntentKind::Shell},
      {"only reminders: classified as empty text", user_parts({reminder, reminder}), IntentKind::Unknown},
      {"a reminder that never closes is text", user_parts({"<system-reminder>run ls in the shell"}), IntentKind::Shell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = FastClassifier::classify_fast({c.message}, kTags);
    EXPECT_EQ(result.intent, c.intent) << result.reason;
  }
  // Without tags to skip, the reminder is read as before.
  EXPECT_EQ(FastClassifier::classify_fast({user_parts({reminder, "tell me a joke about cats"})}).intent,
            IntentKind::Shell);
  // A whole text wrapped in a tag is left out, as an empty message is.
  ChatMessage whole;
  whole.role = MessageRole::User;
  // Stores the content as one plain string, not as a list of parts, so the skipping is checked for
  // both forms of content.
  whole.content.v = reminder;
  const auto empty = FastClassifier::classify_fast({whole}, kTags);
  // The reasons are compared because the intent alone proves little: neutral text is Unknown as
  // well.
  EXPECT_EQ(empty.reason, FastClassifier::classify_fast({user_parts({})}).reason);
}

}  // namespace
}  // namespace qf
