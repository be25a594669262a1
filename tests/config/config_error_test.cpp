/*
 * Pins down the two texts a ConfigError yields. The message puts a wording chosen by the kind
 * before the payload and leaves the payload untouched, while the debug form wraps the payload in
 * the kind's name and escapes it. The quoting helper is also tested by itself.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "error/config_error.hpp"

namespace qf {
namespace {

TEST(ConfigError, MessageAndDebugOfEveryKind) {
  struct Case {
    ConfigError::Kind kind;
    std::string message;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {ConfigError::Kind::FileRead, "Failed to read configuration file: a \"b\" \\c", "FileRead(\"a \\\"b\\\" \\\\c\")"},
      {ConfigError::Kind::Parse, "Failed to parse configuration: a \"b\" \\c", "Parse(\"a \\\"b\\\" \\\\c\")"},
      {ConfigError::Kind::NotFound, "Configuration file not found: a \"b\" \\c", "NotFound(\"a \\\"b\\\" \\\\c\")"},
      {ConfigError::Kind::Validation, "Invalid configuration: a \"b\" \\c", "Validation(\"a \\\"b\\\" \\\\c\")"},
  };
  for (const Case& c : cases) {
    const ConfigError error(c.kind, "a \"b\" \\c");
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.debug(), c.debug);
  }
}

TEST(ConfigError, QuotedForm) {
  // Quoting adds the outer pair even to empty text, so an empty value stays visible in an error.
  EXPECT_EQ(quoted("quillfen.yaml"), "\"quillfen.yaml\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted(""), "\"\"");
}

}  // namespace
}  // namespace qf
