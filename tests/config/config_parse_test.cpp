// Mapping of YAML documents onto the configuration records.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace qf {
namespace {

using Strings = std::vector<std::string>;

// Gives the parsed configuration, or a default one after recording the failure. A comparison with
// Config{} would therefore pass even for a failed parse; it is the check in here that reports it.
Config parse_ok(std::string_view yaml) {
  auto result = Config::from_yaml(yaml);
  EXPECT_TRUE(result) << (result ? "" : result.error().debug());
  return result ? *result : Config{};
}

// The Parse payload of a document that must fail parsing.
std::string parse_error(std::string_view yaml) {
  auto result = Config::from_yaml(yaml);
  EXPECT_FALSE(result) << "parsed: " << yaml;
  // There is no error to ask for when the document parsed, so the helper leaves with an empty
  // payload after recording the failure.
  if (result) return {};
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::Parse) << result.error().debug();
  return result.error().payload();
}

TEST(ConfigParse, EmptyDocumentYieldsDefaults) {
  const Config c = parse_ok("");
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
  // The address is compared with the function that supplies it, and the next two lines check its
  // scheme and its ending, so the literal is not repeated here.
  EXPECT_EQ(c.server.upstream_url, default_upstream_url());
  EXPECT_TRUE(c.server.upstream_url.starts_with("https://"));
  EXPECT_TRUE(c.server.upstream_url.ends_with("/v1"));
  EXPECT_EQ(c.server.upstream_timeout_secs, 120u);
  EXPECT_EQ(c.llm.endpoint, "http://localhost:8081/v1/chat/completions");
  EXPECT_EQ(c.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
  EXPECT_EQ(c.llm.max_context, 8192u);
  // The extra parentheses keep the preprocessor from taking the comma inside the braces as one
  // between macro arguments.
  EXPECT_EQ(c.routing.fast_local_intents, (Strings{"SHELL", "META"}));
  EXPECT_FLOAT_EQ(c.routing.confidence_threshold, 0.8f);
  EXPECT_EQ(c.image_pipeline.jpeg_quality, 75);
  EXPECT_FALSE(c.image_pipeline.rewrite);
  EXPECT_FALSE(c.image_pipeline.apply_local);
  EXPECT_EQ(c.tool_execution.allowed_commands.size(), 11u);
  EXPECT_EQ(c.tool_execution.require_confirmation_for, Strings{"rm"});
  EXPECT_EQ(c.cache.cache_dir, ".cache/quillfen");
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "pretty");
  EXPECT_FALSE(c.logging.file);
  EXPECT_TRUE(c.upstreams.empty());
  EXPECT_TRUE(c.api_key_profiles.empty());
}

TEST(ConfigParse, ImageRewritingIsAskedFor) {
  const Config c = parse_ok("image_pipeline:\n  rewrite: true\n  apply_local: true\n  max_dimension: 768\n");
  EXPECT_TRUE(c.image_pipeline.rewrite);
  EXPECT_TRUE(c.image_pipeline.apply_local);
  EXPECT_EQ(c.image_pipeline.max_dimension, 768u);
  // This key is not in the document: keys left out of a section that is present keep their own
  // defaults.
  EXPECT_TRUE(c.image_pipeline.enabled);
}

// A comment, a bare document marker and a mapping of unknown keys count as an empty configuration.
// The value of an unknown key may have any shape, such as the nested list here.
TEST(ConfigParse, CommentsAndUnknownKeysOnlyYieldDefaults) {
  EXPECT_EQ(parse_ok("# nothing here\n"), Config{});
  EXPECT_EQ(parse_ok("---\n"), Config{});
  EXPECT_EQ(parse_ok("colour: blue\nextra:\n  nested: [1, 2, {a: b}]\n"), Config{});
}

TEST(ConfigParse, UnknownKeysAreIgnoredAtEveryLevel) {
  const Config c = parse_ok(R"(
server:
  bind: "0.0.0.0:9000"
  flavour: vanilla
upstreams:
  - name: main
    url: https://api.example.com/v1
    comment: "the main one"
api_key_profiles:
  - {name: dev, key: k, chain: [main], note: x}
)");
  EXPECT_EQ(c.server.bind, "0.0.0.0:9000");
  ASSERT_EQ(c.upstreams.size(), 1u);
  EXPECT_EQ(c.upstreams[0].url, "https://api.example.com/v1");
  // An optional key that was left out stays absent, and a list that was left out is empty; neither
  // is an error.
  EXPECT_FALSE(c.upstreams[0].api_key);
  EXPECT_TRUE(c.upstreams[0].models.empty());
  ASSERT_EQ(c.api_key_profiles.size(), 1u);
  EXPECT_EQ(c.api_key_profiles[0].chain, Strings{"main"});
  EXPECT_FALSE(c.api_key_profiles[0].skip_intent_classification);
}

