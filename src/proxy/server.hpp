#pragma once
// The service object: everything that can fail because of the configuration
// is built by create(); run() wires the routes and serves.

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <variant>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/expected.hpp"
#include "proxy/app_state.hpp"
#include "http/listener.hpp"

namespace qf {

// "127.0.0.1:8080" or "[::1]:8080"; host names are not resolved.
Expected<boost::asio::ip::tcp::endpoint, std::string> parse_bind_address(std::string_view text);
// host:port with an IPv6 host in square brackets.
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

class Server {
 public:
  static Expected<Server, Error> create(Config config);

  // Logs the start line, binds, serves on background threads and returns the
  // running listener; serving stops when it is destroyed. threads == 0 means
  // one worker per CPU.
  Expected<std::unique_ptr<net::Listener>, Error> start(unsigned threads = 2);

  // The state and routes of a reloaded configuration, sharing the running
  // outgoing client, request counter, statistics and draining flag; give the
  // router to the listener. Settings that need a restart are not checked here
  // (settings_needing_restart). On failure nothing changes.
  Expected<std::shared_ptr<const net::Router>, Error> reload(Config next);

  // Graceful shutdown begun: /health answers 503 from now on.
  void set_draining() const { state_.draining->store(true, std::memory_order_relaxed); }

  const AppState& state() const { return state_; }
  const boost::asio::ip::tcp::endpoint& bind_addr() const { return bind_addr_; }

 private:
  Server(AppState state, boost::asio::ip::tcp::endpoint bind_addr)
      : state_(std::move(state)), bind_addr_(bind_addr) {}

  Expected<std::unique_ptr<net::Listener>, Error> bind(unsigned threads);

  AppState state_;
  boost::asio::ip::tcp::endpoint bind_addr_;
};

}  // namespace qf
