/*
 * Closes a socket whose deadline has passed, using one timer whose pending wait keeps the shared
 * state alive. expires_at sets the deadline, arm starts a wait, and on_wake re-arms for a later
 * deadline or closes. Nothing is locked, so calls and wake-ups must not overlap.
 */
#include "http/timed_socket.hpp"

namespace qf::net::detail {

namespace asio = boost::asio;

TimedSocket::TimedSocket(asio::ip::tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

TimedSocket::~TimedSocket() {
  // A moved-from object has no state left to close.
  if (state_) close();
}

asio::ip::tcp::socket TimedSocket::release_socket() {
  // Cancelling cannot recall a wake-up already queued; on_wake sees max() and leaves the socket
  // alone.
  state_->deadline = clock::time_point::max();
  state_->timer.cancel();
  return std::move(state_->socket);
}

void TimedSocket::close() {
  boost::system::error_code ignored;
  state_->socket.close(ignored);
  state_->timer.cancel();
}

void TimedSocket::expires_at(clock::time_point when) {
  state_->deadline = when;
  // A later deadline is picked up when the armed timer wakes.
  if (state_->waiting && state_->armed_at <= when) return;
  arm(state_, when);
}

void TimedSocket::arm(const std::shared_ptr<State>& state, clock::time_point when) {
  state->armed_at = when;
  state->waiting = true;
  // Re-arming cancels the pending wait; its wake-up then does nothing.
  state->timer.expires_at(when);
  state->timer.async_wait([state](boost::system::error_code ec) {
    if (!ec) on_wake(state);
  });
}

void TimedSocket::on_wake(const std::shared_ptr<State>& state) {
  state->waiting = false;
  state->armed_at = clock::time_point::max();
  if (state->deadline == clock::time_point::max()) return;
  if (clock::now() < state->deadline) {
    arm(state, state->deadline);
    return;
  }
  state->timed_out = true;
  boost::system::error_code ignored;
  state->socket.close(ignored);
}

}  // namespace qf::net::detail
