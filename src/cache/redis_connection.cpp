/*
 * Sends Redis commands over one current link and replaces that link after it fails. Without a
 * usable link, run() may spawn attempt(), which resolves the host, opens a link, shakes hands on
 * it and marks it ready. Both coroutines share link_, attempting_ and down_reason_ without locks,
 * and either can change them while the other is suspended. No timer retries on its own: an attempt
 * starts only when a command arrives.
 */
#include "cache/redis_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <vector>

#include "error/expected.hpp"

namespace qf::cache {
namespace {

constexpr std::string_view kNotConnected = "not connected ({})";
constexpr std::string_view kNotYetConnected = "not connected yet";
constexpr std::string_view kStillConnecting = "still connecting after {} ms";
constexpr std::string_view kCommandTimedOut = "no reply within {} ms";
constexpr std::string_view kConnectTimedOut = "connect timed out after {} ms";
constexpr std::string_view kResolveFailed = "cannot resolve {}: {}";
constexpr std::string_view kResolveTimedOut = "timed out";
constexpr std::string_view kNoAddress = "no address";
constexpr std::string_view kHandshakeRefused = "{} refused: {}";
constexpr std::string_view kStoreClosed = "store closed";

constexpr std::string_view kAuth = "AUTH";
constexpr std::string_view kSelect = "SELECT";
constexpr std::string_view kPing = "PING";

using boost::asio::as_tuple;
using boost::asio::use_awaitable;

RedisResult fault(RedisFault::Kind kind, std::string reason) { return unexpected(RedisFault{kind, std::move(reason)}); }

// A numeric address for hiredis, whose own connect would resolve a name
// with a blocking getaddrinfo on the worker's thread.
boost::asio::awaitable<Expected<std::string, std::string>> resolve(const boost::asio::any_io_executor& executor,
                                                                   const std::string& host, std::uint16_t port,
                                                                   std::chrono::steady_clock::time_point deadline) {
  boost::system::error_code ec;
  auto numeric = boost::asio::ip::make_address(host, ec);
  if (!ec) co_return numeric.to_string();

  // The timer's handler shares ownership of the resolver because it may still be queued after this
  // coroutine has returned: cancelling a timer does not recall a handler already due.
  auto resolver = std::make_shared<boost::asio::ip::tcp::resolver>(executor);
  boost::asio::steady_timer timer(executor, deadline);
  timer.async_wait([resolver](const boost::system::error_code& expired) {
    if (!expired) resolver->cancel();
  });
  auto [resolved, results] = co_await resolver->async_resolve(host, std::to_string(port), as_tuple(use_awaitable));
  timer.cancel();
  if (resolved == boost::asio::error::operation_aborted) {
    co_return unexpected(fmt::format(kResolveFailed, host, kResolveTimedOut));
  }
  if (resolved) co_return unexpected(fmt::format(kResolveFailed, host, resolved.message()));
  // IPv4 first: "localhost" lists ::1 first, and Redis is often bound to 127.0.0.1 only.
  std::optional<std::string> chosen;
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (address.is_v4()) co_return address.to_string();
    if (!chosen) chosen = address.to_string();
  }
  if (!chosen) co_return unexpected(fmt::format(kResolveFailed, host, kNoAddress));
  co_return *chosen;
}

}  // namespace

RedisConnection::RedisConnection(const boost::asio::any_io_executor& executor, std::shared_ptr<RedisShared> shared)
    : executor_(executor), shared_(std::move(shared)), first_attempt_(executor) {}

boost::asio::awaitable<RedisResult> RedisConnection::run(std::span<const std::string_view> args) {
  if (!usable()) {
    // A link the server closed while idle says why only now.
    if (link_ && !link_->is_open() && !attempting_) {
      // The reason is copied before the reset drops the link. During an attempt link_ is left
      // alone, as attempt() may still be shaking hands on it.
      down_reason_ = link_->close_reason();
      link_.reset();
    }
    start_attempt_when_due();
    // Commands arriving during the first attempt all wait on one timer, until attempt() cancels it
    // or it expires. With a 250 ms command time-out and a connect that takes 400 ms, they are
    // refused at 250 ms while the attempt carries on.
    if (attempting_ && attempts_ == 1) {
      co_await first_attempt_.async_wait(as_tuple(use_awaitable));
    }
    // Tested again because the link may have become ready during the wait. A recorded failure
    // comes first, so commands refused during a later attempt still report why the previous one
    // failed.
    if (!usable()) {
      std::string reason = !down_reason_.empty() ? fmt::format(kNotConnected, down_reason_)
                           : attempting_ ? fmt::format(kStillConnecting, shared_->options().command_timeout.count())
                                         : std::string(kNotYetConnected);
      co_return fault(RedisFault::Kind::unavailable, std::move(reason));
    }
  }
  const auto timeout = shared_->options().command_timeout;
  // The local copy keeps this link alive across the wait, during which link_ may be reset or
  // replaced.
  auto link = link_;
  auto result = co_await link->send(args, Clock::now() + timeout)->wait();
  if (!result) {
    auto& failure = result.error();
    if (failure.kind == RedisFault::Kind::timed_out) {
      failure.reason = fmt::format(kCommandTimedOut, timeout.count());
      // A server this slow is treated as gone: the replies still owed on
      // this link would arrive late, if at all. The next command after the
      // reconnect interval starts a fresh attempt.
      if (link->is_open()) {
        // When several commands expire together, the first to resume closes the link, and commands
        // still owed a reply fail as lost with this same reason.
        down_reason_ = failure.reason;
        link->close(failure.reason);
      }
    } else if (failure.kind == RedisFault::Kind::lost) {
      down_reason_ = failure.reason;
    }
  }
  co_return result;
}

