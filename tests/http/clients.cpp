/*
 * Drives a server under test in two ways: over a loopback TCP socket, and through a spawned child
 * whose standard output comes back by a pipe. Both kinds of object read through read_into, which
 * appends to their own buffer and latches the end of input, after which fill no longer touches the
 * descriptor. Each wait turns its limit into one fixed deadline, so a trickle of small reads
 * cannot stretch it. read_response removes what its parser consumed; the read_until methods remove
 * nothing.
 */
#include "http/clients.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "http/http_message.hpp"

extern char** environ;

namespace qf::net::test {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Waits for `fd` to be readable until `deadline`; appends what arrives.
// False on time-out; sets `eof` on close or reset.
bool read_into(int fd, std::string& out, bool& eof, Clock::time_point deadline) {
  // The cast drops fractions, so less than one millisecond counts as timed out. Returning here
  // also keeps a negative value from poll, which would take it as no limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[16384];
  const auto n = ::read(fd, buf, sizeof buf);
  if (n <= 0) {
    eof = true;
    return false;
  }
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

const std::string* Reply::header(std::string_view name) const {
  // The first match wins, and the pointer refers into `headers`, so it must not outlive the Reply.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

RawClient::RawClient(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 lets the destructor follow an explicit close() without closing a descriptor number that
  // has since been reused.
  fd_ = -1;
}

void RawClient::shutdown_send() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawClient::send_last(std::string_view bytes) {
  // Corked, the bytes wait in one segment that the shutdown sends with its FIN.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  send(bytes);
  shutdown_send();
}

void RawClient::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with zero seconds makes close drop unsent data and send RST instead of
  // FIN.
  const linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close();
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool RawClient::fill(Clock::time_point deadline) { return !eof_ && read_into(fd_, pending_, eof_, deadline); }

std::optional<Reply> RawClient::read_response(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  http::response_parser<http::string_body> parser;
  // Without eager mode the parser would stop after the head and leave the body for further calls.
  parser.eager(true);
  parser.body_limit(boost::none);
  for (;;) {
    boost::system::error_code ec;
    std::size_t used = 0;
    if (!pending_.empty()) used = parser.put(boost::asio::buffer(pending_), ec);
    // Bytes beyond this response stay in `pending_`, so the next call can start with a pipelined
    // answer.
    pending_.erase(0, used);
    if (parser.is_done()) break;
    if (ec && ec != http::error::need_more) return std::nullopt;
    // New input is needed only when the parser could use nothing of the buffer; after any progress
    // the rest is offered again first.
    if (used == 0 && !fill(deadline)) {
      // A body with neither a length nor chunking ends with the connection, so put_eof completes
      // it. A message cut short of its Content-Length gets an error there and yields nothing.
      if (eof_ && parser.got_some()) {
        parser.put_eof(ec);
        if (!ec && parser.is_done()) break;
      }
      return std::nullopt;
    }
  }
  Reply reply;
  const auto& m = parser.get();
  reply.status = m.result_int();
  for (const auto& f : m) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  reply.body = m.body();
  return reply;
}

bool RawClient::read_until(std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The whole buffer is searched each time, so a needle split across two reads is still found.
  while (pending_.find(needle) == std::string::npos) {
    if (!fill(deadline)) return false;
  }
  return true;
}

bool RawClient::closed_by_peer(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!eof_) {
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

// Each line in `extra_headers` must bring its own CRLF, as in "A: b\r\n", because the final CRLF
// here is the blank line ending the head.
std::string get(std::string_view path, std::string_view extra_headers) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_headers) + "\r\n";
}

Process::Process(std::vector<std::string> argv) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rv = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end is closed by now; if it stayed open, the pipe would not report its end
  // after the child exits.
  out_ = fds[0];
  if (rv != 0) throw std::runtime_error("spawn " + argv[0]);
}

Process::~Process() {
  kill();
  if (out_ >= 0) ::close(out_);
}

bool Process::fill(Clock::time_point deadline) { return !eof_ && read_into(out_, output_, eof_, deadline); }

bool Process::read_until(std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (output_.find(needle) == std::string::npos) {
    if (!fill(deadline)) return false;
  }
  return true;
}

int Process::wait(std::chrono::milliseconds limit) {
  // Output is drained before the exit is polled, since a child blocked on a full pipe would never
  // finish. A child ended by a signal reports 128.
  const auto deadline = Clock::now() + limit;
  while (!eof_ && Clock::now() < deadline) fill(deadline);
  while (Clock::now() < deadline) {
    int status = 0;
    const auto r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void Process::kill() {
  // Besides skipping a child already reaped, this keeps -1 from ::kill, where it addresses every
  // process the caller may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<std::string> curl_h2(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-s", "-i", "--http2-prior-knowledge", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace qf::net::test
