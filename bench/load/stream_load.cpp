// HTTP/1.1 load generator for what wrk measures poorly: the time to first byte
// and the total time of every streamed (chunked) answer, and thousands of
// concurrent slow streams held open at once. One thread, one epoll set, plain
// sockets, so that its own cost stays small and predictable when it shares a
// core with the proxy under test.
//
// Prints one line of key=value pairs (times in microseconds) for bench/run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Sends the same POST over many non-blocking connections and reports latency percentiles and
// counts. main parses the options and calls Runner::run, whose loop opens connections, waits on
// epoll and passes each event to the connection it belongs to. A connection sends its request,
// feeds the received bytes to its ResponseReader until the response ends, then starts the next
// request or closes. Everything runs on one thread, so the counters and the shared read buffer
// need no locks.
constexpr const char* kUsage =
    "usage: bench_loadgen --port P --path /x --body-file F [--host 127.0.0.1] [--header 'k: v']...\n"
    "                     [--connections N] [--requests R] [--duration SECS] [--timeout SECS]\n"
    "                     [--max-connecting N]\n"
    "       bench_loadgen --free-port   (prints a loopback port the kernel has just handed out)\n";
constexpr std::size_t kReadChunk = 64 * 1024;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/";
  std::string body;
  std::vector<std::string> headers;
  int connections = 1;
  long requests = 1;        // per connection; 0 = until the duration ends
  double duration = 0;      // seconds; 0 = no limit besides the time-out
  double timeout = 60;      // seconds for the whole run
  int max_connecting = 256; // connects in flight at once, so the listen queue never overflows
};

// Incremental framing of one HTTP/1.1 response: tells when it is complete.
class ResponseReader {
 public:
  // Assigning a fresh reader puts every field back, so nothing of the previous response on a
  // kept-alive connection leaks into the next.
  void reset() { *this = ResponseReader{}; }

  // Consumes bytes; returns true once the response has ended.
  bool feed(std::string_view data) {
    // The loop has no step of its own: each state advances i by what it consumed, so one buffer
    // may hold the head, several chunks and the trailer, or split any of them.
    for (std::size_t i = 0; i < data.size();) {
      switch (state_) {
        case State::head: {
          head_.append(data.substr(i));
          auto end = head_.find("\r\n\r\n");
          if (end == std::string::npos) return false;
          // The head may have begun in earlier buffers, so only this buffer's share is skipped.
          // With 60 bytes held and 500 new ones, head_ has 560; if the head is 100 long, 460 are
          // body and 500 - 460 = 40 were consumed.
          std::size_t consumed_from_data = data.size() - i - (head_.size() - (end + 4));
          parse_head(head_.substr(0, end));
          i += consumed_from_data;
          if (state_ == State::done) return true;
          break;
        }
        case State::length: {
          std::size_t take = std::min<std::size_t>(remaining_, data.size() - i);
          remaining_ -= take;
          i += take;
          if (remaining_ == 0) state_ = State::done;
          break;
        }
        case State::chunk_size: {
          char c = data[i++];
          if (c == '\n') {
            // strtoull stops at the first character that is not a hex digit, so the CR or a chunk
            // extension is ignored: "1a\r" gives 26. Size 0 is the last chunk and leads to the
            // trailer.
            remaining_ = std::strtoull(line_.c_str(), nullptr, 16);
            line_.clear();
            state_ = remaining_ == 0 ? State::trailer : State::chunk_data;
          } else {
            line_.push_back(c);
          }
          break;
        }
        case State::chunk_data: {
          std::size_t take = std::min<std::size_t>(remaining_, data.size() - i);
          remaining_ -= take;
          i += take;
          if (remaining_ == 0) {
            state_ = State::chunk_crlf;
            // remaining_ now counts the CR and LF that follow the chunk's data.
            remaining_ = 2;
          }
          break;
        }
        case State::chunk_crlf:
          ++i;
          if (--remaining_ == 0) state_ = State::chunk_size;
          break;
        case State::trailer: {
          char c = data[i++];
          if (c == '\n') {
            // Lines are split at LF, so a blank one still holds its CR. Trailer fields before it
            // are dropped.
            bool empty = line_.empty() || line_ == "\r";
            line_.clear();
            if (empty) state_ = State::done;
          } else {
            line_.push_back(c);
          }
          break;
        }
        case State::until_close:
          // No length was announced, so feed cannot see the end; read_some decides it when the
          // peer closes.
          i = data.size();
          break;
        case State::done:
          return true;
      }
    }
    return state_ == State::done;
  }

  bool reads_until_close() const { return state_ == State::until_close; }
  int status() const { return status_; }

 private:
  enum class State { head, length, chunk_size, chunk_data, chunk_crlf, trailer, until_close, done };

