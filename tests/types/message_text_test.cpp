// The plain text of message content.

#include <gtest/gtest.h>

#include "types/chat.hpp"

namespace qf::types {
namespace {

ContentPart text(std::string t) { return ContentPart{ContentPart::Text{std::move(t)}}; }
ContentPart image() { return ContentPart{ContentPart::Image{ImageUrl{"http://x/y.png", std::nullopt}}}; }
MessageContent parts(std::vector<ContentPart> p) { return MessageContent{std::move(p)}; }

struct TextCase {
  MessageContent content;
  std::string text;
};

TEST(MessageText, TextContentJoinsTextPartsWithLineFeeds) {
  // A line feed goes between text parts only: two empty texts still give one, while an image adds
  // neither text nor separator, wherever it stands.
  const TextCase cases[] = {
      {MessageContent{std::string("plain")}, "plain"},
      {MessageContent{std::string()}, ""},
      {parts({text("A"), image(), text("B")}), "A\nB"},
      {parts({image(), text("A"), image()}), "A"},
      {parts({text(""), text("")}), "\n"},
      {parts({image()}), ""},
      {parts({}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.content.text_content(), c.text);
    // The length counts bytes of the joined text, line feeds included, so "A\nB" is 3. It has to
    // follow any change to the joining rule.
    EXPECT_EQ(c.content.text_length(), c.text.size());
  }
}

struct ContainsCase {
  MessageContent content;
  std::string pattern;
  bool found;
};

TEST(MessageText, ContainsIsAnExactByteSearch) {
  // The search behaves as if run on the joined text: a pattern may span two parts, but only with
  // the line feed that joins them, so "ls -la" isn't found. An empty pattern is found even where
  // there are no parts.
  const ContainsCase cases[] = {
      {parts({text("ls"), text("-la")}), "ls\n-la", true},
      {parts({text("ls"), text("-la")}), "ls -la", false},
      {MessageContent{std::string("error in line 3")}, "Error", false},
      {MessageContent{std::string("error in line 3")}, "in line", true},
      {parts({image()}), "x", false},
      {parts({}), "x", false},
      {parts({}), "", true},
      {MessageContent{std::string()}, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.content.contains(c.pattern), c.found) << c.pattern;
  }
}

TEST(MessageText, RoleNames) {
  EXPECT_EQ(role_name(MessageRole::System), "system");
  EXPECT_EQ(role_name(MessageRole::User), "user");
  EXPECT_EQ(role_name(MessageRole::Assistant), "assistant");
  EXPECT_EQ(role_name(MessageRole::Tool), "tool");
}

}  // namespace
}  // namespace qf::types
