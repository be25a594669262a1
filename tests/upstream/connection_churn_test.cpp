// Many concurrent exchanges while the server closes every connection after
// its answer: descriptor numbers are closed and reused by the kernel all the
// time, and no exchange may see another connection's descriptor.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "upstream/client_test_util.hpp"
#include "support/fake_server.hpp"
#include "support/io_thread.hpp"

namespace qf::client {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::exchange;
using qf::test::Connection;
using qf::test::FakeServer;
using qf::test::RecordedRequest;

constexpr int kConcurrent = 48;
constexpr int kRounds = 6;

// A loopback listener that never accepts: once its tiny queue is full, new
// connections stay half-open until the client gives up on them.
class StuckListener {
 public:
  StuckListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~StuckListener() { ::close(fd_); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// The answer for a target: small, large (several socket buffers) or streamed.
std::string body_for(const std::string& target) {
  if (target.find("/large/") != std::string::npos) return std::string(200 * 1024, static_cast<char>('a' + target.size() % 26));
  return "body of " + target;
}

void answer_and_close(const RecordedRequest& r, Connection& c, bool announce_close) {
  const std::string body = body_for(r.target);
  if (r.target.find("/stream/") != std::string::npos) {
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.send(test::chunk(body.substr(0, 4)));
    c.send(test::chunk(body.substr(4)) + test::chunk(""));
  } else {
    net::Headers headers;
    if (announce_close) headers.push_back({"Connection", "close"});
    test::respond(c, 200, headers, body);
  }
  c.close();
}

// Every exchange must succeed; the problems found otherwise.
std::vector<std::string> run_concurrently(test::IoThread& io, HttpClient& client, const std::string& base, int rounds) {
  auto worker = [&](int id) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> problems;
    for (int round = 0; round < rounds; ++round) {
      static constexpr const char* kKinds[] = {"small", "large", "stream"};
      const std::string target = fmt::format("/{}/{}/{}", kKinds[(id + round) % 3], id, round);
      Request request{"POST", base + target, {{"content-type", "application/json"}}, std::string("{}")};
      auto result = co_await exchange(client, std::move(request));
      if (result.failure) {
        problems.push_back(target + ": " + result.failure->debug);
      } else if (result.status != 200 || result.body != body_for(target)) {
        problems.push_back(fmt::format("{}: status {} with {} body bytes", target, result.status, result.body.size()));
      }
    }
    co_return problems;
  };
  std::vector<std::future<std::vector<std::string>>> results;
  for (int id = 0; id < kConcurrent; ++id) {
    results.push_back(boost::asio::co_spawn(io.context(), worker(id), boost::asio::use_future));
  }
  std::vector<std::string> problems;
  for (auto& result : results) {
    if (result.wait_for(60s) != std::future_status::ready) {
      problems.push_back("an exchange did not finish in time");
      continue;
    }
    for (auto& problem : result.get()) problems.push_back(std::move(problem));
  }
  return problems;
}

class HttpClientChurn : public testing::EngineTest {};
QF_FOR_BOTH_ENGINES(HttpClientChurn);

// curl closes a connection that never got established without telling its
// close callback; the descriptor number comes back for the next connection or
// for anyone else in the process, and must never be closed on their behalf.
TEST_P(HttpClientChurn, ConnectionsAbandonedWhileConnectingLeaveNothingBehind) {
  StuckListener stuck;
  FakeServer server([](const RecordedRequest& r, Connection& c) { answer_and_close(r, c, true); });
  // Both clients share the io_context's connection pool and its descriptors.
  auto impatient = make_client(1s);
  auto client = make_client(20s);
  std::vector<int> bystanders;
  {
    test::IoThread io;
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::future<Exchange>> abandoned;
      for (int i = 0; i < 16; ++i) {
        const std::string url = i % 2 ? stuck.url() : fmt::format("http://127.0.0.1:{}", test::unused_port());
        abandoned.push_back(boost::asio::co_spawn(io.context(), exchange(*impatient, testing::get(url + "/")),
                                                  boost::asio::use_future));
      }
      for (auto& result : abandoned) {
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        auto outcome = result.get();
        ASSERT_TRUE(outcome.failure);
        EXPECT_TRUE(outcome.failure->timeout || outcome.failure->connect) << outcome.failure->debug;
      }
      // The first pass's numbers go to new connections, the second's to files of the test.
      if (pass == 0) {
        for (const auto& problem : run_concurrently(io, *client, server.url(), 2)) ADD_FAILURE() << problem;
      }
    }
    for (int i = 0; i < 64; ++i) bystanders.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  for (int fd : bystanders) {
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed by the client";
    ::close(fd);
  }
}

TEST_P(HttpClientChurn, EveryExchangeSucceedsWhileTheServerClosesEachConnection) {
  for (bool announce_close : {true, false}) {
    SCOPED_TRACE(announce_close ? "announced close" : "unannounced close");
    FakeServer server([announce_close](const RecordedRequest& r, Connection& c) { answer_and_close(r, c, announce_close); });
    auto client = make_client(20s);
    test::IoThread io;
    for (const auto& problem : run_concurrently(io, *client, server.url(), kRounds)) ADD_FAILURE() << problem;
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kConcurrent * kRounds));
  }
}

}  // namespace
}  // namespace qf::client
