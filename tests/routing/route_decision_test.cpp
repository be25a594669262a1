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

std::vector<MessageRole> roles(const std::vector<ChatMessage>& messages) {
  std::vector<MessageRole> out;
  for (const auto& m : messages) out.push_back(m.role);
  return out;
}

constexpr auto S = MessageRole::System;
constexpr auto U = MessageRole::User;
constexpr auto A = MessageRole::Assistant;
constexpr auto T = MessageRole::Tool;

TEST(RouteDecision, Table) {
  Config config;
  config.llm.model = "local-model";
  config.llm.max_context = 1000;  // budget 750: 1,500 bytes
  UpstreamConfig local_upstream;
  local_upstream.name = "local";
  local_upstream.models = {"served-locally"};
  config.upstreams.push_back(local_upstream);
  const std::string shell = "run git status in the shell";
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
    RouteContext context;
    context.skip_classification = c.skip;
    const auto decision = decide_route(c.request, context, config);
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.fast, c.fast);
    EXPECT_EQ(roles(decision.cut), c.cut);
    EXPECT_EQ(decision.classification.has_value(), !c.skip);
  }

  config.routing.fast_local_intents.clear();
  EXPECT_EQ(decide_route(request_of("gpt-4o", {msg(U, shell)}), {}, config).fast, FastRouting::Off);
  config.routing.fast_local_intents = {"shell"};
  config.routing.confidence_threshold = 0.9f;
  EXPECT_EQ(decide_route(request_of("gpt-4o", {msg(U, shell)}), {}, config).fast, FastRouting::LowConfidence);
}

types::ChatCompletionRequest with_tools(types::ChatCompletionRequest request) {
  types::Tool tool;
  tool.type = "function";
  tool.function.name = "ls";
  request.tools = std::vector<types::Tool>{tool};
  return request;
}

types::ChatCompletionRequest with_image(types::ChatCompletionRequest request) {
  types::ImagePart image;
  image.image_url.url = "data:image/png;base64,AAAA";
  std::vector<types::ContentPart> parts{{types::TextPart{request.messages.back().content.text_content()}}, {image}};
  request.messages.back().content.v = std::move(parts);
  return request;
}

types::ChatCompletionRequest with_schema(types::ChatCompletionRequest request) {
  types::JsonObject format;
  format.emplace("type", types::JsonValue{std::string("json_schema")});
  request.extra.emplace_back("response_format", types::JsonValue{std::move(format)});
  return request;
}

RoutingRule rule_when(RuleConditions when, std::optional<RuleRoute> route, std::optional<std::string> model = {}) {
  return RoutingRule{std::move(when), route, std::move(model)};
}