// The default of this list depends on whether its section is written at all. Without
// tool_execution it is rm; with the section but without the key it is empty. The allowed commands
// differ, as they keep their default list in both cases.
TEST(ConfigParse, RequireConfirmationForDependsOnTheSection) {
  EXPECT_EQ(parse_ok("server: {}\n").tool_execution.require_confirmation_for, Strings{"rm"});
  const Config present = parse_ok("tool_execution:\n  enabled: false\n");
  EXPECT_FALSE(present.tool_execution.enabled);
  EXPECT_TRUE(present.tool_execution.require_confirmation_for.empty());
  EXPECT_EQ(present.tool_execution.allowed_commands, default_allowed_commands());
  EXPECT_EQ(parse_ok("tool_execution:\n  require_confirmation_for: [rm, mv]\n").tool_execution.require_confirmation_for,
            (Strings{"rm", "mv"}));
  // A section written with an empty value is a section without keys.
  EXPECT_TRUE(parse_ok("tool_execution:\n").tool_execution.require_confirmation_for.empty());
}

// The three usual spellings of null, nothing, a tilde and the word, all stand for a section that
// was left out, and a null list is an empty one.
TEST(ConfigParse, NullSectionsTakeTheirDefaults) {
  const Config c = parse_ok("server:\nllm: ~\nrouting: null\nupstreams:\napi_key_profiles:\n");
  EXPECT_EQ(c.server, ServerConfig{});
  EXPECT_EQ(c.llm, LlmConfig{});
  EXPECT_EQ(c.routing, RoutingConfig{});
  EXPECT_TRUE(c.upstreams.empty());
}

TEST(ConfigParse, NullLogFileIsAbsent) {
  EXPECT_FALSE(parse_ok("logging:\n  file: null\n").logging.file);
  EXPECT_FALSE(parse_ok("logging:\n  file: ~\n").logging.file);
  EXPECT_FALSE(parse_ok("logging:\n  file:\n").logging.file);
  EXPECT_EQ(parse_ok("logging:\n  file: quillfen.log\n").logging.file, "quillfen.log");
  // Quotes make the word a string, so this is a log file named null and not an absent one.
  EXPECT_EQ(parse_ok("logging:\n  file: 'null'\n").logging.file, "null");
}

TEST(ConfigParse, DuplicateKeysNameTheField) {
  EXPECT_EQ(parse_error("server:\n  bind: a:1\n  bind: b:2\n"), "server: duplicate field `bind` at line 3 column 3");
  EXPECT_NE(parse_error("server: {}\nserver: {}\n").find("duplicate field `server`"), std::string::npos);
  EXPECT_NE(parse_error("upstreams:\n  - {name: a, url: u, name: b}\n").find("duplicate field `name`"),
            std::string::npos);
  // Unknown keys may repeat.
  EXPECT_EQ(parse_ok("server:\n  note: 1\n  note: 2\n"), Config{});
}

// A missing key has no position of its own, so the error points at the start of the entry that
// lacks it. In the first case that is the n of name, after two spaces, a dash and a space, in
// column 5.
TEST(ConfigParse, MissingRequiredKeysNameTheField) {
  EXPECT_EQ(parse_error("upstreams:\n  - name: a\n    models: [m]\n"),
            "upstreams[0]: missing field `url` at line 2 column 5");
  EXPECT_NE(parse_error("api_key_profiles:\n  - {name: p, key: k}\n").find("missing field `chain`"),
            std::string::npos);
  EXPECT_NE(parse_error("upstreams:\n  - url: u\n").find("missing field `name`"), std::string::npos);
  // A null entry is read as a mapping without keys. Both required keys are missing then, and name
  // is the one reported.
  EXPECT_NE(parse_error("upstreams:\n  - ~\n").find("missing field `name`"), std::string::npos);
}

