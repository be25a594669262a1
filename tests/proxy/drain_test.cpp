// A graceful shutdown in-process: the listener closes its socket, health
// answers draining on a connection opened before, requests in flight are
// counted, and a cut stream breaks off and is counted as a broken stream.
#include <gtest/gtest.h>

#include <thread>

#include "chat_test_support.hpp"
#include "support/raw_connection.hpp"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

// The blank line at the end closes the event. The word "first" inside it is what the client waits
// for as proof that the stream has begun.
const std::string kFirst = "data: {\"choices\":[{\"delta\":{\"content\":\"first\"}}]}\n\n";
const std::string kEventStreamHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
constexpr const char* kDraining = R"({"service":"quillfen","status":"draining","version":"0.1.0"})";

// The count changes on other threads, so it is polled: 250 rounds of 20 ms, about 5 s. The last
// line reads it once more, so a timeout returns false.
bool wait_in_flight(const net::Listener& listener, std::size_t count) {
  for (int i = 0; i < 250 && listener.in_flight() != count; ++i) std::this_thread::sleep_for(20ms);
  return listener.in_flight() == count;
}

TEST(Drain, CutStreamBreaksOffAndCountsAsBroken) {
  FakeServer remote([](const RecordedRequest&, Connection& c) {
    c.send(kEventStreamHead + chunk(kFirst));
    c.sleep(20s);  // ends early once the server goes away
  });
  RunningServer server(chat_config(remote.url(), "http://127.0.0.1:" + std::to_string(unused_port())));
  LogCapture logs;
  RawConnection probe(server.port());
  // A finished exchange proves that the listener has accepted this connection, so the later
  // request on it does not depend on a new one being let in.
  ASSERT_TRUE(probe.send(get_request("/health")) && probe.read_until("healthy", 5s));
  const auto probed = probe.received().size();
  RawConnection stream(server.port());
  ASSERT_TRUE(stream.send(post_json_request(kChatPath, chat_body("gpt-4o", "hello", R"(,"stream":true)"))));
  ASSERT_TRUE(stream.read_until("first", 5s)) << stream.received();
  // Two connections are open but the count is 1: an idle connection is no request in flight.
  EXPECT_TRUE(wait_in_flight(server.listener(), 1));

  server.server().set_draining();
  server.listener().drain();
  EXPECT_FALSE(RawConnection(server.port()).connected());
  ASSERT_TRUE(probe.send(get_request("/health")));
  EXPECT_TRUE(probe.read_to_close(5s));
  const auto answer = probe.received().substr(probed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
  EXPECT_TRUE(answer.ends_with(kDraining)) << answer;
  EXPECT_EQ(server.listener().in_flight(), 1u);

  server.listener().cut();
  EXPECT_TRUE(stream.read_to_close(5s));
  // The zero chunk is how a chunked body ends normally. Without it the client can tell the cut
  // from a complete answer.
  EXPECT_FALSE(stream.received().ends_with("0\r\n\r\n"));
  EXPECT_TRUE(wait_in_flight(server.listener(), 0));
  EXPECT_EQ(stats_of(server).stream_mid_errors, 1u);
  ASSERT_TRUE(logs.wait_for("cut by the service shutting down"));
  const auto lines = lines_containing(logs, "Stream mid-response disconnect");
  ASSERT_EQ(lines.size(), 1u);
  // The cut is reported as neither a connect failure nor a timeout.
  EXPECT_NE(lines[0].find("connect=false timeout=false): cut by the service shutting down"), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace qf::test
