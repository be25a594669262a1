#pragma once
// One hiredis asynchronous context driven by an Asio event loop. hiredis asks
// for read and write readiness through its event hooks; the link answers with
// waits on the context's socket and hands the readiness back. The descriptor
// stays hiredis's: the link never closes it, and lets go of it before hiredis
// does.
//
// A link lives on one event loop and is used from that loop's thread only.
// Once closed (by us, or by hiredis on an error) it stays closed; the owner
// opens a new one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cache/redis_reply.hpp"

struct redisAsyncContext;

namespace qf::cache {

// One command's reply, awaited by the coroutine that sent it. hiredis holds a
// reference until it calls back (with the reply, or with none when the
// context goes away), so the waiter may give up first. Its deadline is
// watched by the link, with one timer for all the link's commands.
class PendingReply {
 public:
  PendingReply(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline)
      : signal_(executor, std::chrono::steady_clock::time_point::max()), deadline_(deadline) {}

  void complete(RedisResult result);
  // The deadline passed: the waiter gets a timed_out fault, unless the reply is in already.
  void expire();
  bool answered() const { return result_.has_value(); }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // The reply, or a timed_out fault at the deadline, or cancelled when the caller is.
  boost::asio::awaitable<RedisResult> wait();

 private:
  // Only wakes the waiter (complete() and expire() cancel it): it never
  // expires, the link's timer keeps the deadline.
  boost::asio::steady_timer signal_;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<RedisResult> result_;
};

class RedisLink : public std::enable_shared_from_this<RedisLink> {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts a non-blocking connect to a numeric address. When not even that
  // could start, the link comes back closed, with the reason.
  static std::shared_ptr<RedisLink> open(const boost::asio::any_io_executor& executor, const std::string& address,
                                         std::uint16_t port);

  explicit RedisLink(const boost::asio::any_io_executor& executor);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  bool is_open() const { return context_ != nullptr; }
  // Set by the owner once AUTH and SELECT have been answered.
  bool ready() const { return ready_ && is_open(); }
  void mark_ready() { ready_ = true; }
  // Why the link closed (empty while open).
  const std::string& close_reason() const { return close_reason_; }

  // Queues a command (arguments are binary-safe); never waits. On a closed
  // link the reply is a lost fault at once.
  std::shared_ptr<PendingReply> send(std::span<const std::string_view> args, Clock::time_point deadline);

  // Frees the context: every reply still awaited completes as lost, with
  // this reason.
  void close(std::string reason);

 private:
  // hiredis's event hooks and callbacks.
  static void add_read(void* self);
  static void del_read(void* self);
  static void add_write(void* self);
  static void del_write(void* self);
  static void cleanup(void* self);
  static void on_reply(redisAsyncContext* context, void* reply, void* pending);

  void arm_read();
  void arm_write();
  void post_write();
  void write_now();
  void forget_context();

  // The command time-outs: one timer for the link, armed at the earliest
  // deadline still owed and moved only when a command's deadline comes
  // earlier than the armed one; a later deadline is picked up when the timer
  // wakes. Replies come in the order sent, so the timer is set about once
  // per time-out rather than once per command.
  void watch(Clock::time_point deadline);
  void on_deadline();
  void drop_answered();
  void stop_watching();

  boost::asio::any_io_executor executor_;
  redisAsyncContext* context_ = nullptr;
  boost::asio::posix::stream_descriptor socket_;
  bool want_read_ = false;
  bool want_write_ = false;
  bool read_armed_ = false;
  bool write_armed_ = false;  // a wait or a posted write is pending
  bool writing_ = false;
  bool guard_writes_ = true;
  bool ready_ = false;
  std::string close_reason_;
  // Commands still owed a reply, in the order sent.
  std::deque<std::shared_ptr<PendingReply>> owed_;
  boost::asio::steady_timer deadlines_;
  Clock::time_point armed_at_ = Clock::time_point::max();
};

}  // namespace qf::cache
