#include "http/worker_state.hpp"

namespace qf::net::detail {
namespace {

thread_local WorkerState* current_worker = nullptr;

}  // namespace

WorkerState* this_worker() { return current_worker; }

void set_this_worker(WorkerState* worker) { current_worker = worker; }

void WorkerState::cut() {
  cut_ = true;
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

}  // namespace qf::net::detail
