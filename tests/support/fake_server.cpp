/*
 * Runs a small scripted HTTP/1.1 server on the loopback address for tests. One thread accepts
 * connections and starts a worker thread for each, which reads a request, records it, calls the
 * test's handler and flushes what the handler wrote, until either side closes. Recorded requests
 * and counters are guarded by one mutex, and a condition variable wakes tests that wait for them.
 * Blocking steps look at a shared stop flag at short intervals or are woken by a socket shutdown,
 * so the destructor can join all threads.
 */
#include "support/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace qf::test {

namespace {

constexpr std::size_t kMaxHead = 1024 * 1024;
// The longest a wait goes on before it looks again at the stop flag or the peer.
constexpr int kPollStepMs = 20;

bool iequal(std::string_view a, std::string_view b) {
  // The sizes must be compared first: strncasecmp() looks at a.size() bytes at most, so a mere
  // prefix would match.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Reads one request from the socket; buffer keeps bytes of the next one.
class RequestReader {
 public:
  RequestReader(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // nullopt: the peer closed (peer_closed() tells a clean close at a request boundary) or an error.
  std::optional<RecordedRequest> read() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      // Checked before each further read, so the buffer can pass the limit by at most one read.
      if (buffer_.size() > kMaxHead || !fill()) return std::nullopt;
    }
    RecordedRequest request;
    if (!parse_head(std::string_view(buffer_).substr(0, end), request)) return std::nullopt;
    // Has to follow parse_head(), which works on a view into this buffer. The 4 is the blank line
    // that ends the head.
    buffer_.erase(0, end + 4);
    const std::string* length = request.header("content-length");
    const std::string* encoding = request.header("transfer-encoding");
    // Chunked encoding takes precedence over a content length. With neither header the body stays
    // empty.
    if (encoding && encoding->find("chunked") != std::string::npos) {
      if (!read_chunked(request.body)) return std::nullopt;
    } else if (length) {
      std::size_t n = std::stoul(*length);
      while (buffer_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      request.body = buffer_.substr(0, n);
      // Bytes past the body belong to the next request and stay for the next read().
      buffer_.erase(0, n);
    }
    return request;
  }

  // Bytes left in the buffer mean the peer stopped in the middle of a request, which is not a
  // clean close.
  bool peer_closed() const { return eof_ && buffer_.empty(); }

 private:
  // Appends at least one byte or returns false, for a stop, an end of stream or an error. A poll
  // timeout just leads back to the stop check.
  bool fill() {
    char data[16 * 1024];
    for (;;) {
      if (stopping_.load()) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kPollStepMs) == 0) continue;
      ssize_t n = ::recv(fd_, data, sizeof data, 0);
      if (n > 0) {
        buffer_.append(data, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) eof_ = true;
      return false;
    }
  }

  bool read_line(std::string& line) {
    std::size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return true;
  }

  // For "5\r\nhello\r\n0\r\n\r\n" it reads size 5, waits for 7 bytes, keeps 5 and removes 7. Size
  // 0 then ends the loop, and lines are skipped up to the empty one that closes the trailer.
  bool read_chunked(std::string& body) {
    for (;;) {
      std::string size_line;
      if (!read_line(size_line)) return false;
      // The size is hexadecimal; parsing stops at the first other character, so a chunk extension
      // after ";" is ignored.
      std::size_t size = std::stoul(size_line, nullptr, 16);
      if (size == 0) break;
      while (buffer_.size() < size + 2) {
        if (!fill()) return false;
      }
      body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
    }
    std::string trailer;
    do {
      if (!read_line(trailer)) return false;
    } while (!trailer.empty());
    return true;
  }

  // "GET /v1 HTTP/1.1" has its spaces at 3 and 7, which gives the method "GET" and the target
  // "/v1". The version is not looked at.
  static bool parse_head(std::string_view head, RecordedRequest& request) {
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    std::size_t first = request_line.find(' ');
    std::size_t second = request_line.find(' ', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return false;
    request.method = request_line.substr(0, first);
    request.target = request_line.substr(first + 1, second - first - 1);
    while (line_end != std::string_view::npos) {
      std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
      std::size_t colon = line.find(':');
      // line_end has already moved on, so skipping a line without a colon cannot loop forever.
      if (colon == std::string_view::npos) continue;
      request.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return true;
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace

// Gives the first match, or null if there is none. The pointer leads into this request's headers
// and is valid as long as they are.
const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequal(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::size_t RecordedRequest::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const net::Header& h) { return iequal(h.name, name); }));
}

void Signal::raise() {
  std::lock_guard lock(mutex_);
  raised_ = true;
  cv_.notify_all();
}

bool Signal::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

// The condition is checked before sleeping, so a signal raised earlier returns at once and a
// spurious wake-up does not count.
bool Signal::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return raised_; });
}

// Only queues the bytes; flush() puts them on the socket.
bool Connection::write(std::string_view bytes) {
  if (fd_ < 0) return false;
  pending_.append(bytes);
  return true;
}

// send() may take part of the data, so it loops over the rest. That view points into pending_,
// which must stay unchanged until the loop ends.
bool Connection::flush() {
  if (fd_ < 0) return false;
  std::string_view rest = pending_;
  while (!rest.empty()) {
    if (server_.stopping()) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      pending_.clear();
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
    bytes_sent_ += static_cast<std::size_t>(n);
  }
  pending_.clear();
  return true;
}

