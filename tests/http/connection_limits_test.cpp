// What both protocols share through the real listener: the cap on a
// request's header fields, the connection's own error answers (JSON bodies,
// cross-origin headers as the origin policy gives them), and the heap given
// back once the service goes quiet.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/clients.hpp"
#include "http/connection.hpp"
#include "http/h2_frame_client.hpp"
#include "http/listener.hpp"
#include "http/test_server.hpp"

namespace qf::net::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::vector<std::string> kLocalOrigins = {"http://localhost:*", "http://127.0.0.1:*"};

// The real listener with one route answering the number of header fields.
class PolicyServer {
 public:
  explicit PolicyServer(std::vector<std::string> origins) : listener_(make_router(std::move(origins)), 1) {
    if (listener_.bind({asio::ip::make_address("127.0.0.1"), 0})) throw std::runtime_error("bind failed");
    listener_.start();
  }
  ~PolicyServer() { listener_.stop(); }
  unsigned short port() const { return listener_.local_endpoint().port(); }

 private:
  static std::shared_ptr<Router> make_router(std::vector<std::string> origins) {
    AccessPolicy policy;
    policy.allowed_origins = std::move(origins);
    auto router = std::make_shared<Router>(policy);
    router->add("/fields", Methods::Any, [](Request& req) -> asio::awaitable<Response> {
      co_return Response::text(200, "text/plain", std::to_string(req.headers.size()));
    });
    return router;
  }

  Listener listener_;
};

std::string head_with_fields(std::size_t fields) {
  std::string out = "GET /fields HTTP/1.1\r\nHost: t\r\n";
  for (std::size_t i = 1; i < fields; ++i) out += "x-f" + std::to_string(i) + ": v\r\n";
  return out + "\r\n";
}

TEST(ConnectionLimits, Http11HeaderFieldsAreCappedAt100) {
  PolicyServer server({"*"});
  {
    RawClient client(server.port());
    client.send(head_with_fields(detail::kMaxHeaderFields));
    const auto reply = client.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, "100");
  }
  RawClient client(server.port());
  client.send(head_with_fields(detail::kMaxHeaderFields + 1) + get("/fields"));
  const auto reply = client.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431u);
  EXPECT_TRUE(client.closed_by_peer());
}

// A framing error (HTTP/1.1), a head too large (HTTP/1.1 and HTTP/2): JSON
// error bodies; `*` only where the policy lets every origin in, since the
// request's own Origin was never read.
TEST(ConnectionLimits, ConnectionErrorsCarryJsonAndThePolicysCors) {
  struct Case {
    std::vector<std::string> origins;
    std::optional<std::string> allow_origin;
  };
  const Case cases[] = {{{"*"}, "*"}, {kLocalOrigins, std::nullopt}};
  for (const auto& c : cases) {
    PolicyServer server(c.origins);
    const std::pair<std::string, unsigned> requests[] = {
        {"GET /fields HTTP/1.1\r\nHost: t\r\nOrigin: http://localhost:1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"GET /fields HTTP/1.1\r\nHost: t\r\nOrigin: http://localhost:1\r\nX-Big: " + std::string(70 * 1024, 'a') +
             "\r\n\r\n",
         431},
    };
    for (const auto& [bytes, status] : requests) {
      SCOPED_TRACE(status);
      RawClient client(server.port());
      client.send(bytes);
      const auto reply = client.read_response();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, status);
      ASSERT_NE(reply->header("content-type"), nullptr);
      EXPECT_EQ(*reply->header("content-type"), "application/json");
      EXPECT_EQ(reply->body.rfind(R"({"error":{"code":"INVALID_REQUEST","message":)", 0), 0u) << reply->body;
      const auto* allow = reply->header("access-control-allow-origin");
      EXPECT_EQ(allow != nullptr, c.allow_origin.has_value());
      if (allow && c.allow_origin) {
        EXPECT_EQ(*allow, *c.allow_origin);
      }
    }

    FrameClient h2(server.port());
    auto fields = request_fields("GET", "/fields");
    fields.push_back({"origin", "http://localhost:1"});
    // (One field over 64 KiB would be a compression error of the connection.)
    for (int i = 0; i < 20; ++i) fields.push_back({"x-big" + std::to_string(i), std::string(4096, 'a')});
    ASSERT_TRUE(h2.send(header_frames(1, literal_fields(fields), true)));
    ASSERT_TRUE(h2.wait([&] { return h2.finished(1) != nullptr; }));
    const auto* seen = h2.finished(1);
    EXPECT_EQ(seen->status(), "431");
    EXPECT_EQ(seen->body.rfind(R"({"error":{"code":"INVALID_REQUEST","message":)", 0), 0u) << seen->body;
    const auto* allow = seen->header("access-control-allow-origin");
    EXPECT_EQ(allow != nullptr, c.allow_origin.has_value());
  }
}

// Any load, here one small request, is followed by a heap trim once nothing
// new came for the quiet time; and only one per busy period.
TEST(ConnectionLimits, HeapIsGivenBackOnceTheServiceIsQuiet) {
  PolicyServer server({"*"});
  const auto before = detail::heap_trims();
  RawClient client(server.port());
  client.send(get("/fields"));
  ASSERT_TRUE(client.read_response());
  client.close();
  EXPECT_TRUE(eventually([&] { return detail::heap_trims() > before; }, detail::kHeapQuiet + 5s));
  const auto after = detail::heap_trims();
  std::this_thread::sleep_for(detail::kHeapQuiet + 2s);
  EXPECT_EQ(detail::heap_trims(), after);
}

}  // namespace
}  // namespace qf::net::test