  void parse_head(const std::string& head) {
    // The status code starts at offset 9, right after "HTTP/1.1 ".
    status_ = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Chunked is tested first because in HTTP/1.1 it overrides a Content-Length. The leading CRLF
    // in the pattern ties the match to the start of a header line.
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      state_ = State::chunk_size;
    } else if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of the pattern just found, CRLF and colon included; strtoull skips the
      // space after it.
      remaining_ = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
      state_ = remaining_ == 0 ? State::done : State::length;
    } else {
      state_ = State::until_close;
    }
    head_.clear();
  }

  State state_ = State::head;
  std::string head_;
  std::string line_;
  std::uint64_t remaining_ = 0;
  int status_ = 0;
};

// One slot per connection, kept for the whole run. fd is -1 before opening and after closing;
// awaiting is true from the start of a request until its response is recorded.
struct Connection {
  int fd = -1;
  bool connected = false;
  long done_requests = 0;
  std::size_t sent = 0;
  bool awaiting = false;
  bool got_first = false;
  Clock::time_point started;
  ResponseReader reader;
};

struct Results {
  std::vector<std::uint32_t> ttfb_us;
  std::vector<std::uint32_t> total_us;
  long ok = 0;
  long non_2xx = 0;
  long failed = 0;
  long peak_open = 0;
};

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Every option takes a value, so a flag at the very end is refused.
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--host") o.host = v;
    else if (a == "--port") o.port = std::atoi(v);
    else if (a == "--path") o.path = v;
    else if (a == "--header") o.headers.emplace_back(v);
    else if (a == "--connections") o.connections = std::atoi(v);
    else if (a == "--requests") o.requests = std::atol(v);
    else if (a == "--duration") o.duration = std::atof(v);
    else if (a == "--timeout") o.timeout = std::atof(v);
    else if (a == "--max-connecting") o.max_connecting = std::atoi(v);
    else if (a == "--body-file") {
      std::ifstream in(v, std::ios::binary);
      if (!in) return false;
      std::stringstream ss;
      ss << in.rdbuf();
      o.body = ss.str();
    } else {
      return false;
    }
  }
  return o.port > 0 && o.connections > 0;
}

std::string build_request(const Options& o) {
  std::string r = "POST " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\n";
  for (const auto& h : o.headers) r += h + "\r\n";
  r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(o.body.size()) + "\r\n\r\n";
  return r + o.body;
}

