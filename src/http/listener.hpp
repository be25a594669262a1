#pragma once
// The listening socket and the worker event loops. Each accepted connection
// is served with HTTP/1.1 (Beast) or, when it starts with the HTTP/2
// connection preface, cleartext HTTP/2 (nghttp2), both through one Router.

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <system_error>

#include "http/router.hpp"

namespace qf::net {

class WorkerPool;

class Listener {
 public:
  // Worker threads, each with its own io_context. threads == 0 means one per CPU.
  explicit Listener(std::shared_ptr<const Router> router, unsigned threads = 0);
  ~Listener();

  // Binds and listens. Errors: address in use, permission denied, ...
  std::error_code bind(const boost::asio::ip::tcp::endpoint& endpoint);
  // The bound endpoint (its port when 0 was asked for).
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Serves until stop(); returns the error that ended the accept loop, if any.
  std::error_code run();
  // Starts serving on background threads and returns at once (tests).
  void start();
  void stop();

  // Unfinished request bodies one HTTP/2 connection may hold (flow control
  // holds the client back beyond it). Before start() or run().
  void set_http2_body_budget(std::size_t bytes);

  // Later requests go through `router`; those already dispatched keep theirs.
  void replace_router(std::shared_ptr<const Router> router);
  // Graceful shutdown, first step: the listening socket is closed when this
  // returns (another process may bind the address), and connections still
  // open close after their next answer.
  void drain();
  // Requests being handled or answered, streams included.
  std::size_t in_flight() const;
  // Graceful shutdown, last step: streamed answers still running end at once,
  // as if their producer had failed.
  void cut();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::net
