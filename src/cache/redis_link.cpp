#include "cache/redis_link.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include "cache/sigpipe_guard.hpp"

namespace qf::cache {
namespace {

constexpr std::string_view kServerClosed = "the server closed the connection";
constexpr std::string_view kProtocolError = "protocol error in a reply";
constexpr std::string_view kOutOfMemory = "out of memory";
constexpr std::string_view kClosed = "connection closed";
constexpr std::string_view kClosing = "connection closing";
constexpr std::string_view kCancelled = "the caller stopped waiting";
constexpr std::string_view kTooManyArguments = "command has too many arguments";

// Every command sent here is short (SET key value EX seconds is the longest).
constexpr std::size_t kMaxArguments = 8;

// hiredis's own text, except where it could quote bytes off the wire (a
// protocol error names the unexpected byte, which may belong to a value).
std::string describe(const redisContext& c) {
  switch (c.err) {
    case 0: return std::string(kClosed);
    case REDIS_ERR_EOF: return std::string(kServerClosed);
    case REDIS_ERR_PROTOCOL: return std::string(kProtocolError);
    case REDIS_ERR_OOM: return std::string(kOutOfMemory);
    default: return c.errstr[0] != '\0' ? std::string(c.errstr) : std::string(kClosed);
  }
}

RedisReply convert(const redisReply& r) {
  RedisReply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::string;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_NIL: out.kind = RedisReply::Kind::nil; break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::status;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::error;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::integer;
      out.text = std::to_string(r.integer);
      break;
    default: out.kind = RedisReply::Kind::other; break;
  }
  return out;
}

RedisResult fault(RedisFault::Kind kind, std::string reason) { return unexpected(RedisFault{kind, std::move(reason)}); }

}  // namespace

void PendingReply::complete(RedisResult result) {
  result_.emplace(std::move(result));
  signal_.cancel();
}

void PendingReply::expire() {
  if (result_) return;
  result_.emplace(fault(RedisFault::Kind::timed_out, {}));
  signal_.cancel();
}

boost::asio::awaitable<RedisResult> PendingReply::wait() {
  if (!result_) {
    co_await signal_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // complete() and expire() set the result before they wake the waiter:
    // without one, the caller stopped waiting.
    if (!result_) co_return fault(RedisFault::Kind::cancelled, std::string(kCancelled));
  }
  co_return std::move(*result_);
}

RedisLink::RedisLink(const boost::asio::any_io_executor& executor)
    : executor_(executor), socket_(executor), deadlines_(executor) {}

RedisLink::~RedisLink() {
  if (context_ != nullptr) {
    close_reason_ = std::string(kClosed);
    redisAsyncContext* context = std::exchange(context_, nullptr);
    redisAsyncFree(context);
  }
  if (socket_.is_open()) socket_.release();
}

std::shared_ptr<RedisLink> RedisLink::open(const boost::asio::any_io_executor& executor, const std::string& address,
                                           std::uint16_t port) {
  auto link = std::make_shared<RedisLink>(executor);
  redisAsyncContext* context = redisAsyncConnect(address.c_str(), port);
  if (context == nullptr) {
    link->close_reason_ = std::string(kOutOfMemory);
    return link;
  }
  if (context->err != 0) {
    link->close_reason_ = describe(context->c);
    redisAsyncFree(context);
    return link;
  }
  context->data = link.get();
  context->ev.data = link.get();
  context->ev.addRead = &RedisLink::add_read;
  context->ev.delRead = &RedisLink::del_read;
  context->ev.addWrite = &RedisLink::add_write;
  context->ev.delWrite = &RedisLink::del_write;
  context->ev.cleanup = &RedisLink::cleanup;
  boost::system::error_code ec;
  link->socket_.assign(context->c.fd, ec);
  if (ec) {
    link->close_reason_ = ec.message();
    redisAsyncFree(context);
    return link;
  }
  link->context_ = context;
  // Looked at once per connection: the service sets its signal handling up before serving.
  link->guard_writes_ = SigpipeGuard::needed();
  return link;
}

std::shared_ptr<PendingReply> RedisLink::send(std::span<const std::string_view> args, Clock::time_point deadline) {
  auto pending = std::make_shared<PendingReply>(executor_, deadline);
  if (context_ == nullptr) {
    pending->complete(fault(RedisFault::Kind::lost, close_reason_));
    return pending;
  }
  if (args.size() > kMaxArguments) {
    pending->complete(fault(RedisFault::Kind::lost, std::string(kTooManyArguments)));
    return pending;
  }
  std::array<const char*, kMaxArguments> argv{};
  std::array<std::size_t, kMaxArguments> lengths{};
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lengths[i] = args[i].size();
  }
  // hiredis keeps this until it calls back, with or without a reply.
  auto* holder = new std::shared_ptr<PendingReply>(pending);
  if (redisAsyncCommandArgv(context_, &RedisLink::on_reply, holder, static_cast<int>(args.size()), argv.data(),
                            lengths.data()) != REDIS_OK) {
    delete holder;
    pending->complete(fault(RedisFault::Kind::lost, std::string(kClosing)));
    return pending;
  }
  owed_.push_back(pending);
  watch(deadline);
  return pending;
}

