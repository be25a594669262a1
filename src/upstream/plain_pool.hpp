#pragma once
// The plain engine's connections: per io_context, idle keep-alive
// connections per origin, closed after their idle time by one timer for the
// whole pool, and resolver answers kept for a few seconds so that a burst of
// requests resolves a name once. Lives as a service of the io_context, like
// curl's Engine, so that it goes away with it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qf::client {

// One connection to an upstream, with the exchange deadline that travels with it.
struct PlainConnection {
  explicit PlainConnection(boost::asio::io_context& ioc) : socket(ioc), deadline(ioc) {}
  ~PlainConnection();

  // Arms the deadline: when it passes, the connection is closed (pending
  // operations end) and `expired` is set. Replaces any earlier deadline.
  static void arm(const std::shared_ptr<PlainConnection>& connection, std::chrono::steady_clock::time_point when);
  // Stops the deadline (the exchange is over).
  void disarm();
  void close();

  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;  // bytes read and not yet parsed
  boost::asio::steady_timer deadline;
  std::optional<boost::asio::ip::tcp::resolver> resolver;  // while resolving
  std::string origin;
  std::chrono::steady_clock::time_point idle_until;
  std::uint64_t generation = 0;  // of the armed deadline
  bool expired = false;
  bool reused = false;  // taken from the pool for this exchange
};

class PlainPool : public std::enable_shared_from_this<PlainPool> {
 public:
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

  // Idle connections kept per loop, as many as curl's pool keeps.
  static constexpr std::size_t kMaxIdleConnections = 256;
  // Long enough for a burst, short enough to follow a changed name quickly.
  static constexpr std::chrono::milliseconds kResolvedFor{5000};

  explicit PlainPool(boost::asio::io_context& ioc, std::chrono::milliseconds resolved_for = kResolvedFor);
  PlainPool(const PlainPool&) = delete;
  PlainPool& operator=(const PlainPool&) = delete;

  static std::shared_ptr<PlainPool> of(boost::asio::io_context& ioc);

  boost::asio::io_context& context() { return ioc_; }
  bool is_shut_down() const { return shut_down_; }

  // An idle connection to the origin, or null.
  std::shared_ptr<PlainConnection> take(const std::string& origin);
  // Keeps a connection whose exchange ended cleanly for the next one.
  void give_back(std::shared_ptr<PlainConnection> connection, std::chrono::seconds idle_timeout);

  // Resolver answers for "host:port", kept for a few seconds.
  const Endpoints* resolved(const std::string& origin);
  void remember(const std::string& origin, Endpoints endpoints);

  std::size_t idle_count() const { return idle_count_; }

  // Called by the owning service when the io_context goes away.
  void shutdown();

 private:
  void arm_idle_timer(std::chrono::steady_clock::time_point when);
  void on_idle_timer();

  struct Resolved {
    Endpoints endpoints;
    std::chrono::steady_clock::time_point until;
  };

  boost::asio::io_context& ioc_;
  std::chrono::milliseconds resolved_for_;
  std::optional<boost::asio::steady_timer> idle_timer_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<PlainConnection>>> idle_;
  std::unordered_map<std::string, Resolved> resolved_;
  std::size_t idle_count_ = 0;
  bool idle_armed_ = false;
  bool shut_down_ = false;
};

}  // namespace qf::client
