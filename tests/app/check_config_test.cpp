/*
 * Runs the binary with --check-config on a table of configurations and compares exit status,
 * standard output and standard error. Each case writes its file into a fresh workspace, with the
 * PORT placeholder replaced by a port the test itself is listening on, so an attempt to bind would
 * collide. Afterwards the workspace is searched for log files, since checking must not create any.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "app_test_support.hpp"

namespace qf::testing {
namespace {

// `out` is compared in full, while `err_start` is only a prefix because parser and system messages
// may vary. An empty `err_start` demands an empty standard error.
struct CheckCase {
  std::string name;
  std::vector<std::string> args;
  std::string file;  // written to `where` when not empty
  int status;
  std::string out;
  std::string err_start;  // the start of the one line on standard error
  std::string where = "quillfen.yaml";
};

class CheckConfig : public ::testing::TestWithParam<CheckCase> {};

// Exit statuses and lines, as start-up gives them; nothing is logged, written or bound.
TEST_P(CheckConfig, ReportsLikeStartUpWithoutServing) {
  const auto& c = GetParam();
  // An address in use: serving would fail on it, checking does not bind.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor lives until the end of the test, so
  // the port stays taken while the binary runs.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(taken.local_endpoint().port());
  Workspace ws;
  std::string file = c.file;
  if (const auto at = file.find("PORT"); at != std::string::npos) file.replace(at, 4, port);
  if (!file.empty()) ws.write(c.where, file);
  // Needed by two cases: "adir/../quillfen.yaml" resolves only if adir exists, and FileRead passes
  // the directory itself as the configuration file.
  std::filesystem::create_directories(ws.root() / "adir");
  auto args = c.args;
  args.insert(args.begin(), "--check-config");
  auto p = run_binary(ws, args);
  EXPECT_EQ(p.wait_exit(kExitTimeout), c.status);
  EXPECT_EQ(p.out(), c.out);
  if (c.err_start.empty()) {
    EXPECT_EQ(p.err(), "");
  } else {
    // rfind with position 0 matches only at the very start. The next check finds the first newline
    // at the last character, so the message is exactly one line.
    EXPECT_EQ(p.err().rfind(c.err_start, 0), 0u) << p.err();
    EXPECT_EQ(p.err().find('\n'), p.err().size() - 1) << p.err();
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ws.root())) {
    // Matched by prefix because the log file's name gets a date appended to it.
    files += entry.path().filename().string().starts_with("qf.log") ? 1 : 0;
  }
  EXPECT_EQ(files, 0u);
}

// Names a log file on purpose: without one, finding no qf.log in the workspace would prove
// nothing.
const std::string kValid = "server:\n  bind: \"127.0.0.1:PORT\"\nlogging:\n  file: qf.log\n";

// Fallback asks for missing.yaml while only config/default.yaml exists, and the latter is reported
// as loaded. NotFound has neither, so it ends with status 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckConfig,
    ::testing::Values(
        CheckCase{"Valid", {}, kValid, 0, "Configuration OK: \"quillfen.yaml\"\n", ""},
        CheckCase{"ValidGivenPath", {"-c", "adir/../quillfen.yaml"}, kValid, 0,
                  "Configuration OK: \"adir/../quillfen.yaml\"\n", ""},
        CheckCase{"Fallback", {"-c", "missing.yaml"}, kValid, 0, "Configuration OK: \"config/default.yaml\"\n", "",
                  "config/default.yaml"},
        CheckCase{"NotFound", {"-c", "nowhere.yaml"}, "", 1, "",
                  "Error: NotFound(\"Configuration file not found: \\\"nowhere.yaml\\\". Create one from "
                  "config/default.yaml\")"},
        CheckCase{"Parse", {}, "server: [unclosed\n", 1, "", "Error: Parse("},
        CheckCase{"Validation", {}, "server:\n  bind: \"\"\n", 1, "",
                  "Error: Validation(\"server.bind must not be empty\")"},
        CheckCase{"FileRead", {"--config", "adir"}, "", 1, "", "Error: FileRead("},
        CheckCase{"BindAddress", {}, "server:\n  bind: \"localhost:8080\"\n", 1, "",
                  "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qf::testing
