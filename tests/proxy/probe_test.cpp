// The reachability probe against loopback listeners and names that cannot
// resolve, and the target derived from an upstream URL.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "proxy/probe.hpp"
#include "support/fake_server.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

TEST(Probe, TargetFromUpstreamUrl) {
  struct Case {
    const char* url;
    const char* target;
  };
  const Case cases[] = {
      {"https://api.example.invalid/v1", "api.example.invalid:443"},
      {"http://api.example.invalid/v1/", "api.example.invalid:443"},
      {"https://https://http://host.invalid", "host.invalid:443"},
      {"http://https://host.invalid/x", "https::443"},
      {"https://host.invalid:8443/v1", "host.invalid:8443:443"},
      {"host.invalid", "host.invalid:443"},
      {"http://127.0.0.1:9/v1", "127.0.0.1:9:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_target(c.url), c.target) << c.url;
}

// Starts a probe from a coroutine, which returns before the probe ends, then
// waits for its one line.
std::string probe_line(IoThread& io, LogCapture& logs, const std::string& target, std::string_view expect,
                       std::chrono::milliseconds timeout = 5s) {
  io.run([&]() -> boost::asio::awaitable<void> { co_await probe_upstream(target); });
  // Not fatal, since ASSERT macros cannot be used in a function that returns a value. After a
  // timeout the function goes on and may return an empty string, which the caller's comparison
  // then reports.
  EXPECT_TRUE(logs.wait_for(expect, timeout)) << expect;
  // Exactly one line per probe.
  std::this_thread::sleep_for(100ms);
  const auto lines = logs.lines();
  std::size_t probes = 0;
  std::string found;
  for (const auto& line : lines) {
    // The space after the target stops one port from matching a longer one, such as 80 in 8080.
    // Naming the target also skips lines from earlier probes in the same capture.
    if (line.find("TCP probe " + target + " ") != std::string::npos) {
      ++probes;
      found = line;
    }
  }
  EXPECT_EQ(probes, 1u) << target;
  return found;
}

TEST(Probe, ReachableLoopbackListener) {
  IoThread io;
  LogCapture logs;
  FakeServer server;
  const auto target = "127.0.0.1:" + std::to_string(server.port());
  // "reachable" also occurs inside "unreachable", so the wait can end on either outcome; the full
  // comparison below tells them apart.
  const auto line = probe_line(io, logs, target, "reachable");
  EXPECT_EQ(line, "INFO quillfen::server: TCP probe " + target + " \u2192 reachable");
}

TEST(Probe, RefusedPortIsUnreachable) {
  IoThread io;
  LogCapture logs;
  const auto target = "127.0.0.1:" + std::to_string(unused_port());
  const auto line = probe_line(io, logs, target, "unreachable");
  EXPECT_EQ(line, "ERROR quillfen::server: TCP probe " + target + " \u2192 unreachable: Connection refused");
}

TEST(Probe, UnresolvableNamesAreUnreachable) {
  IoThread io;
  LogCapture logs;
  for (const std::string target : {"no-such-host.invalid:443", "no-such-host.invalid:8443:443"}) {
    // The resolver's own error text varies, so only the prefix is checked, and the longer wait
    // leaves room for a slow lookup.
    const auto line = probe_line(io, logs, target, "TCP probe " + target + " \u2192 unreachable: ", 10s);
    EXPECT_EQ(line.rfind("ERROR quillfen::server: TCP probe " + target + " \u2192 unreachable: ", 0), 0u)
        << line;
  }
}

// Repeated probes of one target must each log a line, with none merged or dropped.
TEST(Probe, ThreeProbesThreeLines) {
  IoThread io;
  LogCapture logs;
  const auto target = "127.0.0.1:" + std::to_string(unused_port());
  for (int i = 0; i < 3; ++i) io.run([&]() -> boost::asio::awaitable<void> { co_await probe_upstream(target); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::size_t count = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each pass recounts the whole log, so the count starts again at zero; otherwise passes seeing
    // one line and then two would add up to three.
    count = 0;
    for (const auto& line : logs.lines()) count += line.find("TCP probe " + target) != std::string::npos;
    if (count >= 3) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count, 3u);
}

// A loopback listener that never accepts and whose accept queue is full:
// further connection attempts get no answer, as with a host that drops packets.
class FullBacklog {
 public:
  FullBacklog() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 0);
    // The address was bound with port 0, so the kernel chose the port. Reading it back also fills
    // in addr for the connects below.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the queue with connections nobody accepts.
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because a connect that finds the queue full would otherwise hang the
      // constructor.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    // Gives the handshakes time to fill the queue before a test starts its probe.
    std::this_thread::sleep_for(200ms);
  }
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
  }
  unsigned short port() const { return port_; }

 private:
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::vector<int> fillers_;
};

TEST(Probe, SilentListenerTimesOutAfterFiveSeconds) {
  IoThread io;
  LogCapture logs;
  FullBacklog listener;
  const auto target = "127.0.0.1:" + std::to_string(listener.port());
  // The wait must exceed the probe's own five-second limit; the default of 5s could expire just
  // before the line is logged.
  const auto line = probe_line(io, logs, target, "timed out", 10s);
  EXPECT_EQ(line, "ERROR quillfen::server: TCP probe " + target + " \u2192 timed out (5s)");
}

}  // namespace
}  // namespace qf::test
