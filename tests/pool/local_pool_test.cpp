#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

#include "pool/local_pool.hpp"

namespace qf::pool {
namespace {

LlmConfig three_servers() {
  LlmConfig llm;
  llm.endpoints = {{"http://a:1/v1/chat/completions", 1, {}},
                   {"http://user:secret@b:2/v1/chat/completions", 1, {}},
                   {"http://c:3/v1/chat/completions", 1, {"other"}}};
  return llm;
}

TEST(LocalPoolState, RequestsInFlightSteerTheChoice) {
  auto pool = LocalPool::create(three_servers(), nullptr);
  ASSERT_EQ(pool->size(), 3u);
  // The third member serves another model only.
  EXPECT_EQ(pool->acquire("m", 0), 0u);
  EXPECT_EQ(pool->acquire("m", 0), 1u);
  EXPECT_EQ(pool->acquire("m", 0), 0u);
  EXPECT_EQ(pool->acquire("m", 0), 1u);
  pool->release(0);
  EXPECT_EQ(pool->acquire("m", 0), 0u);
  pool->release(1);
  pool->release(1);
  EXPECT_EQ(pool->acquire("m", 0), 1u);
  // A member already tried is not chosen again.
  EXPECT_EQ(pool->acquire("m", Tried{1} << 1), 0u);
  EXPECT_EQ(pool->acquire("m", 0b011), std::nullopt);
  EXPECT_EQ(pool->acquire("other", 0), 2u);
  const auto figures = pool->figures();
  EXPECT_EQ(figures[0].in_flight, 3u);
  EXPECT_EQ(figures[1].in_flight, 1u);
  EXPECT_EQ(figures[2].in_flight, 1u);
  // Origins leave user information out.
  EXPECT_EQ(figures[1].origin, "http://b:2");
}

TEST(LocalPoolState, OneServerIsAlwaysTried) {
  LlmConfig llm;
  llm.endpoint = "http://solo:1/v1/chat/completions";
  auto pool = LocalPool::create(llm, nullptr);
  ASSERT_EQ(pool->size(), 1u);
  EXPECT_EQ(pool->url(0), llm.endpoint);
  EXPECT_EQ(pool->acquire("anything", 0), 0u);
  EXPECT_FALSE(pool->has_other("anything", 0));
}

// Worker threads choose, fail and answer at once: the counts stay exact and
// a failure sets a member aside once per cooldown.
TEST(LocalPoolState, ConcurrentUseKeepsCountsExact) {
  auto pool = LocalPool::create(three_servers(), nullptr);
  // Never run: the probes a failure starts stay queued.
  boost::asio::io_context io;
  const auto executor = io.get_executor();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        const auto member = pool->acquire("m", 0);
        ASSERT_TRUE(member);
        if (i % 97 == 0) {
          pool->failed(*member, "test", executor);
        } else if (t == 0 && i % 13 == 0) {
          pool->succeeded(*member);
        }
        (void)pool->figures();
        pool->release(*member);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& figures : pool->figures()) EXPECT_EQ(figures.in_flight, 0u);
}

}  // namespace
}  // namespace qf::pool
