// The same faults against both engines: a cleartext upstream failing in any
// way must give the same failure (flags, message, cause chain; the
// millisecond figures aside) and the same answer through the plain engine as
// through curl, so that error bodies, logs and statistics do not change.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <regex>

#include "upstream/client_test_util.hpp"
#include "support/fake_server.hpp"
#include "support/io_thread.hpp"

namespace qf::client {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::exchange;
using testing::get;
using qf::test::Connection;
using qf::test::FakeServer;
using qf::test::RecordedRequest;

// A loopback listener that never accepts, its queue filled: connecting to it
// hangs until the client gives up.
class StuckListener {
 public:
  StuckListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port in the address is still zero, so bind takes a free one and getsockname writes it
    // back into the same struct, which the fillers then connect to. The calls depend on each other
    // in this order, and the chain stops at the first that fails.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because a connect to a full queue would hang this constructor. The call
      // returns at once and the kernel goes on with the handshake, which is why its result is not
      // looked at.
      int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
      fillers_.push_back(filler);
    }
  }
  ~StuckListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  // Owned by the listener and held until its destructor, so the fillers last as long as the test
  // needs the queue full.
  std::vector<int> fillers_;
};

// Without the figures that differ from run to run: milliseconds and ports.
std::string masked(std::string text) {
  // The unit is captured and put back: "after 1003 ms" becomes "after # ms", so engines that word
  // the unit differently still compare as different.
  static const std::regex kMillis("after [0-9]+ (ms|milliseconds)");
  // Each engine's run has its own server, and so its own port. Host and separator are kept:
  // "localhost port 40213" becomes "localhost port #".
  static const std::regex kPort("(127\\.0\\.0\\.1|localhost)(:| port )[0-9]+");
  return std::regex_replace(std::regex_replace(text, kMillis, "after # $1"), kPort, "$1$2#");
}

// Puts all that is compared into one text, so a mismatch reads as a line-by-line difference.
// Header order and the order of causes count. The {:?} form escapes control characters, which
// makes a stray CR or NUL in a value visible. A field not added here is not compared.
std::string describe(const Exchange& e) {
  std::string out = fmt::format("sent={} status={} body={:?}\n", e.sent, e.status, e.body);
  for (const auto& h : e.headers) out += fmt::format("  header {:?}: {:?}\n", h.name, h.value);
  if (e.failure) {
    const auto& f = *e.failure;
    out += fmt::format("  failure connect={} timeout={} body={} decode={}\n  message {:?}\n", f.connect, f.timeout,
                       f.body, f.decode, masked(f.message));
    for (const auto& c : f.causes) out += fmt::format("  cause {:?}\n", masked(c));
    out += "  debug " + masked(f.debug) + "\n";
  }
  return out;
}

// Closing right after the bytes is the usual way to cut an answer short. Handlers that go on to
// reset or stall pass false, since they still need the connection.
void reply(std::string bytes, Connection& c, bool close = true) {
  c.send(bytes);
  if (close) c.close();
}

struct Fault {
  const char* name;
  test::Handler upstream;  // empty: the URL below is used as it is
  std::string url;
  // through_both limits connecting to 1 s. The row with 3 s here therefore reaches the connect
  // limit first, while with the default both limits are equal.
  std::chrono::seconds total_timeout = 1s;
};

// Runs the fault through both engines and returns what each gave.
std::pair<std::string, std::string> through_both(const Fault& fault) {
  // Filled in loop order, curl first and plain second; the caller unpacks the pair in that order.
  std::string results[2];
  int i = 0;
  for (auto engine : {EngineChoice::Curl, EngineChoice::Plain}) {
    // A new server for each engine, so neither run sees what the other left. It is declared ahead
    // of the client and the I/O thread, so it is destroyed after them and outlasts the exchange.
    std::optional<FakeServer> server;
    std::string url = fault.url;
    if (fault.upstream) {
      server.emplace(fault.upstream);
      // Replaces the row's own URL, which is why rows with a handler can leave it empty.
      url = server->url() + "/v1/x";
    }
    Settings settings;
    settings.engine = engine;
    settings.total_timeout = fault.total_timeout;
    settings.connect_timeout = 1s;
    auto client = HttpClient::create(settings);
    if (!client) throw std::runtime_error(client.error());
    test::IoThread io;
    // The exchange refers to the client without owning it; the local above keeps it alive until
    // the result is in.
    auto result = io.run([&]() { return exchange(**client, Request{"POST", url, {}, std::string("{}")}); });
    results[i++] = describe(result);
  }
  return {results[0], results[1]};
}