void RedisLink::close(std::string reason) {
  if (context_ == nullptr) return;
  close_reason_ = std::move(reason);
  redisAsyncContext* context = std::exchange(context_, nullptr);
  redisAsyncFree(context);
  // Freed later when called back from inside hiredis; the descriptor is
  // given up now either way, and hiredis answers every command still owed
  // (as lost) when it frees the context.
  if (socket_.is_open()) socket_.release();
  stop_watching();
}

void RedisLink::on_reply(redisAsyncContext* context, void* reply, void* pending) {
  std::unique_ptr<std::shared_ptr<PendingReply>> holder(static_cast<std::shared_ptr<PendingReply>*>(pending));
  if (reply == nullptr) {
    // No reply: the context is going away, closed by us or by an error.
    const auto* link = static_cast<const RedisLink*>(context->data);
    std::string reason = link != nullptr && !link->close_reason_.empty() ? link->close_reason_ : describe(context->c);
    (*holder)->complete(fault(RedisFault::Kind::lost, std::move(reason)));
  } else {
    (*holder)->complete(convert(*static_cast<const redisReply*>(reply)));
  }
  if (auto* link = static_cast<RedisLink*>(context->data)) link->drop_answered();
}

void RedisLink::add_read(void* self) {
  auto* link = static_cast<RedisLink*>(self);
  link->want_read_ = true;
  link->arm_read();
}

void RedisLink::del_read(void* self) { static_cast<RedisLink*>(self)->want_read_ = false; }

void RedisLink::add_write(void* self) {
  auto* link = static_cast<RedisLink*>(self);
  link->want_write_ = true;
  // Asked again from inside a write that did not finish: the handler waits
  // for the socket to drain.
  if (link->writing_) return;
  // A connected socket is nearly always writable: write on the next turn of
  // the loop (with every command queued until then) instead of asking epoll
  // first. A connect in progress is learnt of by waiting for writability.
  if (link->context_ != nullptr && (link->context_->c.flags & REDIS_CONNECTED) != 0) {
    link->post_write();
  } else {
    link->arm_write();
  }
}

void RedisLink::del_write(void* self) { static_cast<RedisLink*>(self)->want_write_ = false; }

void RedisLink::cleanup(void* self) { static_cast<RedisLink*>(self)->forget_context(); }

// Called by hiredis just before it frees the context and closes the socket.
void RedisLink::forget_context() {
  if (context_ != nullptr && close_reason_.empty()) close_reason_ = describe(context_->c);
  context_ = nullptr;
  want_read_ = false;
  want_write_ = false;
  if (socket_.is_open()) socket_.release();
  stop_watching();
}

// A wait left armed after hiredis stopped wanting it completes harmlessly:
// its handler checks the wish again. Asio re-reads the socket's readiness
// whenever a wait is armed, so a reply left in the socket after one read
// wakes the next wait at once.
void RedisLink::arm_read() {
  if (read_armed_ || context_ == nullptr || !socket_.is_open()) return;
  read_armed_ = true;
  socket_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->read_armed_ = false;
                       if (ec || self->context_ == nullptr || !self->want_read_) return;
                       redisAsyncHandleRead(self->context_);
                       if (self->want_read_) self->arm_read();
                     });
}

void RedisLink::arm_write() {
  if (write_armed_ || context_ == nullptr || !socket_.is_open()) return;
  write_armed_ = true;
  socket_.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->write_armed_ = false;
                       if (!ec) self->write_now();
                     });
}

void RedisLink::post_write() {
  if (write_armed_ || context_ == nullptr) return;
  write_armed_ = true;
  boost::asio::post(executor_, [self = shared_from_this()] {
    self->write_armed_ = false;
    self->write_now();
  });
}

void RedisLink::write_now() {
  if (context_ == nullptr || !want_write_) return;
  writing_ = true;
  {
    SigpipeGuard guard(guard_writes_);
    redisAsyncHandleWrite(context_);
  }
  writing_ = false;
  if (want_write_) arm_write();
}

void RedisLink::watch(Clock::time_point deadline) {
  // A later deadline is picked up when the armed timer wakes.
  if (deadline >= armed_at_) return;
  armed_at_ = deadline;
  // Moving the timer cancels its pending wait; that wake-up then does nothing.
  deadlines_.expires_at(deadline);
  deadlines_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->on_deadline();
  });
}

void RedisLink::on_deadline() {
  armed_at_ = Clock::time_point::max();
  if (context_ == nullptr) return;
  drop_answered();
  const auto now = Clock::now();
  auto earliest = Clock::time_point::max();
  // Every command past its deadline fails, as each would on a timer of its own.
  for (const auto& pending : owed_) {
    if (pending->answered()) continue;
    if (pending->deadline() <= now) {
      pending->expire();
    } else {
      earliest = std::min(earliest, pending->deadline());
    }
  }
  drop_answered();
  if (earliest != Clock::time_point::max()) watch(earliest);
}

// Replies come in the order sent: the answered ones are at the front (a
// timed-out one may sit behind an earlier command still owed until that one
// is answered too).
void RedisLink::drop_answered() {
  while (!owed_.empty() && owed_.front()->answered()) owed_.pop_front();
}

// A closed link owes nothing more: hiredis answers whatever it still holds.
void RedisLink::stop_watching() {
  owed_.clear();
  armed_at_ = Clock::time_point::max();
  deadlines_.cancel();
}

}  // namespace qf::cache
