// The routing decision as a pure function: which stage answers and what
// the local model gets.
#include "routing/route_decision.hpp"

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

types::ChatCompletionRequest request_of(std::string model, std::vector<ChatMessage> messages) {
  types::ChatCompletionRequest request;
  request.model = std::move(model);
  request.messages = std::move(messages);
  return request;
}

// Comparing roles is enough for the table, since the rows differ in which turns survive and not in
// their text.
std::vector<MessageRole> roles(const std::vector<ChatMessage>& messages) {
  std::vector<MessageRole> out;
  for (const auto& m : messages) out.push_back(m.role);
  return out;
}

constexpr auto S = MessageRole::System;
constexpr auto U = MessageRole::User;
constexpr auto A = MessageRole::Assistant;
constexpr auto T = MessageRole::Tool;

// Each row gives the request, the stage expected to answer, the reason the fast path was or was
// not taken, and the roles left after the cut. In these rows a cut is present just when the fast
// path applies.
TEST(RouteDecision, Table) {
  Config config;
  config.llm.model = "local-model";
  config.llm.max_context = 1000;  // budget 750: 1,500 bytes
  UpstreamConfig local_upstream;
  local_upstream.name = "local";
  local_upstream.models = {"served-locally"};
  config.upstreams.push_back(local_upstream);
  // 27 bytes, worded so that the default settings classify it as a shell question with enough
  // confidence.
  const std::string shell = "run git status in the shell";
  // As a system prompt this leaves 100 of the 1,500 bytes. The bare question would fit in that,
  // but a message is charged more than its text, so it is cut. Doubled to 2,800 bytes as a tool
  // result, it exceeds the allowance alone and no turn is kept.
  const std::string big(1400, 'x');

  const struct {
    const char* name;
    types::ChatCompletionRequest request;
    bool skip;
    RouteAction action;
    FastRouting fast;
    std::vector<MessageRole> cut;
  } cases[] = {
      {"shell question fits", request_of("gpt-4o", {msg(S, "sys"), msg(U, shell)}), false, RouteAction::FastLocal,
       FastRouting::Applied, {S, U}},
      {"system prompt fills the budget: no cut without the question",
       request_of("gpt-4o", {msg(S, big), msg(U, shell)}), false, RouteAction::Remote, FastRouting::UserCut, {}},
      {"same for the local model's own name: explicit stage",
       request_of("local-model", {msg(S, big), msg(U, shell)}), false, RouteAction::ExplicitLocal,
       FastRouting::UserCut, {}},
      {"tool result after the question does not fit",
       request_of("gpt-4o", {msg(U, shell), msg(A, "calling"), msg(T, big + big)}), false, RouteAction::Remote,
       FastRouting::AllCut, {}},
      {"question kept with the tool turn after it",
       request_of("gpt-4o", {msg(U, "old"), msg(A, "x"), msg(U, shell), msg(A, "calling"), msg(T, "out")}), false,
       RouteAction::FastLocal, FastRouting::Applied, {U, A, U, A, T}},
      {"question kept, older turns dropped",
       request_of("gpt-4o", {msg(U, big), msg(A, "a"), msg(S, "sys"), msg(U, shell)}), false, RouteAction::FastLocal,
       FastRouting::Applied, {S, U}},
      {"neutral question", request_of("gpt-4o", {msg(U, "what is this?")}), false, RouteAction::Remote,
       FastRouting::NotListed, {}},
      {"known local model", request_of("served-locally", {msg(U, shell)}), false, RouteAction::Remote,
       FastRouting::KnownLocalModel, {}},
      {"profile skips classification", request_of("local-model", {msg(U, shell)}), true,
       RouteAction::ExplicitLocal, FastRouting::Skipped, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decision = decide_route(c.request, c.skip, config);
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.fast, c.fast);
    EXPECT_EQ(roles(decision.cut), c.cut);
    // Classification is reported even when it does not decide the stage, as for a known local
    // model. Just the profile's skip flag leaves it out.
    EXPECT_EQ(decision.classification.has_value(), !c.skip);
  }

  // These changes come after the loop because the rows rely on the default intents and threshold.
  // An empty intent list switches the fast path off.
  config.routing.fast_local_intents.clear();
  EXPECT_EQ(decide_route(request_of("gpt-4o", {msg(U, shell)}), false, config).fast, FastRouting::Off);
  // The intent has to be listed again first, or the result would still be Off and the threshold
  // would not be reached. At 0.9 the same question that passed above is no longer certain enough.
  config.routing.fast_local_intents = {"shell"};
  config.routing.confidence_threshold = 0.9f;
  EXPECT_EQ(decide_route(request_of("gpt-4o", {msg(U, shell)}), false, config).fast, FastRouting::LowConfidence);
}

}  // namespace
}  // namespace qf
