// Upstreams behind TLS that offer HTTP/2: concurrent exchanges share one
// connection, streamed bodies keep their backpressure, and an abandoned
// stream leaves the connection to the others.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "upstream/client_test_util.hpp"
#include "upstream/tls_front.hpp"
#include "http/listener.hpp"
#include "support/io_thread.hpp"

namespace qf::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Exchange;
using testing::exchange;
using testing::get;

constexpr std::size_t kPieceSize = 64 * 1024;
constexpr int kBurst = 100;  // exchanges at once: as many as one connection carries
constexpr int kPieces = 32;

// kPieces pieces of kPieceSize bytes, piece i made of the letter 'a' + i % 26.
class LetterPieces : public net::BodyStream {
 public:
  asio::awaitable<net::BodyPiece> next() override {
    if (step_ == kPieces) co_return net::BodyPiece::end();
    const char letter = static_cast<char>('a' + step_++ % 26);
    co_return net::BodyPiece::chunk(std::string(kPieceSize, letter));
  }

 private:
  int step_ = 0;
};

std::string letter_pieces() {
  std::string all;
  for (int i = 0; i < kPieces; ++i) all.append(kPieceSize, static_cast<char>('a' + i % 26));
  return all;
}

std::shared_ptr<net::Router> backend_routes(const std::shared_ptr<std::atomic<int>>& arrived) {
  auto router = std::make_shared<net::Router>();
  router->add("/echo", net::Methods::Post, [](net::Request& req) -> asio::awaitable<net::Response> {
    co_return net::Response::text(200, "text/plain", "v" + std::to_string(req.version) + " " + req.body);
  });
  // Answers once `kBurst` exchanges have arrived (or after 5 s), so that all
  // of a burst are in flight at once whatever the machine's speed.
  router->add("/hold", net::Methods::Any, [arrived](net::Request&) -> asio::awaitable<net::Response> {
    ++*arrived;
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && *arrived < kBurst; ++i) {
      poll.expires_after(10ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    co_return net::Response::text(200, "text/plain", "held");
  });
  router->add("/pieces", net::Methods::Any, [](net::Request&) -> asio::awaitable<net::Response> {
    net::Response r;
    r.headers.push_back({"Content-Type", "application/octet-stream"});
    r.stream = std::make_unique<LetterPieces>();
    co_return r;
  });
  return router;
}

// The cleartext backend (it speaks HTTP/1.1 and HTTP/2) behind the TLS front.
class Http2Upstream : public ::testing::Test {
 protected:
  Http2Upstream() : backend_(backend_routes(arrived_), 1) {
    if (auto ec = backend_.bind({asio::ip::make_address("127.0.0.1"), 0})) throw std::runtime_error(ec.message());
    backend_.start();
    front_ = std::make_unique<test::TlsFront>(backend_.local_endpoint().port());
    Settings settings;
    settings.total_timeout = 10s;
    settings.ca_file = front_->ca_file();
    client_ = *HttpClient::create(settings);
  }
  ~Http2Upstream() override { backend_.stop(); }

  Request post(const std::string& path, std::string body) {
    return Request{"POST", front_->url(path), {{"Content-Type", "text/plain"}}, std::move(body)};
  }

  std::shared_ptr<std::atomic<int>> arrived_ = std::make_shared<std::atomic<int>>(0);
  net::Listener backend_;
  std::unique_ptr<test::TlsFront> front_;
  std::shared_ptr<HttpClient> client_;
  test::IoThread io_;
};

// Eight exchanges at once, each answered with its own body.
void expect_concurrent_echoes(test::IoThread& io, HttpClient& client, test::TlsFront& front,
                              const std::string& version = "v20") {
  constexpr int kConcurrent = 8;
  std::vector<std::future<Exchange>> pending;
  for (int i = 0; i < kConcurrent; ++i) {
    Request request{"POST", front.url("/echo"), {{"Content-Type", "text/plain"}}, "request " + std::to_string(i)};
    pending.push_back(asio::co_spawn(io.context(), exchange(client, std::move(request)), asio::use_future));
  }
  for (int i = 0; i < kConcurrent; ++i) {
    ASSERT_EQ(pending[i].wait_for(10s), std::future_status::ready);
    Exchange result = pending[i].get();
    ASSERT_FALSE(result.failure) << result.failure->debug;
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.body, version + " request " + std::to_string(i));
  }
}

TEST_F(Http2Upstream, ConcurrentExchangesShareOneConnection) {
  // The first burst finds no connection yet; the second finds the pooled one.
  expect_concurrent_echoes(io_, *client_, *front_);
  expect_concurrent_echoes(io_, *client_, *front_);
  EXPECT_EQ(front_->connections_accepted(), 1u);
  EXPECT_EQ(front_->protocols(), std::vector<std::string>{"h2"});
}

