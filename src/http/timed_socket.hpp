#pragma once
// A client connection's socket with one deadline for whatever is pending on
// it: when the deadline passes, the socket is closed and the pending
// operation fails (the connection is over). One timer per connection, moved
// only when a deadline comes earlier than the armed one; a later deadline is
// picked up when the timer wakes. Much lighter than a stream with a timer per
// direction, which matters with thousands of connections held open.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace qf::net::detail {

class TimedSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using clock = std::chrono::steady_clock;

  explicit TimedSocket(boost::asio::ip::tcp::socket socket);
  ~TimedSocket();
  TimedSocket(TimedSocket&&) noexcept = default;
  TimedSocket& operator=(TimedSocket&&) = delete;

  executor_type get_executor() { return state_->socket.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return state_->socket; }

  void expires_after(clock::duration timeout) { expires_at(clock::now() + timeout); }
  void expires_never() { state_->deadline = clock::time_point::max(); }
  // Whether the connection ended because a deadline passed.
  bool timed_out() const { return state_->timed_out; }

  // Hands the socket over (no deadline applies to it any more).
  boost::asio::ip::tcp::socket release_socket();
  void close();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->socket.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return state_->socket.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // Shared with the timer's wake-up, which may run after the owner is gone.
  struct State {
    explicit State(boost::asio::ip::tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    clock::time_point deadline = clock::time_point::max();
    clock::time_point armed_at = clock::time_point::max();
    bool waiting = false;
    bool timed_out = false;
  };

  void expires_at(clock::time_point when);
  static void arm(const std::shared_ptr<State>& state, clock::time_point when);
  static void on_wake(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace qf::net::detail
