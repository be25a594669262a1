// The relay through the real server, seen from a client reading the raw
// connection: chunks arrive before the upstream has finished, a client that
// leaves releases the upstream connection, a broken upstream breaks the
// client's response, and the same stream over HTTP/2.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "chat_test_support.hpp"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

// The blank line at the end completes the event, so the relay has a whole event to pass on while
// the rest is held back.
const std::string kFirst = "data: {\"choices\":[{\"delta\":{\"content\":\"first\"}}]}\n\n";
const std::string kSecond = "data: {\"choices\":[{\"delta\":{\"content\":\"second\"}}]}\n\ndata: [DONE]\n\n";
// Chunked with no length given, so the body is complete only when the terminating zero-size chunk
// has been sent. A test can therefore pause or break off at any point.
const std::string kEventStreamHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";

// A blocking HTTP/1.1 client on a raw socket that sees bytes as they arrive.
class RawClient {
 public:
  explicit RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  // Leaving a scope hangs up, which is how a test plays a client that goes away.
  ~RawClient() { close(); }

  void post(const std::string& body) {
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: "
                                "application/json\r\ncontent-length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process. The request is expected to go out in a single send.
    ASSERT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  // Reads until `text` has been received (true), the peer closed, or the time-out.
  bool read_until(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    // Fixed once before the loop, so many small reads share one time-out instead of each starting
    // a new one.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches everything received so far, so a text split over several reads is found, and one
    // that has already arrived returns true without reading.
    while (received_.find(text) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }
  // Reads until the peer closes (true) or the time-out.
  bool read_to_close(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_some(deadline)) {
    }
    // The loop stops both on a close and on the time-out; closed_ tells which it was.
    return closed_;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call harmless, such as the destructor's after an explicit close; the
    // descriptor number could belong to something else by then.
    fd_ = -1;
  }
  const std::string& received() const { return received_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    // The cast drops fractions, so with 0.4 ms left the count is 0 and the read gives up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    // A time-out or a poll error returns false without setting closed_, so neither passes for a
    // hang-up by the peer.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    std::array<char, 4096> buffer;
    const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // Zero is an orderly close and a negative result an error such as a reset. Both count as
    // closed, since a response that is broken off may end either way.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(buffer.data(), static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

std::string stream_body() { return chat_body("gpt-4o", "hello", R"(,"stream":true)"); }
// Serves as the local server's address here: a request routed there by mistake would find nobody
// listening.
std::string down_url() { return "http://127.0.0.1:" + std::to_string(unused_port()); }

TEST(StreamRelay, FirstChunkArrivesBeforeUpstreamFinishes) {
  // Declared before the fake server because the handler refers to it; locals are destroyed in
  // reverse order, so it outlives the server.
  Signal go;
  FakeServer remote([&](const RecordedRequest&, Connection& c) {
    c.send(kEventStreamHead + chunk(kFirst));
    // Bounded, so that a client that never raises the signal cannot hold the handler for good.
    if (!c.wait(go, 10s)) return;
    // The empty chunk is the terminator of the chunked body.
    c.send(chunk(kSecond) + chunk(""));
  });
  RunningServer server(chat_config(remote.url(), down_url()));
  RawClient client(server.port());
  client.post(stream_body());
  // The upstream holds the rest back until the client has seen the first event.
  ASSERT_TRUE(client.read_until(kFirst));
  EXPECT_EQ(client.received().find("[DONE]"), std::string::npos);
  go.raise();
  // The zero-size chunk of the server's own response, which shows that the stream was ended
  // properly towards the client.
  ASSERT_TRUE(client.read_until("0\r\n\r\n"));
  const auto& all = client.received();
  EXPECT_NE(all.find("content-type: text/event-stream"), std::string::npos);
  EXPECT_NE(all.find(kSecond), std::string::npos);
}

TEST(StreamRelay, ClientLeavingReleasesUpstreamConnection) {
  std::atomic<bool> upstream_saw_close{false};
  FakeServer remote([&](const RecordedRequest&, Connection& c) {
    c.send(kEventStreamHead + chunk(kFirst));
    // Keeps the upstream response open without sending more, so the only thing that can end the
    // exchange early is the relay hanging up.
    upstream_saw_close = c.wait_peer_closed(10s);
  });
  RunningServer server(chat_config(remote.url(), down_url()));
  LogCapture logs;
  {
    // The inner scope closes this connection right after the first event, while the upstream is
    // still in the middle of its body.
    RawClient client(server.port());
    client.post(stream_body());
    ASSERT_TRUE(client.read_until(kFirst));
  }
  EXPECT_TRUE(remote.wait_for_closed_by_peer(1, 5s));
  // The flag is set by the handler's thread and may lag behind the close seen above, hence the
  // short polling loop.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!upstream_saw_close && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(upstream_saw_close);
  // Neither logged nor counted.
  EXPECT_FALSE(logs.contains("Stream complete"));
  EXPECT_FALSE(logs.contains("Stream mid-response disconnect"));
  EXPECT_EQ(stats_of(server).stream_mid_errors, 0u);
}

TEST(StreamRelay, UpstreamBreakingOffEndsClientResponseAbruptly) {
  const std::string thousand(1000, 'x');
  FakeServer remote([&](const RecordedRequest&, Connection& c) {
    c.send(kEventStreamHead + chunk(thousand));
    // Gives the relay time to pass the chunk on before the connection goes.
    c.sleep(200ms);
    c.close();  // mid-body: the chunked body never ends
  });
  RunningServer server(chat_config(remote.url(), down_url()));
  LogCapture logs;
  RawClient client(server.port());
  client.post(stream_body());
  // True means that the server closed the connection; a client left waiting would run into the
  // time-out and get false.
  EXPECT_TRUE(client.read_to_close());
  EXPECT_NE(client.received().find(thousand), std::string::npos);
  // Without the terminating chunk the client can tell that the body is incomplete.
  EXPECT_FALSE(client.received().ends_with("0\r\n\r\n"));
  ASSERT_TRUE(logs.wait_for("Stream mid-response disconnect"));
  const auto lines = lines_containing(logs, "Stream mid-response disconnect");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("ERROR quillfen::server: Stream mid-response disconnect (model=gpt-4o elapsed="), 0u);
  // The count covers the payload of 1000 bytes without the chunk framing. The text of the cause is
  // left open.
  EXPECT_NE(lines[0].find("s bytes=1000 connect=false timeout=false): "), std::string::npos) << lines[0];
  EXPECT_EQ(stats_of(server).stream_mid_errors, 1u);
  EXPECT_FALSE(logs.contains("Stream complete"));
}

TEST(StreamRelay, StreamOverHttp2) {
  FakeServer remote([](const RecordedRequest&, Connection& c) {
    respond_event_stream(c, {kFirst, kSecond}, 50ms, 200, {{"x-ratelimit-limit-requests", "100"}});
  });
  RunningServer server(chat_config(remote.url(), down_url()));
  // The -D - option prints the headers to standard output ahead of the body, and prior knowledge
  // starts HTTP/2 without an upgrade. The body stands in single quotes for the shell, so it must
  // not contain one.
  const std::string command = "timeout 30 curl -sS -N --max-time 20 --http2-prior-knowledge -D - "
                              "-H 'content-type: application/json' --data-binary '" +
                              stream_body() + "' " + server.url("/v1/chat/completions") + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer;
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  // A zero status means that curl saw the stream end cleanly, not reset or timed out.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_EQ(output.find("HTTP/2 200"), 0u) << output;
  EXPECT_NE(output.find("content-type: text/event-stream"), std::string::npos);
  EXPECT_NE(output.find("x-ratelimit-limit-requests: 100"), std::string::npos);
  // No transfer framing appears in curl's output, so it has to end in exactly the two event
  // strings.
  EXPECT_TRUE(output.ends_with(kFirst + kSecond)) << output;
}

}  // namespace
}  // namespace qf::test
