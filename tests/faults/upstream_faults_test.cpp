// Upstream faults on the chat paths: resets before, after and inside the
// answer, silence, an oversized body, a flapping local server. Each request
// gets the answer its path gives for that failure, the process keeps serving
// and the counters add up.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fault_support.hpp"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

// These prefixes tell the two failures apart: the first stands for no usable answer head, the
// second for a head that came and a body that could not be read to its end.
constexpr std::string_view kCallFailed = "Failed to call upstream: ";
constexpr std::string_view kReadFailed = "Failed to read upstream response: ";
constexpr std::string_view kEventHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
// One complete server-sent event: the blank line at its end closes it. The mid-stream scenario
// looks for these exact bytes in the client's answer.
constexpr std::string_view kEvent = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n";

struct Scenario {
  const char* name;
  bool stream;
  Handler upstream;
  unsigned status;             // what the client's answer starts with
  // An empty text is found in any answer, so a scenario that leaves it empty checks the status
  // alone.
  std::string_view contains;   // in the client's answer
  bool cut_off;                // a streamed body that never ends properly
};

// Each scenario gets its own fake servers and its own service, so the counters start at zero and a
// count of 1 can only come from that scenario's chat request.
TEST(UpstreamFaults, EachFailureAnsweredAndServingContinues) {
  const Scenario scenarios[] = {
      {"reset before the head", false, [](const RecordedRequest&, Connection& c) { c.reset(); }, 502, kCallFailed, false},
      {"reset after the head", false,
       [](const RecordedRequest&, Connection& c) {
         // The head promises 100 bytes and only 6 follow, so the reset falls inside the body and
         // the failure is one of reading.
         c.send("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 100\r\n\r\n{\"id\":");
         // The pause gives the head time to be read. A reset sent at once could discard bytes
         // still under way, and the case would turn into a reset before the head.
         c.sleep(50ms);
         c.reset();
       },
       502, kReadFailed, false},
      {"streamed: reset before the head", true, [](const RecordedRequest&, Connection& c) { c.reset(); }, 502, "", false},
      {"streamed: reset mid-stream", true,
       [](const RecordedRequest&, Connection& c) {
         // After this event the client already has its 200, so the later reset can no longer
         // become a 502. It can only show as a stream that is cut off.
         c.send(std::string(kEventHead) + chunk(kEvent));
         c.sleep(100ms);
         c.reset();
       },
       200, kEvent, true},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    FakeServer remote(s.upstream);
    FakeServer local;
    RunningServer server(chat_config(remote.url(), local.url()));

    RawClient client(server.port());
    ASSERT_TRUE(client.send(http_post(kChatPath, chat_body("gpt-4o", s.stream))));
    // No end marker is given, so the read goes on until the server closes or 10 seconds pass. Only
    // the first sets closed_by_peer.
    const auto answer = client.read(10s);
    EXPECT_EQ(status_of(answer), s.status) << answer;
    EXPECT_NE(answer.find(s.contains), std::string::npos) << answer;
    if (s.stream && s.status == 200) {
      // A chunked body ends with a chunk of size 0. Finding one here would tell the client that
      // the shortened answer was whole.
      EXPECT_EQ(answer.find("\r\n0\r\n\r\n"), std::string::npos) << "a cut stream must not look complete";
      EXPECT_EQ(stats_of(server).stream_mid_errors, 1u);
    }
    // This asks something of the mid-stream scenario alone, where the status is 200 and the body
    // is cut off: there the connection must really be closed. For the others the condition holds
    // by itself.
    EXPECT_TRUE(client.closed_by_peer() || s.status != 200 || !s.cut_off);
    EXPECT_TRUE(still_serving(server));
    // The health request just made does not count: only the chat request may appear here.
    EXPECT_EQ(server.requests_processed(), 1u);
  }
}

