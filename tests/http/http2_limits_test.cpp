// What an h2c connection allows a client: header list bounds and what
// repeated refusals cost it, the memory of unfinished bodies, time-outs of
// stalled header blocks, frames, bodies and unread answers, the idle
// time-out, and answers that carry no body by their status.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "http/clients.hpp"
#include "http/h2_frame_client.hpp"
#include "http/http2_limits.hpp"
#include "http/listener.hpp"
#include "http/test_server.hpp"
#include "support/io_thread.hpp"

namespace qf::net::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using detail::FrameBoundaries;
using detail::Http2Limits;

constexpr std::uint32_t kInternalError = 0x2;
constexpr std::uint32_t kEnhanceYourCalm = 0xb;

struct Probes {
  std::atomic<bool> stream_destroyed{false};
};

class OneChunk : public BodyStream {
 public:
  explicit OneChunk(std::shared_ptr<Probes> p) : probes_(std::move(p)) {}
  ~OneChunk() override { probes_->stream_destroyed = true; }
  asio::awaitable<BodyPiece> next() override {
    if (done_) co_return BodyPiece::end();
    done_ = true;
    co_return BodyPiece::chunk("never sent");
  }

 private:
  std::shared_ptr<Probes> probes_;
  bool done_ = false;
};

// A long answer in 64 KiB pieces, produced as the client takes it.
class Endless : public BodyStream {
 public:
  asio::awaitable<BodyPiece> next() override {
    if (++pieces_ > kPieces) co_return BodyPiece::end();
    co_return BodyPiece::chunk(std::string(64 * 1024, 'b'));
  }

 private:
  static constexpr int kPieces = 1024;  // 64 MiB
  int pieces_ = 0;
};

std::shared_ptr<Router> make_router(const std::shared_ptr<Probes>& probes) {
  auto router = std::make_shared<Router>();
  router->add("/fields", Methods::Any, [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, "text/plain", std::to_string(req.headers.size()));
  });
  router->add("/echo", Methods::Any, [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, "text/plain", std::to_string(req.body.size()));
  });
  router->add("/big", Methods::Any, [](Request&) -> asio::awaitable<Response> {
    Response r;
    r.status = 200;
    r.stream = std::make_unique<Endless>();
    co_return r;
  });
  router->add("/slow", Methods::Any, [](Request&) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Response::text(200, "text/plain", "late");
  });
  router->add("/no-content", Methods::Any, [probes](Request&) -> asio::awaitable<Response> {
    Response r;
    r.status = 204;
    r.stream = std::make_unique<OneChunk>(probes);
    co_return r;
  });
  router->add("/not-modified", Methods::Any, [](Request&) -> asio::awaitable<Response> {
    auto r = Response::text(304, "text/plain", "abc");
    r.headers.push_back({"etag", "\"1\""});
    co_return r;
  });
  router->add("/empty", Methods::Any, [](Request&) -> asio::awaitable<Response> {
    Response r;
    r.status = 204;
    co_return r;
  });
  return router;
}

// The real listener, with the limits every connection gets.
class ListenerServer {
 public:
  explicit ListenerServer(std::shared_ptr<Probes> probes) : listener_(make_router(probes), 1) {
    if (listener_.bind({asio::ip::make_address("127.0.0.1"), 0})) throw std::runtime_error("bind failed");
    listener_.start();
  }
  ~ListenerServer() { listener_.stop(); }
  unsigned short port() const { return listener_.local_endpoint().port(); }

 private:
  Listener listener_;
};

// Hands every accepted connection to the HTTP/2 session with small limits.
class LimitedServer {
 public:
  explicit LimitedServer(Http2Limits limits) : acceptor_(io_.context()) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_.context(), accept_loop(make_router(std::make_shared<Probes>()), limits), asio::detached);
  }
  ~LimitedServer() {
    io_.run([this]() -> asio::awaitable<void> {
      acceptor_.close();
      co_return;
    });
    eventually([this] { return accepting_ended_.load(); });
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop(std::shared_ptr<const Router> router, Http2Limits limits) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      asio::co_spawn(acceptor_.get_executor(),
                     detail::serve_http2(std::move(socket), detail::ReadBuffer(), router, limits), asio::detached);
    }
    accepting_ended_ = true;
  }

  qf::test::IoThread io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> accepting_ended_{false};
};

