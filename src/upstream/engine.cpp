#include "upstream/engine.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <vector>

#include "upstream/transfer.hpp"

namespace qf::client {

namespace asio = boost::asio;

// curl's default pool size follows the number of transfers in the multi
// handle, which swings with every request: connections would be closed while
// the pool shrinks and opened again moments later.
constexpr long kMaxPooledConnections = 256;
// Easy handles kept for reuse: creating one costs a few allocations and
// option defaults per request, so as many are kept as a busy loop has in
// flight at once; a quiet engine frees them all.
constexpr std::size_t kMaxFreeEasyHandles = 128;
// Upstream URLs come from the configuration; passthrough paths chosen by
// callers could be endless, so only the first few distinct URLs are kept.
constexpr std::size_t kMaxParsedUrls = 64;
// What curl itself passes when it parses CURLOPT_URL.
constexpr unsigned kUrlFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

// A socket curl asked us to watch. `owned` sockets were opened through
// open_socket and survive CURL_POLL_REMOVE (pooled connections come back);
// others (the resolver's wake-up pipe) are only borrowed while watched.
struct Engine::Socket {
  Socket(asio::io_context& ioc, curl_socket_t fd, bool owned) : fd(fd), owned(owned), descriptor(ioc, fd) {}
  curl_socket_t fd;
  bool owned;
  bool closed = false;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool read_armed = false;
  bool write_armed = false;
  asio::posix::stream_descriptor descriptor;

  void release() {
    closed = true;
    boost::system::error_code ignored;
    descriptor.cancel(ignored);
    descriptor.release();
  }
};

namespace {

// Keeps the engine of an io_context alive exactly as long as the context.
class EngineService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit EngineService(asio::execution_context& context)
      : service(context), engine(std::make_shared<Engine>(static_cast<asio::io_context&>(context))) {}
  void shutdown() override { engine->shutdown(); }
  std::shared_ptr<Engine> engine;
};
asio::execution_context::id EngineService::id;

// Edge-triggered readiness is lost if the socket became ready before the wait
// was armed, so look first.
bool ready_now(curl_socket_t fd, int direction) {
  pollfd p{fd, static_cast<short>(direction == CURL_POLL_IN ? POLLIN : POLLOUT), 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

}  // namespace

Engine::Engine(asio::io_context& ioc) : ioc_(ioc) {
  timer_.emplace(ioc_);
  idle_timer_.emplace(ioc_);
  multi_ = make_multi();
}

Engine::~Engine() {
  if (multi_) curl_multi_cleanup(multi_);
  free_easy_handles();
  for (auto& [url, parsed] : parsed_urls_) curl_url_cleanup(parsed);
}

CURL* Engine::acquire_easy() {
  if (free_easy_.empty()) return curl_easy_init();
  CURL* easy = free_easy_.back();
  free_easy_.pop_back();
  return easy;
}

void Engine::release_easy(CURL* easy) {
  if (!easy) return;
  if (!multi_ || free_easy_.size() >= kMaxFreeEasyHandles) {
    curl_easy_cleanup(easy);
    return;
  }
  curl_easy_reset(easy);
  free_easy_.push_back(easy);
}

CURLU* Engine::parsed_url(const std::string& url) {
  if (auto it = parsed_urls_.find(url); it != parsed_urls_.end()) return it->second;
  if (parsed_urls_.size() >= kMaxParsedUrls) return nullptr;
  CURLU* parsed = curl_url();
  if (!parsed) return nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), kUrlFlags) != CURLUE_OK) {
    curl_url_cleanup(parsed);
    return nullptr;
  }
  parsed_urls_.emplace(url, parsed);
  return parsed;
}

void Engine::free_easy_handles() {
  for (CURL* easy : free_easy_) curl_easy_cleanup(easy);
  free_easy_.clear();
}

std::shared_ptr<Engine> Engine::of(asio::io_context& ioc) { return asio::use_service<EngineService>(ioc).engine; }

CURLM* Engine::make_multi() {
  CURLM* multi = curl_multi_init();
  if (!multi) return nullptr;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
  return multi;
}

