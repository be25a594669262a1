/*
 * Tests whether an upstream accepts a TCP connection and logs the outcome. A ProbeRun starts two
 * coroutines on one strand: one resolves the host and tries its addresses in turn, the other waits
 * for the time-out. Both report through finish, which lets the first caller log and then cancels
 * what the other is waiting on. Each coroutine holds a shared_ptr to the run, so it lives until
 * both have ended.
 */
#include "proxy/probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "log/logging.hpp"

namespace qf {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttpsPort = "{}:443";

constexpr std::string_view kReachable = "TCP probe {} → reachable";
constexpr std::string_view kUnreachable = "TCP probe {} → unreachable: {}";
// The 5s is written out here, so it has to change together with kProbeTimeout.
constexpr std::string_view kTimedOut = "TCP probe {} → timed out (5s)";
constexpr std::string_view kNoAddress = "could not resolve to any address";
constexpr std::string_view kNoPort = "invalid socket address";

// One probe: the connection attempt and the time-out race on one strand, and
// whichever finishes first writes the only log line.
class ProbeRun : public std::enable_shared_from_this<ProbeRun> {
 public:
  ProbeRun(const asio::any_io_executor& executor, std::string target)
      : strand_(asio::make_strand(executor)),
        target_(std::move(target)),
        resolver_(strand_),
        socket_(strand_),
        timer_(strand_) {}

  void start() {
    asio::co_spawn(strand_, attempt(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, watch(shared_from_this()), asio::detached);
  }

 private:
  static asio::awaitable<void> watch(std::shared_ptr<ProbeRun> self) {
    self->timer_.expires_after(kProbeTimeout);
    boost::system::error_code ec;
    co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) self->finish(log::Level::Error, fmt::format(kTimedOut, self->target_));
  }

  static asio::awaitable<void> attempt(std::shared_ptr<ProbeRun> self) {
    const std::string_view target = self->target_;
    // The last colon splits off the port, so "[::1]:443" gives the host "[::1]" and the port
    // "443"; the brackets are then stripped, as the resolver takes the bare address.
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) {
      self->unreachable(kNoPort);
      co_return;
    }
    std::string host(target.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port(target.substr(colon + 1));

    // Asio's resolver runs getaddrinfo on a thread of its own.
    boost::system::error_code ec;
    auto endpoints = co_await self->resolver_.async_resolve(
        host, port, tcp::resolver::numeric_service, asio::redirect_error(asio::use_awaitable, ec));
    // A time-out during the lookup has already logged and closed the socket; going on would open
    // it again.
    if (self->done_) co_return;
    if (ec) {
      self->unreachable(ec.message());
      co_return;
    }
    // Stays the reported reason when the lookup succeeds with an empty list; otherwise the error
    // of the last address tried replaces it.
    std::string last_error(kNoAddress);
    for (const auto& entry : endpoints) {
      boost::system::error_code close_ec;
      // Closing drops the state of a failed attempt, so that async_connect opens a fresh socket
      // for the next address, which may be of another family.
      self->socket_.close(close_ec);
      co_await self->socket_.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
      if (self->done_) co_return;
      if (!ec) {
        self->socket_.close(close_ec);
        self->finish(log::Level::Info, fmt::format(kReachable, self->target_));
        co_return;
      }
      last_error = ec.message();
    }
    self->unreachable(last_error);
  }

  void unreachable(std::string_view reason) {
    finish(log::Level::Error, fmt::format(kUnreachable, target_, reason));
  }

  void finish(log::Level level, const std::string& line) {
    // The strand keeps both coroutines from running at once, so a plain bool is enough. The check
    // also covers a timer that had already expired when cancel was called.
    if (done_) return;
    done_ = true;
    if (log::enabled(level, log::kServer)) log::write(level, log::kServer, line);
    boost::system::error_code ignored;
    timer_.cancel();
    resolver_.cancel();
    socket_.close(ignored);
  }

  asio::strand<asio::any_io_executor> strand_;
  std::string target_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  bool done_ = false;
};

}  // namespace

std::string probe_target(std::string_view base_url) {
  while (base_url.starts_with(kHttps)) base_url.remove_prefix(kHttps.size());
  while (base_url.starts_with(kHttp)) base_url.remove_prefix(kHttp.size());
  const auto slash = base_url.find('/');
  if (slash != std::string_view::npos) base_url = base_url.substr(0, slash);
  return fmt::format(kHttpsPort, base_url);
}

void probe_upstream(const asio::any_io_executor& executor, std::string target) {
  std::make_shared<ProbeRun>(executor, std::move(target))->start();
}

asio::awaitable<void> probe_upstream(std::string target) {
  // The target is taken by value, so it is moved on into the detached run and this coroutine need
  // not outlive the probe.
  probe_upstream(co_await asio::this_coro::executor, std::move(target));
}

}  // namespace qf
