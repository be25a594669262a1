// Pooled connections the upstream closes: a request written on a reused
// connection that is closed before any byte of the answer goes out again on
// a fresh one; once any answer byte arrived, it never does.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <random>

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

class HttpClientReuse : public testing::EngineTest {};
QF_FOR_BOTH_ENGINES(HttpClientReuse);

// The server echoes the target as the body, so an answer that belongs to another request shows up
// as a problem too. Random pauses on both sides let closes fall before, during and after the next
// request.
TEST_P(HttpClientReuse, EveryExchangeSucceedsWhileTheServerClosesIdleConnectionsAtRandom) {
  // pause() is called from the server's handler and from the client's coroutine, and the generator
  // can't be shared between threads without a lock.
  std::mutex mutex;
  std::mt19937 random(17);
  auto pause = [&] {
    std::lock_guard lock(mutex);
    // Gives 0 to 3 ms. The server takes 3 to mean "keep the connection open", so it closes after
    // 0, 1 or 2 ms.
    return std::chrono::milliseconds(random() % 4);
  };
  FakeServer server([&](const RecordedRequest& r, Connection& c) {
    test::respond(c, 200, {}, r.target);
    // Closes an idle connection some time after the answer, or keeps it.
    const auto wait = pause();
    if (wait.count() == 3) return;
    c.sleep(wait);
    c.close();
  });
  auto client = make_client();
  test::IoThread io;
  auto problems = io.run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    // Problems are collected and reported after the run, as the fatal gtest assertions use a plain
    // return, which a coroutine doesn't allow.
    std::vector<std::string> out;
    boost::asio::steady_timer gap(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 150; ++i) {
      const std::string target = "/r" + std::to_string(i);
      auto result = co_await exchange(*client, get(server.url() + target));
      if (result.failure) {
        out.push_back(target + ": " + result.failure->debug);
      } else if (result.body != target) {
        out.push_back(target + ": answered " + result.body);
      }
      gap.expires_after(pause());
      co_await gap.async_wait(boost::asio::use_awaitable);
    }
    co_return out;
  }, 60s);
  for (const auto& problem : problems) ADD_FAILURE() << problem;
  // More than one connection shows that closes really forced the client to reconnect.
  EXPECT_GT(server.connections_accepted(), 1u);
}

// The server drops "/second" only on connection 1, so the repeat on connection 2 is answered and
// the caller sees no failure.
TEST_P(HttpClientReuse, ARequestLostOnAReusedConnectionGoesOutOnceMore) {
  FakeServer server([](const RecordedRequest& r, Connection& c) {
    // The second request on the first connection finds it closing.
    if (r.connection == 1 && r.target == "/second") {
      c.close();
      return;
    }
    test::respond(c, 200, {}, r.target);
  });
  auto client = make_client();
  test::IoThread io;
  for (const char* target : {"/first", "/second"}) {
    auto result = io.run([&]() { return exchange(*client, get(server.url() + target)); });
    ASSERT_FALSE(result.failure) << result.failure->debug;
    EXPECT_EQ(result.body, target);
  }
  // Three requests: "/first" and "/second" on the first connection, then "/second" again on the
  // second.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_P(HttpClientReuse, ARequestIsNeverSentAgainOnceAnAnswerByteArrived) {
  FakeServer server([](const RecordedRequest& r, Connection& c) {
    if (r.target == "/second") {
      // Breaks off inside a header name: some bytes have arrived, but no complete answer.
      c.send("HTTP/1.1 200 OK\r\nContent-Le");
      c.close();
      return;
    }
    test::respond(c, 200, {}, r.target);
  });
  auto client = make_client();
  test::IoThread io;
  auto first = io.run([&]() { return exchange(*client, get(server.url() + "/first")); });
  ASSERT_FALSE(first.failure) << first.failure->debug;
  auto second = io.run([&]() { return exchange(*client, get(server.url() + "/second")); });
  EXPECT_TRUE(second.failure);
  // "/first" and a single "/second"; a repeat would make it 3.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace qf::client
