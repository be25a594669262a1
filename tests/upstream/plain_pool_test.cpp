// The plain engine's pool on its own: the cap on idle connections, the
// resolver answers' lifetime, and what take() refuses to hand out.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "upstream/plain_pool.hpp"

namespace qf::client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The pool key most tests share; nothing connects to it, since the sockets are only opened.
constexpr auto kOrigin = "127.0.0.1:9";

// An open, unconnected socket: enough for the pool, which only checks that
// a connection is still open.
std::shared_ptr<PlainConnection> open_connection(asio::io_context& ioc, const std::string& origin = kOrigin) {
  auto connection = std::make_shared<PlainConnection>(ioc);
  connection->socket.open(tcp::v4());
  connection->origin = origin;
  return connection;
}

// Gives back 44 connections more than the cap, then checks which survive, how they are looked up
// and that shutdown is final.
TEST(PlainPool, KeepsAtMostTheIdleCapAndHandsOutTheNewestFirst) {
  asio::io_context ioc;
  auto pool = std::make_shared<PlainPool>(ioc);
  std::shared_ptr<PlainConnection> last;
  for (std::size_t i = 0; i < PlainPool::kMaxIdleConnections + 44; ++i) {
    auto connection = open_connection(ioc);
    // Index cap - 1 is the last connection that still fits. Expecting it back from take() shows
    // that the 44 after it were turned away rather than replacing older ones.
    if (i == PlainPool::kMaxIdleConnections - 1) last = connection;
    pool->give_back(std::move(connection), 30s);
  }
  EXPECT_EQ(pool->idle_count(), PlainPool::kMaxIdleConnections);

  auto taken = pool->take(kOrigin);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken, last);
  EXPECT_TRUE(taken->reused);
  EXPECT_EQ(pool->idle_count(), PlainPool::kMaxIdleConnections - 1);
  // The pool still holds cap - 1 connections here, but none for this origin, so the lookup has to
  // go by origin.
  EXPECT_EQ(pool->take("127.0.0.1:10"), nullptr);

  pool->shutdown();
  EXPECT_EQ(pool->idle_count(), 0u);
  pool->give_back(open_connection(ioc), 30s);
  EXPECT_EQ(pool->idle_count(), 0u);
}

TEST(PlainPool, TakeSkipsConnectionsClosedWhileIdle) {
  asio::io_context ioc;
  auto pool = std::make_shared<PlainPool>(ioc);
  auto open = open_connection(ioc);
  auto closed = open_connection(ioc);
  pool->give_back(open, 30s);
  pool->give_back(closed, 30s);
  // Closed after being given back, so the pool already holds it, and as the newest entry it is the
  // first candidate for take().
  closed->close();
  EXPECT_EQ(pool->take(kOrigin), open);
  EXPECT_EQ(pool->take(kOrigin), nullptr);
  // Zero means the closed connection was dropped on the way, not just passed over and left in the
  // count.
  EXPECT_EQ(pool->idle_count(), 0u);
  pool->give_back(closed, 30s);  // a closed connection is not kept
  EXPECT_EQ(pool->idle_count(), 0u);
}

TEST(PlainPool, IdleConnectionsAreClosedOnceTheirIdleTimePassed) {
  asio::io_context ioc;
  auto pool = std::make_shared<PlainPool>(ioc);
  pool->give_back(open_connection(ioc), 1s);
  pool->give_back(open_connection(ioc, "127.0.0.1:10"), 1s);
  EXPECT_EQ(pool->idle_count(), 2u);
  // The idle time is 1 s, so this runs the io_context 500 ms beyond it, and both origins must be
  // empty afterwards.
  ioc.run_for(1500ms);
  EXPECT_EQ(pool->idle_count(), 0u);
  EXPECT_EQ(pool->take(kOrigin), nullptr);
  pool->shutdown();
}

TEST(PlainPool, ResolverAnswersExpireAfterTheirLifetime) {
  asio::io_context ioc;
  // The second argument is the lifetime of a resolver answer, kept short so that the sleep below
  // outlasts it.
  auto pool = std::make_shared<PlainPool>(ioc, 50ms);
  const PlainPool::Endpoints endpoints{tcp::endpoint(asio::ip::make_address("::1"), 8081),
                                       tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8081)};
  EXPECT_EQ(pool->resolved("localhost:8081"), nullptr);
  pool->remember("localhost:8081", endpoints);
  const auto* kept = pool->resolved("localhost:8081");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, endpoints);  // in the resolver's order: ::1 first
  // The io_context never runs in this test, so the expiry has to be noticed by the lookup itself
  // and can't depend on a timer handler.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(pool->resolved("localhost:8081"), nullptr);
  pool->shutdown();
}

}  // namespace
}  // namespace qf::client
