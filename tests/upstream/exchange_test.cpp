// Successful exchanges through real loopback servers: pooling, request and
// response heads as given, bodies byte for byte, streaming, backpressure and
// use from several io_context threads.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <thread>

#include "upstream/client_test_util.hpp"
#include "support/fake_server.hpp"
#include "support/io_thread.hpp"

namespace qf::client {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::get;
using qf::test::Connection;
using qf::test::FakeServer;
using qf::test::RecordedRequest;

// Adds nothing to EngineTest. GoogleTest groups cases by fixture class, so this type keeps the
// exchange cases a suite of their own.
class HttpClientExchange : public testing::EngineTest {};
QF_FOR_BOTH_ENGINES(HttpClientExchange);

TEST_P(HttpClientExchange, SequentialRequestsReuseOnePooledConnection) {
  FakeServer server([](const RecordedRequest& r, Connection& c) { test::respond(c, 200, {}, "echo " + r.target); });
  auto client = make_client();
  test::IoThread io;
  for (const char* path : {"/first", "/second"}) {
    auto result = io.run([&]() { return exchange(*client, get(server.url() + path)); });
    // GoogleTest evaluates the streamed text only when the assertion fails, so failure is
    // dereferenced only when it is set.
    ASSERT_FALSE(result.failure) << result.failure->debug;
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.body, std::string("echo ") + path);
  }
  // Two requests over one accepted connection prove the reuse; a client that reconnected for the
  // second path would give 2.
  EXPECT_EQ(server.connections_accepted(), 1u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 1u);
}

TEST_P(HttpClientExchange, IdlePooledConnectionIsClosedAfterTheIdleTime) {
  FakeServer server;
  // The this-> is needed: a plain settings() here would name the variable being declared, not the
  // fixture's method.
  Settings settings = this->settings();
  settings.idle_timeout = 1s;
  auto client = HttpClient::create(settings);
  ASSERT_TRUE(client);
  test::IoThread io;
  auto result = io.run([&]() { return exchange(**client, get(server.url() + "/")); });
  ASSERT_FALSE(result.failure) << result.failure->debug;
  // The client and its loop are still alive here, so the close the server sees comes from the one
  // second idle limit and not from teardown. The 5 s bound leaves room for a slow machine.
  EXPECT_TRUE(server.wait_for_closed_by_peer(1, 5s));
}

TEST_P(HttpClientExchange, ResponseHeadersKeepOrderAndRepeatsAndSkipInterimHeads) {
  FakeServer server([](const RecordedRequest&, Connection& c) {
    // A complete interim head, ended by its own blank line. Its status must not replace the 429
    // that follows, and its Link header must not turn up among the response headers.
    c.write("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n");
    c.send(
        "HTTP/1.1 429 Too Many Requests\r\nx-ratelimit-b: 2\r\nSet-Cookie: a=1\r\nx-ratelimit-a: 1\r\n"
        "Set-Cookie: b=2\r\nContent-Length: 2\r\n\r\n{}");
  });
  auto client = make_client();
  test::IoThread io;
  auto result = io.run([&]() { return exchange(*client, get(server.url() + "/")); });
  ASSERT_FALSE(result.failure) << result.failure->debug;
  EXPECT_EQ(result.status, 429u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : result.headers) got.emplace_back(h.name, h.value);
  // Comparing whole vectors checks order, spelling of names and both Set-Cookie entries at once. A
  // map-like store would merge or reorder them.
  std::vector<std::pair<std::string, std::string>> want{
      {"x-ratelimit-b", "2"}, {"Set-Cookie", "a=1"}, {"x-ratelimit-a", "1"}, {"Set-Cookie", "b=2"},
      {"Content-Length", "2"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(result.body, "{}");
}

TEST_P(HttpClientExchange, RequestGoesOutExactlyAsGiven) {
  // The explicit length is needed because the first byte is a NUL, at which a plain C string would
  // end and leave the body empty. The 13 covers the twelve bytes written out plus the literal's
  // own terminating NUL.
  std::string binary("\x00\x01{\"a\":1}\xff\r\n", 13);
  struct Case {
    std::string method;
    std::optional<std::string> body;
    net::Headers headers;
  };
  const Case cases[] = {
      {"POST", binary, {{"content-type", "application/json"}, {"authorization", "Bearer k"}, {"x-dup", "1"}, {"x-dup", "2"}}},
      {"POST", std::string(1536 * 1024, 'b'), {}},  // large enough for curl to want "Expect: 100-continue"
      {"POST", std::nullopt, {{"user-agent", "qf-test"}}},
      {"PUT", std::string("put body"), {{"Accept", "text/plain"}}},
      {"DELETE", std::nullopt, {}},
      {"GET", std::nullopt, {{"x-empty", ""}}},
  };
  FakeServer server;
  auto client = make_client();
  test::IoThread io;
  // All cases run through one client, so anything left over from an earlier request shows up in a
  // later one. After the PUT with its 8-byte body and Accept header, for example, the DELETE must
  // arrive with neither.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.headers.size()) + " headers");
    auto result = io.run([&]() { return exchange(*client, Request{c.method, server.url() + "/v1/x?q=1", c.headers, c.body}); });
    ASSERT_FALSE(result.failure) << result.failure->debug;
    auto recorded = server.requests().back();
    EXPECT_EQ(recorded.method, c.method);
    EXPECT_EQ(recorded.target, "/v1/x?q=1");
    // An absent body and an empty one look the same to the server, so nullopt is compared as "".
    EXPECT_EQ(recorded.body, c.body.value_or(""));
    // Only the given headers, in order, beside the framing ones curl must send.
    net::Headers sent;
    // Anything curl adds by itself, such as a default Accept, stays in the list and breaks the
    // size check below.
    for (const auto& h : recorded.headers) {
      if (h.name != "Host" && h.name != "Content-Length") sent.push_back(h);
    }
    // Must be fatal, because the loop indexes both lists by the same i.
    ASSERT_EQ(sent.size(), c.headers.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].name, c.headers[i].name);
      EXPECT_EQ(sent[i].value, c.headers[i].value);
    }
    EXPECT_EQ(recorded.count("Expect"), 0u);
  }
}

