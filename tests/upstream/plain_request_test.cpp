// The plain engine's request side: which URLs and environments it takes, and
// the bytes an upstream receives, compared with what curl sends for the same
// request.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "upstream/client_test_util.hpp"
#include "upstream/plain_request.hpp"
#include "upstream/proxy_env.hpp"
#include "support/io_thread.hpp"

namespace qf::client {
namespace {

using namespace std::chrono_literals;

// Each row is the proxy, the exclusion list, the host and whether the proxy applies. A blank proxy
// counts as none. An exclusion matches the host itself or a parent domain at a dot, ignoring case:
// "example.com" covers "api.example.com" but not "badexample.com". Spaces after commas and
// brackets around IPv6 addresses don't matter, and the empty entries of ",," match nothing.
TEST(ProxyEnvironment, ANamedProxyAppliesUnlessTheHostIsExcluded) {
  const struct {
    std::string proxy;
    std::string no_proxy;
    std::string host;
    bool applies;
  } cases[] = {
      {"", "", "127.0.0.1", false},
      {"   ", "", "127.0.0.1", false},
      {"http://proxy:3128", "", "127.0.0.1", true},
      {"http://proxy:3128", "*", "api.example.com", false},
      {"http://proxy:3128", "localhost,127.0.0.1", "127.0.0.1", false},
      {"http://proxy:3128", "localhost, 127.0.0.1", "127.0.0.2", true},
      {"http://proxy:3128", "example.com", "api.example.com", false},
      {"http://proxy:3128", ".example.com", "api.example.com", false},
      {"http://proxy:3128", ".example.com", "example.com", false},
      {"http://proxy:3128", "example.com", "badexample.com", true},
      {"http://proxy:3128", "EXAMPLE.com", "Api.Example.COM", false},
      {"http://proxy:3128", "[::1]", "::1", false},
      {"http://proxy:3128", ",,", "::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + " / " + c.no_proxy + " / " + c.host);
    EXPECT_EQ(proxy_applies(ProxyEnvironment{c.proxy, c.no_proxy}, c.host), c.applies);
  }
}

TEST(PlainUrl, OnlyUrlsCurlSendsUnchangedAreTakenApart) {
  const struct {
    std::string url;
    bool plain;
    std::string host_header;
    std::string target;
    std::string origin;
  } cases[] = {
      {"http://127.0.0.1:8080/v1/chat/completions", true, "127.0.0.1:8080", "/v1/chat/completions", "127.0.0.1:8080"},
      {"HTTP://localhost:11434/api/chat?x=1", true, "localhost:11434", "/api/chat?x=1", "localhost:11434"},
      {"http://example.com", true, "example.com", "/", "example.com:80"},
      {"http://example.com:80/a", true, "example.com", "/a", "example.com:80"},
      {"http://[::1]:8080/x", true, "[::1]:8080", "/x", "[::1]:8080"},
      {"https://example.com/x", false, "", "", ""},
      {"http://user:pw@example.com/x", false, "", "", ""},
      {"http://example.com/x#frag", false, "", "", ""},
      {"http://example.com/a/../b", false, "", "", ""},
      {"http://example.com/a b", false, "", "", ""},
      {"http://Example.com/x", false, "", "", ""},
      {"http://127.1/x", false, "", "", ""},
      {"http://[0:0::1]/x", false, "", "", ""},
      {"http://example.com:/x", false, "", "", ""},
      {"http://example.com:080/x", false, "", "", ""},
      {"http://example.com:70000/x", false, "", "", ""},
      {"http://example.com?q", false, "", "", ""},
      {"http:///x", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_plain_url(c.url);
    ASSERT_EQ(url.has_value(), c.plain);
    // A URL that was rightly refused has no parts to compare.
    if (!url) continue;
    EXPECT_EQ(url->host_header, c.host_header);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->origin, c.origin);
  }
}

// Records the raw bytes of every request it receives and answers each with
// an empty 200.
class RawRecorder {
 public:
  // Port 0 lets the system pick a free one. If binding or listening fails, the constructor returns
  // early with port_ still 0 and no thread started; callers must check listening() before using
  // the recorder.
  RawRecorder(int family, const char* address, unsigned short port = 0) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR allows a fixed port such as 80 to be bound again while connections of an
    // earlier run are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Large enough for either family, so one bind and getsockname call serves both branches.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &a->sin6_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, address, &a->sin_addr);
      length = sizeof *a;
    }
    auto* any = reinterpret_cast<sockaddr*>(&storage);
    // getsockname overwrites the storage with the address really bound, which is why the port is
    // read from it only after this line.
    if (::bind(fd_, any, length) != 0 || ::listen(fd_, 16) != 0 || ::getsockname(fd_, any, &length) != 0) return;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    // Started last, because the loop reads fd_ without a lock.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The acceptor is joined before the workers because it is the one that appends to workers_;
  // walking the vector earlier would race with it. The listening socket is closed after that, when
  // nothing polls it any more.
  ~RawRecorder() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  bool listening() const { return port_ != 0; }
  unsigned short port() const { return port_; }
  // Returns a copy, since a worker may append while the caller still reads. serve() records a
  // request before answering it, so a client that has its answer finds that request here.
  std::string last() {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? std::string() : requests_.back();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit makes the loop look at stopping_ regularly; a blocking accept would keep
      // the destructor waiting for a connection.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Only this thread touches workers_ until the destructor has joined it, so the vector needs
      // no lock.
      if (c >= 0) workers_.emplace_back([this, c] { serve(c); });
    }
  }
  // Handles one connection, possibly with several requests in a row. `in` holds the bytes not yet
  // consumed, and each round first looks for a complete request in it before waiting for more
  // data.
  void serve(int c) {
    std::string in;
    char data[64 * 1024];
    while (!stopping_) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        // `at` starts at the CRLF that ends the request line and moves from one CRLF to the next,
        // stopping at `end`, where the blank line begins. As kName includes the CRLF, it matches
        // only at the start of a header line, never inside a value.
        for (std::size_t at = in.find("\r\n"); at < end; at = in.find("\r\n", at + 2)) {
          constexpr std::string_view kName = "\r\ncontent-length:";
          if (::strncasecmp(in.data() + at, kName.data(), kName.size()) == 0) {
            // stoul skips the space after the colon and stops at the carriage return.
            length = std::stoul(in.substr(at + kName.size()));
          }
        }
        // The 4 is the CRLFCRLF after the head. With `end` at 60 and a length of 2, the request is
        // complete at 66 bytes; until then the loop goes on reading.
        if (in.size() >= end + 4 + length) {
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(in.substr(0, end + 4 + length));
          }
          // Bytes beyond this request belong to the next one and stay in the buffer.
          in.erase(0, end + 4 + length);
          constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
          ::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
          continue;
        }
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const auto n = ::recv(c, data, sizeof data, 0);
      // 0 means the client closed the connection, a negative value that reading failed; both end
      // this worker.
      if (n <= 0) break;
      in.append(data, static_cast<std::size_t>(n));
    }
    ::close(c);
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  // Set by the destructor and read by the acceptor and all workers, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The machine's name when it resolves to 127.0.0.1 (through the resolver,
// unlike "localhost"), else empty.
std::string loopback_host_name() {
  // Zero-filled and passed with one byte less than its size, so the name stays terminated even if
  // gethostname truncates it.
  char name[256] = {};
  // A name that parse_plain_url refuses is of no use to the plain engine, so it is treated like no
  // name at all.
  if (::gethostname(name, sizeof name - 1) != 0 || !parse_plain_url(std::string("http://") + name)) return {};
  addrinfo hints{};
  // Restricting the answers to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
  bool loopback = false;
  for (auto* a = found; a; a = a->ai_next) {
    // One loopback address among several is enough.
    loopback |= reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  ::freeaddrinfo(found);
  return loopback ? name : "";
}

// What the upstream received for `request` through the given engine.
std::string received(RawRecorder& recorder, EngineChoice engine, const Request& request) {
  auto client = testing::make_client(10s, engine);
  test::IoThread io;
  auto result = io.run([&]() { return testing::exchange(*client, request); });
  // The error text takes the place of the bytes, because last() might still return the request of
  // an earlier case on the same recorder.
  if (result.failure) return "failed: " + result.failure->debug;
  return recorder.last();
}

// Sends each request through curl and then through the plain engine to the same recorder and
// compares the raw strings, so header order, letter case and spacing all count.
TEST(PlainWire, UpstreamsReceiveTheSameBytesFromBothEngines) {
  RawRecorder v4(AF_INET, "127.0.0.1");
  ASSERT_TRUE(v4.listening());
  RawRecorder v6(AF_INET6, "::1");
  // Port 80 may be taken or need privileges; the recorder then isn't listening and its case is
  // left out below.
  RawRecorder default_port(AF_INET, "127.0.0.1", 80);
  const std::string base = fmt::format("http://127.0.0.1:{}", v4.port());
  // The explicit length is needed because the data starts with a zero byte, at which construction
  // from a bare pointer would stop and give an empty string. The 13 also takes in the literal's
  // terminating zero.
  const std::string binary("\x00\x01{\"a\":1}\xff\r\n", 13);
  struct Case {
    std::string name;
    // Points to one of the recorders above, which are declared before the cases and so outlive
    // them.
    RawRecorder* recorder;
    Request request;
  };
  std::vector<Case> cases{
      {"POST with body and headers", &v4,
       {"POST", base + "/v1/chat/completions",
        {{"content-type", "application/json"}, {"authorization", "Bearer k"}, {"x-dup", "1"}, {"x-dup", "2"},
         {"user-agent", "qf-test"}},
        binary}},
      {"POST without a body", &v4, {"POST", base + "/v1/x", {}, std::nullopt}},
      {"large POST", &v4, {"POST", base + "/v1/x", {{"content-type", "application/json"}}, std::string(1536 * 1024, 'b')}},
      {"GET", &v4, {"GET", base + "/v1/models?limit=2", {{"Accept", "application/json"}}, std::nullopt}},
      {"empty and blank values", &v4, {"GET", base + "/v1/models", {{"x-empty", ""}, {"x-blank", "  "}, {"x-b", "1"}}, std::nullopt}},
      {"PUT with a body", &v4, {"PUT", base + "/v1/x", {}, std::string("put body")}},
      {"DELETE", &v4, {"DELETE", base + "/v1/x", {}, std::nullopt}},
      {"HEAD", &v4, {"HEAD", base + "/v1/x", {}, std::nullopt}},
      {"no path", &v4, {"GET", base, {}, std::nullopt}},
      {"localhost", &v4, {"GET", fmt::format("http://localhost:{}/v1/models", v4.port()), {}, std::nullopt}},
  };
  if (const auto name = loopback_host_name(); !name.empty()) {
    cases.push_back({"resolved name", &v4, {"GET", fmt::format("http://{}:{}/v1/models", name, v4.port()), {}, std::nullopt}});
  }
  if (v6.listening()) {
    cases.push_back({"IPv6", &v6, {"POST", fmt::format("http://[::1]:{}/v1/x", v6.port()), {}, std::string("{}")}});
  }
  if (default_port.listening()) {
    cases.push_back({"default port", &default_port, {"POST", "http://127.0.0.1/v1/x", {}, std::string("{}")}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto through_curl = received(*c.recorder, EngineChoice::Curl, c.request);
    const auto through_plain = received(*c.recorder, EngineChoice::Plain, c.request);
    // Without this, two empty results would compare equal although nothing was recorded.
    ASSERT_FALSE(through_curl.empty());
    EXPECT_EQ(through_plain, through_curl);
  }
  if (!v6.listening()) std::fprintf(stderr, "note: ::1 is not available, the IPv6 case did not run\n");
  if (!default_port.listening()) std::fprintf(stderr, "note: port 80 is taken, the default port case did not run\n");
}

}  // namespace
}  // namespace qf::client