std::vector<Field> with(std::vector<Field> fields, const std::vector<Field>& more) {
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

// `count` fields "f<i>", the values sized so that the whole list, pseudo
// fields included, counts `octets` as RFC 7541 counts it.
std::vector<Field> sized_list(std::size_t count, std::size_t octets) {
  auto fields = request_fields("GET", "/fields");
  std::size_t used = 0;
  for (const auto& [n, v] : fields) used += n.size() + v.size() + 32;
  for (std::size_t i = 0; i < count; ++i) {
    // (Appended, not "f" + ...: g++ 12 at -O2 warns falsely about the latter.)
    std::string name = "f";
    name += std::to_string(i);
    used += name.size() + 32;
    fields.push_back({name, ""});
  }
  const auto rest = octets - used;
  for (std::size_t i = 0; i < count; ++i) fields[4 + i].second.assign(rest / count + (i == 0 ? rest % count : 0), 'v');
  return fields;
}

std::vector<Field> many_fields(std::size_t count) {
  std::vector<Field> fields;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = "h";
    name += std::to_string(i);
    fields.push_back({name, "v"});
  }
  return fields;
}

Http2Limits short_limits() {
  Http2Limits limits;
  limits.header_timeout = 10s;
  limits.body_timeout = 10s;
  limits.idle_timeout = 10s;
  return limits;
}

TEST(Http2Answers, BodilessStatusesEndWithTheirHead) {
  auto probes = std::make_shared<Probes>();
  ListenerServer server(probes);
  FrameClient client(server.port());
  const char* paths[] = {"/no-content", "/not-modified", "/empty"};
  std::uint32_t id = 1;
  for (const char* path : paths) {
    ASSERT_TRUE(client.send(header_frames(id, literal_fields(request_fields("GET", path)), true)));
    ASSERT_TRUE(client.wait([&] { return client.finished(id) != nullptr; })) << path;
    // Anything sent after the head would arrive before the next answer.
    ASSERT_TRUE(client.send(header_frames(id + 2, literal_fields(request_fields("GET", "/fields")), true)));
    ASSERT_TRUE(client.wait([&] { return client.finished(id + 2) != nullptr; })) << path;
    const auto& seen = client.streams()[id];
    EXPECT_TRUE(seen.head_ended_stream) << path;
    EXPECT_EQ(seen.data_frames, 0u) << path;
    EXPECT_EQ(seen.header("content-length"), nullptr) << path;
    id += 4;
  }
  EXPECT_EQ(client.streams()[5].status(), "304");
  EXPECT_NE(client.streams()[5].header("etag"), nullptr);
  EXPECT_TRUE(eventually([&] { return probes->stream_destroyed.load(); }));
}

TEST(Http2HeaderLimits, ListCountedWithFieldOverheadAndFieldCap) {
  auto probes = std::make_shared<Probes>();
  ListenerServer server(probes);
  struct Case {
    const char* what;
    std::vector<Field> fields;
    const char* status;
  };
  const Case cases[] = {
      {"100 fields", with(request_fields("GET", "/fields"), many_fields(96)), "200"},
      {"101 fields", with(request_fields("GET", "/fields"), many_fields(97)), "431"},
      {"64 KiB as counted", sized_list(10, 64 * 1024), "200"},
      {"one octet more", sized_list(10, 64 * 1024 + 1), "431"},
  };
  FrameClient client(server.port());
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    ASSERT_TRUE(client.send(header_frames(id, literal_fields(c.fields), true))) << c.what;
    ASSERT_TRUE(client.wait([&] { return client.finished(id) != nullptr; })) << c.what;
    EXPECT_EQ(client.finished(id)->status(), c.status) << c.what;
    id += 2;
  }
  // The connection goes on after refusals: the host field plus 96.
  EXPECT_EQ(client.streams()[1].body, "97");
}

bool refused(const StreamSeen* seen) {
  return seen != nullptr && (seen->status() == "431" || seen->reset == kInternalError);
}

