// Text from outside cannot forge log lines: control characters in a model
// name or a peer's body are escaped, and long bodies are cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_support.hpp"
#include "support/log_capture.hpp"

namespace qf::test {
namespace {

bool has_control(std::string_view line) {
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

TEST(LogInjection, ModelNameOfARejectedCallerIsEscaped) {
  FakeServer remote;
  FakeServer local;
  auto config = chat_config(remote.url(), local.url());
  config.api_key_profiles.push_back({"team", "sk-team", {}, false});
  LogCapture log;
  RunningServer server(config);

  // JSON escapes: a line feed, a fake log line and a terminal colour sequence.
  const std::string model = R"(gpt\nERROR quillfen::server: forged\u001b[31m)";
  auto result = post_chat(server, chat_body(model), {{"authorization", "Bearer wrong"}});
  EXPECT_EQ(result.status, 401u);
  bool seen = false;
  for (const auto& line : log.lines()) {
    EXPECT_FALSE(has_control(line)) << line;
    if (line.find(R"(gpt\nERROR quillfen::server: forged\u001b[31m)") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(remote.requests().size(), 0u);
}

TEST(LogInjection, LocalServerBodyIsEscapedAndCut) {
  const std::string body = "context exceeded\n" + std::string(10000, 'x') + "\r\nERROR forged";
  FakeServer remote;
  FakeServer local([&](const RecordedRequest&, Connection& c) { respond(c, 400, {}, body); });
  LogCapture log;
  RunningServer server(chat_config(remote.url(), local.url()));

  auto result = post_chat(server, chat_body(kLocalModel, true));
  EXPECT_EQ(result.status, 400u);
  std::string quoted;
  for (const auto& line : log.lines()) {
    EXPECT_FALSE(has_control(line)) << line.substr(0, 200);
    if (line.find("Local LLM 400") != std::string::npos) quoted = line;
  }
  ASSERT_FALSE(quoted.empty());
  EXPECT_NE(quoted.find(R"(context exceeded\nxxx)"), std::string::npos);
  EXPECT_NE(quoted.find("\u2026(7983 more bytes)"), std::string::npos);
  EXPECT_LT(quoted.size(), 2300u);
}

}  // namespace
}  // namespace qf::test
