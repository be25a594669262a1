#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qf::pool
