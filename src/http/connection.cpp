/*
 * Takes an accepted socket, reads just enough to tell HTTP/2 from HTTP/1.1, and hands the socket
 * and the bytes read to the matching server. It also holds what both protocols share: guarded
 * calls into handlers and body streams, the refusal answers, and header helpers. BodyMemory counts
 * request body bytes in a process-wide total and in a per-thread record. When a thread's record
 * falls to zero after a large load, a timer on its event loop trims the heap once no new body has
 * started meanwhile.
 */
#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "log/logging.hpp"

namespace qf::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kHandlerFailed = "Request handler failed: {}";
constexpr std::string_view kConnectionFailed = "Connection failed: {}";
constexpr std::string_view kBadRequestBody =
    R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: the request's framing could not be read"}})";
constexpr std::string_view kHeadersTooLargeBody =
    R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: request header fields too large"}})";
constexpr std::string_view kHandlerFailedBody =
    R"({"error":{"code":"INTERNAL_ERROR","message":"Internal error: the request could not be handled"}})";

// A thread gives its heap back once it has held at least this much for
// request bodies at one time, then none for the quiet time.
constexpr std::size_t kTrimWorthyBodies = 1024 * 1024;
constexpr auto kHeapTrimQuiet = 5s;

constexpr std::string_view kConnectionHeaders[] = {"content-length", "transfer-encoding", "connection",
                                                   "keep-alive",     "upgrade",           "proxy-connection"};

std::string_view buffered(const ReadBuffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Whether what arrived so far could still be the HTTP/2 client preface.
bool may_be_preface(std::string_view bytes) {
  // Compares only the shared length, so an empty buffer matches and reading goes on; "PR" still
  // matches, while "PO" of a POST does not.
  const auto n = std::min(bytes.size(), kClientPreface.size());
  return bytes.substr(0, n) == kClientPreface.substr(0, n);
}

// Updated from several threads. Relaxed order is enough because these are plain counts that
// publish no other data.
std::atomic<std::size_t> all_body_bytes{0};
std::atomic<std::uint64_t> trims{0};

// Request bodies of the connections on this thread (one event loop per thread).
struct ThreadBodies {
  std::size_t held = 0;
  bool worth_trimming = false;  // held kTrimWorthyBodies since the last trim
  bool timer_armed = false;
  std::uint64_t taken = 0;  // bodies started so far: tells a quiet wait from a busy one
};

ThreadBodies& thread_bodies() {
  thread_local ThreadBodies bodies;
  return bodies;
}

void arm_heap_trim(const asio::any_io_executor& executor) {
  auto& bodies = thread_bodies();
  bodies.timer_armed = true;
  auto timer = std::make_shared<asio::steady_timer>(executor, kHeapTrimQuiet);
  // The handler holds the timer's shared_ptr, which keeps the timer alive until it fires. The copy
  // of taken shows whether a body started during the wait: armed at 4 and now 5, the wait begins
  // again, even if that body is already gone.
  timer->async_wait([timer, taken = bodies.taken](boost::system::error_code ec) {
    auto& bodies = thread_bodies();
    // Cleared before the returns below; otherwise release() would never arm another timer on this
    // thread.
    bodies.timer_armed = false;
    // Bodies held now re-arm the wait when they are released.
    if (ec || bodies.held > 0) return;
    if (bodies.taken != taken) {
      arm_heap_trim(timer->get_executor());
      return;
    }
    bodies.worth_trimming = false;
    trim_heap();
  });
}

}  // namespace

// Takes the new absolute size, not a difference: going from 16 KiB to 64 KiB adds 64 and subtracts
// 16. Adding first means a concurrent reader may briefly see too much, but not too little.
void BodyMemory::hold(std::size_t bytes) {
  all_body_bytes.fetch_add(bytes, std::memory_order_relaxed);
  all_body_bytes.fetch_sub(held_, std::memory_order_relaxed);
  // The first bytes bind this object to the current thread; the binding is renewed only once it is
  // back at zero.
  if (held_ == 0) thread_ = std::this_thread::get_id();
  // A connection torn down with its event loop goes on another thread: only
  // the total is kept then.
  if (thread_ == std::this_thread::get_id()) {
    auto& bodies = thread_bodies();
    // Counts only the step from nothing to something, so a growing body is one body.
    if (held_ == 0 && bytes > 0) ++bodies.taken;
    bodies.held += bytes;
    bodies.held -= held_;
    if (bodies.held >= kTrimWorthyBodies) bodies.worth_trimming = true;
  }
  held_ = bytes;
}

