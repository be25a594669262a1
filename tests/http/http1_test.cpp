// HTTP/1.1 through real loopback sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "http/clients.hpp"
#include "http/test_server.hpp"

namespace qf::net::test {
namespace {

using namespace std::chrono_literals;

// The length field is counted from the body itself, so requests built here are framed correctly:
// "hello" goes out with Content-Length 5. A test that needs a wrong length or chunked coding has
// to write its head by hand.
std::string post(std::string_view path, std::string_view type, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// GoogleTest builds a new fixture object for each test, so every test has its own server and
// probes, and a gate opened in one test stays shut in the next. The server is a member, so it
// outlives the clients local to a test body.
class Http1 : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(Http1, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  RawClient client(server.port());
  client.send(get("/echo?a=1"));
  auto first = client.read_response();
  ASSERT_TRUE(first);
  // The number in an echo answer is the count of body bytes the handler got: 0 for this GET, 5 for
  // the "hello" posted below.
  EXPECT_EQ(first->body, "GET /echo?a=1 complete 0 v11");
  // Three pipelined requests in one write.
  client.send(get("/echo?n=2") + post("/echo", "text/plain", "hello") + get("/missing"));
  // HTTP/1.1 answers carry no request id, so position alone ties an answer to its request. The
  // three differ in target, body size or status, so a swapped pair would show.
  auto second = client.read_response();
  auto third = client.read_response();
  auto fourth = client.read_response();
  ASSERT_TRUE(second && third && fourth);
  EXPECT_EQ(second->body, "GET /echo?n=2 complete 0 v11");
  EXPECT_EQ(third->body, "POST /echo complete 5 v11");
  EXPECT_EQ(fourth->status, 404u);
}

TEST_F(Http1, RouterAnswersCarryCorsHeadersInLowerCase) {
  struct Case {
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {get("/echo"), 200},
      {get("/nowhere"), 404},
      {post("/get-only", "text/plain", "x"), 405},
      {"OPTIONS /json HTTP/1.1\r\nHost: t\r\nOrigin: http://a\r\nAccess-Control-Request-Method: POST\r\n\r\n", 200},
      {get("/throw"), 500},
  };
  RawClient client(server.port());
  for (const auto& c : cases) {
    client.send(c.request);
    auto reply = client.read_response();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request;
    // This one is an ASSERT because the next line dereferences the pointer.
    ASSERT_NE(reply->header("access-control-allow-origin"), nullptr) << c.request;
    EXPECT_EQ(*reply->header("access-control-allow-origin"), "*");
    EXPECT_NE(reply->header("vary"), nullptr);
    for (const auto& [name, value] : reply->headers) {
      std::string lower = name;
      // The cast matters: std::tolower is undefined for a negative char, which a byte above 0x7f
      // can be.
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(name, lower);
    }
    // Nothing more is sent on this connection after a 500, so the throwing case must stay last; a
    // case added behind it would be skipped without a failure.
    if (c.status == 500) break;
  }
}

TEST_F(Http1, JsonBodyChecks) {
  RawClient client(server.port());
  client.send(post("/json", "text/plain", "{}"));
  auto wrong_type = client.read_response();
  ASSERT_TRUE(wrong_type);
  EXPECT_EQ(wrong_type->status, 415u);
  // Sent on the connection that just got the 415, so this also checks that a refused type leaves
  // it usable, and that a charset parameter does not spoil the match.
  client.send(post("/json", "application/json; charset=utf-8", "{\"a\":1}"));
  auto ok = client.read_response();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200u);
  EXPECT_EQ(ok->body, "{\"a\":1}");
}

// Bodies longer than the first read go straight into the request: whatever
// the split of the bytes on the wire, the body arrives whole and what follows
// it on the connection is the next request.
TEST_F(Http1, SizedBodiesArriveWholeWhateverTheSplit) {
  const std::string body = "{\"a\":\"" + std::string(100 * 1024, 'x') + "\"}";
  const std::string request = post("/json", "application/json", body);
  // The body is the tail of the request, so this difference is the offset of its first byte.
  const std::size_t head = request.size() - body.size();
  // In order: everything in one write, a cut exactly between head and body, 10 and then 5000 body
  // bytes sent along with the head, and only the last body byte held back to travel with the next
  // request.
  const std::vector<std::size_t> splits = {0, head, head + 10, head + 5000, request.size() - 1};
  RawClient client(server.port());
  for (const auto split : splits) {
    const std::string next = get("/echo?after=" + std::to_string(split));
    if (split > 0) {
      client.send(request.substr(0, split));
      // The pause gives the server time to read the first part alone; without it both writes could
      // arrive as one and the split would test nothing.
      std::this_thread::sleep_for(5ms);
    }
    client.send(request.substr(split) + next);
    auto reply = client.read_response(10s);
    ASSERT_TRUE(reply) << split;
    EXPECT_EQ(reply->status, 200u) << split;
    // Comparing to a bool keeps a failure from printing two bodies of 102,408 bytes each.
    EXPECT_EQ(reply->body == body, true) << split << " got " << reply->body.size() << " bytes";
    auto after = client.read_response();
    ASSERT_TRUE(after) << split;
    EXPECT_EQ(after->body, "GET /echo?after=" + std::to_string(split) + " complete 0 v11");
  }
}

TEST_F(Http1, BodyOverLimitIsRefusedAndConnectionClosed) {
  const std::string big(kMaxRequestBody + 1, 'a');
  for (const bool chunked : {false, true}) {
    RawClient client(server.port());
    if (chunked) {
      char size[32];
      // Chunk sizes are written in hexadecimal. This head announces no total length, so the limit
      // has to be enforced from the chunk framing or the bytes themselves.
      std::snprintf(size, sizeof size, "%zx", big.size());
      client.send("POST /json HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  std::string(size) + "\r\n" + big + "\r\n0\r\n\r\n");
    } else {
      client.send(post("/json", "application/json", big));
    }
    auto reply = client.read_response(10s);
    ASSERT_TRUE(reply) << chunked;
    EXPECT_EQ(reply->status, 413u);
    EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(client.closed_by_peer(10s));
  }
}

TEST_F(Http1, BadChunkedBodyIsAFailedBody) {
  RawClient client(server.port());
  // The head is valid and "zz" is no hexadecimal size, so the failure arises while the body is
  // read and must carry the body error's prefix. The wording after the prefix is left open.
  client.send("POST /json HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  auto reply = client.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400u);
  EXPECT_EQ(reply->body.rfind("Failed to buffer the request body: ", 0), 0u) << reply->body;
}

TEST_F(Http1, MalformedRequestsAreRefusedAndOthersStillServed) {
  const std::pair<std::string, unsigned> cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& [bytes, status] : cases) {
    // Each case needs its own connection, since a refusal closes it.
    RawClient bad(server.port());
    bad.send(bytes);
    auto reply = bad.read_response();
    ASSERT_TRUE(reply) << status;
    EXPECT_EQ(reply->status, status);
    EXPECT_TRUE(bad.closed_by_peer());
  }
  RawClient good(server.port());
  good.send(get("/echo"));
  auto reply = good.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
}

TEST_F(Http1, StreamedBodyArrivesBeforeTheProducerFinishes) {
  RawClient client(server.port());
  client.send(get("/stream"));
  ASSERT_TRUE(client.read_until("first\n"));
  EXPECT_NE(client.received().find("transfer-encoding: chunked"), std::string::npos);
  // The gate is still shut here, so the second piece cannot have been sent. Opening it any earlier
  // would make this check a race.
  EXPECT_EQ(client.received().find("second"), std::string::npos);
  server.probes().gate = true;
  ASSERT_TRUE(client.read_until("0\r\n\r\n"));
  EXPECT_NE(client.received().find("second\n"), std::string::npos);
}

// Pieces the producer already holds go out together, framed as ever.
TEST_F(Http1, PiecesAtHandAreChunkedExactly) {
  RawClient client(server.port());
  client.send(get("/pieces"));
  ASSERT_TRUE(client.read_until("0\r\n\r\n"));
  const std::string& bytes = client.received();
  EXPECT_TRUE(bytes.starts_with("HTTP/1.1 200 OK\r\n")) << bytes;
  EXPECT_NE(bytes.find("\r\ntransfer-encoding: chunked\r\n"), std::string::npos) << bytes;
  // Each piece is 8 bytes with its newline, hence the size lines of 8. The leading blank line ends
  // the head, which pins the whole body and not just its tail.
  EXPECT_TRUE(bytes.ends_with("\r\n\r\n8\r\npiece 0\n\r\n8\r\npiece 1\n\r\n8\r\npiece 2\n\r\n0\r\n\r\n")) << bytes;
}

// A client that sends its next request the moment a stream has ended (or
// before, pipelined) gets every answer: the end of one stream never leaves the
// connection waiting on the watch for the client's leaving.
TEST_F(Http1, StreamedAnswersBackToBack) {
  const std::string whole = "piece 0\npiece 1\npiece 2\n";
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      RawClient client(server.port());
      for (int i = 0; i < 100; ++i) {
        client.send(i % 10 == 0 ? get("/pieces") + get("/pieces") : get("/pieces"));
        for (int n = i % 10 == 0 ? 2 : 1; n > 0; --n) {
          auto reply = client.read_response(5s);
          // A missing or wrong answer just ends this client's thread; the shortfall shows in the
          // total below.
          if (!reply || reply->body != whole) return;
          ++answered;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  // Of 100 rounds, the 10 where i is a multiple of ten ask twice: 90 + 20 = 110 answers per
  // client, 440 in all.
  EXPECT_EQ(answered.load(), 4 * 110);
}

TEST_F(Http1, ClientThatDoesNotReadStopsTheProducer) {
  RawClient client(server.port());
  client.send(get("/endless"));
  // Waiting for the first pull comes first, since a count still at zero would also look settled.
  ASSERT_TRUE(eventually([&] { return server.probes().endless_pulls > 0; }));
  ASSERT_TRUE(settles(server.probes().endless_pulls));
  // Whatever the socket buffers hold, far below an unbounded producer.
  EXPECT_LT(server.probes().endless_pulls.load(), 1024);
  client.close();
  EXPECT_TRUE(eventually([&] { return server.probes().endless_destroyed.load(); }, 10s));
}

TEST_F(Http1, DisconnectDestroysWaitingStream) {
  RawClient client(server.port());
  client.send(get("/hang"));
  // Reading the first piece proves the stream is running, so the close hits a producer that is
  // already waiting.
  ASSERT_TRUE(client.read_until("first\n"));
  client.close();
  EXPECT_TRUE(eventually([&] { return server.probes().hang_destroyed.load(); }));
}

TEST(Listener, BindReportsAddressInUse) {
  // Holds its port until the test ends, so the second bind must collide. The error comes back as a
  // value, and any error code passes.
  TestServer first;
  Listener second(std::make_shared<Router>(), 1);
  const auto ec = second.bind({boost::asio::ip::make_address("127.0.0.1"), first.port()});
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace qf::net::test
