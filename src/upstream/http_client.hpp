#pragma once
// The outgoing HTTP client, on the Asio event loop of the calling thread (one
// connection pool per io_context). Each io_context is expected to be run by
// one thread, which is how the server runs its workers. Two engines sit
// behind it, chosen per request: cleartext http:// upstreams go through a
// plain HTTP/1.1 engine of our own (Asio sockets, Beast's body parser);
// https:// upstreams, and cleartext ones the environment names a proxy for,
// go through libcurl's multi-socket interface (TLS, HTTP/2).
//
// Cancellation: `send` and `next_chunk` honour the awaiting coroutine's
// cancellation slot. A cancelled call drops the transfer (closing its
// connection) and throws boost::system::system_error(operation_aborted),
// which is how every other cancelled Asio operation ends inside a coroutine.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/expected.hpp"
#include "http/http_message.hpp"

namespace qf::client {

// Which engine serves a request. Auto picks per request as described above;
// the others force one wherever it can serve the request (for tests).
enum class EngineChoice { Auto, Curl, Plain };

struct Settings {
  std::chrono::seconds total_timeout{120};   // connect, send, receive, whole body
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds idle_timeout{30};     // idle pooled connection closed after
  std::chrono::seconds keepalive_idle{15};   // first TCP keep-alive probe
  // What Response::read_all may hold: a larger body fails the read instead of
  // exhausting memory. Streamed bodies are pulled piece by piece and not bounded.
  std::size_t max_read_all_bytes = std::size_t{64} * 1024 * 1024;
  // What all whole-body reads in flight on this client may hold together; a
  // read that would pass it fails as a body failure.
  std::size_t max_read_all_total_bytes = std::size_t{256} * 1024 * 1024;
  // Certificates (PEM) that TLS upstreams are verified against; empty keeps
  // the system's store.
  std::string ca_file;
  EngineChoice engine = EngineChoice::Auto;
};

// A failed exchange. The flags tell the kinds apart; `message` is the
// failure's own text and `causes` its cause chain, outermost first.
struct Failure {
  bool connect = false;  // no connection could be made
  bool timeout = false;  // a time-out expired
  bool body = false;     // failed while transferring a body
  bool decode = false;   // failed while decoding the response
  std::string message;
  std::vector<std::string> causes;
  std::string debug;  // a fuller rendering for log lines
};

// The failure's own text followed by " → " and each cause, for log lines.
std::string failure_chain(const Failure& failure);

struct Request {
  std::string method;
  std::string url;
  net::Headers headers;  // sent as given; nothing is added but what curl adds (Host, Content-Length)
  std::optional<std::string> body;
  // Bytes read from the connection at once; 0 keeps the default (16 KiB).
  // A long-lived stream of small events needs far less, and holds it for minutes.
  std::size_t receive_buffer = 0;
};

// A response whose head has arrived. The body is read whole or pulled chunk
// by chunk; while nobody pulls, the transfer is paused. Destroying it drops
// the transfer (and its connection, if the body was not finished).
class Response {
 public:
  virtual ~Response() = default;
  virtual unsigned status() const = 0;
  virtual const net::Headers& headers() const = 0;  // in order, repeated ones separately
  // Frees the headers once they have been read (a relayed stream may last minutes).
  virtual void drop_headers() = 0;
  // Next chunk of the body (everything received since the last pull); an
  // empty optional at its end.
  virtual boost::asio::awaitable<Expected<std::optional<std::string>, Failure>> next_chunk() = 0;
  // True when next_chunk would complete without waiting (bytes or the end are here).
  virtual bool ready() const { return false; }
  // The rest of the body, whole; a body over Settings::max_read_all_bytes
  // fails (Failure::body, the transfer is dropped).
  virtual boost::asio::awaitable<Expected<std::string, Failure>> read_all() = 0;

  // Has `ended` called once the body has ended or failed (a whole read over
  // its limit too), before next_chunk or read_all hands that over; not for
  // a pull that was cancelled or an answer dropped unfinished. Who counts
  // the answer as busy stops there without wrapping every pull.
  void on_body_end(std::function<void()> ended) { body_end_ = std::move(ended); }

 protected:
  // For the engines: the body has ended or failed.
  void body_ended() {
    if (body_end_) std::exchange(body_end_, nullptr)();
  }

 private:
  std::function<void()> body_end_;
};

class HttpClient {
 public:
  static Expected<std::shared_ptr<HttpClient>, std::string> create(Settings settings);
  virtual ~HttpClient() = default;

  // Sends one request and waits for the response head. Must be awaited from a
  // coroutine running on an io_context thread; cancellation through the
  // coroutine's cancellation slot drops the transfer.
  virtual boost::asio::awaitable<Expected<std::unique_ptr<Response>, Failure>> send(Request request) = 0;

  const Settings& settings() const { return settings_; }

 protected:
  explicit HttpClient(Settings settings) : settings_(settings) {}
  Settings settings_;
};

}  // namespace qf::client
