/*
 * Keeps idle connections and recent resolver answers for one io_context, and runs the deadline of
 * a connection in use. A finished connection goes in through give_back, which starts the shared
 * timer if none is running, and comes out through take or is dropped by on_idle_timer. Nothing
 * here is locked, so calls must not overlap each other or the timer handlers. After shutdown no
 * connection is accepted.
 */
#include "upstream/plain_pool.hpp"

#include <algorithm>

namespace qf::client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Upstream names come from the configuration; a few are plenty.
constexpr std::size_t kMaxResolved = 64;

// use_service creates one per io_context on first use and returns the same one afterwards, which
// makes the pool shared by callers of PlainPool::of.
class PlainPoolService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PlainPoolService(asio::execution_context& context)
      : service(context), pool(std::make_shared<PlainPool>(static_cast<asio::io_context&>(context))) {}
  void shutdown() override { pool->shutdown(); }
  std::shared_ptr<PlainPool> pool;
};
asio::execution_context::id PlainPoolService::id;

}  // namespace

PlainConnection::~PlainConnection() { close(); }

void PlainConnection::arm(const std::shared_ptr<PlainConnection>& connection, Clock::time_point when) {
  connection->deadline.expires_at(when);
  // The handler's shared_ptr keeps the connection alive until the wait ends. A wait that has
  // already completed can't be cancelled and its handler runs without an error; the captured
  // generation then shows that arm or disarm came later, so the socket is left alone.
  connection->deadline.async_wait([connection, generation = ++connection->generation](boost::system::error_code ec) {
    if (ec || generation != connection->generation) return;
    connection->expired = true;
    if (connection->resolver) connection->resolver->cancel();
    connection->close();
  });
}

void PlainConnection::disarm() {
  ++generation;
  deadline.cancel();
}

void PlainConnection::close() {
  boost::system::error_code ignored;
  if (socket.is_open()) socket.close(ignored);
}

PlainPool::PlainPool(asio::io_context& ioc, std::chrono::milliseconds resolved_for)
    : ioc_(ioc), resolved_for_(resolved_for) {
  idle_timer_.emplace(ioc_);
}

std::shared_ptr<PlainPool> PlainPool::of(asio::io_context& ioc) { return asio::use_service<PlainPoolService>(ioc).pool; }

std::shared_ptr<PlainConnection> PlainPool::take(const std::string& origin) {
  auto it = idle_.find(origin);
  if (it == idle_.end()) return nullptr;
  auto& stack = it->second;
  const auto now = Clock::now();
  while (!stack.empty()) {
    auto connection = std::move(stack.back());
    stack.pop_back();
    --idle_count_;
    // The newest connection is tried first. idle_until is checked here too because the timer may
    // not have run yet; a stale connection is dropped and the next one tried.
    if (connection->idle_until > now && connection->socket.is_open()) {
      connection->reused = true;
      return connection;
    }
  }
  return nullptr;
}

void PlainPool::give_back(std::shared_ptr<PlainConnection> connection, std::chrono::seconds idle_timeout) {
  if (shut_down_ || idle_count_ >= kMaxIdleConnections || !connection->socket.is_open()) return;
  connection->idle_until = Clock::now() + idle_timeout;
  connection->reused = false;
  connection->expired = false;
  // Read before the move below, which leaves `connection` null.
  const auto until = connection->idle_until;
  idle_[connection->origin].push_back(std::move(connection));
  ++idle_count_;
  if (!idle_armed_) arm_idle_timer(until);
}

const PlainPool::Endpoints* PlainPool::resolved(const std::string& origin) {
  auto it = resolved_.find(origin);
  if (it == resolved_.end()) return nullptr;
  if (it->second.until <= Clock::now()) {
    resolved_.erase(it);
    return nullptr;
  }
  // Points into the map: a later resolved, remember or shutdown may erase the entry.
  return &it->second.endpoints;
}

void PlainPool::remember(const std::string& origin, Endpoints endpoints) {
  if (resolved_.size() >= kMaxResolved) resolved_.clear();
  resolved_[origin] = Resolved{std::move(endpoints), Clock::now() + resolved_for_};
}

// One timer for the whole pool, armed for the earliest idle deadline; a busy
// pool finds it armed and leaves it alone.
void PlainPool::arm_idle_timer(Clock::time_point when) {
  if (!idle_timer_) return;
  idle_armed_ = true;
  idle_timer_->expires_at(when);
  idle_timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->idle_armed_ = false;
    if (!ec) self->on_idle_timer();
  });
}

void PlainPool::on_idle_timer() {
  if (shut_down_) return;
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& stack = it->second;
    const auto before = stack.size();
    std::erase_if(stack, [now](const auto& c) { return c->idle_until <= now; });
    idle_count_ -= before - stack.size();
    for (const auto& c : stack) {
      if (!next || c->idle_until < *next) next = c->idle_until;
    }
    // take leaves empty stacks in the map; they are removed here.
    it = stack.empty() ? idle_.erase(it) : std::next(it);
  }
  if (next) arm_idle_timer(*next);
}

void PlainPool::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  idle_.clear();
  idle_count_ = 0;
  resolved_.clear();
  // Other holders may keep the pool longer than the service does, so the timer goes now, while the
  // io_context still exists; arm_idle_timer then finds none.
  idle_timer_.reset();
}

}  // namespace qf::client