// One-octet fields (one HPACK index each) on many streams: each stream is
// refused on its own (431, or reset once far over the limit) and the
// connection keeps serving while the refusals stay below the abuse count.
TEST(Http2HeaderLimits, TinyFieldsFloodIsRefusedPerStream) {
  auto probes = std::make_shared<Probes>();
  ListenerServer server(probes);
  FrameClient client(server.port());
  constexpr std::uint32_t kStreams = detail::kHeaderViolations - 1;
  constexpr std::size_t kFields = 64000;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    auto block = literal_fields(request_fields("GET", "/fields"));
    std::size_t repeats = kFields;
    if (i == 0) {
      block += std::string("\x40\x01" "a" "\x00", 4);  // "a: " into the dynamic table
      --repeats;
    }
    block.append(repeats, '\xbe');  // the dynamic table's first entry
    ASSERT_TRUE(client.send(header_frames(1 + 2 * i, block, true)));
  }
  const std::uint32_t last = 1 + 2 * kStreams;
  ASSERT_TRUE(client.send(header_frames(last, literal_fields(request_fields("GET", "/fields")), true)));
  ASSERT_TRUE(client.wait([&] { return client.finished(last) != nullptr; }, 20s));
  for (std::uint32_t i = 0; i < kStreams; ++i) EXPECT_TRUE(refused(client.finished(1 + 2 * i))) << i;
  EXPECT_EQ(client.finished(last)->status(), "200");
  EXPECT_FALSE(client.goaway().has_value());
}

// A 4 KB field (the whole dynamic table) indexed once, then referenced 12,000 times per header block:
// a few bytes on the wire, 48 MB of fields each. Refused streams stop being
// decoded soon after the limit, and the tenth refusal ends the connection
// with ENHANCE_YOUR_CALM; a new connection is served as before.
TEST(Http2HeaderLimits, IndexedFieldAmplificationEndsTheConnection) {
  auto probes = std::make_shared<Probes>();
  ListenerServer server(probes);
  FrameClient client(server.port());
  std::uint32_t id = 1;
  for (int i = 0; i < 200 && !client.closed() && !client.goaway(); ++i, id += 2) {
    auto block = literal_fields(request_fields("GET", "/fields"));
    if (i == 0) block += indexed_literal({"x-big", std::string(4000, 'v')});
    block.append(12000, '\xbe');
    if (!client.send(header_frames(id, block, true))) break;
    // One block at a time: a flood past the last refusal would sit unread at
    // the server when it closes, and the reset that closing then sends can
    // discard answers the client has not read yet (seen on a loaded
    // sanitizer run).
    client.wait([&] { return client.finished(id) != nullptr || client.goaway() || client.closed(); }, 5s);
  }
  client.wait([&] { return client.closed(); }, 10s);
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(client.goaway(), kEnhanceYourCalm);
  for (std::uint32_t i = 0; i + 1 < detail::kHeaderViolations; ++i) EXPECT_TRUE(refused(client.finished(1 + 2 * i))) << i;

  FrameClient other(server.port());
  ASSERT_TRUE(other.send(header_frames(1, literal_fields(request_fields("GET", "/fields")), true)));
  ASSERT_TRUE(other.wait([&] { return other.finished(1) != nullptr; }));
  EXPECT_EQ(other.finished(1)->status(), "200");
}

std::string data_frames(std::uint32_t stream, std::size_t size, bool end_stream) {
  std::string out;
  while (size > 0) {
    const auto n = std::min(size, h2::kMaxFrame);
    size -= n;
    out += frame(h2::kData, size == 0 && end_stream ? h2::kEndStream : 0, stream, std::string(n, 'x'));
  }
  if (end_stream && out.empty()) out = frame(h2::kData, h2::kEndStream, stream, "");
  return out;
}

// Five streams fill their first window (64 KiB) and leave their bodies
// unfinished. Within the budget the server gives the window back as bytes
// arrive; beyond it only the oldest unfinished body gets credit, so the
// connection's unfinished bodies stay bounded and one of them can always
// complete.
TEST(Http2Bodies, BudgetHoldsBackCreditOldestBodyFirst) {
  auto limits = short_limits();
  limits.body_budget = 128 * 1024;
  LimitedServer server(limits);
  FrameClient client(server.port());
  ASSERT_TRUE(client.wait([&] { return client.connection_credit() > 0; }));
  constexpr std::size_t kWindow = 65535;
  const std::uint32_t ids[] = {1, 3, 5, 7, 9};
  for (const auto id : ids) {
    ASSERT_TRUE(client.send(header_frames(id, literal_fields(request_fields("POST", "/echo")), false)));
    ASSERT_TRUE(client.send(data_frames(id, kWindow, false)));
  }
  client.wait([&] { return client.streams()[3].window_credit > 0; });
  client.poll(300ms);
  EXPECT_GT(client.streams()[1].window_credit, 0u);
  EXPECT_GT(client.streams()[3].window_credit, 0u);
  for (const std::uint32_t id : {5, 7, 9}) EXPECT_EQ(client.streams()[id].window_credit, 0u) << id;

  // Stream 1 ends: still over the budget, and 3 (now the oldest) had its credit.
  ASSERT_TRUE(client.send(data_frames(1, 0, true)));
  ASSERT_TRUE(client.wait([&] { return client.finished(1) != nullptr; }));
  EXPECT_EQ(client.finished(1)->body, "65535");
  client.poll(200ms);
  EXPECT_EQ(client.streams()[5].window_credit, 0u);

  // Stream 3 ends: 5 is the oldest unfinished body and gets its credit.
  ASSERT_TRUE(client.send(data_frames(3, 0, true)));
  ASSERT_TRUE(client.wait([&] { return client.streams()[5].window_credit > 0; }));
  client.poll(200ms);
  EXPECT_EQ(client.streams()[7].window_credit, 0u);
  EXPECT_EQ(client.streams()[9].window_credit, 0u);
}

