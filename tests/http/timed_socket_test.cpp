// A connection's deadline: it closes the socket when it passes, whether it
// was moved later or earlier on the way, and never once cleared.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <vector>

#include "http/timed_socket.hpp"
#include "support/io_thread.hpp"

namespace qf::net::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Pair {
  tcp::socket client;
  tcp::socket server;
};

asio::awaitable<Pair> connected_pair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the kernel pick a free port. The acceptor listens as soon as it is built, so the
  // connect below completes through the backlog and the accept can be awaited after it, without a
  // second coroutine.
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return Pair{std::move(client), std::move(server)};
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Outcome {
  bool read_ok;
  bool timed_out;
  std::chrono::milliseconds after;
};

// Sets the deadlines in `steps` (a duration, or zero for "never"), then
// reads one byte that the peer sends after `send_after` (never when zero).
asio::awaitable<Outcome> read_with(std::vector<std::chrono::milliseconds> steps, std::chrono::milliseconds send_after) {
  auto pair = co_await connected_pair();
  // Only the server end moves out. The client stays in this frame and keeps the connection open,
  // so a failed read points to the deadline and not to a peer that closed.
  TimedSocket timed(std::move(pair.server));
  for (auto step : steps) {
    if (step == 0ms) {
      timed.expires_never();
    } else {
      timed.expires_after(step);
    }
  }
  if (send_after > 0ms) {
    // The writer runs beside the read and holds a reference to the client in this frame, so the
    // frame has to outlive the write; the short sleep before the return gives it that time.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&client = pair.client, send_after]() -> asio::awaitable<void> {
          co_await sleep_for(send_after);
          co_await asio::async_write(client, asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
  }
  const auto start = std::chrono::steady_clock::now();
  char byte;
  // A socket closed by its deadline shows up here as an error code; without as_tuple it would be
  // thrown and no Outcome returned.
  auto [ec, n] = co_await timed.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  co_await sleep_for(send_after > 0ms ? 10ms : 0ms);
  co_return Outcome{!ec && n == 1, timed.timed_out(), after};
}

// timed_out has to be the exact opposite of read_ok. In the moved-later and cleared cases the byte
// comes at 300 ms, so a first deadline of 50 ms still in force would close the socket before it.
TEST(TimedSocket, DeadlinesCloseTheSocketOnlyWhenTheyPass) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> steps;
    std::chrono::milliseconds send_after;
    bool read_ok;
  };
  const Case cases[] = {
      {"passes", {50ms}, 0ms, false},
      {"moved earlier", {10000ms, 50ms}, 0ms, false},
      {"moved later, data before it", {50ms, 2000ms}, 300ms, true},
      {"cleared", {50ms, 0ms}, 300ms, true},
      {"data in time", {2000ms}, 20ms, true},
  };
  test::IoThread io;
  for (const auto& c : cases) {
    const auto outcome = io.run([&] { return read_with(c.steps, c.send_after); }, 10s);
    EXPECT_EQ(outcome.read_ok, c.read_ok) << c.name;
    EXPECT_EQ(outcome.timed_out, !c.read_ok) << c.name;
    if (!c.read_ok) {
      // The bound lies between the two deadlines of the moved-earlier case, so waiting out the
      // first one, 10000 ms, fails here.
      EXPECT_LT(outcome.after, 5000ms) << c.name;
    }
  }
}

}  // namespace
}  // namespace qf::net::detail
