// HTTP/1.1 framing against hostile or unusual clients, through real loopback
// sockets: what a body costs before it arrives, framing that never ends or
// cannot be trusted, half-closed clients, and answers that carry no content.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/clients.hpp"
#include "http/connection.hpp"
#include "http/test_server.hpp"

namespace qf::net::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kChunkedHead =
    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string json_post(std::string_view body, std::string_view length) {
  return "POST /json HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
         std::string(length) + "\r\n\r\n" + std::string(body);
}

// A refused request gets a 400 and the connection ends: nothing that followed
// it on the connection is ever answered.
void expect_refused(RawClient& client, const std::string& what) {
  auto reply = client.read_response(10s);
  ASSERT_TRUE(reply) << what;
  EXPECT_EQ(reply->status, 400u) << what;
  EXPECT_NE(reply->body.find(R"("code":"INVALID_REQUEST")"), std::string::npos) << what;
  EXPECT_TRUE(client.closed_by_peer(10s)) << what;
  EXPECT_EQ(client.received().find("HTTP/1.1"), std::string::npos) << what << ": " << client.received();
}

class Http1Framing : public ::testing::Test {
 protected:
  TestServer server;
};

// The body grows with the bytes that came, whatever length the head announced.
TEST_F(Http1Framing, AnnouncedLengthIsNotHeldBeforeTheBytesArrive) {
  const std::string body = "{\"a\":\"" + std::string(kMaxRequestBody - 8, 'x') + "\"}";
  ASSERT_EQ(body.size(), kMaxRequestBody);
  RawClient client(server.port());
  client.send(json_post(body.substr(0, 1), std::to_string(body.size())));
  ASSERT_TRUE(eventually([] { return detail::request_body_bytes() > 0; }));
  EXPECT_LE(detail::request_body_bytes(), 64u * 1024);
  client.send(body.substr(1));
  auto reply = client.read_response(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_TRUE(reply->body == body) << reply->body.size() << " bytes";
  EXPECT_TRUE(eventually([] { return detail::request_body_bytes() == 0; }));
}

// Once large bodies are gone and the thread stays quiet, the heap is given back.
TEST_F(Http1Framing, HeapIsTrimmedOnceLargeBodiesAreGone) {
  const auto trims = detail::heap_trims();
  const std::string body = "{\"a\":\"" + std::string(kMaxRequestBody - 8, 'x') + "\"}";
  RawClient client(server.port());
  client.send(json_post(body, std::to_string(body.size())));
  auto reply = client.read_response(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_TRUE(eventually([&] { return detail::heap_trims() > trims; }, 20s));
}

TEST_F(Http1Framing, ChunkFramingLinesAreBounded) {
  // Built by appending: g++ 12 warns falsely about a literal + std::string(n, c) here.
  const std::string unending_size = std::string("1").append(5000, '0');
  const std::string unending_extension = std::string("5;name=").append(5000, 'v');
  const std::string long_extension = unending_extension + "\r\nhello\r\n0\r\n\r\n";
  const std::string unending_trailer = std::string("5\r\nhello\r\n0\r\nx-trailer: ").append(70 * 1024, 't');
  for (const auto& framing : {unending_size, unending_extension, long_extension, unending_trailer}) {
    RawClient client(server.port());
    client.send(std::string(kChunkedHead) + framing);
    expect_refused(client, framing.substr(0, 24));
  }
  // Short extensions and trailers are still read past.
  RawClient client(server.port());
  client.send(std::string(kChunkedHead) + "5;a=b\r\nhello\r\n6;c=\"d\"\r\n world\r\n0\r\nx-trailer: t\r\n\r\n" +
              get("/echo?after"));
  auto reply = client.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /echo complete 11 v11");
  auto after = client.read_response();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /echo?after complete 0 v11");
}

// Body bytes behind a coding that is not chunked last would otherwise be read
// as the next request on the connection.
TEST_F(Http1Framing, TransferEncodingMustEndInChunked) {
  const std::string codings[] = {"xchunked", "chunked, gzip", "identity", "gzip", "chunked\r\nTransfer-Encoding: gzip",
                                 "chunked;x=1", ""};
  for (const auto& coding : codings) {
    RawClient client(server.port());
    client.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + coding + "\r\n\r\n0\r\n\r\n" +
                get("/echo?smuggled"));
    expect_refused(client, coding);
  }
  RawClient client(server.port());
  client.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n");
  auto reply = client.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /echo complete 2 v11");
}

// RFC 9112, section 6.1: an HTTP/1.0 request with Transfer-Encoding has
// untrustworthy framing, whatever the coding.
TEST_F(Http1Framing, Http10WithTransferEncodingIsRefused) {
  for (const std::string coding : {"chunked", "gzip, chunked"}) {
    RawClient client(server.port());
    client.send("POST /echo HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: " + coding + "\r\n\r\n2\r\nhi\r\n0\r\n\r\n" +
                get("/echo?smuggled"));
    expect_refused(client, coding);
  }
}

TEST_F(Http1Framing, HostFieldIsRequiredOnceOnHttp11) {
  const std::string refused[] = {
      "GET /echo HTTP/1.1\r\n\r\n",
      "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET /echo HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n",
  };
  for (const auto& request : refused) {
    RawClient client(server.port());
    client.send(request + get("/echo?smuggled"));
    expect_refused(client, request);
  }
  for (const std::string request : {"GET /echo HTTP/1.0\r\n\r\n", "GET /echo HTTP/1.1\r\nHost:\r\n\r\n"}) {
    RawClient client(server.port());
    client.send(request);
    auto reply = client.read_response();
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->status, 200u) << request;
  }
}

