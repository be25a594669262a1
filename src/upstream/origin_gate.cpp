/*
 * Counts transfers per origin and suspends those that must wait. admit either takes a slot at once
 * or queues a waiter on a timer that connected and ended later cancel through release and grant.
 * Each admission, immediate or granted, raises in_flight, and ended lowers it again.
 */
#include "upstream/origin_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace qf::client {

namespace asio = boost::asio;

// Lives in the waiting coroutine's frame; the gate cancels its timer to wake it.
struct OriginGate::Waiter {
  explicit Waiter(asio::io_context& ioc) : timer(ioc, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool released = false;
  bool probe = false;
};

asio::awaitable<bool> OriginGate::admit(const std::string& key) {
  Origin& origin = origins_[key];
  const auto now = std::chrono::steady_clock::now();
  // With nothing in flight for the idle time-out, pooled connections count as closed, so the next
  // caller probes again.
  if (origin.in_flight == 0 && now >= origin.last_active + idle_timeout_) origin.capacity = 0;
  if (origin.waiters.empty()) {
    if (origin.in_flight < origin.capacity) {
      ++origin.in_flight;
      co_return false;
    }
    if (!origin.probing) {
      origin.probing = true;
      ++origin.in_flight;
      co_return true;
    }
  }
  Waiter waiter(ioc_);
  origin.waiters.push_back(&waiter);
  co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The flag decides, not the timer's error: a granted waiter already holds a slot in in_flight.
  if (!waiter.released) {
    // Cancelled by the caller: the queue must not keep a dangling waiter.
    auto& queue = origins_[key].waiters;
    queue.erase(std::remove(queue.begin(), queue.end(), &waiter), queue.end());
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return waiter.probe;
}

void OriginGate::connected(const std::string& key, bool probe) {
  if (closed_) return;
  Origin& origin = origins_[key];
  origin.last_active = std::chrono::steady_clock::now();
  if (!probe) return;
  origin.probing = false;
  origin.capacity += kStreamsPerConnection;
  release(origin);
}

void OriginGate::ended(const std::string& key, End end) {
  if (closed_) return;
  Origin& origin = origins_[key];
  if (origin.in_flight > 0) --origin.in_flight;
  origin.last_active = std::chrono::steady_clock::now();
  if (end == End::Normal) {
    release(origin);
    return;
  }
  // Without this reset no later caller could become the probe.
  origin.probing = false;
  if (end == End::ProbeAbandoned) {
    release(origin);
    return;
  }
  while (!origin.waiters.empty()) grant(origin, false);
}

void OriginGate::forget_capacity() {
  for (auto& [key, origin] : origins_) origin.capacity = 0;
}

void OriginGate::close() {
  closed_ = true;
  origins_.clear();
}

// Example: of 150 requests to a new origin, one probes and 149 wait. Once it connects, capacity is
// 100: 99 are granted, the next becomes the probe, and 49 stay queued.
void OriginGate::release(Origin& origin) {
  while (!origin.waiters.empty()) {
    if (origin.in_flight < origin.capacity) {
      grant(origin, false);
    } else if (!origin.probing) {
      origin.probing = true;
      grant(origin, true);
    } else {
      return;
    }
  }
}

// Needs a non-empty queue. The slot is counted here, before the waiter resumes, so release's loop
// sees it taken.
void OriginGate::grant(Origin& origin, bool probe) {
  Waiter* waiter = origin.waiters.front();
  origin.waiters.pop_front();
  waiter->released = true;
  waiter->probe = probe;
  ++origin.in_flight;
  waiter->timer.cancel();
}

}  // namespace qf::client