// What an upstream sends back is checked before it reaches a client's head:
// a request id with a bare CR is not passed on, and an interim status given
// as the final answer is a failed call, not an answer.
TEST(UpstreamFaults, RelayedHeadsAreValidHeads) {
  // Each head string carries its two-byte body with it and is sent as it stands. In the first case
  // only the request id is bad, so the call still succeeds; in the other two the status itself
  // makes the call fail.
  const struct {
    const char* name;
    bool stream;
    std::string head;
    unsigned status;
  } cases[] = {
      {"bare CR in x-request-id", false,
       "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nx-request-id: a\rb\r\n"
       "x-ratelimit-limit-requests: 9\r\ncontent-length: 2\r\n\r\n{}",
       200},
      {"101 as the final answer", false, "HTTP/1.1 101 Switching Protocols\r\ncontent-length: 2\r\n\r\n{}", 502},
      {"streamed: 101 as the final answer", true,
       "HTTP/1.1 101 Switching Protocols\r\ncontent-length: 2\r\n\r\n{}", 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer remote([&](const RecordedRequest&, Connection& conn) {
      conn.send(c.head);
      conn.close();
    });
    FakeServer local;
    RunningServer server(chat_config(remote.url(), local.url()));
    RawClient client(server.port());
    ASSERT_TRUE(client.send(http_post(kChatPath, chat_body("gpt-4o", c.stream))));
    const auto answer = client.read(10s);
    EXPECT_EQ(status_of(answer), c.status) << answer;
    // Cut before the blank line, so CRs in the body are not examined. If there is no blank line,
    // the whole answer is taken as the head.
    const auto head = answer.substr(0, answer.find("\r\n\r\n"));
    for (std::size_t i = 0; i < head.size(); ++i) {
      if (head[i] == '\r') {
        // A CR as the last character fails too: for a string, the index one past the end reads as
        // a zero character, which is not a line feed.
        EXPECT_EQ(head[i + 1], '\n') << "bare CR in the head: " << head;
      }
    }
    EXPECT_EQ(head.find("x-quillfen-request-id"), std::string::npos) << head;
    EXPECT_TRUE(still_serving(server));
  }
}

// The three times must keep their order: the service gives up after 1 second, the client waits up
// to 8 and the upstream stays silent for 10. A 502 can then only come from the service's own
// time-out.
TEST(UpstreamFaults, SilentUpstreamTimesOut) {
  FakeServer remote([](const RecordedRequest&, Connection& c) { c.sleep(10s); });
  FakeServer local;
  auto config = chat_config(remote.url(), local.url());
  config.server.upstream_timeout_secs = 1;
  RunningServer server(config);

  // A health request on another thread while the chat request may be waiting: a silent upstream
  // must not hold up other clients.
  std::thread other([&] { EXPECT_TRUE(still_serving(server)); });
  for (const bool stream : {false, true}) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(http_post(kChatPath, chat_body("gpt-4o", stream))));
    const auto answer = client.read(8s);
    EXPECT_EQ(status_of(answer), 502u) << answer;
    if (!stream) {
      EXPECT_NE(answer.find(kCallFailed), std::string::npos) << answer;
    }
  }
  other.join();
  // One plain and one streamed request; the health request on the other thread is not counted.
  EXPECT_EQ(server.requests_processed(), 2u);
}

TEST(UpstreamFaults, BodyOverTheReadCapFailsCleanly) {
  // Taken from the default settings, so the test follows a changed default. The body sent is 1 MiB
  // longer than this.
  const std::size_t cap = client::Settings{}.max_read_all_bytes;
  FakeServer remote([cap](const RecordedRequest&, Connection& c) {
    const std::size_t size = cap + 1024 * 1024;
    if (!c.send("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(size) + "\r\n\r\n")) return;
    const std::string block(1024 * 1024, 'x');
    // The loop also ends when a send fails, as it can once the service stops reading and drops the
    // connection.
    for (std::size_t sent = 0; sent < size && c.send(block); sent += block.size()) {
    }
  });
  FakeServer local;
  RunningServer server(chat_config(remote.url(), local.url()));
  const auto answer = post_json(server.port(), kChatPath, chat_body("gpt-4o"));
  EXPECT_EQ(answer.status, 502u);
  EXPECT_NE(answer.body.find(std::string(kReadFailed) + "response body larger than " + std::to_string(cap) + " bytes"),
            std::string::npos)
      << answer.body;
  EXPECT_TRUE(still_serving(server));
  // An answer whose body could not be read must not count as a remote request.
  EXPECT_EQ(stats_of(server).remote_requests, 0u);
}

// Four threads send ten requests each, half of them streamed. Which request meets a dropped
// connection depends on timing, so only totals are checked: every request gets a 200 or a 502, and
// each is counted once.
TEST(UpstreamFaults, FlappingLocalServerDuringABurst) {
  constexpr int kRequests = 40;
  std::atomic<int> seen{0};
  FakeServer local([&](const RecordedRequest&, Connection& c) {
    // Every other exchange the local server drops the connection.
    if (seen.fetch_add(1) % 2 == 0) return c.reset();
    respond(c, 200, {{"content-type", "application/json"}},
            R"({"id":"l","usage":{"prompt_tokens":1,"completion_tokens":1}})");
  });
  FakeServer remote([](const RecordedRequest&, Connection& c) {
    respond(c, 200, {{"content-type", "application/json"}}, R"({"id":"r"})");
  });
  RunningServer server(chat_config(remote.url(), local.url()));

  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kRequests / 4; ++i) {
        const auto answer = post_json(server.port(), kChatPath, chat_body(kLocalModel, i % 2 == 1));
        if (answer.status == 200 || answer.status == 502) ++answered;
      }
    });
  }
  // Joined before the totals are read, so no client is still adding to them.
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), kRequests);
  EXPECT_EQ(server.requests_processed(), static_cast<std::uint64_t>(kRequests));
  EXPECT_TRUE(still_serving(server));
}

}  // namespace
}  // namespace qf::test