// Requests × configurations → decision, reason and header value.
TEST(RouteDecision, RulesCapabilitiesAndReasons) {
  const std::string shell = "run git status in the shell";
  const auto shell_request = request_of("gpt-4o", {msg(U, shell)});
  const auto neutral = request_of("gpt-4o", {msg(U, "tell me a joke")});

  Config base;
  base.llm.model = "local-model";
  Config no_vision = base;
  no_vision.llm.capabilities = {LocalCapability::Tools, LocalCapability::JsonSchema};
  Config no_tools = base;
  no_tools.llm.capabilities = {LocalCapability::Vision};

  Config ruled = base;
  RuleConditions team;
  team.profile = "team";
  RuleConditions local_glob;
  local_glob.model = "local/*";
  RuleConditions big;
  big.min_prompt_tokens = 100;
  RuleConditions header;
  header.header = RuleHeader{"x-route-to", "mini"};
  RuleConditions shell_intent;
  shell_intent.intent = std::vector<std::string>{"shell"};
  shell_intent.min_confidence = 0.5f;
  shell_intent.has_tools = false;
  ruled.routing.rules = {rule_when(team, RuleRoute::Remote), rule_when(local_glob, RuleRoute::Local),
                         rule_when(big, RuleRoute::Remote), rule_when(header, std::nullopt, "gpt-4o-mini"),
                         rule_when(shell_intent, std::nullopt, "local-model")};

  const std::string big_text(500, 'x');
  const struct {
    const char* name;
    const Config& config;
    types::ChatCompletionRequest request;
    std::optional<std::string> profile;
    std::optional<std::string> header;
    RouteAction action;
    std::string model;
    std::string route;
  } cases[] = {
      {"intent", base, shell_request, {}, {}, RouteAction::FastLocal, "gpt-4o", "local; reason=intent:SHELL@0.80"},
      {"neutral", base, neutral, {}, {}, RouteAction::Remote, "gpt-4o", "remote; reason=intent:UNKNOWN@0.30"},
      {"explicit", base, request_of("local-model", {msg(U, "hi")}), {}, {}, RouteAction::ExplicitLocal,
       "local-model", "local; reason=explicit-local"},
      {"image without vision", no_vision, with_image(shell_request), {}, {}, RouteAction::Remote, "gpt-4o",
       "remote; reason=capability:vision"},
      {"image with vision", base, with_image(shell_request), {}, {}, RouteAction::FastLocal, "gpt-4o",
       "local; reason=intent:SHELL@0.80"},
      {"tools without tools", no_tools, with_tools(shell_request), {}, {}, RouteAction::Remote, "gpt-4o",
       "remote; reason=capability:tools"},
      {"tool messages without tools", no_tools,
       request_of("gpt-4o", {msg(U, shell), msg(A, "x"), msg(T, "out")}), {}, {}, RouteAction::Remote, "gpt-4o",
       "remote; reason=capability:tools"},
      {"schema without json_schema", no_tools, with_schema(shell_request), {}, {}, RouteAction::Remote, "gpt-4o",
       "remote; reason=capability:json_schema"},
      {"profile rule", ruled, shell_request, "team", {}, RouteAction::Remote, "gpt-4o", "remote; reason=rule:0"},
      {"glob rule", ruled, request_of("local/qwen", {msg(U, "tell me a joke")}), {}, {}, RouteAction::FastLocal,
       "local/qwen", "local; reason=rule:1"},
      {"glob does not match", ruled, request_of("remote/local/x", {msg(U, "tell me a joke")}), {}, {},
       RouteAction::Remote, "remote/local/x", "remote; reason=intent:UNKNOWN@0.30"},
      {"size rule", ruled, request_of("gpt-4o", {msg(U, shell + big_text)}), {}, {}, RouteAction::Remote, "gpt-4o",
       "remote; reason=rule:2"},
      {"header rule rewrites the model", ruled, neutral, {}, "mini", RouteAction::Remote, "gpt-4o-mini",
       "remote; reason=rule:3"},
      {"header value compared exactly", ruled, neutral, {}, "Mini", RouteAction::Remote, "gpt-4o",
       "remote; reason=intent:UNKNOWN@0.30"},
      {"intent rule to the local model", ruled, shell_request, {}, {}, RouteAction::FastLocal, "local-model",
       "local; reason=rule:4"},
      {"intent rule skipped with tools", ruled, with_tools(shell_request), {}, {}, RouteAction::FastLocal, "gpt-4o",
       "local; reason=intent:SHELL@0.80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteContext context;
    context.profile = c.profile;
    const auto header = c.header;
    context.header = [&header](std::string_view name) -> const std::string* {
      return name == "x-route-to" && header ? &*header : nullptr;
    };
    const auto decision = decide_route(c.request, context, c.config);
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.model, c.model);
    EXPECT_EQ(route_header_value(decision.local(), decision.reason()), c.route);
  }
}

TEST(RouteDecision, IntentConditionsNeverHoldWithoutClassification) {
  Config config;
  RuleConditions shell;
  shell.intent = std::vector<std::string>{"SHELL"};
  config.routing.rules = {rule_when(shell, RuleRoute::Local), rule_when({}, RuleRoute::Remote)};
  RouteContext skip;
  skip.skip_classification = true;
  const auto decision = decide_route(request_of("gpt-4o", {msg(U, "run ls in the shell")}), skip, config);
  EXPECT_EQ(decision.rule, std::optional<std::size_t>(1));
  EXPECT_EQ(decision.reason(), "rule:1");
  EXPECT_FALSE(decision.classification);
}

}  // namespace
}  // namespace qf