// A client that stops sending once its request is out still reads the answer.
TEST_F(Http1Framing, HalfClosedClientGetsItsAnswer) {
  struct Case {
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"/delayed", "delayed 0"},
      {"/delayed-stream", "piece 0\npiece 1\npiece 2\n"},
      {"/stream", "first\nsecond\n"},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send_last(get(c.target));
    if (c.target == "/stream") {
      ASSERT_TRUE(client.read_until("first\n"));
      server.probes().gate = true;
    }
    auto reply = client.read_response();
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, 200u) << c.target;
    EXPECT_EQ(reply->body, c.body) << c.target;
    EXPECT_TRUE(client.closed_by_peer()) << c.target;
  }
}

// A client that resets the connection has gone, half-closed before or not.
TEST(Http1Leaving, ResetEndsTheHandlerOrTheStream) {
  for (const bool half_closed : {false, true}) {
    for (const std::string target : {"/slow", "/hang"}) {
      SCOPED_TRACE(target + (half_closed ? " half-closed" : ""));
      TestServer server;
      RawClient client(server.port());
      client.send(get(target));
      if (half_closed) client.shutdown_send();
      if (target == "/slow") {
        ASSERT_TRUE(eventually([&] { return server.probes().slow_started.load(); }));
      } else {
        ASSERT_TRUE(client.read_until("first\n"));
      }
      client.reset();
      EXPECT_TRUE(eventually([&] {
        return target == "/slow" ? server.probes().slow_cancelled.load() : server.probes().hang_destroyed.load();
      }));
    }
  }
}

// 204 and 304 carry no content: no framing fields, no body, no stream.
TEST_F(Http1Framing, NoContentAnswersCarryNoBodyOrFraming) {
  RawClient client(server.port());
  client.send(get("/no-content") + get("/not-modified") + get("/echo"));
  ASSERT_TRUE(client.read_until("complete 0 v11"));
  const std::string& bytes = client.received();
  ASSERT_TRUE(bytes.starts_with("HTTP/1.1 204 No Content\r\n")) << bytes;
  const auto first_end = bytes.find("\r\n\r\n") + 4;
  ASSERT_EQ(bytes.find("HTTP/1.1 304 Not Modified\r\n"), first_end) << bytes;
  const auto second_end = bytes.find("\r\n\r\n", first_end) + 4;
  ASSERT_EQ(bytes.find("HTTP/1.1 200 OK\r\n"), second_end) << bytes;
  const std::string heads = bytes.substr(0, second_end);
  EXPECT_NE(heads.find("x-answer: none\r\n"), std::string::npos) << heads;
  for (const std::string_view field : {"content-length", "transfer-encoding"}) {
    EXPECT_EQ(heads.find(field), std::string::npos) << heads;
  }
  EXPECT_TRUE(eventually([&] { return server.probes().unsent_destroyed.load(); }));
  EXPECT_EQ(server.probes().unsent_pulls.load(), 0);
}

}  // namespace
}  // namespace qf::net::test
