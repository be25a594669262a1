// Configuration texts found by fuzzing that the YAML library cannot cope
// with: each must end as a parse error, quickly and without exhausting memory.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"

namespace qf {
namespace {

TEST(HostileYaml, NulByteIsAParseErrorWithItsPosition) {
  struct Case {
    std::string text;
    std::string payload;
  };
  const Case cases[] = {
      {std::string(",\0", 2), "control characters are not allowed at line 1 column 2"},
      {std::string(",\0\0\0", 4), "control characters are not allowed at line 1 column 2"},
      {std::string("server:\n  bind: \"a\0\"\n", 21), "control characters are not allowed at line 2 column 11"},
      {std::string("\0", 1), "control characters are not allowed at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto result = Config::from_yaml(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ConfigError::Kind::Parse);
    EXPECT_EQ(result.error().payload(), c.payload);
  }
}

}  // namespace
}  // namespace qf

namespace qf {
namespace {

// A leading "," made the YAML library produce empty documents without end.
TEST(HostileYaml, LeadingCommaIsRefusedQuickly) {
  for (const std::string text : {",", ",\n", ", a\nserver:\n  bind: \"127.0.0.1:1\"\n"}) {
    auto result = Config::from_yaml(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().kind(), ConfigError::Kind::Parse);
    EXPECT_EQ(result.error().payload(), "deserializing from YAML containing more than one document is not supported");
  }
}

TEST(HostileYaml, DocumentCountsStillDecide) {
  EXPECT_TRUE(Config::from_yaml(""));
  EXPECT_TRUE(Config::from_yaml("# only a comment\n"));
  EXPECT_TRUE(Config::from_yaml("---\nserver:\n  upstream_timeout_secs: 5\n"));
  EXPECT_FALSE(Config::from_yaml("server: {}\n---\nllm: {}\n"));
}

}  // namespace
}  // namespace qf
