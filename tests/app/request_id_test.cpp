// Request ids and the JSON layout through the real binary: a chat request
// whose upstream refuses the connection logs its request line and the
// failure, both carrying the request's id.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <array>
#include <regex>
#include <thread>

#include "app_test_support.hpp"

namespace qf::testing {
namespace {

// Binding to port 0 lets the system choose a free port. The acceptor closes on return, which
// leaves the port open to the service, or without a listener when it plays the upstream.
unsigned short free_port(boost::asio::io_context& io) {
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// One request on a fresh connection, retried (bounded) until the service listens.
std::string exchange(boost::asio::io_context& io, unsigned short port, const std::string& request) {
  // At most 100 attempts with 20 ms between them, so about two seconds of waiting for the service
  // to bind.
  for (int attempt = 0; attempt < 100; ++attempt) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    // Only a failed connect is retried. Once connected, the function returns whatever came, so the
    // request is not sent twice.
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // A failed write leaves ec set, which skips the read loop and returns an empty answer.
    boost::asio::write(socket, boost::asio::buffer(request), ec);
    std::string answer;
    // The loop below reads until an error, normally the end of file that follows from the
    // request's Connection: close. A failing read returns 0 bytes, so nothing stale is appended.
    std::array<char, 4096> buffer{};
    while (!ec) answer.append(buffer.data(), socket.read_some(boost::asio::buffer(buffer), ec));
    return answer;
  }
  return {};
}

// The id header is pasted between other headers, so it must be a complete line ending in \r\n, or
// empty.
std::string chat_request(const std::string& id_header) {
  const std::string body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"write a poem"}]})";
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/json\r\n" +
         id_header + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct IdCase {
  std::string name;
  // Placed directly under the logging key of the YAML file, so each line needs its two-space
  // indent.
  std::string logging;
  std::string id_header;
  // Patterns the output must hold: the request line and the failure line.
  std::string request_line;
  std::string failure_line;
  // When false, the text request_id may not occur anywhere in the output.
  bool id_shown = true;
};

class RequestIds : public ::testing::TestWithParam<IdCase> {};

// The upstream port has no listener, so the connect is refused: the client gets a 502 and the
// service logs the failure. No start line is awaited, because exchange itself retries until the
// service accepts.
TEST_P(RequestIds, AppearInTheRequestsLogLines) {
  const auto& c = GetParam();
  boost::asio::io_context io;
  const auto port = free_port(io);
  const auto upstream = free_port(io);  // nothing listens there
  Workspace ws;
  ws.write("quillfen.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(port) +
                                "\"\n  upstream_url: \"http://127.0.0.1:" + std::to_string(upstream) +
                                "/v1\"\nlogging:\n" + c.logging);
  auto p = run_binary(ws, {}, {{"NO_COLOR", "1"}});
  const auto answer = exchange(io, port, chat_request(c.id_header));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(answer.rfind("HTTP/1.1 502", 0), 0u) << answer;
  EXPECT_EQ(answer.find("request-id"), std::string::npos) << "no response header is added";
  // The answer travels over the socket and the log over the process's output, so the client may
  // have its answer before the failure line has been collected.
  ASSERT_TRUE(p.wait_for_stdout("connect failed", kStartTimeout)) << p.out() << p.err();
  EXPECT_TRUE(std::regex_search(p.out(), std::regex(c.request_line))) << p.out();
  EXPECT_TRUE(std::regex_search(p.out(), std::regex(c.failure_line))) << p.out();
  // The routing decision: a header of the answer and a field of the lines after it.
  EXPECT_NE(answer.find("x-quillfen-route: remote; reason=intent:UNKNOWN@0.30\r\n"), std::string::npos) << answer;
  // Checked for IdsOff too: switching request ids off must leave the route in the log.
  EXPECT_NE(p.out().find("remote; reason=intent:UNKNOWN@0.30"), std::string::npos) << p.out();
  if (!c.id_shown) {
    EXPECT_EQ(p.out().find("request_id"), std::string::npos) << p.out();
  }
}

// A usable client id is logged as sent, while "a b", which contains a blank, gives way to 32 hex
// digits. The JSON patterns also pin the order of the fields. In IdsOff the newline straight after
// bypass=false shows that no field follows the message. GoogleTest builds test names from the name
// field, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestIds,
    ::testing::Values(
        IdCase{"JsonWithClientId", "  format: \"json\"\n", "X-Request-Id: abc-123\r\n",
               R"re(\{"ts":"[0-9T:.\-]+Z","level":"INFO","target":"quillfen::server","thread":\d+,"message":"Chat completion request: model=gpt-4o, messages=1, stream=false, bypass=false","model":"gpt-4o","messages":1,"stream":false,"bypass":false,"request_id":"abc-123"\}\n)re",
               R"re(\{"ts":"[^"]+","level":"ERROR","target":"quillfen::server","thread":\d+,"message":"Non-stream connect failed \(model=gpt-4o[^"]*","request_id":"abc-123","route":"remote; reason=intent:UNKNOWN@0\.30"\}\n)re"},
        IdCase{"PrettyWithClientId", "  format: \"pretty\"\n", "X-Request-Id: abc-123\r\n",
               R"(INFO ThreadId\(\d+\) quillfen::server: Chat completion request: model=gpt-4o, messages=1, stream=false, bypass=false request_id=abc-123\n)",
               R"(ERROR ThreadId\(\d+\) quillfen::server: Non-stream connect failed \(model=gpt-4o.* request_id=abc-123 route=remote; reason=intent:UNKNOWN@0\.30\n)"},
        IdCase{"BlankIdIsReplaced", "  format: \"pretty\"\n", "X-Request-Id: a b\r\n",
               R"(bypass=false request_id=[0-9a-f]{32}\n)", R"(Non-stream connect failed .* request_id=[0-9a-f]{32} route=remote; reason=intent:UNKNOWN@0\.30\n)"},
        IdCase{"IdsOff", "  include_request_id: false\n", "X-Request-Id: abc-123\r\n",
               R"(messages=1, stream=false, bypass=false\n)", R"(Non-stream connect failed \(model=gpt-4o)", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qf::testing
