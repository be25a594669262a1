// Validation rules, tested in their order; the first failing rule is reported.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace qf {
namespace {

struct Case {
  std::string name;
  std::string yaml;
  std::optional<std::string> message;  // absent: the document is valid
};

// The numbers follow the order in which the rules are checked, and the case names below refer to
// them. Rule 6, an empty upstream url, and rule 7, a model listed twice, have no constant, because
// their messages contain a name from the document.
const std::string kRule1 = "server.bind must not be empty";
const std::string kRule2 = "llm.endpoint must not be empty";
const std::string kRule3 = "routing.confidence_threshold must be between 0.0 and 1.0";
const std::string kRule4 = "image_pipeline.max_dimension must be greater than 0";
const std::string kRule5 = "image_pipeline.jpeg_quality must be between 1 and 100";

TEST(ConfigValidation, RulesInOrder) {
  // Cases named after two rules break both at once and expect the message of the earlier one. The
  // bounds are tried on either side: 0.0 and 1.0 pass as thresholds where -0.1 and 1.01 fail, and
  // quality passes at 1 and 100 but fails at 0 and 101. NaN passes, being neither below the range
  // nor above it. Rules 6 and 7 run together, entry by entry, so a repeated model in entry a is
  // reported before the empty url of entry b. A model repeated within one entry counts as mapped
  // twice.
  const std::vector<Case> cases = {
      {"empty bind", "server: {bind: ''}\n", kRule1},
      {"blank bind passes", "server: {bind: '   '}\n", std::nullopt},
      {"empty endpoint", "llm: {endpoint: ''}\n", kRule2},
      {"rule 1 before rule 2", "server: {bind: ''}\nllm: {endpoint: ''}\n", kRule1},
      {"threshold 1.01", "routing: {confidence_threshold: 1.01}\n", kRule3},
      {"threshold -0.1", "routing: {confidence_threshold: -0.1}\n", kRule3},
      {"threshold 0.0", "routing: {confidence_threshold: 0.0}\n", std::nullopt},
      {"threshold 1.0", "routing: {confidence_threshold: 1.0}\n", std::nullopt},
      {"threshold NaN", "routing: {confidence_threshold: .nan}\n", std::nullopt},
      {"threshold inf", "routing: {confidence_threshold: .inf}\n", kRule3},
      {"rule 2 before rule 3", "llm: {endpoint: ''}\nrouting: {confidence_threshold: 2}\n", kRule2},
      {"tag names", "routing: {skip_tagged_blocks: [system-reminder, env, 'ns:tag_1.x']}\n", std::nullopt},
      {"no tags", "routing: {skip_tagged_blocks: []}\n", std::nullopt},
      {"empty tag", "routing: {skip_tagged_blocks: [a, '']}\n",
       "routing.skip_tagged_blocks[1]: '' is not a tag name (letters, digits, '-', '_', '.', ':')"},
      {"tag with a bracket", "routing: {skip_tagged_blocks: ['<env>']}\n",
       "routing.skip_tagged_blocks[0]: '<env>' is not a tag name (letters, digits, '-', '_', '.', ':')"},
      {"max_dimension 0", "image_pipeline: {max_dimension: 0}\n", kRule4},
      {"rule 3 before rule 4", "routing: {confidence_threshold: 2}\nimage_pipeline: {max_dimension: 0}\n", kRule3},
      {"jpeg_quality 0", "image_pipeline: {jpeg_quality: 0}\n", kRule5},
      {"jpeg_quality 101", "image_pipeline: {jpeg_quality: 101}\n", kRule5},
      {"jpeg_quality 1", "image_pipeline: {jpeg_quality: 1}\n", std::nullopt},
      {"jpeg_quality 100", "image_pipeline: {jpeg_quality: 100}\n", std::nullopt},
      {"rule 4 before rule 5", "image_pipeline: {max_dimension: 0, jpeg_quality: 0}\n", kRule4},
      {"empty upstream url, by name", "upstreams:\n  - {name: local, url: ''}\n",
       "upstreams[local] url must not be empty"},
      {"rule 5 before rule 6", "image_pipeline: {jpeg_quality: 0}\nupstreams:\n  - {name: local, url: ''}\n", kRule5},
      {"model on two upstreams",
       "upstreams:\n  - {name: a, url: u, models: [gpt-4o]}\n  - {name: b, url: v, models: [gpt-4o]}\n",
       "upstreams: model 'gpt-4o' is mapped to multiple upstreams"},
      {"rule 6 before rule 7 for the same entry",
       "upstreams:\n  - {name: a, url: u, models: [gpt-4o]}\n  - {name: b, url: '', models: [gpt-4o]}\n",
       "upstreams[b] url must not be empty"},
      {"rule 7 of an earlier entry before rule 6 of a later one",
       "upstreams:\n  - {name: a, url: u, models: [m, m]}\n  - {name: b, url: ''}\n",
       "upstreams: model 'm' is mapped to multiple upstreams"},
      {"model names compared exactly",
       "upstreams:\n  - {name: a, url: u, models: [gpt-4o]}\n  - {name: b, url: v, models: [GPT-4o, 'gpt-4o ']}\n",
       std::nullopt},
      {"profiles are not validated",
       "api_key_profiles:\n  - {name: p, key: k, chain: [nowhere]}\n  - {name: p, key: k, chain: []}\n",
       std::nullopt},
      {"anonymous Ollama profile names a profile",
       "server: {ollama_anonymous_profile: guest}\napi_key_profiles:\n  - {name: guest, key: k, chain: []}\n", std::nullopt},
      {"anonymous Ollama profile names none", "server: {ollama_anonymous_profile: guest}\n",
       "server.ollama_anonymous_profile names no entry of api_key_profiles: guest"},
      {"local server kinds", "llm: {kind: ollama}\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the case name to failures reported in this pass of the loop, since the assertions are
    // shared by all cases.
    SCOPED_TRACE(c.name);
    const auto result = Config::from_yaml(c.yaml);
    if (!c.message) {
      // The text after the macro is evaluated only when the check fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(result) << result.error().debug();
      continue;
    }
    // A case that wrongly loads ends the whole test here, as there is no error left to inspect and
    // reading one would be invalid.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ConfigError::Kind::Validation);
    EXPECT_EQ(result.error().payload(), *c.message);
  }
}

// Each spelling must map to its own kind, and a configuration that says nothing gets Auto.
TEST(ConfigValidation, LocalServerKind) {
  const std::pair<const char*, LocalServerKind> kinds[] = {
      {"auto", LocalServerKind::Auto}, {"openai", LocalServerKind::OpenAi}, {"ollama", LocalServerKind::Ollama}};
  for (const auto& [text, kind] : kinds) {
    const auto result = Config::from_yaml(std::string("llm: {kind: ") + text + "}\n");
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(result->llm.kind, kind);
  }
  EXPECT_EQ(Config{}.llm.kind, LocalServerKind::Auto);
  const auto wrong = Config::from_yaml("llm: {kind: vllm}\n");
  ASSERT_FALSE(wrong);
  // An unknown spelling is refused while the text is mapped to the record, so it is a Parse error
  // and not a broken validation rule.
  EXPECT_EQ(wrong.error().kind(), ConfigError::Kind::Parse);
  EXPECT_NE(wrong.error().payload().find("unknown variant `vllm`"), std::string::npos) << wrong.error().payload();
}

// Shows one broken rule in both texts: the message for people, with the prefix of its kind, and
// the debug form with the payload in quotes.
TEST(ConfigValidation, MessageAndDebugForms) {
  const auto result = Config::from_yaml("llm: {endpoint: ''}\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Invalid configuration: llm.endpoint must not be empty");
  EXPECT_EQ(result.error().debug(), "Validation(\"llm.endpoint must not be empty\")");
}

}  // namespace
}  // namespace qf
