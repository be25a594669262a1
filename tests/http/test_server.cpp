/*
 * Runs a real HTTP server on a loopback port for the tests, with routes that echo, fail, stall or
 * stream on purpose. Handlers and body streams record what happens to them in one shared Probes
 * object, which the tests read, and in the case of the gate write, while the server is running.
 * Construction binds, reads back the chosen port and only then starts the listener; destruction
 * stops it before releasing it. The two polling helpers at the end let a test wait for a probe to
 * change or for a counter to stop moving.
 */
#include "http/test_server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <thread>

#include "http/json_body.hpp"

namespace qf::net::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends the calling coroutine without blocking its thread, using that coroutine's own executor.
// If the wait is cancelled, async_wait throws a system_error, which passes through to the caller;
// /slow relies on this.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

const char* body_status_name(BodyStatus s) {
  switch (s) {
    case BodyStatus::Complete: return "complete";
    case BodyStatus::TooLarge: return "too-large";
    case BodyStatus::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators above. With no default label, a compiler can
  // warn when a new enumerator is left unhandled.
  return "?";
}

// "first\n", then "second\n" once the test opened the gate.
class GatedStream : public BodyStream {
 public:
  explicit GatedStream(std::shared_ptr<Probes> p) : probes_(std::move(p)) {}
  asio::awaitable<BodyPiece> next() override {
    // The step advances before any waiting, so each call performs one stage, and calls after the
    // second piece keep returning the end.
    switch (step_++) {
      case 0: co_return BodyPiece::chunk("first\n");
      case 1:
        // Polls for up to 1000 waits of 10 ms, about ten seconds, then sends the piece anyway, so
        // a test that never opens the gate still finishes.
        for (int i = 0; i < 1000 && !probes_->gate; ++i) co_await sleep_for(10ms);
        co_return BodyPiece::chunk("second\n");
      default: co_return BodyPiece::end();
    }
  }

 private:
  std::shared_ptr<Probes> probes_;
  int step_ = 0;
};

// Never returns an end piece, so it lasts until its owner destroys it. The destructor's flag tells
// a test that the server has let go of it, and the pull count shows how far production ran ahead
// of the client.
class EndlessStream : public BodyStream {
 public:
  explicit EndlessStream(std::shared_ptr<Probes> p) : probes_(std::move(p)) {}
  ~EndlessStream() override { probes_->endless_destroyed = true; }
  asio::awaitable<BodyPiece> next() override {
    ++probes_->endless_pulls;
    co_return BodyPiece::chunk(std::string(64 * 1024, 'x'));
  }
  bool ready() const override { return true; }  // always more at hand

 private:
  std::shared_ptr<Probes> probes_;
};

// One chunk, then waits for a producer that never delivers.
class HangingStream : public BodyStream {
 public:
  explicit HangingStream(std::shared_ptr<Probes> p) : probes_(std::move(p)) {}
  ~HangingStream() override { probes_->hang_destroyed = true; }
  asio::awaitable<BodyPiece> next() override {
    if (first_) {
      first_ = false;
      co_return BodyPiece::chunk("first\n");
    }
    // A test sees hang_destroyed only when the stream object is released, so a dropped connection
    // has to cut this wait short for the flag to appear promptly.
    co_await sleep_for(60s);
    co_return BodyPiece::end();
  }

 private:
  std::shared_ptr<Probes> probes_;
  bool first_ = true;
};

// Three pieces at once, then the end.
class QuickStream : public BodyStream {
 public:
  // The probes are unused; the parameter exists so that streamed can construct every stream type
  // the same way.
  explicit QuickStream(std::shared_ptr<Probes>) {}
  asio::awaitable<BodyPiece> next() override {
    // Pieces 0, 1 and 2 come first. step_ then stays at 3, so further calls keep returning the
    // end.
    if (step_ == 3) co_return BodyPiece::end();
    co_return BodyPiece::chunk("piece " + std::to_string(step_++) + "\n");
  }
  bool ready() const override { return true; }

 private:
  int step_ = 0;
};

// Attached to an answer that carries no content: it must be dropped unread.
class UnsentStream : public BodyStream {
 public:
  explicit UnsentStream(std::shared_ptr<Probes> p) : probes_(std::move(p)) {}
  ~UnsentStream() override { probes_->unsent_destroyed = true; }
  asio::awaitable<BodyPiece> next() override {
    // Any read at all shows up here, so a test can tell a dropped stream from one that was pulled
    // and then thrown away.
    ++probes_->unsent_pulls;
    co_return BodyPiece::chunk("never sent");
  }

 private:
  std::shared_ptr<Probes> probes_;
};

// S must be constructible from a shared_ptr to Probes. The response takes ownership of the stream
// and keeps its default status, which /not-modified then replaces.
template <class S>
Response streamed(std::shared_ptr<Probes> p) {
  Response r;
  r.headers.push_back({"Content-Type", "text/plain"});
  r.stream = std::make_unique<S>(std::move(p));
  return r;
}

// Handlers that need the probes capture the shared pointer by value, so the object lives as long
// as any handler or stream still holding it.
std::shared_ptr<Router> make_router(const std::shared_ptr<Probes>& probes) {
  auto router = std::make_shared<Router>();
  router->add("/echo", Methods::Any, [](Request& req) -> asio::awaitable<Response> {
    // The body status is reported rather than rejected, so a test can see how the server
    // classified a body even when it was too large or failed.
    co_return Response::text(200, "text/plain",
                             req.method + " " + req.target + " " + body_status_name(req.body_status) + " " +
                                 std::to_string(req.body.size()) + " v" + std::to_string(req.version));
  });
  router->add("/json", Methods::Post, [](Request& req) -> asio::awaitable<Response> {
    if (auto rejection = reject_json_request(req)) co_return std::move(*rejection);
    co_return Response::json(200, req.body);
  });
  router->add("/get-only", Methods::Get,
              [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "text/plain", "got"); });
  router->add("/throw", Methods::Any, [](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("handler failure");
    // Never reached, but a co_return is what makes this lambda a coroutine. Without it the
    // exception would leave the call itself instead of surfacing when the result is awaited.
    co_return Response{};
  });
  router->add("/slow", Methods::Any, [probes](Request&) -> asio::awaitable<Response> {
    probes->slow_started = true;
    try {
      co_await sleep_for(60s);
    } catch (const boost::system::system_error&) {
      probes->slow_cancelled = true;
      // Rethrown so that the cancellation keeps unwinding through the caller; swallowing it would
      // go on to build the "late" answer.
      throw;
    }
    co_return Response::text(200, "text/plain", "late");
  });
  // Answers "paired" only when a second request arrives while the first waits.
  router->add("/pair", Methods::Any, [probes](Request&) -> asio::awaitable<Response> {
    // Counting before waiting lets a later arrival release an earlier one. The count is never
    // reset, so after two requests every further one on this server is "paired" at once.
    ++probes->pair_arrivals;
    // 500 waits of 10 ms give the second request about five seconds to arrive.
    for (int i = 0; i < 500 && probes->pair_arrivals < 2; ++i) co_await sleep_for(10ms);
    co_return Response::text(200, "text/plain", probes->pair_arrivals >= 2 ? "paired" : "alone");
  });
  // Answers after a short wait, plainly or streamed.
  router->add("/delayed", Methods::Any, [](Request& req) -> asio::awaitable<Response> {
    co_await sleep_for(300ms);
    co_return Response::text(200, "text/plain", "delayed " + std::to_string(req.body.size()));
  });
  router->add("/delayed-stream", Methods::Any, [probes](Request&) -> asio::awaitable<Response> {
    co_await sleep_for(300ms);
    co_return streamed<QuickStream>(probes);
  });
  router->add("/no-content", Methods::Any, [](Request&) -> asio::awaitable<Response> {
    // HTTP allows no content with a 204, so this text must not reach the client, while the extra
    // header gives a test something to look for.
    auto r = Response::text(204, "text/plain", "ignored");
    r.headers.push_back({"x-answer", "none"});
    co_return r;
  });
  router->add("/not-modified", Methods::Any, [probes](Request&) -> asio::awaitable<Response> {
    auto r = streamed<UnsentStream>(probes);
    r.status = 304;
    co_return r;
  });
  router->add("/stream", Methods::Any,
              [probes](Request&) -> asio::awaitable<Response> { co_return streamed<GatedStream>(probes); });
  router->add("/pieces", Methods::Any,
              [probes](Request&) -> asio::awaitable<Response> { co_return streamed<QuickStream>(probes); });
  router->add("/endless", Methods::Any,
              [probes](Request&) -> asio::awaitable<Response> { co_return streamed<EndlessStream>(probes); });
  router->add("/hang", Methods::Any,
              [probes](Request&) -> asio::awaitable<Response> { co_return streamed<HangingStream>(probes); });
  return router;
}

}  // namespace

