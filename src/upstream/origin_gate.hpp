#pragma once
// Admission of transfers to TLS upstreams ("https://host:port"), so that
// concurrent requests share HTTP/2 connections instead of each opening one.
//
// curl multiplexes a new transfer onto a pooled connection only once that
// connection is up and has said it speaks HTTP/2; a burst of requests to an
// upstream with no such connection yet would open one connection each. Its
// own remedy (CURLOPT_PIPEWAIT) wakes waiting transfers one at a time and
// stalls them for as long as other transfers run once a connection is full.
//
// So the gate counts, per origin, the transfers in flight against the
// streams believed available (kStreamsPerConnection for each connection that
// came up). A transfer within that capacity starts at once. Beyond it, one
// transfer (the probe) starts and opens a connection while the rest wait;
// when the probe is connected the capacity grows and the waiters go, the
// next probe first if they still do not fit. An upstream that only speaks
// HTTP/1.1 is no worse off: the released transfers open their own
// connections, as they would have. A probe that fails releases everyone:
// each then fails, or succeeds, on its own.
//
// One gate per engine, used only on its event loop's thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace qf::client {

class OriginGate {
 public:
  // curl's own limit of concurrent streams on one connection.
  static constexpr std::size_t kStreamsPerConnection = 100;

  explicit OriginGate(boost::asio::io_context& ioc) : ioc_(ioc) {}

  // Waits until a transfer to the origin may start; true when it is the
  // probe. Throws operation_aborted when the waiting caller is cancelled.
  // Every admitted transfer is reported ended exactly once.
  boost::asio::awaitable<bool> admit(const std::string& origin);
  // A transfer to the origin has its connection (new or reused).
  void connected(const std::string& origin, bool probe);
  // How an admitted transfer ended. A probe that never connected was either
  // abandoned by its caller (the next waiter probes instead) or failed.
  enum class End { Normal, ProbeAbandoned, ProbeFailed };
  void ended(const std::string& origin, End end);

  // Pooled connections are closed after this long without use.
  void set_idle_timeout(std::chrono::seconds idle) { idle_timeout_ = idle; }
  // The pool was emptied: no connection is believed open any more.
  void forget_capacity();
  // The event loop is going away with every waiting coroutine: forget them,
  // and ignore what transfers report from now on.
  void close();

 private:
  struct Waiter;
  struct Origin {
    std::size_t in_flight = 0;
    std::size_t capacity = 0;
    bool probing = false;
    std::chrono::steady_clock::time_point last_active;
    std::deque<Waiter*> waiters;
  };

  void release(Origin& origin);
  void grant(Origin& origin, bool probe);

  boost::asio::io_context& ioc_;
  std::chrono::seconds idle_timeout_{30};
  std::unordered_map<std::string, Origin> origins_;
  bool closed_ = false;
};

}  // namespace qf::client
