#include "http/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "log/logging.hpp"
#include "http/connection.hpp"
#include "http/worker_state.hpp"

namespace qf::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kAcceptFailed = "Failed to accept a connection: {}";
// Out of descriptors or memory: wait a little instead of spinning.
constexpr auto kAcceptBackoff = 100ms;
// How long drain() waits for the accept loop's thread to close the socket.
constexpr auto kCloseWait = 5s;
// How often the heap keeper looks whether the service went quiet.
constexpr auto kHeapLook = 1s;

}  // namespace

// One io_context per worker thread; a connection lives entirely on one.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(asio::make_work_guard(*contexts_.back()));
      states_.push_back(std::make_unique<detail::WorkerState>(*contexts_.back()));
    }
  }

  ~WorkerPool() {
    stop();
    for (auto& state : states_) state->release_timer();
  }

  void start() {
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      threads_.emplace_back([c = contexts_[i].get(), w = states_[i].get()] {
        detail::set_this_worker(w);
        c->run();
        detail::set_this_worker(nullptr);
      });
    }
  }

  // Runs `f(state)` on each worker's own thread.
  template <class F>
  void on_each(F f) {
    for (std::size_t i = 0; i < contexts_.size(); ++i) asio::post(*contexts_[i], [f, w = states_[i].get()] { f(*w); });
  }

  std::size_t in_flight() const {
    std::size_t total = 0;
    for (const auto& state : states_) total += state->in_flight();
    return total;
  }

  std::uint64_t requests_started() const {
    std::uint64_t total = 0;
    for (const auto& state : states_) total += state->started();
    return total;
  }

  void stop() {
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  asio::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }

 private:
  // Declared before the contexts: requests destroyed with a context count
  // themselves out of its state.
  std::vector<std::unique_ptr<detail::WorkerState>> states_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

struct Listener::Impl {
  Impl(std::shared_ptr<const Router> r, unsigned threads)
      : routes(std::make_shared<RouterSlot>(std::move(r))), workers(threads) {}

  asio::awaitable<void> accept_loop() {
    asio::steady_timer backoff(accept_ctx);
    while (acceptor.is_open()) {
      auto& worker = workers.next();
      auto [ec, socket] = co_await acceptor.async_accept(worker, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      if (ec) {
        log::debug(log::kServer, kAcceptFailed, ec.message());
        backoff.expires_after(kAcceptBackoff);
        co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      ++accepted;
      asio::co_spawn(worker, detail::serve_connection(std::move(socket), routes, http2_body_budget),
                     asio::detached);
    }
  }

  // Once connections and requests stop coming for a quiet while, the heap
  // goes back to the system: once per busy period, never during one.
  asio::awaitable<void> keep_heap() {
    asio::steady_timer timer(accept_ctx);
    std::uint64_t seen = 0;
    bool used = false;
    auto quiet_since = std::chrono::steady_clock::now();
    for (;;) {
      timer.expires_after(kHeapLook);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto now = std::chrono::steady_clock::now();
      const auto activity = accepted + workers.requests_started();
      if (activity != seen) {
        seen = activity;
        used = true;
        quiet_since = now;
      } else if (used && now >= quiet_since + detail::kHeapQuiet) {
        used = false;
        detail::trim_heap();
      }
    }
  }

  std::shared_ptr<RouterSlot> routes;
  std::size_t http2_body_budget = detail::kHttp2BodyBudget;
  std::uint64_t accepted = 0;  // connections so far (accept loop's thread)
  // Declared before the accept context so that it outlives it: a pending
  // accept destroyed with the accept context still refers to the worker
  // context its socket was bound to.
  WorkerPool workers;
  asio::io_context accept_ctx{1};
  tcp::acceptor acceptor{accept_ctx};
  // The accept context runs until stop(), also once the accept loop ended
  // because drain() closed the socket.
  asio::executor_work_guard<asio::io_context::executor_type> accept_guard{accept_ctx.get_executor()};
  std::atomic<bool> accepting{false};
  std::thread background;
  std::mutex run_mutex;
};

Listener::Listener(std::shared_ptr<const Router> router, unsigned threads)
    : impl_(std::make_unique<Impl>(std::move(router), threads)) {}

Listener::~Listener() {
  stop();
  if (impl_->background.joinable()) impl_->background.join();
  impl_->workers.stop();
}

std::error_code Listener::bind(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // A program started from this process must not keep the socket listening
  // after drain() closed it.
  if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

tcp::endpoint Listener::local_endpoint() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

std::error_code Listener::run() {
  std::lock_guard lock(impl_->run_mutex);
  impl_->workers.start();
  impl_->accepting = true;
  asio::co_spawn(impl_->accept_ctx, impl_->accept_loop(), asio::detached);
  asio::co_spawn(impl_->accept_ctx, impl_->keep_heap(), asio::detached);
  // Accept failures are retried, so the loop only ends through stop().
  impl_->accept_ctx.run();
  impl_->workers.stop();
  return {};
}

void Listener::start() {
  impl_->background = std::thread([this] { run(); });
}

void Listener::stop() {
  asio::post(impl_->accept_ctx, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->accept_ctx.stop();
  });
}

void Listener::set_http2_body_budget(std::size_t bytes) { impl_->http2_body_budget = bytes; }

void Listener::replace_router(std::shared_ptr<const Router> router) { impl_->routes->store(std::move(router)); }

void Listener::drain() {
  // The socket belongs to the accept loop's thread while it runs.
  if (impl_->accepting) {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(impl_->accept_ctx, [impl = impl_.get(), closed] {
      boost::system::error_code ignored;
      impl->acceptor.close(ignored);
      closed->set_value();
    });
    done.wait_for(kCloseWait);
  } else {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
  }
  impl_->workers.on_each([](detail::WorkerState& worker) { worker.start_draining(); });
}

std::size_t Listener::in_flight() const { return impl_->workers.in_flight(); }

void Listener::cut() {
  impl_->workers.on_each([](detail::WorkerState& worker) { worker.cut(); });
}

}  // namespace qf::net
