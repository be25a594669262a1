/*
 * Starts the service with different logging settings and looks at what reaches standard output and
 * the log file. Since the process keeps running, the tests wait for a known line or watch for a
 * short quiet period, and the Process destructor then kills it. The log file is written in the
 * background, so it is polled rather than read once. The cases cover levels, colour, the dated
 * file name and a file that can't be opened.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "app_test_support.hpp"

namespace qf::testing {
namespace {

// `shows_info` says whether the "Configuration loaded" line, logged at INFO, is expected with this
// pair of settings.
struct LevelCase {
  std::string name;
  std::string file_level;
  std::vector<std::string> args;
  bool shows_info;
};

class LogLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLevels, CommandLineOverridesTheFile) {
  const auto& c = GetParam();
  Workspace ws;
  ws.write("quillfen.yaml", config_with("logging:\n  level: \"" + c.file_level + "\"\n"));
  auto p = run_binary(ws, c.args);
  if (c.shows_info) {
    EXPECT_TRUE(p.wait_for_stdout(kLoadedLine, kStartTimeout)) << p.out() << p.err();
  } else {
    // Silence can't be waited for, so output is collected for the full 300 ms and must still be
    // empty.
    p.collect_for(kQuietPeriod);
    EXPECT_EQ(p.out(), "");
  }
  EXPECT_EQ(p.err(), "");
}

// "server=loud" can't be parsed and gives info, not the file's warn. "quillfen=info,error" sets
// info for one target and error for the rest, which is enough for the start-up lines even though
// the file says off.
INSTANTIATE_TEST_SUITE_P(Cases, LogLevels,
                         ::testing::Values(LevelCase{"FileWarn", "warn", {}, false},
                                           LevelCase{"DebugOverridesWarn", "warn", {"--log-level", "debug"}, true},
                                           LevelCase{"UpperCaseWarn", "info", {"-l", "WARN"}, false},
                                           LevelCase{"UnparsableIsInfo", "warn", {"-l", "server=loud"}, true},
                                           LevelCase{"EntryTarget", "off", {"-l", "quillfen=info,error"}, true}),
                         [](const auto& info) { return info.param.name; });

TEST(LogColour, NoColorDecidesColouring) {
  Workspace ws;
  ws.write("quillfen.yaml", kMinimalConfig);

  auto plain = run_binary(ws, {}, {{"NO_COLOR", "1"}});
  ASSERT_TRUE(plain.wait_for_stdout(kLoadedLine, kStartTimeout)) << plain.out() << plain.err();
  EXPECT_EQ(plain.out().find('\x1b'), std::string::npos);

  // An empty NO_COLOR counts as not set, so colours stay on although standard output is a pipe
  // here.
  auto coloured = run_binary(ws, {}, {{"NO_COLOR", ""}});
  // Waits for the end of the first line, so everything the next check looks for has already been
  // read.
  ASSERT_TRUE(coloured.wait_for_stdout("v0.1.0", kStartTimeout)) << coloured.out() << coloured.err();
  EXPECT_NE(coloured.out().find("\x1b[32m INFO\x1b[0m ThreadId(01) \x1b[2mquillfen:\x1b[0m Starting QUILLFEN v0.1.0"),
            std::string::npos)
      << coloured.out();

  // nullopt removes the variable, so a NO_COLOR inherited from the environment of the test run has
  // no effect.
  auto unset = run_binary(ws, {}, {{"NO_COLOR", std::nullopt}});
  ASSERT_TRUE(unset.wait_for_stdout("v0.1.0", kStartTimeout)) << unset.out() << unset.err();
  EXPECT_NE(unset.out().find("\x1b[32m"), std::string::npos);
}

// system_clock counts in UTC, so flooring to days gives the UTC date whatever the local time zone.
// The text is 10 characters, zero-padded, and matches the suffix of the log file's name.
std::string utc_date_now() {
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::chrono::year_month_day d{today};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return text;
}

// Waits (bounded) until the background writer has put `needle` in the file.
bool wait_for_file(const Workspace& ws, const std::string& name, const std::string& needle) {
  // Bounded by 10 s on the steady clock, which changes to the system time do not affect; the file
  // is read anew every 5 ms.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ws.read(name).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(LogFile, DatedFileGetsLinesWithoutThreadId) {
  Workspace ws;
  ws.write("quillfen.yaml", config_with("logging:\n  file: \"quillfen.log\"\n"));
  // Taken before the start because the name carries the date at which the file is opened. If no
  // such file exists, the day changed in between and the date is taken again.
  auto before = utc_date_now();
  auto p = run_binary(ws, {});
  ASSERT_TRUE(p.wait_for_stdout(kLoadedLine, kStartTimeout)) << p.out() << p.err();
  auto name = "quillfen.log." + before;
  if (!std::filesystem::exists(ws.root() / name)) name = "quillfen.log." + utc_date_now();  // crossed midnight

  // This text belongs to the last of the three lines in the layout, so once it is there the
  // earlier two are as well.
  ASSERT_TRUE(wait_for_file(ws, name, "proxy server on")) << ws.read(name);
  // Unlike standard output, the file's lines carry no thread id: the level is followed directly by
  // the target. Times have six fractional digits and end in Z.
  const std::regex layout(
      "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  INFO quillfen: Starting QUILLFEN v0\\.1\\.0\n"
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  INFO quillfen: Configuration loaded from: "
      "\"quillfen\\.yaml\"\n"
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  INFO quillfen::server: Starting QUILLFEN proxy server "
      "on 127\\.0\\.0\\.1:0\n");
  EXPECT_TRUE(std::regex_search(ws.read(name), layout)) << ws.read(name);
  EXPECT_NE(p.out().find("ThreadId(01) quillfen: Starting QUILLFEN v0.1.0"), std::string::npos);
}

TEST(LogFile, KeepsColourUnlessNoColor) {
  Workspace ws;
  ws.write("quillfen.yaml", config_with("logging:\n  file: \"q.log\"\n"));
  // An empty NO_COLOR leaves colouring on, and the file then gets the same escape codes as
  // standard output.
  auto p = run_binary(ws, {}, {{"NO_COLOR", ""}});
  ASSERT_TRUE(p.wait_for_stdout("Configuration loaded", kStartTimeout)) << p.out() << p.err();
  auto name = "q.log." + utc_date_now();
  ASSERT_TRUE(wait_for_file(ws, name, "Configuration loaded")) << ws.read(name);
  EXPECT_NE(ws.read(name).find("\x1b[32m INFO\x1b[0m \x1b[2mquillfen:\x1b[0m Starting QUILLFEN v0.1.0"),
            std::string::npos)
      << ws.read(name);
}

TEST(LogFile, UnopenableFileIsFatal) {
  Workspace ws;
  ws.write("quillfen.yaml", config_with("logging:\n  file: \"no/such/dir/q.log\"\n"));
  auto p = run_binary(ws, {});
  // The directory is missing and is not created, so opening fails. Standard output stays empty,
  // which means that not even the start line is logged before this exit.
  EXPECT_EQ(p.wait_exit(kExitTimeout), 101);
  EXPECT_EQ(p.err(), "initializing rolling file appender failed: No such file or directory\n");
  EXPECT_EQ(p.out(), "");
}

}  // namespace
}  // namespace qf::testing
