#pragma once
// Internal to the listener: serving one accepted connection with HTTP/1.1 or
// cleartext HTTP/2, and the pieces both protocols share.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>

#include "http/read_buffer.hpp"
#include "http/timed_socket.hpp"
#include "http/router.hpp"

namespace qf::net::detail {

using namespace std::chrono_literals;

// Limits against slow or hostile clients.
inline constexpr auto kHeaderTimeout = 30s;  // from the first byte of a request to its last header line
// A keep-alive connection with nothing in flight, HTTP/1.1 and HTTP/2 alike:
// above the idle times of the usual client pools, so a client rarely sends
// a request on a connection this side is just closing.
inline constexpr auto kIdleTimeout = 75s;
inline constexpr auto kBodyTimeout = 60s;    // whole request body
inline constexpr auto kWriteTimeout = 60s;   // one write making no progress
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
// Fields of one request's head (HTTP/2: pseudo-header fields included).
// Clients of this service send a few dozen at most; the cap bounds what a
// request can make the connection hold (each field is two strings) far below
// what the octet limit alone allows.
inline constexpr std::size_t kMaxHeaderFields = 100;
// Unfinished request bodies one HTTP/2 connection may hold before its
// streams get no more flow-control credit (the oldest stream excepted, so
// that one body always completes). The service's configuration sets it.
inline constexpr std::size_t kHttp2BodyBudget = 8 * 1024 * 1024;
inline constexpr std::size_t kReadChunk = 16 * 1024;

// How long the service must have taken no connection and begun no request
// before the listener gives the heap back (the allocator keeps freed memory
// while busy, see the entry point): every kind of load, whatever path it
// took (bodies, upstream answers, streams), leaves no more than live data.
inline constexpr auto kHeapQuiet = 5s;

// Memory a connection holds for request bodies, reported as a body grows and
// given up with its request. The allocator is tuned to keep freed memory while
// busy, and the outgoing client trims the heap only after upstream work, which
// bodies that never got that far (a client that left half-way, a refused
// body) never reached: so once a thread has held large bodies and then none
// for a quiet while, it gives the heap back to the system itself. Used on the
// thread of the connection's event loop only.
class BodyMemory {
 public:
  explicit BodyMemory(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ~BodyMemory() { release(); }
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  // The body now holds `bytes` (its capacity).
  void hold(std::size_t bytes);
  // The request and its body are gone.
  void release();

 private:
  boost::asio::any_io_executor executor_;
  std::size_t held_ = 0;
  std::thread::id thread_;  // where the bytes are counted
};

// Bytes held for request bodies by every connection, and heap trims so far.
std::size_t request_body_bytes();
std::uint64_t heap_trims();
// Gives the free memory of every heap arena back to the system.
void trim_heap();

// Sniffs the protocol and serves the connection until it ends. Never throws.
// Each request goes through the router `routes` holds when it arrives.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const RouterSlot> routes,
                                              std::size_t http2_body_budget = kHttp2BodyBudget);

// Serves the connection with HTTP/1.1 on a coroutine of its own, which owns
// everything the connection holds (so nothing of the caller's waits with it).
void start_http1(TimedSocket stream, ReadBuffer buffer, std::shared_ptr<const RouterSlot> routes);
// `buffer` holds every byte read so far, the client preface included.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, ReadBuffer buffer,
                                         std::shared_ptr<const RouterSlot> routes, std::size_t body_budget);

// A connection ended by an exception (logged at debug level).
void log_connection_failure(std::exception_ptr failure);

// The router's answer; a handler's exception becomes a 500 answer.
boost::asio::awaitable<Response> dispatch_guarded(const Router& router, Request& request);
// The stream's next piece; an exception becomes a Failure piece.
boost::asio::awaitable<BodyPiece> next_guarded(BodyStream& stream);

// The answer for a request the connection refuses by itself (400, 431, 500):
// a JSON error body, and the cross-origin headers `router`'s policy gives
// `request`, or a request whose fields were never read when it is null.
Response connection_error(unsigned status, const Router& router, const Request* request);

// Handler headers that the connection itself decides on (framing, connection
// management) and never copies from a response.
bool is_connection_header(std::string_view name);

std::string to_lower(std::string_view s);
// Appends `s` with ASCII letters in lower case.
void append_lower(std::string& out, std::string_view s);
std::string_view path_of(std::string_view target);

}  // namespace qf::net::detail
