// Discovery and reading of the configuration file. Every test runs in a
// temporary working directory with its own HOME and XDG_CONFIG_HOME.

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "sandbox.hpp"

namespace qf {
namespace {

// Returns the bind address of a loaded configuration. A failed load is recorded with its debug
// text and gives an empty string, so the test goes on without touching an absent value.
std::string bind_of(const Expected<Config, ConfigError>& result) {
  EXPECT_TRUE(result) << (result ? "" : result.error().debug());
  return result ? result->server.bind : std::string();
}

class ConfigLoad : public ::testing::Test {
 protected:
  // Points HOME into the sandbox and clears XDG_CONFIG_HOME, so the search cannot pick up the
  // configuration of whoever runs the tests.
  void SetUp() override {
    test::Sandbox::put("HOME", (sandbox_.root() / "home").string());
    test::Sandbox::put("XDG_CONFIG_HOME", std::nullopt);
  }

  // Each place in the search gets its own address, so the bind value that comes back tells which
  // file was read.
  std::string bind_file(const std::string& bind) { return "server:\n  bind: \"" + bind + "\"\n"; }

  test::Sandbox sandbox_;
};

// All three places hold a file here, and the given one wins whether its path is relative to the
// working directory or absolute.
TEST_F(ConfigLoad, GivenPathComesFirst) {
  sandbox_.write("mine.yaml", bind_file("10.0.0.1:1"));
  sandbox_.write("config/default.yaml", bind_file("10.0.0.2:2"));
  sandbox_.write("home/.config/quillfen/config.yaml", bind_file("10.0.0.3:3"));
  EXPECT_EQ(bind_of(Config::load("mine.yaml")), "10.0.0.1:1");
  EXPECT_EQ(bind_of(Config::load(sandbox_.root() / "mine.yaml")), "10.0.0.1:1");
}

TEST_F(ConfigLoad, FallsBackToConfigDefaultYaml) {
  sandbox_.write("config/default.yaml", bind_file("10.0.0.2:2"));
  sandbox_.write("home/.config/quillfen/config.yaml", bind_file("10.0.0.3:3"));
  EXPECT_EQ(bind_of(Config::load("quillfen.yaml")), "10.0.0.2:2");
}

TEST_F(ConfigLoad, AnInvalidFallbackEndsTheSearch) {
  sandbox_.write("config/default.yaml", "server:\n  bind: ''\n");
  sandbox_.write("home/.config/quillfen/config.yaml", bind_file("10.0.0.3:3"));
  const auto result = Config::load("quillfen.yaml");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "Validation(\"server.bind must not be empty\")");
}

TEST_F(ConfigLoad, FallsBackToTheHomeConfigDirectory) {
  sandbox_.write("home/.config/quillfen/config.yaml", bind_file("10.0.0.3:3"));
  EXPECT_EQ(bind_of(Config::load("quillfen.yaml")), "10.0.0.3:3");
}

TEST_F(ConfigLoad, AbsoluteXdgConfigHomeWins) {
  sandbox_.write("home/.config/quillfen/config.yaml", bind_file("10.0.0.3:3"));
  sandbox_.write("xdg/quillfen/config.yaml", bind_file("10.0.0.4:4"));
  test::Sandbox::put("XDG_CONFIG_HOME", (sandbox_.root() / "xdg").string());
  EXPECT_EQ(bind_of(Config::load("quillfen.yaml")), "10.0.0.4:4");
}

TEST_F(ConfigLoad, RelativeXdgConfigHomeIsIgnored) {
  sandbox_.write("home/.config/quillfen/config.yaml", bind_file("10.0.0.3:3"));
  sandbox_.write("xdg/quillfen/config.yaml", bind_file("10.0.0.4:4"));
  test::Sandbox::put("XDG_CONFIG_HOME", "xdg");
  EXPECT_EQ(bind_of(Config::load("quillfen.yaml")), "10.0.0.3:3");
}

TEST_F(ConfigLoad, NothingFound) {
  const auto result = Config::load("quillfen.yaml");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::NotFound);
  // The payload names the path that was asked for, not the fallbacks that were tried. In the debug
  // form its inner quotes are escaped once more.
  EXPECT_EQ(result.error().payload(),
            "Configuration file not found: \"quillfen.yaml\". Create one from config/default.yaml");
  EXPECT_EQ(result.error().debug(),
            R"(NotFound("Configuration file not found: \"quillfen.yaml\". Create one from config/default.yaml"))");
}

// A directory counts as found, so the error comes from reading it and the valid
// config/default.yaml is not tried. The number is the system's errno, 21 for EISDIR on Linux.
TEST_F(ConfigLoad, ADirectoryIsFoundButCannotBeRead) {
  std::filesystem::create_directories(sandbox_.root() / "dir.yaml");
  sandbox_.write("config/default.yaml", bind_file("10.0.0.2:2"));
  const auto result = Config::load("dir.yaml");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "FileRead(\"Is a directory (os error 21)\")");
  EXPECT_EQ(result.error().message(), "Failed to read configuration file: Is a directory (os error 21)");
}

// The same missing name would reach config/default.yaml through load; here it ends as a read
// error, not as NotFound.
TEST_F(ConfigLoad, LoadFromFileDoesNotSearch) {
  sandbox_.write("config/default.yaml", bind_file("10.0.0.2:2"));
  const auto result = Config::load_from_file("quillfen.yaml");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "FileRead(\"No such file or directory (os error 2)\")");
}

TEST_F(ConfigLoad, BytesThatAreNotUtf8CannotBeRead) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The text is refused as unreadable, before YAML
  // errors come into question.
  sandbox_.write("bad.yaml", "server:\n  bind: \"\xff\xfe:80\"\n");
  const auto result = Config::load("bad.yaml");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_EQ(result.error().payload(), "stream did not contain valid UTF-8");
}

TEST_F(ConfigLoad, ParseErrorsOfAFileAreParseErrors) {
  sandbox_.write("broken.yaml", "server:\n  bind: [\n");
  const auto result = Config::load("broken.yaml");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::Parse);
}

// Uses no sandbox, as the path is joined at compile time from the source directory. Comparing
// whole records means that a default changed in the code but not in the shipped file, or the other
// way round, fails here.
TEST(ConfigDefaultFile, ShippedDefaultFileYieldsExactlyTheDefaults) {
  const auto result = Config::load_from_file(QUILLFEN_SOURCE_DIR "/config/default.yaml");
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(*result, Config{});
}

}  // namespace
}  // namespace qf