TEST(EngineParity, EachFaultFailsTheSameThroughBothEngines) {
  // Announces 100 bytes and carries 10, so whatever the handler does next, be it close, reset or
  // stall, falls inside the body.
  const std::string kLengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  // One whole chunk without the empty chunk that ends a body, so the answer is incomplete though
  // no chunk is cut.
  const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + test::chunk("0123456789");
  // Must outlive the loop below, as two rows hold URLs with its port.
  StuckListener stuck;
  // No row states an outcome: whatever curl gives is the expected result for the plain engine.
  // That is why answers that may well succeed, such as interim heads or an HTTP/1.0 body ended by
  // the close, stand beside real faults. The handlers that capture by reference use the two
  // strings above.
  const Fault faults[] = {
      {"refused", {}, fmt::format("http://127.0.0.1:{}/v1/x", test::unused_port())},
      {"refused on localhost", {}, fmt::format("http://localhost:{}/v1/x", test::unused_port())},
      {"unknown host", {}, "http://nonexistent.invalid:9/v1/x"},
      {"connect times out", {}, stuck.url() + "/v1/x", 3s},
      {"connect outlasts the whole exchange", {}, stuck.url() + "/v1/x"},
      {"silent", [](const RecordedRequest&, Connection& c) { c.wait_peer_closed(10s); }, ""},
      {"reset before the head", [](const RecordedRequest&, Connection& c) { c.reset(); }, ""},
      {"closed before the head", [](const RecordedRequest&, Connection& c) { c.close(); }, ""},
      {"closed inside the head", [](const RecordedRequest&, Connection& c) { reply("HTTP/1.1 200 OK\r\nContent-Le", c); }, ""},
      {"closed inside a sized body", [&](const RecordedRequest&, Connection& c) { reply(kLengthHead, c); }, ""},
      {"closed inside a chunked body", [&](const RecordedRequest&, Connection& c) { reply(kChunkedHead, c); }, ""},
      {"reset inside a sized body",
       [&](const RecordedRequest&, Connection& c) {
         reply(kLengthHead, c, false);
         // A reset can discard bytes the client hasn't read yet. The pause gives it time to take
         // the head and the first ten bytes; without it the failure could come before the head
         // instead of inside the body.
         c.sleep(50ms);
         c.reset();
       },
       ""},
      {"stalled inside a sized body",
       [&](const RecordedRequest&, Connection& c) {
         reply(kLengthHead, c, false);
         // Keeps the connection open and silent until the client gives up at its 1 s limit. The 10
         // s bound is far longer, so the server isn't the side that ends the exchange.
         c.wait_peer_closed(10s);
       },
       ""},
      {"stalled inside a chunked body",
       [&](const RecordedRequest&, Connection& c) {
         reply(kChunkedHead, c, false);
         c.wait_peer_closed(10s);
       },
       ""},
      {"not HTTP", [](const RecordedRequest&, Connection& c) { reply("garbage\r\n\r\n", c); }, ""},
      {"unknown version", [](const RecordedRequest&, Connection& c) { reply("HTTP/3.7 200 OK\r\nContent-Length: 0\r\n\r\n", c); }, ""},
      {"status not a number", [](const RecordedRequest&, Connection& c) { reply("HTTP/1.1 abc OK\r\n\r\n", c); }, ""},
      {"four-digit status", [](const RecordedRequest&, Connection& c) { reply("HTTP/1.1 2000 OK\r\n\r\n", c); }, ""},
      {"status below 100", [](const RecordedRequest&, Connection& c) { reply("HTTP/1.1 099 X\r\n\r\n", c); }, ""},
      {"bad length", [](const RecordedRequest&, Connection& c) { reply("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n{}", c); }, ""},
      {"bad chunk size",
       [](const RecordedRequest&, Connection& c) { reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", c); }, ""},
      {"101 as the answer",
       [](const RecordedRequest&, Connection& c) { reply("HTTP/1.1 101 Switching Protocols\r\nContent-Length: 2\r\n\r\n{}", c); }, ""},
      {"interim head first",
       [](const RecordedRequest&, Connection& c) {
         // 100 and 103 are interim answers, to be read past until the final head arrives. The Link
         // field belongs to the 103, so the comparison also covers whether it shows up among the
         // final headers.
         reply("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", c);
       },
       ""},
      {"bare CR in a value",
       [](const RecordedRequest&, Connection& c) { reply("HTTP/1.1 200 OK\r\nx-id: a\rb\r\nContent-Length: 2\r\n\r\n{}", c); }, ""},
      {"bare LF line ends",
       [](const RecordedRequest&, Connection& c) { reply("HTTP/1.1 200 OK\nx-a: 1\nContent-Length: 2\n\n{}", c); }, ""},
      {"line without a colon",
       [](const RecordedRequest&, Connection& c) { reply("HTTP/1.1 200 OK\r\nbogus\r\nContent-Length: 2\r\n\r\n{}", c); }, ""},
      {"folded line",
       [](const RecordedRequest&, Connection& c) { reply("HTTP/1.1 200 OK\r\nx-a:  1 \r\n\tfolded\r\nContent-Length: 2\r\n\r\n{}", c); }, ""},
      {"NUL in a header",
       [](const RecordedRequest&, Connection& c) { reply(std::string("HTTP/1.1 200 OK\r\nx-a: 1\0 2\r\nContent-Length: 2\r\n\r\n{}", 50), c); }, ""},
      {"head over 64 KiB",
       [](const RecordedRequest&, Connection& c) {
         // A single value of 71,680 bytes, so one line alone exceeds 64 KiB.
         reply("HTTP/1.1 200 OK\r\nx-big: " + std::string(70 * 1024, 'b') + "\r\nContent-Length: 2\r\n\r\n{}", c);
       },
       ""},
      {"head over 300 KiB",
       [](const RecordedRequest&, Connection& c) {
         std::string head = "HTTP/1.1 200 OK\r\n";
         // Forty fields of 8 KiB make 320 KiB while each line stays short, so it is the head's
         // total size that is tried here, not the length of a line.
         for (int i = 0; i < 40; ++i) head += fmt::format("x-big-{}: {}\r\n", i, std::string(8 * 1024, 'b'));
         reply(head + "Content-Length: 2\r\n\r\n{}", c);
       },
       ""},
      {"HTTP/1.0 body up to the close",
       [](const RecordedRequest&, Connection& c) { reply("HTTP/1.0 200 OK\r\nx-a: 1\r\n\r\nall of it", c); }, ""},
      {"empty answers", [](const RecordedRequest&, Connection& c) { reply("HTTP/1.1 204 No Content\r\n\r\n", c, false); }, ""},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    auto [curl, plain] = through_both(fault);
    // Not fatal, so one differing fault doesn't hide the rows after it.
    EXPECT_EQ(plain, curl);
  }
}

}  // namespace
}  // namespace qf::client
