// What an h2c connection allows a client: header list bounds, and answers
// that carry no body by their status.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>

#include "http/h2_frame_client.hpp"
#include "http/listener.hpp"
#include "http/test_server.hpp"

namespace qf::net::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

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

std::shared_ptr<Router> make_router(const std::shared_ptr<Probes>& probes) {
  auto router = std::make_shared<Router>();
  router->add("/fields", Methods::Any, [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, "text/plain", std::to_string(req.headers.size()));
  });
  router->add("/echo", Methods::Any, [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, "text/plain", std::to_string(req.body.size()));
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

// One-octet fields (one HPACK index each) on many streams: each stream is
// refused on its own and the connection keeps serving.
TEST(Http2HeaderLimits, TinyFieldsFloodIsRefusedPerStream) {
  auto probes = std::make_shared<Probes>();
  ListenerServer server(probes);
  FrameClient client(server.port());
  constexpr std::uint32_t kStreams = 10;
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
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    const auto* seen = client.finished(1 + 2 * i);
    ASSERT_NE(seen, nullptr) << i;
    EXPECT_EQ(seen->status(), "431") << i;
  }
  EXPECT_EQ(client.finished(last)->status(), "200");
}

}  // namespace
}  // namespace qf::net::test
