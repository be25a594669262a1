// The listener's graceful shutdown and router swap, through real connections:
// drain() refuses new connections, streams in flight are counted and cut()
// ends them (HTTP/1.1 breaks the chunked body off, HTTP/2 resets the stream),
// telling each stream it was cut; replace_router() serves later requests of
// an open connection through the new router.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "clients.hpp"
#include "http/listener.hpp"
#include "support/raw_connection.hpp"
#include "test_server.hpp"

namespace qf::net::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Shared by the test and the streams it causes; atomic because the listener may run the streams on
// another thread than the test body.
struct CutProbes {
  std::atomic<int> started{0};
  std::atomic<int> cut{0};
};

// A stream that sends one piece and then waits until it is cancelled.
class WaitingStream final : public BodyStream {
 public:
  explicit WaitingStream(std::shared_ptr<CutProbes> probes) : probes_(std::move(probes)) {}
  asio::awaitable<BodyPiece> next() override {
    if (!sent_) {
      sent_ = true;
      ++probes_->started;
      co_return BodyPiece::chunk("first\n");
    }
    // A timer set to the largest time point does not expire, so only cancellation ends the wait.
    // With use_awaitable that surfaces as an exception, and the end piece below is not reached.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return BodyPiece::end();
  }
  void cut() override { ++probes_->cut; }

 private:
  std::shared_ptr<CutProbes> probes_;
  bool sent_ = false;
};

// `probes` may stay null only while nobody requests /wait, because WaitingStream dereferences it
// on its first piece.
std::shared_ptr<Router> text_router(std::string text, std::shared_ptr<CutProbes> probes = nullptr) {
  auto router = std::make_shared<Router>();
  router->add("/text", Methods::Get, [text](Request&) -> asio::awaitable<Response> {
    co_return Response::text(200, "text/plain", text);
  });
  router->add("/wait", Methods::Get, [probes](Request&) -> asio::awaitable<Response> {
    Response r;
    r.headers.push_back({"content-type", "text/plain"});
    r.stream = std::make_unique<WaitingStream>(probes);
    co_return r;
  });
  return router;
}

// Port 0 lets the system pick a free port, so the real number can be read only after the bind.
unsigned short start(Listener& listener) {
  EXPECT_FALSE(listener.bind({asio::ip::make_address("127.0.0.1"), 0}));
  listener.start();
  return listener.local_endpoint().port();
}

TEST(ListenerDrain, CutEndsStreamsOverBothProtocols) {
  auto probes = std::make_shared<CutProbes>();
  Listener listener(text_router("one", probes), 2);
  const auto port = start(listener);
  qf::test::RawConnection h1(port);
  // Seeing the first piece proves that the stream is running before the drain starts; otherwise
  // the request itself might be refused.
  ASSERT_TRUE(h1.send(qf::test::get_request("/wait")) && h1.read_until("first\n", 5s)) << h1.received();
  // -N turns off curl's output buffering, without which "first\n" could sit inside curl while the
  // stream is idle.
  Process h2(curl_h2({"-N", "http://127.0.0.1:" + std::to_string(port) + "/wait"}));
  ASSERT_TRUE(h2.read_until("first\n"));
  ASSERT_TRUE(eventually([&] { return listener.in_flight() == 2; }));

  listener.drain();
  // Draining turns new connections away but leaves running streams alone: still two in flight and
  // none told of a cut.
  EXPECT_FALSE(qf::test::RawConnection(port).connected());
  EXPECT_EQ(listener.in_flight(), 2u);
  EXPECT_EQ(probes->cut.load(), 0);

  listener.cut();
  EXPECT_TRUE(h1.read_to_close(5s));
  // The zero-length chunk marks a complete chunked body, so its absence lets the client tell a cut
  // stream from a finished one.
  EXPECT_FALSE(h1.received().ends_with("0\r\n\r\n")) << h1.received();
  EXPECT_NE(h2.wait(), 0) << h2.output();
  EXPECT_TRUE(eventually([&] { return listener.in_flight() == 0; }));
  // One call for each stream: the HTTP/1.1 one and the HTTP/2 one.
  EXPECT_EQ(probes->cut.load(), 2);
}

TEST(ListenerDrain, AnswersCloseTheirConnectionWhileDraining) {
  Listener listener(text_router("one"), 1);
  const auto port = start(listener);
  qf::test::RawConnection client(port);
  ASSERT_TRUE(client.send(qf::test::get_request("/text")) && client.read_until("one", 5s));
  listener.drain();
  // received() keeps the first answer too, so the checks below look only at what came after this
  // size.
  const auto before = client.received().size();
  ASSERT_TRUE(client.send(qf::test::get_request("/text")));
  EXPECT_TRUE(client.read_to_close(5s));
  const auto answer = client.received().substr(before);
  EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("one")) << answer;
}

TEST(ListenerRouter, LaterRequestsOfAnOpenConnectionTakeTheNewRouter) {
  Listener listener(text_router("one"), 1);
  const auto port = start(listener);
  qf::test::RawConnection client(port);
  ASSERT_TRUE(client.send(qf::test::get_request("/text")) && client.read_until("one", 5s));
  // The connection has already been served by the old router, so the second answer shows that the
  // router is chosen per request, not per connection.
  listener.replace_router(text_router("two"));
  const auto before = client.received().size();
  ASSERT_TRUE(client.send(qf::test::get_request("/text")) && client.read_until("two", 5s, before))
      << client.received();
}

}  // namespace
}  // namespace qf::net::test
