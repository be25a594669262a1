// The loader names the fallback file it read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "log/logging.hpp"
#include "sandbox.hpp"

namespace qf::test {
namespace {

// Collects the Info lines of the config target for as long as it lives. The callback holds this
// object's address, so an instance has to stay where it was built.
class LoadLines {
 public:
  LoadLines() {
    log::set_capture([this](log::Level level, std::string_view target, std::string_view message) {
      if (level == log::Level::Info && target == log::kConfig) lines.emplace_back(message);
    });
  }
  // Replaces the callback with an empty one before the lines are destroyed; otherwise the next log
  // call would write into a dead object.
  ~LoadLines() { log::set_capture({}); }
  std::vector<std::string> lines;
};

TEST(ConfigLoadLog, EachFallbackAnnouncesItself) {
  {
    Sandbox sandbox;
    sandbox.write("config/default.yaml", "{}\n");
    LoadLines capture;
    ASSERT_TRUE(Config::load("missing.yaml"));
    EXPECT_EQ(capture.lines, std::vector<std::string>{R"(Using default configuration from: "config/default.yaml")"});
  }
  {
    // The user file is announced with its absolute path, because the path is built from
    // XDG_CONFIG_HOME.
    Sandbox sandbox;
    Sandbox::put("XDG_CONFIG_HOME", (sandbox.root() / "xdg").string());
    sandbox.write("xdg/quillfen/config.yaml", "{}\n");
    LoadLines capture;
    ASSERT_TRUE(Config::load("missing.yaml"));
    EXPECT_EQ(capture.lines, std::vector<std::string>{"Using user configuration from: \"" +
                                                      (sandbox.root() / "xdg/quillfen/config.yaml").string() +
                                                      "\""});
  }
  {
    Sandbox sandbox;
    sandbox.write("given.yaml", "{}\n");
    LoadLines capture;
    // A file found at the given path is no fallback, so nothing is announced.
    ASSERT_TRUE(Config::load("given.yaml"));
    EXPECT_TRUE(capture.lines.empty());
  }
}

}  // namespace
}  // namespace qf::test
