// Answers over h2c that carry no body by their status.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>

#include "http/h2_frame_client.hpp"
#include "http/listener.hpp"
#include "http/test_server.hpp"

namespace qf::net::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Probes {
  std::atomic<bool> stream_destroyed{false};
};

class OneChunk : public BodyStream {
 public:
  explicit OneChunk(std::shared_ptr<Probes> p) : probes_(std::move(p)) {}
  ~OneChunk() override { probes_->stream_destroyed = true; }
  asio::awaitable<BodyPiece> next() override {
    if (done_) co_return BodyPiece::end();
    done_ = true;
    co_return BodyPiece::chunk("never sent");
  }

 private:
  std::shared_ptr<Probes> probes_;
  bool done_ = false;
};

std::shared_ptr<Router> make_router(const std::shared_ptr<Probes>& probes) {
  auto router = std::make_shared<Router>();
  router->add("/fields", Methods::Any, [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, "text/plain", std::to_string(req.headers.size()));
  });
  router->add("/echo", Methods::Any, [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, "text/plain", std::to_string(req.body.size()));
  });
  router->add("/slow", Methods::Any, [](Request&) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Response::text(200, "text/plain", "late");
  });
  router->add("/no-content", Methods::Any, [probes](Request&) -> asio::awaitable<Response> {
    Response r;
    r.status = 204;
    r.stream = std::make_unique<OneChunk>(probes);
    co_return r;
  });
  router->add("/not-modified", Methods::Any, [](Request&) -> asio::awaitable<Response> {
    auto r = Response::text(304, "text/plain", "abc");
    r.headers.push_back({"etag", "\"1\""});
    co_return r;
  });
  router->add("/empty", Methods::Any, [](Request&) -> asio::awaitable<Response> {
    Response r;
    r.status = 204;
    co_return r;
  });
  return router;
}

// The real listener.
class ListenerServer {
 public:
  explicit ListenerServer(std::shared_ptr<Probes> probes) : listener_(make_router(probes), 1) {
    if (listener_.bind({asio::ip::make_address("127.0.0.1"), 0})) throw std::runtime_error("bind failed");
    listener_.start();
  }
  ~ListenerServer() { listener_.stop(); }
  unsigned short port() const { return listener_.local_endpoint().port(); }

 private:
  Listener listener_;
};

TEST(Http2Answers, BodilessStatusesEndWithTheirHead) {
  auto probes = std::make_shared<Probes>();
  ListenerServer server(probes);
  FrameClient client(server.port());
  const char* paths[] = {"/no-content", "/not-modified", "/empty"};
  std::uint32_t id = 1;
  for (const char* path : paths) {
    ASSERT_TRUE(client.send(header_frames(id, literal_fields(request_fields("GET", path)), true)));
    ASSERT_TRUE(client.wait([&] { return client.finished(id) != nullptr; })) << path;
    // Anything sent after the head would arrive before the next answer.
    ASSERT_TRUE(client.send(header_frames(id + 2, literal_fields(request_fields("GET", "/fields")), true)));
    ASSERT_TRUE(client.wait([&] { return client.finished(id + 2) != nullptr; })) << path;
    const auto& seen = client.streams()[id];
    EXPECT_TRUE(seen.head_ended_stream) << path;
    EXPECT_EQ(seen.data_frames, 0u) << path;
    EXPECT_EQ(seen.header("content-length"), nullptr) << path;
    id += 4;
  }
  EXPECT_EQ(client.streams()[5].status(), "304");
  EXPECT_NE(client.streams()[5].header("etag"), nullptr);
  EXPECT_TRUE(eventually([&] { return probes->stream_destroyed.load(); }));
}

}  // namespace
}  // namespace qf::net::test