// Bodies at the size limit, five at once on one connection, through a budget
// smaller than one of them: each is answered (no stream waits for credit
// forever).
TEST(Http2Bodies, UploadsAtTheLimitPassThroughASmallBudget) {
  auto limits = short_limits();
  limits.body_budget = 1024 * 1024;
  LimitedServer server(limits);
  const std::string path = ::testing::TempDir() + "/qf_h2_budget_body";
  std::ofstream(path) << std::string(kMaxRequestBody, 'a');
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/echo";
  // (nghttp fetches a URI once: each stream gets its own.)
  Process nghttp({"nghttp", "--timeout=20", "-d", path, url + "?1", url + "?2", url + "?3", url + "?4", url + "?5"});
  EXPECT_EQ(nghttp.wait(std::chrono::seconds(30)), 0);
  std::remove(path.c_str());
  const auto& out = nghttp.output();
  std::size_t answered = 0;
  for (auto at = out.find(std::to_string(kMaxRequestBody)); at != std::string::npos;
       at = out.find(std::to_string(kMaxRequestBody), at + 1)) {
    ++answered;
  }
  EXPECT_EQ(answered, 5u) << out.substr(0, 2000);
}

// A client that stops granting window to an answer gets the stream reset
// after the write time-out; one that stops reading the socket loses the
// connection.
TEST(Http2Timeouts, AnswerNotReadIsResetThenTheConnectionEnds) {
  auto limits = short_limits();
  limits.write_timeout = 500ms;
  {
    LimitedServer server(limits);
    FrameClient client(server.port());
    ASSERT_TRUE(client.send(header_frames(1, literal_fields(request_fields("GET", "/big")), true)));
    ASSERT_TRUE(client.wait([&] { return client.finished(1) != nullptr; }, 5s));
    EXPECT_EQ(client.finished(1)->reset, h2::kCancel);
    EXPECT_EQ(client.finished(1)->body.size(), 65535u);
    ASSERT_TRUE(client.send(header_frames(3, literal_fields(request_fields("GET", "/fields")), true)));
    ASSERT_TRUE(client.wait([&] { return client.finished(3) != nullptr; }));
    EXPECT_EQ(client.finished(3)->status(), "200");
  }
  {
    LimitedServer server(limits);
    FrameClient client(server.port());
    std::string settings("\x00\x04\x7f\xff\xff\xff", 6);  // INITIAL_WINDOW_SIZE: the largest
    std::string increment("\x7f\xff\x00\x00", 4);
    ASSERT_TRUE(client.send(frame(h2::kSettings, 0, 0, settings) + frame(h2::kWindowUpdate, 0, 0, increment)));
    ASSERT_TRUE(client.send(header_frames(1, literal_fields(request_fields("GET", "/big")), true)));
    std::this_thread::sleep_for(2s);  // reading nothing: the socket buffers fill up
    client.wait([&] { return client.closed(); }, 20s);
    EXPECT_TRUE(client.closed());
    EXPECT_FALSE(client.streams()[1].ended);
  }
}

