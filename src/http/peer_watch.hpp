#pragma once
// Internal to the HTTP/1.1 connection: notices a client leaving while its
// request is handled and its answer streams, and stops the connection's work
// then. One watch per exchange, armed once: a pair of socket callbacks, no
// coroutine frame of its own, and one peeking receive for the whole exchange
// (none when the answer is ready at once, streamed or not).
//
// When the end of a client's data has arrived, it has either closed the
// connection or only stopped sending (a half-close) and still reads: the two
// look the same until something is written. While the handler runs, and when
// the data had ended before the answer began streaming, the client is taken
// to still read: it counts as gone only on an error (a reset, such as the one
// a written answer meets when the client has closed). Once the answer
// streams, the end of its data means the client left.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include <chrono>
#include <memory>

namespace qf::net::detail {

// How long an exchange runs before its client is watched. Most exchanges end
// within milliseconds (a call to a near upstream, a cached answer, a
// refusal): a watch armed for each would cost a system call and two handlers
// for nothing, while an exchange worth stopping early (a model generating
// for seconds) hardly runs longer for being noticed this much later.
inline constexpr auto kWatchDelay = std::chrono::milliseconds(50);

// Linked into its worker's WatchSweep while it waits to be armed; it unlinks
// itself when finished or destroyed.
class PeerWatch
    : public std::enable_shared_from_this<PeerWatch>,
      public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  // `stop` is emitted (terminal) when the client left; it belongs to the
  // connection, which calls finish() before it goes. `done_sending`: the end
  // of the client's data was seen on an earlier exchange.
  PeerWatch(boost::asio::ip::tcp::socket& socket, boost::asio::cancellation_signal& stop, bool done_sending)
      : socket_(socket), stop_(stop), done_sending_(done_sending) {}

  // Arms the watch once the exchange has lasted kWatchDelay (on a loop that
  // is no worker's, once the caller has had its turn).
  void arm_later();

  // The answer streams from now on (see above): called before its first
  // bytes are written, unless they are the whole answer.
  void streaming();

  // The exchange is over: a pending wait is cancelled, and its callback (or
  // one already queued) finds the watch finished. Idempotent.
  void finish();

  bool gone() const { return gone_; }
  bool done_sending() const { return done_sending_; }

 private:
  void arm();
  void on_peek(boost::system::error_code ec, std::size_t n);
  void wait_for_error();
  void leave();

  friend class WatchSweep;
  std::chrono::steady_clock::time_point since_;  // when it was added to the sweep

  boost::asio::ip::tcp::socket& socket_;
  boost::asio::cancellation_signal& stop_;
  char byte_ = 0;
  bool done_sending_;
  bool streaming_ = false;
  bool armed_ = false;
  bool finished_ = false;
  bool gone_ = false;
};

// Arms the watches of one worker loop's exchanges once they have lasted
// kWatchDelay, oldest first: one timer per loop, running only while some
// exchange waits to be watched. Used on the loop's own thread only.
class WatchSweep {
 public:
  // Destroyed, it leaves the watches still waiting unlinked (the loop has stopped).
  explicit WatchSweep(boost::asio::io_context& context) : timer_(context) {}
  WatchSweep(const WatchSweep&) = delete;
  WatchSweep& operator=(const WatchSweep&) = delete;

  void add(PeerWatch& watch);

 private:
  void start(std::chrono::steady_clock::time_point when);
  void on_timer();

  boost::asio::steady_timer timer_;
  // In the order they came: the front is the oldest.
  boost::intrusive::list<PeerWatch, boost::intrusive::constant_time_size<false>> waiting_;
  bool running_ = false;
};

// Whether the end of the client's data has arrived, asked of the socket now.
bool peer_done_sending(boost::asio::ip::tcp::socket& socket);

}  // namespace qf::net::detail
