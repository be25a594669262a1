/*
 * Starts the real binary in a fresh workspace and checks what a user sees: exit code, standard
 * error, log lines and the health answer. Configuration that cannot be loaded must end the run
 * with one error line and no log output, while an address that cannot be bound fails after logging
 * has begun. Successful starts keep running, so those tests wait for a log line before they look
 * at the output; failing ones wait for the exit.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <array>
#include <regex>
#include <thread>

#include "app_test_support.hpp"

namespace qf::testing {
namespace {

// One start that must fail while the configuration is being loaded.
struct ConfigFailure {
  std::string name;
  std::vector<std::string> args;
  std::string file;  // written as quillfen.yaml when not empty
  std::string expected_start;
  // False where only the start of the message is fixed and the detail after the parenthesis is
  // left open.
  bool whole_line;
};

class ConfigFailures : public ::testing::TestWithParam<ConfigFailure> {};

TEST_P(ConfigFailures, PrintOneErrorLineAndExitWithOne) {
  const auto& c = GetParam();
  Workspace ws;
  // Empty text means that no file is written at all, which is what the NotFound case needs.
  if (!c.file.empty()) ws.write("quillfen.yaml", c.file);
  // Made for every case but used only by FileRead: the path exists, so it is not NotFound, yet a
  // directory cannot be read as a file.
  std::filesystem::create_directories(ws.root() / "adir");
  auto p = run_binary(ws, c.args);
  EXPECT_EQ(p.wait_exit(kExitTimeout), 1);
  if (c.whole_line) {
    EXPECT_EQ(p.err(), c.expected_start + "\n");
  } else {
    EXPECT_EQ(p.err().rfind(c.expected_start, 0), 0u) << p.err();
    // The first newline must be the last character, so there is exactly one line: "Error:
    // Parse(x)\n" has 16 characters and its newline at index 15.
    EXPECT_EQ(p.err().find('\n'), p.err().size() - 1) << p.err();
  }
  // Nothing is logged before the configuration has loaded.
  EXPECT_EQ(p.out(), "");
}

// Quotes inside a message are printed with a backslash, which is why the NotFound text is escaped
// twice here.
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
  // INFO is padded to five characters, hence the two spaces before it. The second timestamp
  // follows the first newline directly, so nothing may be logged between the two lines.
  const std::regex layout(
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  INFO ThreadId\\(01\\) quillfen: Starting QUILLFEN v0\\.1\\.0\n"
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  INFO ThreadId\\(01\\) quillfen: Configuration loaded from: "
      "\"quillfen\\.yaml\"\n");
  EXPECT_TRUE(std::regex_search(p.out(), layout)) << p.out();
  EXPECT_EQ(p.err(), "");
}

// Only config/default.yaml exists, yet the line awaited is the same one as when quillfen.yaml is
// there.
TEST(Startup, FallbackFileStillNamesTheRequestedPath) {
  Workspace ws;
  ws.write("config/default.yaml", kMinimalConfig);
  auto p = run_binary(ws, {});
  ASSERT_TRUE(p.wait_for_stdout(kLoadedLine, kStartTimeout)) << p.out() << p.err();
  // The loader's own line is emitted before logging exists.
  EXPECT_EQ(p.out().find("Using default configuration"), std::string::npos) << p.out();
}

// On POSIX the backslash is an ordinary file name character, so this is the file a\b.yaml in the
// directory my "cfg". The log must put a backslash before each quote and double the one in the
// name.
TEST(Startup, GivenPathIsQuoted) {
  Workspace ws;
  ws.write("my \"cfg\"/a\\b.yaml", kMinimalConfig);
  auto p = run_binary(ws, {"-c", "my \"cfg\"/a\\b.yaml"});
  EXPECT_TRUE(p.wait_for_stdout("Configuration loaded from: \"my \\\"cfg\\\"/a\\\\b.yaml\"\n", kStartTimeout))
      << p.out() << p.err();
}

}  // namespace
}  // namespace qf::testing

namespace qf::testing {
namespace {

// The value is not empty, so it passes the check made on loading and fails only when it is parsed
// as an address. That is why the error is wrapped in Config here, unlike in the cases above.
TEST(Startup, BindAddressThatIsNotAnIpLiteralIsAConfigurationError) {
  Workspace ws;
  ws.write("quillfen.yaml", "server:\n  bind: \"localhost:8080\"\n");
  auto p = run_binary(ws, {});
  EXPECT_EQ(p.wait_exit(kExitTimeout), 1);
  EXPECT_EQ(p.err(),
            "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n");
  EXPECT_EQ(p.out().find("proxy server"), std::string::npos);
}

TEST(Startup, AddressInUseIsLoggedThenFailsWithAnIoError) {
  boost::asio::io_context io;
  // Bound and listening until the test ends, so the service cannot take the port.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  Workspace ws;
  ws.write("quillfen.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n");
  auto p = run_binary(ws, {});
  EXPECT_EQ(p.wait_exit(kExitTimeout), 1);
  // The start line is logged before the socket is bound, so it appears even though the bind then
  // fails.
  EXPECT_NE(p.out().find("INFO ThreadId(01) quillfen::server: Starting QUILLFEN proxy server on 127.0.0.1:" +
                         std::to_string(port)),
            std::string::npos)
      << p.out();
  EXPECT_EQ(p.err().rfind("Error: Io(", 0), 0u) << p.err();
}

TEST(Startup, ServesHealthOnTheConfiguredAddress) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  // The port has to be released before the service starts, or its own bind would fail.
  probe.close();
  Workspace ws;
  ws.write("quillfen.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n");
  auto p = run_binary(ws, {});
  ASSERT_TRUE(p.wait_for_stdout("proxy server on", kStartTimeout)) << p.out() << p.err();
  std::string answer;
  // The start line does not yet mean that the port accepts connections, so refused connects are
  // retried, up to 50 times with 20 ms between them.
  for (int attempt = 0; attempt < 50 && answer.find("healthy") == std::string::npos; ++attempt) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) {
      const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      boost::asio::write(socket, boost::asio::buffer(request), ec);
      std::array<char, 1024> buffer{};
      for (;;) {
        const auto n = socket.read_some(boost::asio::buffer(buffer), ec);
        // Appended before the error is looked at; the final read reports end of file with n = 0,
        // so this adds nothing then.
        answer.append(buffer.data(), n);
        if (ec) break;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_NE(answer.find(R"({"service":"quillfen","status":"healthy","version":"0.1.0"})"),
            std::string::npos)
      << answer;
}

}  // namespace
}  // namespace qf::testing