TestServer::TestServer() : probes_(std::make_shared<Probes>()) {
  listener_ = std::make_unique<Listener>(make_router(probes_), 2);
  // Port 0 lets the system pick a free port, so servers in parallel test runs do not collide. The
  // real number is known only after binding, hence the read from local_endpoint.
  const auto ec = listener_->bind({asio::ip::make_address("127.0.0.1"), 0});
  // Failing here makes the fixture's construction fail instead of letting tests run against a port
  // that was never opened.
  if (ec) throw std::runtime_error("bind failed: " + ec.message());
  port_ = listener_->local_endpoint().port();
  listener_->start();
}

TestServer::~TestServer() {
  listener_->stop();
  listener_.reset();
}

// The path is appended as it stands, so it must begin with a slash and may carry a query.
std::string TestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check catches a condition that became true during the final sleep, and it means a
  // limit of zero still tests once.
  return condition();
}

// Succeeds after ten equal samples in a row, about one second of quiet. A limit shorter than that
// returns false even for a counter that never moves.
bool settles(const std::atomic<int>& counter, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int last = counter.load();
  int quiet = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    const int now = counter.load();
    // Any change restarts the run: samples 5, 5, 7 after a first reading of 5 give quiet values of
    // 1, 2 and 0.
    quiet = now == last ? quiet + 1 : 0;
    last = now;
    if (quiet >= 10) return true;
  }
  return false;
}

}  // namespace qf::net::test
