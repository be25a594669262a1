// The client's whole-body read holds at most max_read_all_bytes; a larger
// body fails as a body failure, while the same body streamed passes.
#include <gtest/gtest.h>

#include "upstream/http_client.hpp"
#include "support/fake_server.hpp"
#include "support/io_thread.hpp"

namespace qf::test {
namespace {

TEST(ReadCap, WholeBodyReadIsBounded) {
  const std::string body(10000, 'x');
  FakeServer server([&](const RecordedRequest&, Connection& c) { respond(c, 200, {}, body); });
  struct Case {
    std::size_t cap;
    bool fits;
  };
  for (const Case c : {Case{10000, true}, Case{9999, false}, Case{100, false}}) {
    SCOPED_TRACE(c.cap);
    client::Settings settings;
    settings.max_read_all_bytes = c.cap;
    auto http = client::HttpClient::create(settings);
    ASSERT_TRUE(http);
    IoThread io;
    auto outcome = io.run([&]() -> boost::asio::awaitable<Expected<std::string, client::Failure>> {
      // A named request: g++ 12 destroys a braced temporary inside co_await twice.
      client::Request request{"GET", server.url() + "/", {}, std::nullopt};
      auto response = co_await (*http)->send(std::move(request));
      if (!response) co_return unexpected(response.error());
      co_return co_await (*response)->read_all();
    });
    ASSERT_EQ(outcome.has_value(), c.fits);
    if (c.fits) {
      EXPECT_EQ(*outcome, body);
    } else {
      EXPECT_TRUE(outcome.error().body);
      EXPECT_EQ(outcome.error().message, "response body larger than " + std::to_string(c.cap) + " bytes");
    }
  }
}

}  // namespace
}  // namespace qf::test
