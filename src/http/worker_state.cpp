#include "http/worker_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qf::net::detail {
namespace {

thread_local WorkerState* current_worker = nullptr;

}  // namespace

WorkerState* this_worker() { return current_worker; }

void set_this_worker(WorkerState* worker) { current_worker = worker; }

void WorkerState::cut() {
  cut_ = true;
  if (cut_signal_) cut_signal_->cancel();
  // Each hook leaves the list before its signal is emitted: an operation
  // that completes inline on cancellation may end its stream (and others,
  // which unlink themselves) during this walk.
  while (!hooks_.empty()) {
    auto& hook = hooks_.front();
    hooks_.pop_front();
    hook.cut_ = true;
    hook.stop_.emit(boost::asio::cancellation_type::terminal);
  }
}

CutHook::CutHook(boost::asio::cancellation_signal& stop) : stop_(stop) {
  auto* worker = this_worker();
  if (worker == nullptr) return;
  cut_ = worker->cut_;
  worker->hooks_.push_front(*this);
}

boost::asio::awaitable<void> WorkerState::wait_for_cut() {
  namespace asio = boost::asio;
  // Being cancelled (the answer ended first) is the usual way out, not a failure.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!cut_ && cut_signal_) {
    co_await cut_signal_->async_wait(asio::as_tuple(asio::use_awaitable));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace qf::net::detail

namespace qf::net::detail {

boost::asio::awaitable<void> wait_for_cut() {
  namespace asio = boost::asio;
  if (auto* worker = this_worker()) {
    co_await worker->wait_for_cut();
    co_return;
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace qf::net::detail