void BodyMemory::release() {
  // Makes a second call harmless, such as the destructor's after an explicit release.
  if (held_ == 0) return;
  const bool own_thread = thread_ == std::this_thread::get_id();
  hold(0);
  // Another thread's record was left untouched, so it gives no reason to start a timer here.
  if (!own_thread) return;
  auto& bodies = thread_bodies();
  // One timer serves the whole thread; while it is armed, later releases rely on its own check of
  // held and taken.
  if (bodies.held == 0 && bodies.worth_trimming && !bodies.timer_armed) arm_heap_trim(executor_);
}

std::size_t request_body_bytes() { return all_body_bytes.load(std::memory_order_relaxed); }

std::uint64_t heap_trims() { return trims.load(std::memory_order_relaxed); }

void trim_heap() {
  // The zero asks glibc to keep no spare room at the top of the heap.
  malloc_trim(0);
  trims.fetch_add(1, std::memory_order_relaxed);
}

void append_lower(std::string& out, std::string_view s) {
  // Changes ASCII letters only, whatever the locale; bytes of 0x80 and above pass through.
  for (const char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_lower(out, s);
  return out;
}

// Without a '?' find() gives npos and the whole target is returned; "/a?b=1" gives "/a".
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool is_connection_header(std::string_view name) {
  return std::any_of(std::begin(kConnectionHeaders), std::end(kConnectionHeaders),
                     [&](std::string_view h) { return iequals(h, name); });
}

// The status picks the body: 431 has its own, 500 and above the handler text, and everything else
// the framing text.
Response connection_error(unsigned status, const Router& router, const Request* request) {
  std::string_view body = kBadRequestBody;
  if (status == 431) body = kHeadersTooLargeBody;
  if (status >= 500) body = kHandlerFailedBody;
  auto r = Response::json(status, std::string(body));
  add_cors_headers(r, request != nullptr ? router.allow_origin_for(*request) : router.allow_origin_unread());
  return r;
}

// Both arguments are held by reference across the await, so the caller must keep them alive until
// it completes.
asio::awaitable<Response> dispatch_guarded(const Router& router, Request& request) {
  try {
    co_return co_await router.dispatch(request);
  } catch (const std::exception& e) {
    log::debug(log::kServer, kHandlerFailed, e.what());
  } catch (...) {
    log::debug(log::kServer, kHandlerFailed, "unknown exception");
  }
  co_return connection_error(500, router, &request);
}

asio::awaitable<BodyPiece> next_guarded(BodyStream& stream) {
  try {
    co_return co_await stream.next();
  } catch (...) {
  }
  co_return BodyPiece::failure();
}

// The pointer must not be null, as rethrowing a null one is undefined. Exceptions not derived from
// std::exception are dropped without a log line.
void log_connection_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::debug(log::kServer, kConnectionFailed, e.what());
  } catch (...) {
  }
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const RouterSlot> routes,
                                       std::size_t http2_body_budget) {
  try {
    // A failure to set the option is ignored, since it affects only latency.
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    TimedSocket stream(std::move(socket));
    ReadBuffer buffer;
    // Set once before the loop rather than at each read, so the limit is meant for the whole
    // protocol check.
    stream.expires_after(kHeaderTimeout);
    while (buffer.size() < kClientPreface.size() && may_be_preface(buffered(buffer))) {
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kHeadRead), asio::as_tuple(asio::use_awaitable));
      // The peer left or the time ran out before the protocol was known, so there is no form in
      // which to answer.
      if (ec) co_return;
      buffer.commit(n);
    }
    // The loop stops at a mismatch or at 24 bytes, so a match here means the complete preface has
    // arrived.
    if (may_be_preface(buffered(buffer))) {
      // The header deadline is lifted before the bare socket is handed over. HTTP/2 is awaited
      // here, while the HTTP/1.1 call below only starts its own coroutine.
      stream.expires_never();
      co_await serve_http2(stream.release_socket(), std::move(buffer), std::move(routes), http2_body_budget);
    } else {
      start_http1(std::move(stream), std::move(buffer), std::move(routes));
    }
  } catch (const std::exception& e) {
    log::debug(log::kServer, kConnectionFailed, e.what());
  } catch (...) {
  }
}

}  // namespace qf::net::detail