TEST(FrameBoundaries, TellsStalledFramesAndHeaderBlocks) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string ping = frame(h2::kPing, 0, 0, "12345678");
  const std::string open_block = frame(h2::kHeaders, 0, 1, "ab");
  const std::string end_block = frame(h2::kContinuation, h2::kEndHeaders, 1, "cd");
  struct Case {
    std::string bytes;
    bool unfinished;
  };
  const Case cases[] = {
      {preface.substr(0, 10), true},
      {preface, false},
      {preface + ping.substr(0, 9), true},
      {preface + ping.substr(0, 12), true},
      {preface + ping + frame(h2::kSettings, 0, 0, ""), false},
      {preface + open_block, true},
      {preface + open_block + end_block.substr(0, 10), true},
      {preface + open_block + end_block, false},
  };
  for (const auto& c : cases) {
    FrameBoundaries whole;
    whole.feed(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    FrameBoundaries trickled;
    for (const char b : c.bytes) trickled.feed(reinterpret_cast<const std::uint8_t*>(&b), 1);
    EXPECT_EQ(whole.unfinished(), c.unfinished) << c.bytes.size();
    EXPECT_EQ(trickled.unfinished(), c.unfinished) << c.bytes.size();
  }
}

TEST(Http2Timeouts, PingsDoNotKeepAnIdleConnection) {
  auto limits = short_limits();
  limits.idle_timeout = 300ms;
  LimitedServer server(limits);
  FrameClient client(server.port());
  const std::string noise = frame(h2::kPing, 0, 0, "12345678") + frame(h2::kSettings, 0, 0, "") +
                            frame(h2::kWindowUpdate, 0, 0, std::string("\0\0\0\1", 4)) +
                            frame(h2::kPriority, 0, 5, std::string("\0\0\0\0\x10", 5));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!client.closed() && std::chrono::steady_clock::now() < deadline) {
    client.send(noise);
    client.poll(50ms);
  }
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(client.goaway(), h2::kNoError);
}

TEST(Http2Timeouts, RequestInFlightIsNotIdle) {
  auto limits = short_limits();
  limits.idle_timeout = 300ms;
  LimitedServer server(limits);
  FrameClient client(server.port());
  ASSERT_TRUE(client.send(header_frames(1, literal_fields(request_fields("GET", "/slow")), true)));
  ASSERT_TRUE(client.wait([&] { return client.finished(1) != nullptr; }));
  EXPECT_EQ(client.finished(1)->body, "late");
  // Idle from the answer on.
  client.poll(5s);
  EXPECT_TRUE(client.closed());
}

TEST(Http2Timeouts, UnfinishedHeaderBlockResetsAndEndsTheConnection) {
  auto limits = short_limits();
  limits.header_timeout = 300ms;
  LimitedServer server(limits);
  FrameClient client(server.port());
  const auto block = literal_fields(request_fields("GET", "/fields"));
  ASSERT_TRUE(client.send(frame(h2::kHeaders, h2::kEndStream, 1, block)));
  client.poll(5s);
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(client.streams()[1].reset, h2::kCancel);
  EXPECT_TRUE(client.goaway().has_value());
}

TEST(Http2Timeouts, TrickledFrameEndsTheConnection) {
  auto limits = short_limits();
  limits.header_timeout = 300ms;
  LimitedServer server(limits);
  FrameClient client(server.port());
  // An extension frame, which the session ignores once whole.
  const auto bytes = frame(0xfa, 0, 0, std::string(1000, 'x'));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (std::size_t i = 0; i < bytes.size() && !client.closed() && std::chrono::steady_clock::now() < deadline; ++i) {
    client.send(bytes.substr(i, 1));
    client.poll(20ms);
  }
  EXPECT_TRUE(client.closed());
}

TEST(Http2Timeouts, SlowBodyResetsItsStreamOnly) {
  auto limits = short_limits();
  limits.body_timeout = 300ms;
  LimitedServer server(limits);
  FrameClient client(server.port());
  ASSERT_TRUE(client.send(header_frames(1, literal_fields(request_fields("POST", "/echo")), false)));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (client.finished(1) == nullptr && !client.closed() && std::chrono::steady_clock::now() < deadline) {
    client.send(frame(h2::kData, 0, 1, "x"));
    client.poll(50ms);
  }
  const auto* seen = client.finished(1);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->reset, h2::kCancel);
  ASSERT_TRUE(client.send(header_frames(3, literal_fields(request_fields("GET", "/fields")), true)));
  ASSERT_TRUE(client.wait([&] { return client.finished(3) != nullptr; }));
  EXPECT_EQ(client.finished(3)->status(), "200");
}

}  // namespace
}  // namespace qf::net::test