// Easy handles are reused: one that read through a small receive buffer must
// never serve a transfer expecting the default size, nor the other way round.
TEST_P(HttpClientExchange, ReceiveBufferSizesAlternateOnOnePoolWithBodiesIntact) {
  const std::string large(100 * 1024, 'r');
  // The handler holds large by reference, so large has to be declared before the server and
  // thereby outlive it.
  FakeServer server([&](const RecordedRequest& r, Connection& c) { test::respond(c, 200, {}, large + r.target); });
  auto client = make_client();
  test::IoThread io;
  for (int i = 0; i < 6; ++i) {
    auto request = get(server.url() + "/" + std::to_string(i));
    // Even rounds ask for 1024 bytes and odd ones pass 0 for the default size, so each round after
    // the first follows one of the other size.
    request.receive_buffer = i % 2 == 0 ? 1024 : 0;
    request.body = std::string(3000, 'q');
    request.method = "POST";
    SCOPED_TRACE(request.receive_buffer);
    auto result = io.run([&]() { return exchange(*client, request); });
    ASSERT_FALSE(result.failure) << result.failure->debug;
    // The path at the end differs per round, so a body left from an earlier round could not pass.
    EXPECT_EQ(result.body, large + "/" + std::to_string(i));
    EXPECT_EQ(server.requests().back().body, std::string(3000, 'q'));
  }
}

// A chunked body read through a small first read and then in bursts: the
// pads move where the reads end over a whole chunk (66 bytes with its
// framing), so some end inside a size line or its line end.
TEST_P(HttpClientExchange, ChunkedBodyIsIntactWhereverItsReadsEnd) {
  // 60 data bytes are "3c" in hex, so a chunk takes 2 + 2 bytes for the size line, 60 for data and
  // 2 for the closing line end: 66.
  constexpr int kChunkSpan = 66;
  std::string expected;
  std::string chunked;
  for (int i = 0; i < 400; ++i) {
    // Neighbouring chunks carry different letters, so a lost, repeated or swapped chunk changes
    // the result.
    const std::string data(60, static_cast<char>('a' + i % 26));
    expected += data;
    chunked += test::chunk(data);
  }
  chunked += test::chunk("");
  FakeServer server([&](const RecordedRequest& r, Connection& c) {
    // The target carries the pad length: "/17" becomes 17 and puts 17 letters into X-Pad, moving
    // all later bytes by as much.
    const std::string pad(static_cast<std::size_t>(std::stoi(r.target.substr(1))), 'p');
    c.send("HTTP/1.1 200 OK\r\nX-Pad: " + pad + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked);
  });
  auto client = make_client();
  test::IoThread io;
  // Pads 0 to 65 shift the chunks by one byte at a time through every offset; 66 would line up
  // with the chunk borders as 0 does.
  for (int pad = 0; pad < kChunkSpan; ++pad) {
    auto request = get(server.url() + "/" + std::to_string(pad));
    request.receive_buffer = 1024;
    SCOPED_TRACE(pad);
    auto result = io.run([&]() { return exchange(*client, request); });
    ASSERT_FALSE(result.failure) << result.failure->debug;
    EXPECT_EQ(result.body, expected);
  }
}

