/*
 * Checks three decisions the pool rests on: which member takes a request, how long a failing one
 * is set aside, and how an upstream status is classed. No server or clock takes part; the choice
 * is a table of member views and rotation numbers with the index expected.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "pool/health.hpp"
#include "pool/member_choice.hpp"

namespace qf::pool {
namespace {

using namespace std::chrono_literals;

struct ChoiceCase {
  const char* name;
  std::vector<MemberView> members;
  std::uint64_t rotation;
  std::optional<std::size_t> chosen;
};

TEST(MemberChoice, FewestInFlightPerWeightAmongEligible) {
  // Load is the first field divided by the second: {4, 2} beats {3, 1} by 2 to 3 even when the
  // rotation points at the other, while {4, 2} and {2, 1} tie at 2.
  const std::vector<ChoiceCase> cases{
      {"empty pool", {}, 0, std::nullopt},
      {"one member", {{0, 1, true}}, 7, 0},
      {"fewest in flight", {{3, 1, true}, {1, 1, true}, {2, 1, true}}, 0, 1},
      {"set aside is skipped", {{3, 1, true}, {0, 1, false}, {2, 1, true}}, 0, 2},
      {"none eligible", {{0, 1, false}, {0, 1, false}}, 0, std::nullopt},
      {"tie goes to the rotation's member", {{1, 1, true}, {1, 1, true}, {1, 1, true}}, 1, 1},
      {"tie rotation wraps", {{1, 1, true}, {1, 1, true}, {1, 1, true}}, 5, 2},
      {"tie skips a busier rotation start", {{1, 1, true}, {4, 1, true}, {1, 1, true}}, 1, 2},
      {"weight two carries twice the load", {{4, 2, true}, {3, 1, true}}, 1, 0},
      {"weighted tie rotates", {{4, 2, true}, {2, 1, true}}, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_member(c.members, c.rotation), c.chosen) << c.name;
  }
}

TEST(MemberChoice, AdvancingRotationSpreadsIdleMembersEvenly) {
  const std::vector<MemberView> idle(3, MemberView{});
  std::array<int, 3> counts{};
  for (std::uint64_t r = 0; r < 300; ++r) ++counts[*choose_member(idle, r)];
  EXPECT_EQ(counts, (std::array<int, 3>{100, 100, 100}));
}

TEST(Cooldown, StartsAtFiveSecondsAndDoublesToAMinute) {
  std::vector<std::chrono::seconds> seen;
  std::chrono::seconds current{0};
  // Each result is the next input, starting from zero; after 40 s the doubled 80 s is cut to 60 s.
  for (int i = 0; i < 7; ++i) seen.push_back(current = next_cooldown(current));
  EXPECT_EQ(seen, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
}

TEST(Health, ServerFailuresAndRetryableStatuses) {
  EXPECT_TRUE(is_server_failure(500));
  EXPECT_TRUE(is_server_failure(503));
  EXPECT_FALSE(is_server_failure(429));
  EXPECT_FALSE(is_server_failure(400));
  EXPECT_TRUE(is_retryable_status(502));
  EXPECT_TRUE(is_retryable_status(503));
  // A 500 is a server failure but not retryable, so the two predicates cannot be merged.
  EXPECT_FALSE(is_retryable_status(500));
  EXPECT_FALSE(is_retryable_status(504));
}

}  // namespace
}  // namespace qf::pool