CURLMcode Engine::add(Transfer& transfer, std::chrono::seconds idle_timeout) {
  if (!multi_) return CURLM_BAD_HANDLE;
  idle_timeout_ = idle_timeout;
  gate_.set_idle_timeout(idle_timeout);
  adding_ = true;
  CURLMcode rc = curl_multi_add_handle(multi_, transfer.easy());
  adding_ = false;
  if (rc == CURLM_OK) {
    transfer.set_in_multi(true);
    active_.insert(&transfer);
  }
  // curl wants to run the new transfer at once: do it here, outside its
  // callbacks, rather than after a trip through the loop.
  if (due_now_) {
    due_now_ = false;
    timer_want_.reset();
    on_timeout();
  }
  return rc;
}

void Engine::remove(Transfer& transfer) {
  if (!transfer.in_multi()) return;
  transfer.set_in_multi(false);
  active_.erase(&transfer);
  if (multi_) curl_multi_remove_handle(multi_, transfer.easy());
  if (active_.empty()) {
    last_active_ = std::chrono::steady_clock::now();
    start_idle_timer();
  }
}

void Engine::shutdown() {
  if (!multi_) return;
  gate_.close();
  // Waiters own the coroutines that own the transfers: destroy them last.
  std::vector<Transfer::Waiter> orphaned;
  for (Transfer* t : std::vector<Transfer*>(active_.begin(), active_.end())) {
    if (auto waiter = t->take_waiter()) orphaned.push_back(std::move(*waiter));
    remove(*t);
  }
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  forget_sockets();
  free_easy_handles();
  timer_.reset();
  idle_timer_.reset();
  orphaned.clear();
}

curl_socket_t Engine::open_socket(void* engine_ptr, curlsocktype purpose, curl_sockaddr* address) {
  auto* engine = static_cast<Engine*>(engine_ptr);
  if (purpose != CURLSOCKTYPE_IPCXN || !engine->multi_) return CURL_SOCKET_BAD;
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // curl (7.88 to 8.1) closes a connection that never got established without
  // calling close_socket. The kernel handing out the number again proves the
  // old entry stale: forget it before its descriptor could close the new socket.
  if (auto stale = engine->sockets_.find(fd); stale != engine->sockets_.end()) {
    stale->second->release();
    engine->sockets_.erase(stale);
  }
  try {
    engine->sockets_.emplace(fd, std::make_shared<Socket>(engine->ioc_, fd, true));
  } catch (const std::exception&) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int Engine::close_socket(void* engine_ptr, curl_socket_t fd) {
  auto* engine = static_cast<Engine*>(engine_ptr);
  if (auto it = engine->sockets_.find(fd); it != engine->sockets_.end()) {
    // Asio must forget the descriptor before the number can be reused.
    it->second->release();
    engine->sockets_.erase(it);
  }
  return ::close(fd);
}

int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* engine_ptr, void*) {
  auto* engine = static_cast<Engine*>(engine_ptr);
  auto it = engine->sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == engine->sockets_.end()) return 0;
    it->second->want = 0;
    if (!it->second->owned) {
      it->second->release();
      engine->sockets_.erase(it);
    }
    return 0;
  }
  if (it == engine->sockets_.end()) {
    try {
      it = engine->sockets_.emplace(fd, std::make_shared<Socket>(engine->ioc_, fd, false)).first;
    } catch (const std::exception&) {
      return -1;
    }
  }
  it->second->want = what;
  engine->arm(it->second);
  return 0;
}

int Engine::on_timer(CURLM*, long timeout_ms, void* engine_ptr) {
  auto* engine = static_cast<Engine*>(engine_ptr);
  if (!engine->timer_) return 0;
  if (timeout_ms < 0) {
    // An armed timer may stay: its wake-up then finds nothing to do.
    engine->timer_want_.reset();
    return 0;
  }
  const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  engine->timer_want_ = when;
  // Never drive curl from inside its own callback: even "now" goes through
  // the loop, or through add() once curl_multi_add_handle has returned.
  if (timeout_ms == 0) {
    if (engine->adding_) {
      engine->due_now_ = true;
      return 0;
    }
    asio::post(engine->ioc_, [self = engine->shared_from_this(), g = engine->timer_generation_] {
      self->on_timer_fired(g);
    });
    return 0;
  }
  if (!engine->timer_armed_ || when < *engine->timer_armed_) engine->arm_timer(when);
  return 0;
}

