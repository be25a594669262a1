#pragma once
// Internal to the listener: what it tells the connections of one worker event
// loop when the service drains, and what it reads back (requests in flight).
// A connection finds its worker's state through the thread it runs on, so no
// lock or atomic read-modify-write is added to a request: the counter has one
// writer (the worker's thread) and is only read elsewhere.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "http/peer_watch.hpp"

namespace qf::net::detail {

class WorkerState;

// A streamed answer that a shutdown's cut may end, linked into its worker's
// list for its lifetime (it unlinks itself when destroyed): the cut emits
// `stop` (terminal) into the answer's work, with no coroutine waiting on the
// cut per stream.
class CutHook : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  explicit CutHook(boost::asio::cancellation_signal& stop);
  CutHook(const CutHook&) = delete;
  CutHook& operator=(const CutHook&) = delete;

  // The worker cut its streams (perhaps before this one began).
  bool cut() const { return cut_; }

 private:
  friend class WorkerState;
  boost::asio::cancellation_signal& stop_;
  bool cut_ = false;
};

class WorkerState {
 public:
  explicit WorkerState(boost::asio::io_context& context) { watch_sweep_.emplace(context); }

  // The state outlives its event loop (requests torn down with the loop
  // still count themselves out), but its timer must go first: call this
  // once the loop has stopped, before it is destroyed.
  void release_timer() { watch_sweep_.reset(); }

  // Arms the client watches of this worker's exchanges that last; null once
  // the loop has stopped.
  WatchSweep* watch_sweep() { return watch_sweep_ ? &*watch_sweep_ : nullptr; }

  // Requests being handled or answered on this worker; read from any thread.
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }

  // Requests begun on this worker so far; read from any thread.
  std::uint64_t started() const { return started_.load(std::memory_order_relaxed); }

  // The rest is used on the worker's own thread only.
  void request_started() {
    in_flight_.store(in_flight_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    started_.store(started_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void request_ended() { in_flight_.store(in_flight_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed); }

  bool draining() const { return draining_; }
  void start_draining() { draining_ = true; }

  // Ends every streamed answer still running: each CutHook's signal is emitted.
  void cut();

 private:
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::uint64_t> started_{0};
  friend class CutHook;
  bool draining_ = false;
  bool cut_ = false;
  boost::intrusive::list<CutHook, boost::intrusive::constant_time_size<false>> hooks_;
  std::optional<WatchSweep> watch_sweep_;
};

// The state of the worker whose thread this is, or nullptr on a thread that
// is no listener's worker (a connection served by a test's own event loop).
WorkerState* this_worker();
void set_this_worker(WorkerState* worker);

// Counts one request as in flight on this thread's worker for its lifetime.
class InFlight {
 public:
  InFlight() : worker_(this_worker()) {
    if (worker_ != nullptr) worker_->request_started();
  }
  ~InFlight() {
    if (worker_ != nullptr) worker_->request_ended();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  WorkerState* worker_;
};

// Whether this thread's worker is draining: answers then close their connection.
inline bool worker_draining() {
  const auto* worker = this_worker();
  return worker != nullptr && worker->draining();
}

}  // namespace qf::net::detail
