#pragma once
// A Redis store's connection on one worker loop: opens links (connect, AUTH,
// SELECT) in the background, at most one attempt per reconnect interval, and
// runs commands on the open one. Fails fast: while there is no usable link a
// command is refused at once instead of waiting for a connect. Only the very
// first attempt on a loop is waited for (bounded by the command time-out),
// so that a worker's first lookups at startup are not misses for nothing.
//
// Used from its loop's thread only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cache/redis_link.hpp"
#include "cache/redis_reply.hpp"
#include "cache/redis_shared.hpp"

namespace qf::cache {

class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  RedisConnection(const boost::asio::any_io_executor& executor, std::shared_ptr<RedisShared> shared);

  const std::shared_ptr<RedisShared>& shared() const { return shared_; }

  // The command's reply, or a fault: unavailable at once when down, timed_out
  // after the command time-out (the link is dropped then), lost when the link
  // closed under it.
  boost::asio::awaitable<RedisResult> run(std::span<const std::string_view> args);

  // Closes the link for good (the loop is going away, or the store is).
  void close();

 private:
  using Clock = std::chrono::steady_clock;

  bool usable() const { return link_ && link_->ready(); }
  void start_attempt_when_due();
  boost::asio::awaitable<void> attempt();
  boost::asio::awaitable<std::string> handshake(const std::shared_ptr<RedisLink>& link, Clock::time_point deadline);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<RedisShared> shared_;
  std::shared_ptr<RedisLink> link_;
  bool attempting_ = false;
  bool closed_ = false;
  std::uint64_t attempts_ = 0;
  Clock::time_point last_attempt_{};
  // Why the last attempt or link failed: the reason given while down.
  std::string down_reason_;
  // Wakes the commands waiting for the first attempt (cancelled when it ends).
  boost::asio::steady_timer first_attempt_;
};

}  // namespace qf::cache
