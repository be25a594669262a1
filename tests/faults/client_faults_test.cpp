// Misbehaving clients: headers trickling in, a stream nobody reads, and
// thousands of idle keep-alive connections. Everyone else keeps being served.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "fault_support.hpp"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEventHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";

TEST(ClientFaults, HeadersOneBytePerSecond) {
  FakeServer remote;
  FakeServer local;
  RunningServer server(chat_config(remote.url(), local.url()));
  RawClient slow(server.port());
  ASSERT_TRUE(slow.connected());
  for (char byte : std::string_view("GET")) {
    ASSERT_TRUE(slow.send(std::string_view(&byte, 1)));
    EXPECT_TRUE(still_serving(server));
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(slow.send(" /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n"));
  EXPECT_EQ(status_of(slow.read(5s)), 200u);
}

TEST(ClientFaults, StreamNobodyReads) {
  // The upstream streams far more than the socket buffers hold.
  Signal client_gone;
  FakeServer remote([&](const RecordedRequest&, Connection& c) {
    if (!c.send(kEventHead)) return;
    const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(4000, 'a') + "\"}}]}\n\n";
    for (int i = 0; i < 20000 && !client_gone.raised(); ++i) {
      if (!c.send(chunk(event))) return;
    }
  });
  FakeServer local;
  RunningServer server(chat_config(remote.url(), local.url()));
  {
    RawClient stalled(server.port());
    ASSERT_TRUE(stalled.send(http_post(kChatPath, chat_body("gpt-4o", true))));
    ASSERT_NE(stalled.read(5s, "data: ").find("200"), std::string::npos);
    // Stop reading: backpressure must hold the upstream, not the server's memory.
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(still_serving(server));
  }
  client_gone.raise();
  // Dropping the client drops the upstream transfer with it.
  // Generous: a sanitizer build runs this next to other suites on two cores.
  EXPECT_TRUE(remote.wait_for_closed_by_peer(1, 30s));
  EXPECT_TRUE(still_serving(server));
  EXPECT_EQ(server.requests_processed(), 1u);
}

TEST(ClientFaults, ThousandsOfIdleKeepAliveConnections) {
  constexpr std::size_t kWanted = 10000;
  const rlim_t limit = raise_open_files();
  // Both ends live in this process: two descriptors per connection, plus headroom.
  const std::size_t possible = limit > 512 ? (limit - 512) / 2 : 0;
  const std::size_t count = std::min(kWanted, possible);
  if (count < 1000) GTEST_SKIP() << "open-file limit " << limit << " too low for 1,000 idle connections";
  if (count < kWanted) std::cout << "[ info ] open-file limit " << limit << ": " << count << " idle connections\n";

  FakeServer remote;
  FakeServer local;
  RunningServer server(chat_config(remote.url(), local.url()));
  std::vector<std::unique_ptr<RawClient>> idle;
  idle.reserve(count);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (std::size_t i = 0; i < count && std::chrono::steady_clock::now() < deadline; ++i) {
    auto client = std::make_unique<RawClient>(server.port());
    if (!client->connected()) break;
    // Every tenth connection has served one request and now idles in keep-alive.
    if (i % 10 == 0) {
      ASSERT_TRUE(client->send("GET /health HTTP/1.1\r\nhost: x\r\n\r\n"));
      ASSERT_EQ(status_of(client->read(5s, "\r\n\r\n")), 200u);
    }
    idle.push_back(std::move(client));
  }
  EXPECT_GE(idle.size(), 1000u);
  std::cout << "[ info ] " << idle.size() << " idle connections open\n";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(still_serving(server));
  const auto answer = post_json(server.port(), kChatPath, chat_body("gpt-4o"));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(server.requests_processed(), 1u);
}

}  // namespace
}  // namespace qf::test