void Engine::arm_timer(std::chrono::steady_clock::time_point when) {
  timer_armed_ = when;
  const auto generation = ++timer_generation_;
  timer_->expires_at(when);
  timer_->async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
    if (!ec) self->on_timer_fired(generation);
  });
}

void Engine::on_timer_fired(std::uint64_t generation) {
  if (!timer_ || !multi_) return;
  // A wake-up of a timer that was re-armed since is stale.
  if (generation == timer_generation_) timer_armed_.reset();
  if (!timer_want_) return;
  if (std::chrono::steady_clock::now() < *timer_want_) {
    if (!timer_armed_) arm_timer(*timer_want_);
    return;
  }
  timer_want_.reset();
  on_timeout();
}

void Engine::arm(const SocketPtr& socket) {
  if (socket->want & CURL_POLL_IN) arm_direction(socket, CURL_POLL_IN);
  if (socket->want & CURL_POLL_OUT) arm_direction(socket, CURL_POLL_OUT);
}

void Engine::arm_direction(const SocketPtr& socket, int direction) {
  bool& armed = direction == CURL_POLL_IN ? socket->read_armed : socket->write_armed;
  if (armed || socket->closed) return;
  armed = true;
  auto handler = [self = shared_from_this(), socket, direction](boost::system::error_code ec) {
    self->on_ready(socket, direction, ec);
  };
  if (ready_now(socket->fd, direction)) {
    asio::post(ioc_, [handler]() mutable { handler({}); });
    return;
  }
  socket->descriptor.async_wait(direction == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read
                                                          : asio::posix::descriptor_base::wait_write,
                                handler);
}

void Engine::on_ready(const SocketPtr& socket, int direction, boost::system::error_code ec) {
  (direction == CURL_POLL_IN ? socket->read_armed : socket->write_armed) = false;
  if (socket->closed || !multi_ || ec == asio::error::operation_aborted) return;
  if (!(socket->want & direction)) return;
  int flags = ec ? CURL_CSELECT_ERR : (direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  int running = 0;
  curl_multi_socket_action(multi_, socket->fd, flags, &running);
  collect_finished();
  if (!socket->closed) arm(socket);
}

void Engine::on_timeout() {
  if (!multi_) return;
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  collect_finished();
}

void Engine::collect_finished() {
  int queued = 0;
  while (multi_) {
    CURLMsg* msg = curl_multi_info_read(multi_, &queued);
    if (!msg) break;
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &transfer);
    CURLcode result = msg->data.result;
    if (!transfer) continue;
    // Removing a finished transfer hands its connection back to the pool.
    remove(*transfer);
    transfer->on_done(result);
  }
}

// Armed once per quiet period, not per transfer: a busy pool would otherwise
// cancel and re-arm it on every request.
void Engine::start_idle_timer() {
  if (!idle_timer_ || idle_armed_) return;
  idle_armed_ = true;
  idle_timer_->expires_at(last_active_ + idle_timeout_);
  idle_timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->idle_armed_ = false;
    if (!ec) self->on_idle();
  });
}

// curl closes an over-age pooled connection only when the pool is next used;
// after a quiet period, start over with an empty pool instead.
void Engine::on_idle() {
  if (!multi_ || !active_.empty()) return;
  if (std::chrono::steady_clock::now() < last_active_ + idle_timeout_) {
    start_idle_timer();
    return;
  }
  // Stale entries stay: their numbers may belong to live sockets of this
  // loop now, and open_socket drops each once the number comes back to us.
  curl_multi_cleanup(multi_);
  multi_ = make_multi();
  gate_.forget_capacity();
  // Idle handles keep their buffers: a quiet engine gives that memory back,
  // and the heap kept for busy periods goes back to the system with it.
  free_easy_handles();
  malloc_trim(0);
}

// After curl_multi_cleanup every connection curl knew of is closed; entries
// still here are stale (closed behind our back) and their numbers may already
// belong to someone else, so they are released and never closed. Only for a
// loop going away: releasing deregisters the number from this loop's reactor.
void Engine::forget_sockets() {
  for (auto& [fd, socket] : sockets_) socket->release();
  sockets_.clear();
}

}  // namespace qf::client
