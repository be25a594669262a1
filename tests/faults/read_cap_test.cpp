// The client's whole-body read holds at most max_read_all_bytes; a larger
// body fails as a body failure, while the same body streamed passes.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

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

// All whole-body reads in flight share one budget: while one read holds
// 600 bytes, another that would pass 1,000 fails; each read gives its share
// back when it ends, however it ends.
TEST(ReadCap, ReadsInFlightShareOneBudget) {
  Signal finish;
  FakeServer server([&](const RecordedRequest& r, Connection& c) {
    const std::string half(600, 'h');
    if (r.target == "/held") {
      c.send("HTTP/1.1 200 OK\r\ncontent-length: 1200\r\n\r\n" + half);
      c.wait(finish);
      c.send(half);
      return;
    }
    respond(c, 200, {}, half);
  });
  client::Settings settings;
  settings.max_read_all_total_bytes = 1000;
  auto http = client::HttpClient::create(settings);
  ASSERT_TRUE(http);
  IoThread io;
  auto read = [&](std::string path) {
    return [&, path]() -> boost::asio::awaitable<Expected<std::string, client::Failure>> {
      client::Request request{"GET", server.url() + path, {}, std::nullopt};
      auto response = co_await (*http)->send(std::move(request));
      if (!response) co_return unexpected(response.error());
      co_return co_await (*response)->read_all();
    };
  };
  EXPECT_TRUE(io.run(read("/small")).has_value());

  // The held read takes 600 bytes and waits for the rest on another thread.
  IoThread holder;
  std::optional<Expected<std::string, client::Failure>> held;
  std::thread waiting([&] { held = holder.run(read("/held")); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.requests().size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Time for the first 600 bytes to be read (the budget cannot be watched).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto refused = io.run(read("/small"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().body);
  EXPECT_EQ(refused.error().message, "response bodies being read hold more than 1000 bytes");

  finish.raise();
  waiting.join();
  // The held read passed the budget itself once its rest came (1,200 > 1,000).
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->has_value());
  // Everything taken was given back.
  EXPECT_TRUE(io.run(read("/small")).has_value());
}

}  // namespace
}  // namespace qf::test
