// routing.rules and llm.capabilities: what they read, and errors that name
// the rule.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"

namespace qf {
namespace {

// Feeds YAML texts to Config::from_yaml and checks how routing rules and local capabilities are
// read. One test reads a document with three rules field by field and then an empty one for the
// defaults; the other runs a table of broken documents and looks for the key path in the message.
// Rules keep their order, and both the vector and the error texts count them from 0.
TEST(RoutingRulesConfig, ReadsEveryCondition) {
  const auto config = Config::from_yaml(R"(
llm:
  capabilities: [tools]
routing:
  fallback_on_local_error: true
  rules:
    - when: {profile: ci}
      route: remote
    - when:
        model: "local/*"
        intent: [shell, META]
        min_confidence: 0.5
        has_tools: false
        has_images: false
        min_prompt_tokens: 10
        max_prompt_tokens: 4000
        header: {name: x-route-to, value: mini}
      model: gpt-4o-mini
    - route: local
)");
  ASSERT_TRUE(config) << config.error().debug();
  // The given list replaces the default rather than adding to it: one entry here, against three
  // for the empty document below.
  EXPECT_EQ(config->llm.capabilities, std::vector<LocalCapability>{LocalCapability::Tools});
  EXPECT_TRUE(config->routing.fallback_on_local_error);
  const auto& rules = config->routing.rules;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].when.profile, std::optional<std::string>("ci"));
  EXPECT_EQ(rules[0].route, RuleRoute::Remote);
  const auto& when = rules[1].when;
  EXPECT_EQ(when.model, std::optional<std::string>("local/*"));
  // Intent names keep the case they were written in.
  EXPECT_EQ(when.intent, (std::vector<std::string>{"shell", "META"}));
  // 0.5 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(when.min_confidence, 0.5f);
  EXPECT_EQ(when.has_tools, false);
  EXPECT_EQ(when.min_prompt_tokens, 10u);
  EXPECT_EQ(when.max_prompt_tokens, 4000u);
  ASSERT_TRUE(when.header);
  EXPECT_EQ(when.header->name, "x-route-to");
  EXPECT_EQ(rules[1].model, std::optional<std::string>("gpt-4o-mini"));
  // A rule without `when` has the same conditions as a default-constructed RuleConditions.
  EXPECT_EQ(rules[2].when, RuleConditions{});
  EXPECT_EQ(rules[2].route, RuleRoute::Local);

  const auto defaults = Config::from_yaml("{}\n");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->llm.capabilities.size(), 3u);
  EXPECT_FALSE(defaults->routing.fallback_on_local_error);
  EXPECT_TRUE(defaults->routing.rules.empty());
}

TEST(RoutingRulesConfig, ErrorsNameTheRule) {
  // Expected texts are fragments, so an entry may give only the key path, as the has_tools one
  // does. Several cases put a valid item before the bad one to show that the index names the
  // culprit: `lcoal` is in the second rule, hence rules[1]. Giving no action and giving both lead
  // to the same message.
  const struct {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"routing: {rules: [{route: remote}, {route: lcoal}]}\n",
       "routing.rules[1].route: unknown variant `lcoal`, expected `local` or `remote`"},
      {"routing: {rules: [{when: {has_tools: maybe}, route: local}]}\n", "routing.rules[0].when.has_tools"},
      {"routing: {rules: [{when: {header: {name: x}}, route: local}]}\n",
       "routing.rules[0].when.header: missing field `value`"},
      {"routing: {rules: [{when: {profile: a}}]}\n",
       "routing.rules[0] must have exactly one action: `route` or `model`"},
      {"routing: {rules: [{route: local}, {route: remote, model: m}]}\n",
       "routing.rules[1] must have exactly one action: `route` or `model`"},
      {"routing: {rules: [{model: ''}]}\n", "routing.rules[0].model must not be empty"},
      {"routing: {rules: [{when: {header: {name: '', value: v}}, route: local}]}\n",
       "routing.rules[0].when.header.name must not be empty"},
      {"llm: {capabilities: [tools, audio]}\n",
       "llm.capabilities[1]: unknown variant `audio`, expected one of `tools`, `vision`, `json_schema`"},
  };
  for (const auto& c : cases) {
    const auto config = Config::from_yaml(c.yaml);
    ASSERT_FALSE(config) << c.yaml;
    EXPECT_NE(config.error().message().find(c.error), std::string::npos) << config.error().message();
  }
}

}  // namespace
}  // namespace qf
