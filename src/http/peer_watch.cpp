#include "http/peer_watch.hpp"

#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include "http/worker_state.hpp"

namespace qf::net::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

bool peer_done_sending(tcp::socket& socket) {
  char byte;
  return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void WatchSweep::add(PeerWatch& watch) {
  watch.since_ = std::chrono::steady_clock::now();
  waiting_.push_back(watch);
  if (!running_) start(watch.since_ + kWatchDelay);
}

// The timer keeps running while watches wait (the list is in the order they
// came, so the front is the oldest); a stopped loop never calls back.
void WatchSweep::start(std::chrono::steady_clock::time_point when) {
  running_ = true;
  timer_.expires_at(when);
  timer_.async_wait([this](boost::system::error_code) { on_timer(); });
}

void WatchSweep::on_timer() {
  running_ = false;
  const auto now = std::chrono::steady_clock::now();
  while (!waiting_.empty() && waiting_.front().since_ + kWatchDelay <= now) {
    auto& due = waiting_.front();
    waiting_.pop_front();
    due.arm();
  }
  if (!waiting_.empty()) start(waiting_.front().since_ + kWatchDelay);
}

void PeerWatch::arm_later() {
  if (auto* worker = this_worker(); worker != nullptr && worker->watch_sweep() != nullptr) {
    worker->watch_sweep()->add(*this);
    return;
  }
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->arm(); });
}

void PeerWatch::streaming() {
  // An answer that streams before the watch was armed: whether the data had
  // already ended is asked now, while it still means "stopped sending"
  // rather than "left".
  if (!armed_ && !done_sending_) done_sending_ = peer_done_sending(socket_);
  streaming_ = true;
}

void PeerWatch::finish() {
  if (finished_) return;
  finished_ = true;
  unlink();
  if (!armed_) return;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

void PeerWatch::arm() {
  if (finished_ || armed_) return;
  armed_ = true;
  if (done_sending_) {
    wait_for_error();
    return;
  }
  // A peeking receive: the socket's epoll registration stays as it is,
  // which a readiness wait would change every time.
  socket_.async_receive(asio::buffer(&byte_, 1), tcp::socket::message_peek,
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                          self->on_peek(ec, n);
                        });
}

void PeerWatch::on_peek(boost::system::error_code ec, std::size_t n) {
  if (finished_ || ec == asio::error::operation_aborted) return;
  if (ec && ec != asio::error::eof) {
    leave();
    return;
  }
  // More bytes (a pipelined request): the client is still there.
  if (!ec && n > 0) return;
  if (streaming_) {
    leave();
    return;
  }
  done_sending_ = true;
  wait_for_error();
}

// Past the end of the data, only an error or a hang-up wakes this wait.
void PeerWatch::wait_for_error() {
  socket_.async_wait(tcp::socket::wait_error, [self = shared_from_this()](boost::system::error_code ec) {
    if (self->finished_ || ec == asio::error::operation_aborted) return;
    self->leave();
  });
}

void PeerWatch::leave() {
  gone_ = true;
  stop_.emit(asio::cancellation_type::terminal);
}

}  // namespace qf::net::detail