// Takes the nearest rank: for 100 samples p = 0.99 gives 98.01 + 0.5, cut to index 98. nth_element
// reorders v, which does no harm to later calls, and an empty set yields 0.
std::uint32_t percentile(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

class Runner {
 public:
  Runner(const Options& o) : opt_(o), request_(build_request(o)), conns_(static_cast<std::size_t>(o.connections)) {
    ep_ = epoll_create1(0);
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(static_cast<std::uint16_t>(o.port));
    inet_pton(AF_INET, o.host.c_str(), &addr_.sin_addr);
  }

  Results run() {
    auto start = Clock::now();
    auto deadline = start + std::chrono::milliseconds(static_cast<long>(opt_.timeout * 1000));
    // After stop_new no connection is opened and no further request follows a finished one, but
    // pending answers may still arrive until the deadline.
    auto stop_new = opt_.duration > 0 ? start + std::chrono::milliseconds(static_cast<long>(opt_.duration * 1000))
                                      : deadline;
    std::vector<epoll_event> events(1024);
    while (Clock::now() < deadline) {
      stopping_ = Clock::now() >= stop_new;
      open_more();
      if (open_ == 0 && (next_ >= conns_.size() || stopping_)) break;
      // The 50 ms limit makes the loop look at the clock even when no socket has anything to
      // report.
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) on_event(events[static_cast<std::size_t>(i)]);
    }
    elapsed_ = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& c : conns_)
      if (c.fd >= 0) {
        // Requests still unanswered at the deadline count as failed.
        if (c.awaiting) ++results_.failed;
        ::close(c.fd);
      }
    return std::move(results_);
  }

  double elapsed() const { return elapsed_; }

 private:
  void open_more() {
    while (next_ < conns_.size() && connecting_ < opt_.max_connecting && !stopping_) {
      // The index, not a pointer, goes into the epoll data. It moves on even if the connect fails,
      // so a failed slot is not tried again.
      auto idx = next_++;
      Connection& c = conns_[idx];
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.fd < 0) {
        ++results_.failed;
        continue;
      }
      int one = 1;
      setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
      if (rc < 0 && errno != EINPROGRESS) {
        ++results_.failed;
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      ++connecting_;
      ++open_;
      results_.peak_open = std::max(results_.peak_open, open_);
      epoll_event ev{};
      // A non-blocking connect reports its end, good or bad, by making the socket writable.
      ev.events = EPOLLOUT;
      ev.data.u64 = idx;
      epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    }
  }

  void finish(Connection& c, bool failed) {
    if (failed) ++results_.failed;
    // A slot in connecting_ is given back exactly once: here if the connect never succeeded,
    // otherwise in on_event.
    if (!c.connected) --connecting_;
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    --open_;
  }

  void start_request(Connection& c, std::uint64_t idx) {
    c.sent = 0;
    c.awaiting = true;
    c.got_first = false;
    c.reader.reset();
    c.started = Clock::now();
    send_some(c, idx);
  }

  void send_some(Connection& c, std::uint64_t idx) {
    while (c.sent < request_.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
      // end the process.
      auto n = ::send(c.fd, request_.data() + c.sent, request_.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) break;
        finish(c, true);
        return;
      }
      c.sent += static_cast<std::size_t>(n);
    }
    epoll_event ev{};
    // EPOLLOUT stays on only while bytes are left to send. An idle socket is nearly always
    // writable, so keeping it would wake every epoll_wait.
    ev.events = c.sent < request_.size() ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    ev.data.u64 = idx;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void on_event(const epoll_event& ev) {
    auto idx = ev.data.u64;
    Connection& c = conns_[idx];
    if (c.fd < 0) return;
    if (!c.connected) {
      int err = 0;
      socklen_t len = sizeof err;
      // SO_ERROR holds the result of the asynchronous connect, 0 for success.
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        finish(c, true);
        return;
      }
      c.connected = true;
      --connecting_;
      start_request(c, idx);
      return;
    }
    if ((ev.events & EPOLLOUT) && c.sent < request_.size()) send_some(c, idx);
    // send_some may have closed the connection, so fd is checked again.
    if (c.fd >= 0 && (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR))) read_some(c, idx);
  }

  void read_some(Connection& c, std::uint64_t idx) {
    for (;;) {
      auto n = ::recv(c.fd, buf_, sizeof buf_, 0);
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        // A close by the peer is a proper end only for a response without a length. Such a slot is
        // not reopened, so it carries no further requests.
        bool complete = n == 0 && c.awaiting && c.reader.reads_until_close();
        if (complete) record(c);
        finish(c, c.awaiting && !complete);
        return;
      }
      auto now = Clock::now();
      // Time to first byte is taken at the first successful recv, before the bytes are parsed.
      if (!c.got_first) {
        c.got_first = true;
        results_.ttfb_us.push_back(micros(now - c.started));
      }
      if (c.reader.feed(std::string_view(buf_, static_cast<std::size_t>(n)))) {
        record(c);
        // --requests 0 skips the count, leaving only stopping_ to end the series.
        if (stopping_ || (opt_.requests > 0 && ++c.done_requests >= opt_.requests)) {
          finish(c, false);
        } else {
          start_request(c, idx);
        }
        return;
      }
    }
  }

  void record(Connection& c) {
    c.awaiting = false;
    results_.total_us.push_back(micros(Clock::now() - c.started));
    int s = c.reader.status();
    if (s >= 200 && s < 300) ++results_.ok;
    else ++results_.non_2xx;
  }

  // 32 bits of microseconds last about 71 minutes; the default time-out is 60 seconds.
  static std::uint32_t micros(Clock::duration d) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  }

  // A reference, so the Options must outlive the Runner.
  const Options& opt_;
  std::string request_;
  std::vector<Connection> conns_;
  sockaddr_in addr_{};
  int ep_ = -1;
  std::size_t next_ = 0;
  int connecting_ = 0;
  long open_ = 0;
  bool stopping_ = false;
  double elapsed_ = 0;
  Results results_;
  char buf_[kReadChunk];
};

}  // namespace

// The kernel picks the port; it stays free in practice for the moment until
// the caller binds it.
int print_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks bind for any free port; getsockname then tells which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 1;
  std::printf("%u\n", ntohs(a.sin_port));
  ::close(fd);
  return 0;
}

int main(int argc, char** argv) {
  // Handled before parse_options, which would refuse a flag without a value.
  if (argc == 2 && std::string_view(argv[1]) == "--free-port") return print_free_port();
  Options o;
  if (!parse_options(argc, argv, o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The object contains the 64 KiB read buffer, which the heap allocation keeps off the stack.
  auto runner = std::make_unique<Runner>(o);
  Results r = runner->run();
  double secs = runner->elapsed();
  std::printf(
      "ok=%ld non2xx=%ld failed=%ld peak_open=%ld elapsed_s=%.3f rps=%.1f "
      "ttfb_p50_us=%u ttfb_p99_us=%u total_p50_us=%u total_p99_us=%u\n",
      r.ok, r.non_2xx, r.failed, r.peak_open, secs, secs > 0 ? static_cast<double>(r.ok + r.non_2xx) / secs : 0.0,
      percentile(r.ttfb_us, 0.50), percentile(r.ttfb_us, 0.99), percentile(r.total_us, 0.50),
      percentile(r.total_us, 0.99));
  // Answers outside 2xx are printed but do not change the exit code; only failed connections or
  // requests give 1, and bad options give 2.
  return r.failed == 0 ? 0 : 1;
}
