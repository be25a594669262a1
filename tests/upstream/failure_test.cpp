// Failed and abandoned exchanges: the kind flags and texts of each failure,
// and cancellation or dropping closing the server's connection.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <future>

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

// Holds the connection open without a reply until the client closes it. The 10 s limit exceeds the
// clients' 1 s timeout, yet keeps a handler from waiting forever.
void never_answer(const RecordedRequest&, Connection& c) { c.wait_peer_closed(10s); }

class HttpClientFailure : public testing::EngineTest {};
QF_FOR_BOTH_ENGINES(HttpClientFailure);

TEST_P(HttpClientFailure, NoResponseHead) {
  FakeServer silent(never_answer);
  const auto refused = fmt::format("http://127.0.0.1:{}/v1/chat/completions", test::unused_port());
  struct Case {
    std::string name;
    std::string url;
    bool connect;
    bool timeout;
    std::string message;
    // An empty text means only that some cause must exist, not what it says.
    std::string cause;
  };
  // The cases cover connect alone, timeout alone and neither flag, so a failure that set both or
  // mixed them up would be noticed.
  const Case cases[] = {
      {"refused", refused, true, false, fmt::format("error sending request for url ({})", refused),
       "Couldn't connect to server"},
      {"never answers", silent.url() + "/slow", false, true,
       fmt::format("error sending request for url ({}/slow)", silent.url()), "Timeout was reached"},
      {"unsupported scheme", "ftp://127.0.0.1/x", false, false, "builder error for url (ftp://127.0.0.1/x)", ""},
  };
  auto client = make_client(1s);
  test::IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = io.run([&]() { return exchange(*client, get(c.url)); });
    ASSERT_FALSE(result.sent);
    ASSERT_TRUE(result.failure);
    const Failure& f = *result.failure;
    EXPECT_EQ(f.connect, c.connect);
    EXPECT_EQ(f.timeout, c.timeout);
    EXPECT_FALSE(f.body);
    EXPECT_FALSE(f.decode);
    EXPECT_EQ(f.message, c.message);
    // Guards the front() calls below, which are undefined on an empty list.
    ASSERT_FALSE(f.causes.empty());
    if (!c.cause.empty()) {
      EXPECT_EQ(f.causes.front(), c.cause);
    }
    // Searching backwards from position 0 can match only there, which makes this a starts-with
    // test: the chain opens with the message, an arrow and the first cause, and further causes may
    // follow.
    EXPECT_EQ(failure_chain(f).rfind(f.message + " → " + f.causes.front(), 0), 0u) << failure_chain(f);
    EXPECT_NE(f.debug.find(c.url), std::string::npos) << f.debug;
  }
}

TEST_P(HttpClientFailure, RefusedConnectionNamesTheDetail) {
  auto client = make_client(1s);
  test::IoThread io;
  auto port = test::unused_port();
  auto result = io.run([&]() { return exchange(*client, get(fmt::format("http://127.0.0.1:{}/", port))); });
  ASSERT_TRUE(result.failure);
  const std::string chain = failure_chain(*result.failure);
  // Looks for a part of the chain only, so curl may put other text around it.
  EXPECT_NE(chain.find(fmt::format("Failed to connect to 127.0.0.1 port {}", port)), std::string::npos) << chain;
}

TEST_P(HttpClientFailure, BodyBrokenAfterTheHead) {
  struct Case {
    std::string name;
    test::Handler handler;
    bool timeout;
  };
  const Case cases[] = {
      {"closed mid-body",
       [](const RecordedRequest&, Connection& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
         // Ten of the promised 100 bytes have gone out, so the client must report this close as an
         // error and not as the end of the body.
         c.close();
       },
       false},
      {"stalled mid-body",
       [](const RecordedRequest&, Connection& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
         // Keeps the connection open after the same ten bytes, leaving the client's 1 s timeout as
         // what ends the exchange.
         c.wait_peer_closed(10s);
       },
       true},
  };
  auto client = make_client(1s);
  test::IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler is fixed when a server is built, so each case gets a server of its own while the
    // client is shared.
    FakeServer server(c.handler);
    auto result = io.run([&]() { return exchange(*client, get(server.url() + "/")); });
    // The head did arrive, so sent and the status stay valid beside the failure; only the body
    // flag tells where it broke.
    ASSERT_TRUE(result.sent);
    EXPECT_EQ(result.status, 200u);
    ASSERT_TRUE(result.failure);
    EXPECT_TRUE(result.failure->body);
    EXPECT_FALSE(result.failure->connect);
    EXPECT_EQ(result.failure->timeout, c.timeout);
    EXPECT_EQ(result.failure->message, "error reading a body from connection");
  }
}

TEST_P(HttpClientFailure, CancelledSendThrowsAbortedAndClosesTheConnection) {
  FakeServer server(never_answer);
  auto client = make_client();
  test::IoThread io;
  boost::asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> ended;
  // A cancellation signal is not thread-safe, so the slot is bound on the loop's thread, where the
  // emit below is posted as well.
  boost::asio::post(io.context(), [&] {
    boost::asio::co_spawn(
        io.context(),
        [&]() -> boost::asio::awaitable<void> { co_await client->send(get(server.url() + "/hang")); },
        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended.set_value(e); }));
  });
  // Waits until the request has reached the server, so that the cancellation hits an exchange in
  // flight and not one still to start.
  ASSERT_TRUE(server.wait_for_requests(1));
  boost::asio::post(io.context(), [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  auto outcome = ended.get_future();
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  try {
    // A null pointer means that send ended without an exception, which falls through to the
    // failure below.
    if (auto e = outcome.get()) std::rethrow_exception(e);
    ADD_FAILURE() << "send completed although cancelled";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  EXPECT_TRUE(server.wait_for_closed_by_peer(1));
}

TEST_P(HttpClientFailure, DroppingAHalfReadResponseClosesTheConnection) {
  FakeServer server([](const RecordedRequest&, Connection& c) {
    // Sends 10 of 1000 bytes and then waits, so the server does not close first.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst part");
    c.wait_peer_closed(10s);
  });
  auto client = make_client();
  test::IoThread io;
  auto first = io.run([&]() -> boost::asio::awaitable<std::string> {
    auto response = co_await client->send(get(server.url() + "/"));
    if (!response) throw std::runtime_error(response.error().debug);
    auto piece = co_await (*response)->next_chunk();
    if (!piece || !piece->has_value()) throw std::runtime_error("no first chunk");
    co_return **piece;  // the response goes away here, half read
  });
  EXPECT_EQ(first, "first part");
  // With 990 bytes outstanding the connection cannot serve another request. The client itself is
  // still alive, so dropping the response must be what closed it.
  EXPECT_TRUE(server.wait_for_closed_by_peer(1));
}

}  // namespace
}  // namespace qf::client
