#include <gtest/gtest.h>

#include <regex>

#include "app_test_support.hpp"

namespace qf::testing {
namespace {

struct ConfigFailure {
  std::string name;
  std::vector<std::string> args;
  std::string file;  // written as quillfen.yaml when not empty
  std::string expected_start;
  bool whole_line;
};

class ConfigFailures : public ::testing::TestWithParam<ConfigFailure> {};

TEST_P(ConfigFailures, PrintOneErrorLineAndExitWithOne) {
  const auto& c = GetParam();
  Workspace ws;
  if (!c.file.empty()) ws.write("quillfen.yaml", c.file);
  std::filesystem::create_directories(ws.root() / "adir");
  auto p = run_binary(ws, c.args);
  EXPECT_EQ(p.wait_exit(kExitTimeout), 1);
  if (c.whole_line) {
    EXPECT_EQ(p.err(), c.expected_start + "\n");
  } else {
    EXPECT_EQ(p.err().rfind(c.expected_start, 0), 0u) << p.err();
    EXPECT_EQ(p.err().find('\n'), p.err().size() - 1) << p.err();
  }
  // Nothing is logged before the configuration has loaded.
  EXPECT_EQ(p.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFailures,
    ::testing::Values(
        ConfigFailure{"NotFound", {}, "",
                      "Error: NotFound(\"Configuration file not found: \\\"quillfen.yaml\\\". Create one from "
                      "config/default.yaml\")",
                      true},
        ConfigFailure{"Validation", {}, "server:\n  bind: \"\"\n",
                      "Error: Validation(\"server.bind must not be empty\")", true},
        ConfigFailure{"Parse", {}, "server: [unclosed\n", "Error: Parse(", false},
        ConfigFailure{"FileRead", {"--config", "adir"}, "", "Error: FileRead(", false}),
    [](const auto& info) { return info.param.name; });

TEST(Startup, LogsTheStartLinesInTheDocumentedLayout) {
  Workspace ws;
  ws.write("quillfen.yaml", kMinimalConfig);
  auto p = run_binary(ws, {});
  ASSERT_TRUE(p.wait_for_stdout(kLoadedLine, kStartTimeout)) << p.out() << p.err();
  const std::regex layout(
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  INFO ThreadId\\(01\\) quillfen: Starting QUILLFEN v0\\.1\\.0\n"
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  INFO ThreadId\\(01\\) quillfen: Configuration loaded from: "
      "\"quillfen\\.yaml\"\n");
  EXPECT_TRUE(std::regex_search(p.out(), layout)) << p.out();
  EXPECT_EQ(p.err(), "");
}

TEST(Startup, FallbackFileStillNamesTheRequestedPath) {
  Workspace ws;
  ws.write("config/default.yaml", kMinimalConfig);
  auto p = run_binary(ws, {});
  ASSERT_TRUE(p.wait_for_stdout(kLoadedLine, kStartTimeout)) << p.out() << p.err();
  // The loader's own line is emitted before logging exists.
  EXPECT_EQ(p.out().find("Using default configuration"), std::string::npos) << p.out();
}

TEST(Startup, GivenPathIsQuoted) {
  Workspace ws;
  ws.write("my \"cfg\"/a\\b.yaml", kMinimalConfig);
  auto p = run_binary(ws, {"-c", "my \"cfg\"/a\\b.yaml"});
  EXPECT_TRUE(p.wait_for_stdout("Configuration loaded from: \"my \\\"cfg\\\"/a\\\\b.yaml\"\n", kStartTimeout))
      << p.out() << p.err();
}

}  // namespace
}  // namespace qf::testing
