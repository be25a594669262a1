#pragma once
// Pieces shared by the fault tests: the real server pointed at scripted
// loopback upstreams, and a raw socket client that sees exactly what came
// back (a cut-off chunked body included).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "proxy/chat_test_support.hpp"
#include "proxy/server_fixture.hpp"
#include "support/fake_server.hpp"

namespace qf::test {

// One user message of coding work, streamed when asked.
inline std::string chat_body(std::string_view model, bool stream = false) {
  std::string body = R"({"model":")" + std::string(model) +
                     R"(","messages":[{"role":"user","content":"explain the design of this module"}])";
  if (stream) body += R"(,"stream":true)";
  return body + "}";
}

inline std::string http_post(std::string_view target, std::string_view body, std::string_view extra_headers = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n" +
         std::string(extra_headers) + "content-length: " + std::to_string(body.size()) +
         "\r\nconnection: close\r\n\r\n" + std::string(body);
}

// A connected loopback socket, closed on destruction.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes, `until` is found, or the time-out.
  std::string read(std::chrono::milliseconds timeout, std::string_view until = {}) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[16384];
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
      if (!until.empty() && got.find(until) != std::string::npos) break;
    }
    return got;
  }
  bool closed_by_peer() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

inline unsigned status_of(std::string_view raw) {
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.1 ")) return 0;
  return static_cast<unsigned>(std::stoul(std::string(raw.substr(9, 3))));
}

// The server answers a plain request on a fresh connection.
inline bool still_serving(const RunningServer& server) {
  RawClient client(server.port());
  if (!client.send("GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")) return false;
  return status_of(client.read(std::chrono::seconds(5))) == 200;
}

// Raises the open-file soft limit to the hard limit; returns the new soft limit.
inline rlim_t raise_open_files() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

}  // namespace qf::test