// Compares whole payloads: the path of the key, what was found, what was expected, and the
// position of the value counted from 1. In the first case two spaces, the 21 letters of the key, a
// colon and a space put the value in column 26.
TEST(ConfigParse, WrongTypesNameTheKeyAndPosition) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // A scalar of the wrong sort is an invalid type, while an integer that does not fit its field is
  // an invalid value. The limits are tried just past the end: 4294967296 is 2 to the 32nd, one
  // more than u32 holds, and 18446744073709551616 is 2 to the 64th, one more than u64 holds. An
  // error at the root has no path before it.
  const std::vector<Case> cases = {
      {"server:\n  upstream_timeout_secs: soon\n",
       "server.upstream_timeout_secs: invalid type: string \"soon\", expected u64 at line 2 column 26"},
      {"image_pipeline:\n  jpeg_quality: 300\n",
       "image_pipeline.jpeg_quality: invalid value: integer `300`, expected u8 at line 2 column 17"},
      {"llm:\n  max_context: -1\n", "llm.max_context: invalid value: integer `-1`, expected u64 at line 2 column 16"},
      {"llm:\n  top_k: 4294967296\n",
       "llm.top_k: invalid value: integer `4294967296`, expected u32 at line 2 column 10"},
      {"llm:\n  max_context: 18446744073709551616\n",
       "llm.max_context: invalid value: integer `18446744073709551616`, expected u64 at line 2 column 16"},
      {"llm:\n  max_context: 1.5\n",
       "llm.max_context: invalid type: floating point `1.5`, expected u64 at line 2 column 16"},
      {"llm:\n  temperature: warm\n", "llm.temperature: invalid type: string \"warm\", expected f32 at line 2 column 16"},
      {"server: [1, 2]\n", "server: invalid type: sequence, expected struct ServerConfig at line 1 column 9"},
      {"server:\n  sanitize_tools: \"true\"\n",
       "server.sanitize_tools: invalid type: string \"true\", expected a boolean at line 2 column 19"},
      {"server:\n  sanitize_tools: 1\n",
       "server.sanitize_tools: invalid type: integer `1`, expected a boolean at line 2 column 19"},
      {"routing:\n  fast_local_intents: SHELL\n",
       "routing.fast_local_intents: invalid type: string \"SHELL\", expected a sequence at line 2 column 23"},
      {"routing:\n  fast_local_intents: [SHELL, [META]]\n",
       "routing.fast_local_intents[1]: invalid type: sequence, expected a string at line 2 column 31"},
      {"upstreams:\n  - name: a\n    url: {x: 1}\n",
       "upstreams[0].url: invalid type: map, expected a string at line 3 column 10"},
      {"upstreams: {name: a}\n", "upstreams: invalid type: map, expected a sequence at line 1 column 12"},
      {"upstreams:\n  - {name: a, url: u, api: claude}\n",
       "upstreams[0].api: unknown variant `claude`, expected `openai` or `anthropic` at line 2 column 28"},
      {"upstreams:\n  - {name: a, url: u, api: [openai]}\n",
       "upstreams[0].api: invalid type: sequence, expected a string at line 2 column 28"},
      {"server:\n  bind: ~\n", "server.bind: invalid type: null, expected a string at line 2 column 9"},
      {"just text\n", "invalid type: string \"just text\", expected struct Config at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.yaml), c.error) << c.yaml;
}

// An upstream without an api key speaks the OpenAI form. The resolved upstream carries the api of
// the entry whose models list holds the name, so m3 gives Anthropic, and a model that no entry
// lists gives OpenAI.
TEST(ConfigParse, UpstreamApiDefaultsToOpenAiAndReachesTheSelection) {
  const auto config = parse_ok(
      "upstreams:\n  - {name: o, url: u1, models: [m1]}\n  - {name: o2, url: u2, api: openai}\n"
      "  - {name: a, url: u3, api: anthropic, models: [m3]}\n");
  ASSERT_EQ(config.upstreams.size(), 3u);
  EXPECT_EQ(config.upstreams[0].api, UpstreamApi::OpenAi);
  EXPECT_EQ(config.upstreams[1].api, UpstreamApi::OpenAi);
  EXPECT_EQ(config.upstreams[2].api, UpstreamApi::Anthropic);
  EXPECT_EQ(config.resolve_upstream("m3", std::nullopt).api, UpstreamApi::Anthropic);
  EXPECT_EQ(config.resolve_upstream("m1", std::nullopt).api, UpstreamApi::OpenAi);
  EXPECT_EQ(config.resolve_upstream("other", std::nullopt).api, UpstreamApi::OpenAi);
}

// Collects the spellings a plain scalar may have. Hexadecimal 0x10 and octal +0o20 both give 16,
// yes and off are booleans, an unquoted 7 becomes text where a string is wanted, and an integer is
// accepted for a float. The opposite, 1.5 for an integer field, is refused in the cases above.
TEST(ConfigParse, ScalarForms) {
  const Config c = parse_ok(R"(
server:
  upstream_timeout_secs: 0x10
  sanitize_tools: yes
llm:
  model: 7
  max_context: +0o20
  temperature: .5
  top_p: 1
  repeat_penalty: 1e-1
  top_k: 0
text_compression:
  include_timestamps: True
  include_file_sizes: off
cache:
  similarity_threshold: -.inf
)");
  EXPECT_EQ(c.server.upstream_timeout_secs, 16u);
  EXPECT_TRUE(c.server.sanitize_tools);
  EXPECT_EQ(c.llm.model, "7");
  EXPECT_EQ(c.llm.max_context, 16u);
  EXPECT_FLOAT_EQ(c.llm.temperature, 0.5f);
  EXPECT_FLOAT_EQ(c.llm.top_p, 1.0f);
  EXPECT_FLOAT_EQ(c.llm.repeat_penalty, 0.1f);
  EXPECT_EQ(c.llm.top_k, 0u);
  EXPECT_TRUE(c.text_compression.include_timestamps);
  EXPECT_FALSE(c.text_compression.include_file_sizes);
  EXPECT_TRUE(std::isinf(c.cache.similarity_threshold) && c.cache.similarity_threshold < 0);
}

TEST(ConfigParse, SyntaxErrorsCarryThePosition) {
  // The list is still open when the input ends, so the position is the start of the line after the
  // last newline.
  EXPECT_EQ(parse_error("server: [1,\n"), "end of sequence flow not found at line 2 column 1");
  EXPECT_EQ(parse_error("upstreams:\n  - *nowhere\n"), "the referenced anchor is not defined at line 2 column 5");
}

TEST(ConfigParse, ExactlyOneDocumentIsRead) {
  EXPECT_NE(parse_error("server: {}\n---\nllm: {}\n").find("more than one document"), std::string::npos);
  // A directive and the marker after it belong to one document, unlike the marker between two
  // mappings above.
  EXPECT_EQ(parse_ok("%YAML 1.2\n---\nserver: {bind: '1.2.3.4:5'}\n").server.bind, "1.2.3.4:5");
}

// The alias stands inside the sequence it refers to, so following it would never end. A depth
// limit turns that into a parse error.
TEST(ConfigParse, SelfReferentialAliasFailsInsteadOfRecursing) {
  EXPECT_NE(parse_error("routing:\n  fast_local_intents: &a [*a]\n").find("recursion limit exceeded"),
            std::string::npos);
}

TEST(ConfigParse, MergeKeysAreExpandedInTheSecondAttempt) {
  // The first attempt fails on the missing url; the second, with merges, loads.
  const Config c = parse_ok(R"(
x-common: &common
  url: "https://api.example.com/v1"
  api_key: "shared-key"
upstreams:
  - name: a
    <<: *common
    models: [m1]
  - name: b
    <<: *common
    url: "https://other.example.com/v1"
)");
  ASSERT_EQ(c.upstreams.size(), 2u);
  // Entry a gets its url from the merge alone, without which it would fail as incomplete.
  EXPECT_EQ(c.upstreams[0].url, "https://api.example.com/v1");
  EXPECT_EQ(c.upstreams[0].api_key, "shared-key");
  EXPECT_EQ(c.upstreams[0].models, Strings{"m1"});
  EXPECT_EQ(c.upstreams[1].url, "https://other.example.com/v1");  // keys already present win
  EXPECT_EQ(c.upstreams[1].api_key, "shared-key");
}

// Both mappings offer a url and the first in the list supplies it; the user agent comes from the
// second, as the first has none.
TEST(ConfigParse, MergeOfAListTakesEarlierMappingsFirst) {
  const Config c = parse_ok(R"(
x-one: &one {url: "https://one.example/v1"}
x-two: &two {url: "https://two.example/v1", user_agent: "two"}
upstreams:
  - name: a
    <<: [*one, *two]
)");
  ASSERT_EQ(c.upstreams.size(), 1u);
  EXPECT_EQ(c.upstreams[0].url, "https://one.example/v1");
  EXPECT_EQ(c.upstreams[0].user_agent, "two");
}

// Every key of the server section has a default, so the first attempt succeeds with the merge key
// treated as an unknown one. No second attempt is made, and the bind address of the anchor is
// never applied.
TEST(ConfigParse, MergeKeyInServerIsIgnoredByTheFirstAttempt) {
  const Config c = parse_ok(R"(
x-base: &base
  bind: "0.0.0.0:9999"
server:
  <<: *base
  upstream_timeout_secs: 5
)");
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
  EXPECT_EQ(c.server.upstream_timeout_secs, 5u);
}

TEST(ConfigParse, TheSecondAttemptsErrorIsReported) {
  // The first attempt fails because url is missing, but what the user sees is the complaint of the
  // second about the 5 that cannot be merged.
  EXPECT_EQ(parse_error("upstreams:\n  - name: a\n    <<: 5\n"),
            "upstreams[0]: expected a mapping or list of mappings for merging, but found integer `5` at line 3 column 9");
  // Without merging, the entry would have neither key and name would be reported, as for a null
  // entry. That url is reported shows that name came in through the merge.
  EXPECT_EQ(parse_error("x: &m {name: z}\nupstreams:\n  - <<: *m\n"),
            "upstreams[0]: missing field `url` at line 3 column 5");
}

}  // namespace
}  // namespace qf
