// The listener's HTTP/1.1 and h2c request path: each input is written to a
// fresh loopback connection of an in-process listener, the write side is
// shut, and the answer is drained with a short deadline. The first byte picks
// the protocol (odd: the HTTP/2 client preface is sent first), so both
// sessions are reached without the fuzzer having to find the preface.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "http/listener.hpp"
#include "http/router.hpp"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto kDrainDeadline = std::chrono::milliseconds(500);

class TwoChunks final : public qf::net::BodyStream {
 public:
  boost::asio::awaitable<qf::net::BodyPiece> next() override {
    if (++calls_ > 2) co_return qf::net::BodyPiece::end();
    co_return qf::net::BodyPiece::chunk("data: x\n\n");
  }

 private:
  int calls_ = 0;
};

std::shared_ptr<const qf::net::Router> make_router() {
  auto router = std::make_shared<qf::net::Router>();
  router->add("/echo", qf::net::Methods::Any, [](qf::net::Request& request) -> boost::asio::awaitable<qf::net::Response> {
    co_return qf::net::Response::text(200, "text/plain", request.body);
  });
  router->add("/stream", qf::net::Methods::Post, [](qf::net::Request&) -> boost::asio::awaitable<qf::net::Response> {
    qf::net::Response response;
    response.headers.push_back({"content-type", "text/event-stream"});
    response.stream = std::make_unique<TwoChunks>();
    co_return response;
  });
  router->add("/get", qf::net::Methods::Get, [](qf::net::Request&) -> boost::asio::awaitable<qf::net::Response> {
    co_return qf::net::Response::json(200, "{}");
  });
  return router;
}

struct Served {
  qf::net::Listener listener{make_router(), 1};
  unsigned short port = 0;
  Served() {
    if (listener.bind({boost::asio::ip::address_v4::loopback(), 0})) {
      std::fprintf(stderr, "cannot bind the loopback listener\n");
      std::abort();
    }
    port = listener.local_endpoint().port();
    listener.start();
  }
};

Served& served() {
  static auto* s = new Served();  // lives until exit: its threads serve every input
  return *s;
}

void write_and_drain(unsigned short port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{0, 50'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    const auto until = std::chrono::steady_clock::now() + kDrainDeadline;
    while (std::chrono::steady_clock::now() < until) {
      if (::recv(fd, buffer, sizeof buffer, 0) == 0) break;  // closed by the server
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& s = served();
  if (size == 0) return 0;
  std::string bytes;
  if (data[0] & 1) bytes.append(kPreface);
  bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  write_and_drain(s.port, bytes);
  return 0;
}