void RedisConnection::close() {
  // An attempt already running is not stopped from here: it sees this flag when it resumes and
  // leaves no link open.
  closed_ = true;
  down_reason_ = std::string(kStoreClosed);
  if (link_) link_->close(std::string(kStoreClosed));
  first_attempt_.cancel();
}

void RedisConnection::start_attempt_when_due() {
  if (attempting_ || closed_) return;
  const auto now = Clock::now();
  // The interval runs from the start of the last attempt, not its end: with 1000 ms, an attempt
  // begun at 0 that fails at 50 lets the next one start at 1000. Before the first attempt
  // last_attempt_ holds no real time, hence the count.
  if (attempts_ > 0 && now - last_attempt_ < shared_->options().reconnect_interval) return;
  attempting_ = true;
  ++attempts_;
  last_attempt_ = now;
  // Must be set before run() waits on it: a timer never given an expiry is already due, so the
  // wait would return at once.
  if (attempts_ == 1) first_attempt_.expires_at(now + shared_->options().command_timeout);
  boost::asio::co_spawn(
      executor_, [self = shared_from_this()] { return self->attempt(); }, boost::asio::detached);
}

boost::asio::awaitable<void> RedisConnection::attempt() {
  const auto& options = shared_->options();
  // One deadline covers the whole attempt: with 1000 ms, a lookup that takes 700 leaves 300 for
  // the connect and the handshake.
  const auto deadline = Clock::now() + options.connect_timeout;
  std::string reason;
  auto address = co_await resolve(executor_, options.host, options.port, deadline);
  if (!address) {
    reason = std::move(address.error());
  } else if (!closed_) {
    auto link = RedisLink::open(executor_, *address, options.port);
    if (!link->is_open()) {
      reason = link->close_reason();
    } else {
      // Stored before the handshake so that close() can reach it; usable() still refuses it until
      // mark_ready().
      link_ = link;
      reason = co_await handshake(link, deadline);
      // An empty reason means the handshake was accepted, but the link may have closed between the
      // last reply and this resumption.
      if (reason.empty() && link->is_open()) {
        link->mark_ready();
        down_reason_.clear();
      } else {
        if (reason.empty()) reason = link->close_reason();
        link->close(reason);
      }
    }
  }
  if (closed_ && link_) link_->close(std::string(kStoreClosed));
  if (link_ && !link_->is_open()) link_.reset();
  attempting_ = false;
  if (!reason.empty() && !closed_) down_reason_ = std::move(reason);
  first_attempt_.cancel();
}

// AUTH and SELECT when configured, else PING: the link counts as ready only
// once the server has answered on it.
boost::asio::awaitable<std::string> RedisConnection::handshake(const std::shared_ptr<RedisLink>& link,
                                                               Clock::time_point deadline) {
  const auto& options = shared_->options();
  struct Step {
    std::string_view name;
    std::shared_ptr<PendingReply> reply;
  };
  // The commands go out back to back and their replies are awaited afterwards, so AUTH and SELECT
  // need not each cost a round trip. A password with db 2 gives AUTH and SELECT; no password with
  // db 0 gives PING alone.
  std::vector<Step> steps;
  if (options.password) {
    if (options.username) {
      std::array<std::string_view, 3> args{kAuth, *options.username, *options.password};
      steps.push_back({kAuth, link->send(args, deadline)});
    } else {
      std::array<std::string_view, 2> args{kAuth, *options.password};
      steps.push_back({kAuth, link->send(args, deadline)});
    }
  }
  const std::string db = std::to_string(options.db);
  if (options.db != 0) {
    std::array<std::string_view, 2> args{kSelect, db};
    steps.push_back({kSelect, link->send(args, deadline)});
  }
  if (steps.empty()) {
    std::array<std::string_view, 1> args{kPing};
    steps.push_back({kPing, link->send(args, deadline)});
  }
  // Replies come in order: each wait ends by the deadline.
  for (auto& step : steps) {
    auto result = co_await step.reply->wait();
    if (!result) {
      if (result.error().kind == RedisFault::Kind::timed_out) {
        co_return fmt::format(kConnectTimedOut, options.connect_timeout.count());
      }
      co_return std::move(result.error().reason);
    }
    // The server's refusal arrives as a successful result holding an error reply, so testing the
    // result alone would let a rejected AUTH pass.
    if (result->kind == RedisReply::Kind::error) co_return fmt::format(kHandshakeRefused, step.name, result->text);
  }
  co_return std::string();
}

}  // namespace qf::cache
