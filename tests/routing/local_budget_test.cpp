/*
 * Checks how a conversation is cut down to what the local model may receive, and the small lookups
 * that go with it. The cut turns a budget into an allowance of two bytes per unit, puts system and
 * developer messages first whatever their size, then fills what is left with turns from the newest
 * backwards. The kept turns must open with a user message, so leading assistant or tool turns go
 * too. The last tests cover which model names count as local and how the budget follows from the
 * context size.
 */
#include "routing/local_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf {
namespace {

using types::ChatMessage;
using types::MessageRole;

ChatMessage msg(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content.v = std::move(text);
  return m;
}

std::vector<std::string> texts(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.content.text_content());
  return out;
}

// The 400-byte answer is over the 300-byte allowance by itself. The walk back from "new" stops
// there, so "old" is not reached.
TEST(TruncateForLocal, DeveloperMessagesAreKeptLikeSystemMessages) {
  const std::vector<ChatMessage> conversation{msg(MessageRole::Developer, "rules"), msg(MessageRole::User, "old"),
                                              msg(MessageRole::Assistant, std::string(400, 'a')),
                                              msg(MessageRole::User, "new")};
  // Allowance 2 × 150 bytes: the newest user message fits, the answer before it does not.
  const auto kept = truncate_for_local(conversation, 150);
  EXPECT_EQ(texts(kept), (std::vector<std::string>{"rules", "new"}));
  EXPECT_EQ(kept.front().role, MessageRole::Developer);
}

// A message is charged 200 bytes on top of its text (see AllowanceBoundaryIsInclusive), so each of
// these costs 1,200. The allowance is 2 × 6144 = 12,288: ten cost 12,000 and fit, eleven would
// cost 13,200.
TEST(TruncateForLocal, HundredMessagesKeepTheLastTenStartingWithUser) {
  std::vector<ChatMessage> conversation;
  for (int i = 0; i < 100; ++i) {
    const auto role = i % 2 == 0 ? MessageRole::User : MessageRole::Assistant;
    std::string text(1000, 'a');
    // Overwrites as many characters as it writes, so the text stays 1,000 bytes long and the sums
    // hold for one- and two-digit numbers.
    text.replace(0, std::to_string(i).size(), std::to_string(i));
    conversation.push_back(msg(role, text));
  }
  // Last ten are 90..99; 90 is a user message and stays first.
  auto kept = truncate_for_local(conversation, 6144);
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept.front().content.text_content().substr(0, 2), "90");

  // Shifted by one, the kept tail opens with an assistant message, which goes.
  conversation.push_back(msg(MessageRole::User, std::string(1000, 'b')));
  kept = truncate_for_local(conversation, 6144);
  // The last ten are now 91..99 and the new one; 91 is an assistant turn and is dropped, which
  // leaves nine from 92 on.
  ASSERT_EQ(kept.size(), 9u);
  EXPECT_EQ(kept.front().role, MessageRole::User);
  EXPECT_EQ(kept.front().content.text_content().substr(0, 2), "92");
}

// When the newest message does not fit, nothing older is used in its place, although "hi" would
// fit easily. The result is the system part alone, or empty without one.
TEST(TruncateForLocal, OversizedFinalMessage) {
  const std::string big(20000, 'x');
  EXPECT_TRUE(truncate_for_local({msg(MessageRole::User, "hi"), msg(MessageRole::User, big)}, 6144)
                  .empty());
  const auto kept = truncate_for_local(
      {msg(MessageRole::System, "S"), msg(MessageRole::User, "hi"), msg(MessageRole::User, big)},
      6144);
  EXPECT_EQ(texts(kept), std::vector<std::string>{"S"});
}

TEST(TruncateForLocal, SystemMessagesAlwaysSurvive) {
  const std::string huge(100000, 's');
  const auto kept = truncate_for_local(
      {msg(MessageRole::System, huge), msg(MessageRole::System, "b"), msg(MessageRole::User, "u")},
      100);
  // The system part alone exceeds the allowance, so no other turn fits.
  EXPECT_EQ(texts(kept), (std::vector<std::string>{huge, "b"}));
  EXPECT_TRUE(truncate_for_local({}, 6144).empty());
}

TEST(TruncateForLocal, SystemMessagesMoveToTheFront) {
  const auto kept = truncate_for_local({msg(MessageRole::System, "A"), msg(MessageRole::User, "B"),
                                        msg(MessageRole::System, "C"), msg(MessageRole::User, "D")},
                                       6144);
  // Each group keeps its own order: A before C, B before D.
  EXPECT_EQ(texts(kept), (std::vector<std::string>{"A", "C", "B", "D"}));
  EXPECT_EQ(kept[1].role, MessageRole::System);
  EXPECT_EQ(kept[2].role, MessageRole::User);
}

// "a" and "t" fit, but the user message before them does not. A tail without a user message is
// dropped whole.
TEST(TruncateForLocal, TailWithoutUserMessageKeepsOnlySystemPart) {
  const auto kept = truncate_for_local(
      {msg(MessageRole::System, "S"), msg(MessageRole::User, std::string(20000, 'u')),
       msg(MessageRole::Assistant, "a"), msg(MessageRole::Tool, "t")},
      6144);
  EXPECT_EQ(texts(kept), std::vector<std::string>{"S"});
}

TEST(TruncateForLocal, AllowanceBoundaryIsInclusive) {
  // Budget 700 → 1400 bytes; two messages of 500 cost exactly 1400.
  const std::vector<ChatMessage> conversation = {msg(MessageRole::User, std::string(500, 'a')),
                                                 msg(MessageRole::User, std::string(500, 'b'))};
  EXPECT_EQ(truncate_for_local(conversation, 700).size(), 2u);
  EXPECT_EQ(truncate_for_local(conversation, 699).size(), 1u);
}

// The upstream name must be exactly "local", so "m" under "Local" is not found. All upstreams of
// that name are searched, and model names are compared with case.
TEST(LocalModel, KnownOnlyUnderAnUpstreamNamedLocal) {
  Config config;
  EXPECT_FALSE(is_known_local_model("m", config));
  config.upstreams.push_back({"Local", "http://x", {}, {}, {"m"}});
  config.upstreams.push_back({"local", "http://y", {}, {}, {"a", "b"}});
  config.upstreams.push_back({"local", "http://z", {}, {}, {"c"}});
  EXPECT_FALSE(is_known_local_model("m", config));
  EXPECT_TRUE(is_known_local_model("b", config));
  EXPECT_TRUE(is_known_local_model("c", config));
  EXPECT_FALSE(is_known_local_model("B", config));
  EXPECT_FALSE(is_known_local_model("", config));
}

TEST(LocalModel, NameAndBudget) {
  for (std::string_view name : {"", "gpt-4o", " Mixed Case \t"}) EXPECT_EQ(modified_model_name(name), name);
  Config config;
  EXPECT_EQ(local_budget(config), 6144u);
  config.llm.max_context = 5;
  // Three quarters of the context, rounded down: 5 gives 3.75, so 3.
  EXPECT_EQ(local_budget(config), 3u);
}

}  // namespace
}  // namespace qf