TEST_P(HttpClientExchange, StreamedBodyArrivesChunkByChunk) {
  test::Signal first_received;
  FakeServer stream_server([&](const RecordedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.send(test::chunk("data: one\n\n"));
    // The second event is held back until the client has the first in hand. A client that
    // collected the whole body before handing out any would never raise the signal.
    if (!c.wait(first_received)) return;
    c.send(test::chunk("data: two\n\n"));
    c.sleep(50ms);
    c.send(test::chunk("data: [DONE]\n\n") + test::chunk(""));
  });
  auto client = make_client();
  test::IoThread io;
  auto chunks = io.run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto response = co_await client->send(get(stream_server.url() + "/stream"));
    if (!response) throw std::runtime_error(response.error().debug);
    for (;;) {
      auto piece = co_await (*response)->next_chunk();
      if (!piece) throw std::runtime_error(piece.error().debug);
      // Two layers are checked: the outer one holds an error, and an empty inner optional marks
      // the regular end of the body.
      if (!piece->has_value()) break;
      out.push_back(**piece);
      first_received.raise();
    }
    co_return out;
  });
  // Only the first event is sure to come alone; the later two may be joined into one piece, so the
  // test asks for two pieces and not three.
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks.front(), "data: one\n\n");
  std::string all;
  for (const auto& c : chunks) all += c;
  EXPECT_EQ(all, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
}

TEST_P(HttpClientExchange, UnpulledBodyPausesTheTransfer) {
  constexpr std::size_t kTotal = 32 * 1024 * 1024;
  // Atomic because the server's handler adds to it while the test's thread reads it.
  std::atomic<std::size_t> written{0};
  FakeServer server([&](const RecordedRequest&, Connection& c) {
    c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kTotal));
    std::string piece(64 * 1024, 'x');
    for (std::size_t i = 0; i < kTotal / piece.size(); ++i) {
      // Marks the first byte of each of the 512 pieces with a letter that depends on its position,
      // for the check at the end.
      piece[0] = static_cast<char>('a' + i % 26);
      if (!c.send(piece)) return;
      written += piece.size();
    }
  });
  auto client = make_client(60s);
  test::IoThread io;
  // Lives outside the coroutine so that the unread response survives between the two runs.
  std::unique_ptr<Response> response;
  io.run([&]() -> boost::asio::awaitable<bool> {
    auto sent = co_await client->send(get(server.url() + "/big"));
    if (!sent) throw std::runtime_error(sent.error().debug);
    response = std::move(*sent);
    co_return true;
  });
  // Without a bound the whole body would be read into memory by now; with it,
  // the server stays stuck behind full socket buffers.
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(written.load(), kTotal);
  auto body = io.run([&]() -> boost::asio::awaitable<std::string> {
    auto all = co_await response->read_all();
    // Destroys the response while still running on the loop that drives its transfer, and before
    // the throw, so that the failing path does so too.
    response.reset();
    if (!all) throw std::runtime_error(all.error().debug);
    co_return std::move(*all);
  }, 60s);
  ASSERT_EQ(body.size(), kTotal);
  for (std::size_t i = 0; i < kTotal / (64 * 1024); ++i) {
    // Samples the marks: piece 27 starts at byte 1769472 and must hold 'b', as 27 % 26 is 1.
    ASSERT_EQ(body[i * 64 * 1024], static_cast<char>('a' + i % 26)) << "piece " << i;
  }
}

TEST_P(HttpClientExchange, TwoIoThreadsSendConcurrentlyEachWithItsOwnPool) {
  FakeServer server([](const RecordedRequest& r, Connection& c) {
    c.sleep(20ms);
    test::respond(c, 200, {}, r.target);
  });
  auto client = make_client();
  test::IoThread first;
  test::IoThread second;
  auto run_three = [&](test::IoThread& io, std::string prefix) {
    // io.run blocks until its exchange ends, so each loop needs a caller thread of its own for the
    // two to overlap. The prefix is captured by value because the parameter is gone once run_three
    // returns.
    return std::async(std::launch::async, [&io, &client, &server, prefix] {
      std::vector<std::string> bodies;
      for (int i = 0; i < 3; ++i) {
        auto result = io.run([&]() { return exchange(*client, get(server.url() + prefix + std::to_string(i))); });
        // A failure's text takes the body's place, so the comparison below prints it.
        bodies.push_back(result.failure ? result.failure->debug : result.body);
      }
      return bodies;
    });
  };
  auto a = run_three(first, "/a");
  auto b = run_three(second, "/b");
  EXPECT_EQ(a.get(), (std::vector<std::string>{"/a0", "/a1", "/a2"}));
  EXPECT_EQ(b.get(), (std::vector<std::string>{"/b0", "/b1", "/b2"}));
  EXPECT_EQ(server.requests().size(), 6u);
  // Each thread sends its three requests one after another and needs one connection; a pool for
  // each loop makes that two for six requests.
  EXPECT_EQ(server.connections_accepted(), 2u);
}

}  // namespace
}  // namespace qf::client
