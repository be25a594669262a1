#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests.
//
// FakeServer binds an ephemeral loopback port and serves every connection on
// its own thread. Each request (head plus a Content-Length or chunked body) is
// recorded and then handed to the Handler together with the Connection, which
// writes raw bytes in any shape a test needs: complete answers, pieces with
// pauses in between, a close in the middle, or a reset. When the handler
// returns, the connection waits for the next request (keep-alive) unless the
// handler closed it.
//
//   qf::test::FakeServer server([](const RecordedRequest& r, Connection& c) {
//     qf::test::respond(c, 200, {{"content-type", "text/plain"}}, "hello");
//   });
//   ... send to server.url() + "/path" ...
//   server.requests()[0].body; server.connections_accepted();
//
// Every wait is bounded; the destructor stops within a few hundred
// milliseconds even when handlers are sleeping or blocked writing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/http_message.hpp"

namespace qf::test {

using namespace std::chrono_literals;

struct RecordedRequest {
  std::string method;
  std::string target;
  net::Headers headers;  // in arrival order, repeated ones separately
  std::string body;      // chunked bodies are decoded
  std::uint64_t connection = 0;  // 1 for the first connection accepted, ...

  // First value of a header, name compared without regard to ASCII case.
  const std::string* header(std::string_view name) const;
  // How many times a header name occurs.
  std::size_t count(std::string_view name) const;
};

// A one-shot flag a test raises and a handler waits for (or the reverse).
class Signal {
 public:
  void raise();
  bool raised() const;
  bool wait(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

class FakeServer;

class Connection {
 public:
  // Buffers bytes; flush() sends them. Both return false once the connection is unusable.
  bool write(std::string_view bytes);
  bool flush();
  bool send(std::string_view bytes) { return write(bytes) && flush(); }
  // Waits, returning early (false) if the peer closed or the server is stopping.
  bool sleep(std::chrono::milliseconds duration);
  // Waits for the signal (true), or until the peer closed, the server stops or the time-out.
  bool wait(const Signal& signal, std::chrono::milliseconds timeout = 5s);
  // Waits until the peer closed the connection (true) or the time-out.
  bool wait_peer_closed(std::chrono::milliseconds timeout = 5s);
  // Flushes and closes in order (FIN).
  void close();
  // Closes abortively (SO_LINGER 0, the peer sees a reset); unflushed bytes are lost.
  void reset();

  std::uint64_t number() const { return number_; }
  bool is_closed() const { return fd_ < 0; }
  std::size_t bytes_sent() const { return bytes_sent_.load(); }

 private:
  friend class FakeServer;
  Connection(FakeServer& server, int fd, std::uint64_t number) : server_(server), fd_(fd), number_(number) {}
  bool peer_closed_now();
  void note_peer_closed();

  FakeServer& server_;
  int fd_;
  std::uint64_t number_;
  std::string pending_;
  std::atomic<std::size_t> bytes_sent_{0};
  bool peer_closed_ = false;
};

using Handler = std::function<void(const RecordedRequest&, Connection&)>;

// "HTTP/1.1 <status> <reason>" head, the headers as given, Content-Length, body.
std::string plain_response(unsigned status, const net::Headers& headers, std::string_view body);
// Writes plain_response and flushes.
bool respond(Connection& connection, unsigned status, const net::Headers& headers = {}, std::string_view body = {});
// One chunk of a chunked body ("" gives the last chunk).
std::string chunk(std::string_view data);
// A chunked text/event-stream answer written piece by piece, `delay` between pieces.
bool respond_event_stream(Connection& connection, const std::vector<std::string>& pieces,
                          std::chrono::milliseconds delay, unsigned status = 200, const net::Headers& extra = {});

class FakeServer {
 public:
  // The default handler answers 200 with an empty body.
  explicit FakeServer(Handler handler = {});
  // On a given loopback port (0: any), as a server restarted where it ran before.
  FakeServer(Handler handler, unsigned short port);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  std::vector<RecordedRequest> requests() const;
  std::size_t connections_accepted() const;
  std::size_t connections_closed_by_peer() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
  bool wait_for_closed_by_peer(std::size_t count, std::chrono::milliseconds timeout = 5s) const;

  bool stopping() const { return stopping_.load(); }

 private:
  friend class Connection;
  void accept_loop();
  void serve(int fd, std::uint64_t number);
  void record(RecordedRequest request);
  void count_closed_by_peer();

  Handler handler_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::size_t accepted_ = 0;
  std::size_t closed_by_peer_ = 0;
};

// A loopback port on which nothing listens (connections are refused).
unsigned short unused_port();

}  // namespace qf::test