TEST_F(Http2Upstream, AnUpstreamWithoutHttp2GetsAConnectionPerConcurrentExchange) {
  test::TlsFront http11_only(backend_.local_endpoint().port(), false);
  Settings settings;
  settings.total_timeout = 10s;
  settings.ca_file = http11_only.ca_file();
  auto client = *HttpClient::create(settings);
  expect_concurrent_echoes(io_, *client, http11_only, "v11");
  EXPECT_EQ(http11_only.connections_accepted(), 8u);
  EXPECT_EQ(http11_only.protocols(), std::vector<std::string>(8, "http/1.1"));
}

TEST_F(Http2Upstream, AHundredConcurrentExchangesShareOneConnection) {
  // The backend allows 100 concurrent streams a connection.
  std::vector<std::future<Exchange>> pending;
  for (int i = 0; i < kBurst; ++i) {
    pending.push_back(asio::co_spawn(io_.context(), exchange(*client_, get(front_->url("/hold"))), asio::use_future));
  }
  for (auto& result : pending) {
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    Exchange held = result.get();
    ASSERT_FALSE(held.failure) << held.failure->debug;
    EXPECT_EQ(held.body, "held");
  }
  EXPECT_EQ(front_->connections_accepted(), 1u);
}

TEST_F(Http2Upstream, StreamedBodyIsPulledPieceByPieceAndAnAbandonedStreamSparesTheConnection) {
  // Pulled slowly: the upstream may only run ahead as far as curl's window lets it.
  auto whole = io_.run([&]() -> asio::awaitable<std::string> {
    auto response = co_await client_->send(get(front_->url("/pieces")));
    if (!response) throw std::runtime_error(response.error().debug);
    std::string body;
    for (;;) {
      auto chunk = co_await (*response)->next_chunk();
      if (!chunk) throw std::runtime_error(chunk.error().debug);
      if (!*chunk) break;
      body += **chunk;
      asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return body;
  });
  EXPECT_TRUE(whole == letter_pieces()) << "got " << whole.size() << " bytes";

  // A stream abandoned after its first chunk is reset on its own; the next
  // exchange still runs on the same connection.
  io_.run([&]() -> asio::awaitable<void> {
    auto response = co_await client_->send(get(front_->url("/pieces")));
    if (!response) throw std::runtime_error(response.error().debug);
    auto chunk = co_await (*response)->next_chunk();
    if (!chunk || !*chunk || (*chunk)->empty()) throw std::runtime_error("no first chunk");
  });
  auto after = io_.run([&]() { return exchange(*client_, post("/echo", "after")); });
  ASSERT_FALSE(after.failure) << after.failure->debug;
  EXPECT_EQ(after.body, "v20 after");
  EXPECT_EQ(front_->connections_accepted(), 1u);
}

TEST_F(Http2Upstream, RequestsWaitingForAFailedFirstConnectionFailOnTheirOwn) {
  Settings settings;
  settings.total_timeout = 10s;  // the system's certificates only: ours is unknown there
  auto strict = *HttpClient::create(settings);
  std::vector<std::future<Exchange>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(asio::co_spawn(io_.context(), exchange(*strict, post("/echo", "x")), asio::use_future));
  }
  for (auto& result : pending) {
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    Exchange failed = result.get();
    ASSERT_TRUE(failed.failure);
    EXPECT_FALSE(failed.sent);
    EXPECT_TRUE(failed.failure->connect) << failed.failure->debug;
  }
}

TEST(Http2UpstreamWait, ARequestWaitingForTheFirstConnectionCanBeCancelled) {
  // Accepts connections and never answers: the first request stays connecting.
  asio::io_context silent_context;
  asio::ip::tcp::acceptor silent(silent_context, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  Settings settings;
  settings.connect_timeout = 10s;
  auto client = *HttpClient::create(settings);
  test::IoThread io;

  auto first = asio::co_spawn(io.context(), exchange(*client, get(url)), asio::use_future);
  // The outcome crosses threads as a value: an exception would be shared
  // between the loop's thread and this one.
  auto outcome = [&]() -> asio::awaitable<boost::system::error_code> {
    try {
      co_await exchange(*client, get(url));
    } catch (const boost::system::system_error& e) {
      co_return e.code();
    }
    co_return boost::system::error_code();
  };
  asio::cancellation_signal cancel;
  auto second = asio::co_spawn(io.context(), outcome(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  asio::post(io.context(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get(), asio::error::operation_aborted);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
}

}  // namespace
}  // namespace qf::client
