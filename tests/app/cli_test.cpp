/*
 * Checks what the command line does before any serving: version and help go to standard output
 * with status 0, while wrong arguments give status 2 with a message and short usage on standard
 * error. Every run gets a workspace of its own and is waited for until it exits.
 */
#include <gtest/gtest.h>

#include "app_test_support.hpp"

namespace qf::testing {
namespace {

TEST(CommandLine, VersionPrintsNameAndVersion) {
  Workspace ws;
  auto p = run_binary(ws, {"--version"});
  EXPECT_EQ(p.wait_exit(kExitTimeout), 0);
  EXPECT_EQ(p.out(), "quillfen 0.1.0\n");
  EXPECT_EQ(p.err(), "");

  auto short_form = run_binary(ws, {"-V"});
  EXPECT_EQ(short_form.wait_exit(kExitTimeout), 0);
  EXPECT_EQ(short_form.out(), "quillfen 0.1.0\n");
}

TEST(CommandLine, HelpListsOptionsAndDescription) {
  Workspace ws;
  for (const char* flag : {"--help", "-h"}) {
    auto p = run_binary(ws, {flag});
    EXPECT_EQ(p.wait_exit(kExitTimeout), 0) << flag;
    // Each piece is searched for on its own, so column widths and order may change, but a line
    // break inside one of these texts would fail the test.
    for (const char* text : {"Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
                             "quillfen", "-c,--config", "CONFIG", "Configuration file path", "quillfen.yaml",
                             "-l,--log-level", "LOG_LEVEL", "Log level (trace, debug, info, warn, error)",
                             "-V,--version", "-h,--help"}) {
      EXPECT_NE(p.out().find(text), std::string::npos) << flag << " lacks " << text << "\n" << p.out();
    }
    EXPECT_EQ(p.err(), "");
  }
}

struct UsageCase {
  std::vector<std::string> args;
  std::string message;
};

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, ExitWithStatusTwoAndShortUsage) {
  Workspace ws;
  // A valid configuration is in place, so the failure can come only from the arguments.
  ws.write("quillfen.yaml", kMinimalConfig);
  auto p = run_binary(ws, GetParam().args);
  EXPECT_EQ(p.wait_exit(kExitTimeout), 2);
  EXPECT_NE(p.err().find(GetParam().message), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("Usage: quillfen [OPTIONS]"), std::string::npos) << p.err();
  EXPECT_EQ(p.out(), "");
}

// "--config" and "-l" stand without their value. The short form is reported under its long name,
// hence "--log-level" for "-l".
INSTANTIATE_TEST_SUITE_P(Cases, UsageErrors,
                         ::testing::Values(UsageCase{{"--bogus"}, "--bogus"}, UsageCase{{"--config"}, "--config"},
                                           UsageCase{{"-l"}, "--log-level"}, UsageCase{{"stray"}, "stray"}));

}  // namespace
}  // namespace qf::testing