bool Connection::peer_closed_now() {
  if (fd_ < 0 || peer_closed_) return true;
  char byte;
  // Peeking leaves the byte for RequestReader. While unread data waits, the peer counts as still
  // there, even if it has closed behind that data.
  ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    note_peer_closed();
    return true;
  }
  return false;
}

void Connection::note_peer_closed() {
  // Keeps the server's count at one per connection, however often the close is noticed.
  if (peer_closed_) return;
  peer_closed_ = true;
  server_.count_closed_by_peer();
}

// True if the whole time passed; false as soon as the server stops or the peer is gone.
bool Connection::sleep(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    if (server_.stopping() || peer_closed_now()) return false;
    // A pause shorter than one step lasts as asked, not a whole step.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, kPollStepMs)));
  }
  return true;
}

bool Connection::wait(const Signal& signal, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A raised signal cannot be combined with watching the socket, so it waits in short steps and
    // checks the peer in between.
    if (signal.wait(std::chrono::milliseconds(kPollStepMs))) return true;
    if (server_.stopping() || peer_closed_now()) return false;
  }
  return false;
}

bool Connection::wait_peer_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (peer_closed_now()) return true;
    if (server_.stopping()) return false;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    ::poll(&p, 1, kPollStepMs);
  }
  return false;
}

void Connection::close() {
  if (fd_ < 0) return;
  // Must come before the shutdown, after which nothing more can be sent.
  flush();
  ::shutdown(fd_, SHUT_WR);
  fd_ = -1;  // the serving thread closes the descriptor
}

void Connection::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes the final close of the descriptor in serve() send a reset
  // instead of an orderly end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd_, SHUT_RD);
  pending_.clear();
  fd_ = -1;
}

std::string plain_response(unsigned status, const net::Headers& headers, std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  for (const auto& h : headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out += body;
  return out;
}

bool respond(Connection& connection, unsigned status, const net::Headers& headers, std::string_view body) {
  return connection.send(plain_response(status, headers, body));
}

// "hello" becomes "5\r\nhello\r\n". Empty data gives "0\r\n\r\n", the end of a chunked body, so an
// empty piece would end an event stream early.
std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

bool respond_event_stream(Connection& connection, const std::vector<std::string>& pieces,
                          std::chrono::milliseconds delay, unsigned status, const net::Headers& extra) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  head += "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n";
  for (const auto& h : extra) head += fmt::format("{}: {}\r\n", h.name, h.value);
  head += "\r\n";
  if (!connection.send(head)) return false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The delay lies between pieces, so the first follows the head at once.
    if (i > 0 && !connection.sleep(delay)) return false;
    if (!connection.send(chunk(pieces[i]))) return false;
  }
  return connection.send(chunk(""));
}

FakeServer::FakeServer(Handler handler) : FakeServer(std::move(handler), 0) {}

// With port 0 the system picks a free port, which getsockname() then reports for url().
FakeServer::FakeServer(Handler handler, unsigned short port) : handler_(std::move(handler)) {
  if (!handler_) handler_ = [](const RecordedRequest&, Connection& c) { respond(c, 200); };
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the loop uses the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: set the flag, wake accept4() by the shutdown, and join the acceptor so that
// no new worker can appear. Then the workers are woken and joined.
FakeServer::~FakeServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Unblocks workers stuck in send() towards a peer that does not read.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, since serve() needs it to finish.
  for (auto& worker : workers) worker.join();
}

std::string FakeServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a connection dropped before it was accepted is no reason to stop;
      // other errors end the loop.
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    // Small writes go out without being held back, so the timing between chunks reaches the
    // client.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    std::uint64_t number = ++accepted_;
    // The descriptor is listed before its worker starts, and both happen under the lock, so the
    // worker cannot remove it too early.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
    changed_.notify_all();
  }
}

void FakeServer::serve(int fd, std::uint64_t number) {
  Connection connection(*this, fd, number);
  RequestReader reader(fd, stopping_);
  while (!stopping_ && !connection.is_closed()) {
    auto request = reader.read();
    if (!request) {
      if (reader.peer_closed()) connection.note_peer_closed();
      break;
    }
    request->connection = number;
    const std::string* wants_close = request->header("connection");
    bool close_after = wants_close && iequal(*wants_close, "close");
    // The original is moved into the record, so the handler gets its own copy. Recording comes
    // first: a test waiting for this request may wake before the response is written.
    RecordedRequest copy = *request;
    record(std::move(*request));
    handler_(copy, connection);
    connection.flush();
    if (close_after) connection.close();
  }
  std::lock_guard lock(mutex_);
  // Removal and close share one lock. Otherwise the destructor could shut down a number the system
  // had already given to another socket.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

void FakeServer::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

void FakeServer::count_closed_by_peer() {
  std::lock_guard lock(mutex_);
  ++closed_by_peer_;
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeServer::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t FakeServer::connections_closed_by_peer() const {
  std::lock_guard lock(mutex_);
  return closed_by_peer_;
}

// Counts all requests since the start, not those since the call, and returns false on timeout.
bool FakeServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool FakeServer::wait_for_closed_by_peer(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_by_peer_ >= count; });
}

// Lets the system pick a port and releases it again, so a connection there is normally refused.
// Nothing reserves the port afterwards.
unsigned short unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace qf::test
