// The local server pool as written in YAML: entries as URLs or mappings, and
// the path of a bad entry in the error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"

namespace qf {
namespace {

TEST(LocalPoolConfig, EntriesAsUrlsOrMappings) {
  auto result = Config::from_yaml(
      "llm:\n  endpoints:\n    - http://a:11434/v1/chat/completions\n"
      "    - {url: http://b:11434/v1/chat/completions, weight: 2, models: [qwen]}\n");
  ASSERT_TRUE(result) << result.error().debug();
  const auto& llm = result->llm;
  ASSERT_EQ(llm.endpoints.size(), 2u);
  // A bare URL is short for a mapping with nothing but that url, which means weight 1 and no
  // models.
  EXPECT_EQ(llm.endpoints[0], (LlmEndpoint{"http://a:11434/v1/chat/completions", 1, {}}));
  EXPECT_EQ(llm.endpoints[1], (LlmEndpoint{"http://b:11434/v1/chat/completions", 2, {"qwen"}}));
  // The first member stands for the local server where one URL is shown.
  EXPECT_EQ(llm.endpoint, "http://a:11434/v1/chat/completions");
  EXPECT_EQ(llm.probe_path, "/v1/models");
}

// A single endpoint is not turned into a pool of one: the list stays empty, so code that reads it
// has to handle that case through endpoint.
TEST(LocalPoolConfig, WithoutTheNewKeysNothingChanges) {
  auto result = Config::from_yaml("llm:\n  endpoint: http://x:1/v1/chat/completions\n");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->llm.endpoints.empty());
  EXPECT_EQ(result->llm.endpoint, "http://x:1/v1/chat/completions");
}

// These rules about values are checked while the text is read, so their errors carry a path and a
// position, unlike the validation messages. In the first case the path names the second entry and
// its weight, and column 31 is where the 0 stands. Setting both endpoint and endpoints is refused
// even though each is valid alone, and the error points at the list.
TEST(LocalPoolConfig, BadEntriesNameTheirPath) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"llm:\n  endpoints:\n    - http://a\n    - {url: http://b, weight: 0}\n",
       "llm.endpoints[1].weight: must be greater than 0 at line 4 column 31"},
      {"llm:\n  endpoints:\n    - {weight: 2}\n", "llm.endpoints[0]: missing field `url` at line 3 column 7"},
      {"llm:\n  endpoints:\n    - \"\"\n", "llm.endpoints[0]: url must not be empty at line 3 column 7"},
      {"llm:\n  endpoints:\n    - [http://a]\n",
       "llm.endpoints[0]: invalid type: sequence, expected struct LlmEndpoint at line 3 column 7"},
      {"llm:\n  endpoints:\n    - {url: http://a, weight: -1}\n",
       "llm.endpoints[0].weight: invalid value: integer `-1`, expected u32 at line 3 column 31"},
      {"llm:\n  endpoint: http://a\n  endpoints: [http://b]\n",
       "llm.endpoints: set either `endpoint` or `endpoints`, not both at line 3 column 14"},
      {"llm:\n  probe_path: v1/models\n", "llm.probe_path: must start with `/` at line 2 column 15"},
  };
  for (const Case& c : cases) {
    auto result = Config::from_yaml(c.yaml);
    ASSERT_FALSE(result) << c.yaml;
    EXPECT_EQ(result.error().payload(), c.error) << c.yaml;
  }
}

TEST(FallbacksConfig, ModelsMapToTheirFallbacksAndUpstreamsToCooldowns) {
  // The two fallback entries point at each other, which is accepted, and local-model is listed by
  // no upstream, which is accepted too.
  auto result = Config::from_yaml(
      "upstreams:\n  - {name: a, url: http://a/v1, models: [gpt-4o], cooldown_secs: 10}\n"
      "  - {name: b, url: http://b/v1, models: [claude-x]}\n"
      "fallbacks:\n  - gpt-4o: [claude-x, local-model]\n  - {claude-x: [gpt-4o]}\n");
  ASSERT_TRUE(result) << result.error().debug();
  ASSERT_EQ(result->fallbacks.size(), 2u);
  EXPECT_EQ(result->fallbacks[0], (ModelFallback{"gpt-4o", {"claude-x", "local-model"}}));
  // A model without fallbacks gives a null pointer, so this has to stop the test before the next
  // line dereferences the result.
  ASSERT_NE(result->fallbacks_of("claude-x"), nullptr);
  EXPECT_EQ(*result->fallbacks_of("claude-x"), std::vector<std::string>{"gpt-4o"});
  EXPECT_EQ(result->fallbacks_of("other"), nullptr);
  // The cooldown is looked up by the upstream's URL, not by its name. Upstream b sets none and
  // gets 30 seconds, as does the default upstream, which has no entry in the list.
  EXPECT_EQ(result->cooldown_secs_of("http://a/v1"), 10u);
  EXPECT_EQ(result->cooldown_secs_of("http://b/v1"), 30u);
  EXPECT_EQ(result->cooldown_secs_of(result->server.upstream_url), 30u);
}

// The model name is itself a key, so it becomes part of the path: in fallbacks[0].a[1] the model
// is a and the index is that of its second fallback. An entry must hold exactly one model with at
// least one fallback, and a model may not list itself.
TEST(FallbacksConfig, BadEntriesNameTheirPath) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fallbacks:\n  - gpt-4o\n",
       "fallbacks[0]: invalid type: string \"gpt-4o\", expected a map of one model to its fallback models at line 2 "
       "column 5"},
      {"fallbacks:\n  - {a: [b], c: [d]}\n", "fallbacks[0]: expected exactly one model per entry at line 2 column 5"},
      {"fallbacks:\n  - a: b\n", "fallbacks[0].a: invalid type: string \"b\", expected a sequence at line 2 column 8"},
      {"fallbacks:\n  - a: []\n", "fallbacks[0].a: expected at least one fallback model at line 2 column 8"},
      {"fallbacks:\n  - a: [b, a]\n", "fallbacks[0].a[1]: a model cannot fall back to itself at line 2 column 12"},
      {"upstreams:\n  - {name: a, url: u, cooldown_secs: soon}\n",
       "upstreams[0].cooldown_secs: invalid type: string \"soon\", expected u64 at line 2 column 38"},
  };
  // The configuration is compared by payload alone, with the YAML text added to each failure to
  // tell the cases apart.
  for (const Case& c : cases) {
    auto result = Config::from_yaml(c.yaml);
    ASSERT_FALSE(result) << c.yaml;
    EXPECT_EQ(result.error().payload(), c.error) << c.yaml;
  }
}

}  // namespace
}  // namespace qf
