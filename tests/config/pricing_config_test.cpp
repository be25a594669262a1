// The `pricing` section: its shape and checks, and the price list file it
// names, whose entries the main file overrides.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "sandbox.hpp"

namespace qf::test {
namespace {

// Parses small YAML texts with Config::from_yaml, or files written into a Sandbox with
// Config::load_from_file, and checks either the prices that result or the error. The text cases
// cover values held in the configuration itself, and the file cases cover a list named by
// pricing.file. A test asserts success before it reads prices, and failure before it reads the
// error, because the result holds one or the other.
TEST(PricingConfig, AbsentSectionPricesNothing) {
  auto config = Config::from_yaml("server: {}\n");
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_TRUE(config->pricing.models.empty());
  EXPECT_FALSE(config->pricing.reference_model);
}

TEST(PricingConfig, ReadsModelsAndReference) {
  auto config = Config::from_yaml(
      "pricing:\n"
      "  reference_model: gpt-4o\n"
      "  models:\n"
      "    gpt-4o: {input_per_mtok: 2.5, output_per_mtok: 10, cached_input_per_mtok: 1.25}\n"
      "    other: {input_per_mtok: 0, output_per_mtok: 1}\n");
  ASSERT_TRUE(config) << config.error().debug();
  ASSERT_EQ(config->pricing.models.size(), 2u);
  const auto& price = config->pricing.models.at("gpt-4o");
  EXPECT_DOUBLE_EQ(price.input_per_mtok, 2.5);
  EXPECT_DOUBLE_EQ(price.output_per_mtok, 10.0);
  // The cached price is compared as a whole value; the second model leaves the key out, and there
  // the field has to test false.
  EXPECT_EQ(price.cached_input_per_mtok, 1.25);
  EXPECT_FALSE(config->pricing.models.at("other").cached_input_per_mtok);
  EXPECT_EQ(config->pricing.reference_model, "gpt-4o");
}

TEST(PricingConfig, RejectsBadEntries) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  // Columns point at the offending node. In the first text `input_per_mtok: ` fills columns 24 to
  // 39, so its value starts at 40; a missing field is reported at the opening brace of the entry,
  // column 23. NaN needs its own case because it is neither below 0 nor above 10000.
  const Case cases[] = {
      {"pricing: {models: {m: {input_per_mtok: -1, output_per_mtok: 1}}}",
       "Parse(\"pricing.models.m.input_per_mtok: must be between 0 and 10000 at line 1 column 40\")"},
      {"pricing: {models: {m: {input_per_mtok: .nan, output_per_mtok: 1}}}",
       "Parse(\"pricing.models.m.input_per_mtok: must be between 0 and 10000 at line 1 column 40\")"},
      {"pricing: {models: {m: {input_per_mtok: 1}}}",
       "Parse(\"pricing.models.m: missing field `output_per_mtok` at line 1 column 23\")"},
      {"pricing: {reference_model: m}",
       "Validation(\"pricing.reference_model 'm' has no price in pricing.models or pricing.file\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = Config::from_yaml(c.yaml);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().debug(), c.error);
  }
}

TEST(PricingConfig, ThePriceListFileIsReadBesideTheConfigurationAndOverridden) {
  Sandbox sandbox;
  // The list sits in etc/ while the working directory is the sandbox root, so a name resolved
  // against the working directory would not be found.
  sandbox.write("etc/prices.yaml",
                "as_of: \"2025-08-15\"\n"
                "models:\n"
                "  gpt-4o: {input_per_mtok: 2.5, output_per_mtok: 10}\n"
                "  listed-only: {input_per_mtok: 1, output_per_mtok: 2}\n");
  const auto file = sandbox.write("etc/config.yaml",
                                  "pricing:\n"
                                  "  file: prices.yaml\n"
                                  "  reference_model: listed-only\n"
                                  "  models:\n"
                                  "    gpt-4o: {input_per_mtok: 5, output_per_mtok: 20}\n");
  auto config = Config::load_from_file(file);
  ASSERT_TRUE(config) << config.error().debug();
  // The inline 5 replaces the listed 2.5, while listed-only comes from the file alone. It is also
  // the reference model, so the reference check has to see the merged prices.
  EXPECT_DOUBLE_EQ(config->pricing.models.at("gpt-4o").input_per_mtok, 5.0);
  EXPECT_DOUBLE_EQ(config->pricing.models.at("listed-only").output_per_mtok, 2.0);
}

TEST(PricingConfig, AMissingOrBrokenPriceListIsAnError) {
  Sandbox sandbox;
  const auto missing = sandbox.write("a/config.yaml", "pricing: {file: nowhere.yaml}\n");
  auto config = Config::load_from_file(missing);
  ASSERT_FALSE(config);
  // The configuration file itself exists, so a read failure here can only concern the list it
  // names.
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_NE(config.error().payload().find("nowhere.yaml"), std::string::npos);

  sandbox.write("b/prices.yaml", "models: {m: {input_per_mtok: x, output_per_mtok: 1}}\n");
  const auto broken = sandbox.write("b/config.yaml", "pricing: {file: prices.yaml}\n");
  config = Config::load_from_file(broken);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::Parse);
  EXPECT_NE(config.error().payload().find("models.m.input_per_mtok"), std::string::npos);
}

TEST(PricingConfig, TheShippedPriceListLoads) {
  Sandbox sandbox;
  // The source directory is a string literal pasted into the YAML at compile time. Inside braces
  // an unquoted value ends at a comma or brace, so the path must contain neither.
  const auto file = sandbox.write("config.yaml", "pricing: {file: " QUILLFEN_SOURCE_DIR "/config/prices.yaml, reference_model: gpt-4o}\n");
  auto config = Config::load_from_file(file);
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_GT(config->pricing.models.size(), 20u);
  EXPECT_DOUBLE_EQ(config->pricing.models.at("claude-sonnet-4-0").output_per_mtok, 15.0);
}

}  // namespace
}  // namespace qf::test
