/*
 * Checks the rules for leaving a remote upstream that fails: which statuses move on or pause, how
 * long a pause the answer's headers ask for, which models are tried in turn, and how long an
 * upstream URL stays in cooldown. The cooldown test reads the real clock, so it checks a range and
 * not an exact value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pool/remote_failover.hpp"

namespace qf::pool {
namespace {

using namespace std::chrono_literals;

TEST(RemoteFailover, StatusTable) {
  for (unsigned status : {429u, 500u, 502u, 503u, 504u, 529u}) EXPECT_TRUE(is_failover_status(status)) << status;
  for (unsigned status : {200u, 201u, 400u, 401u, 403u, 404u, 408u, 413u, 422u, 501u}) {
    EXPECT_FALSE(is_failover_status(status)) << status;
  }
  EXPECT_TRUE(is_pause_status(429));
  EXPECT_TRUE(is_pause_status(503));
  EXPECT_FALSE(is_pause_status(500));
}

TEST(RemoteFailover, RequestedPauseAsSecondsDateOrMilliseconds) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    const char* name;
    net::Headers headers;
    std::optional<std::chrono::milliseconds> pause;
  };
  // With the clock fixed at 08:49:37, the date 08:49:49 gives exactly 12 s. A pause that is zero,
  // past or unreadable comes back as nullopt, and header names match in any case.
  const std::vector<Case> cases{
      {"seconds", {{"retry-after", "7"}}, 7000ms},
      {"date", {{"retry-after", "Sun, 06 Nov 1994 08:49:49 GMT"}}, 12000ms},
      {"milliseconds", {{"retry-after-ms", "1500"}}, 1500ms},
      {"milliseconds win over seconds", {{"retry-after", "9"}, {"Retry-After-Ms", "250"}}, 250ms},
      {"date in the past", {{"retry-after", "Sun, 06 Nov 1994 08:00:00 GMT"}}, std::nullopt},
      {"zero", {{"retry-after", "0"}}, std::nullopt},
      {"garbage", {{"retry-after", "soon"}}, std::nullopt},
      {"negative", {{"retry-after", "-5"}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(requested_pause(c.headers, now), c.pause) << c.name;
}

TEST(RemoteFailover, ChainIsTheModelThenItsFallbacksOnce) {
  Config config;
  // The second "b" is dropped, and fallbacks are not followed further: the chain of "b" stops at
  // "a" without taking up "c".
  config.fallbacks = {{"a", {"b", "c", "b"}}, {"b", {"a"}}};
  EXPECT_EQ(failover_chain(config, "a"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(failover_chain(config, "b"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(failover_chain(config, "z"), (std::vector<std::string>{"z"}));
}

TEST(RemoteFailover, CooldownIsCappedAndKnownUpstreamsOnly) {
  Config config;
  config.upstreams.push_back(UpstreamConfig{"a", "http://a/v1", {}, {}, {}, UpstreamApi::OpenAi, 30});
  RemoteCooldowns cooldowns(config);
  EXPECT_FALSE(cooldowns.left("http://a/v1"));
  EXPECT_EQ(cooldowns.cool("http://a/v1", 120s, 2s), 2000ms);
  const auto left = cooldowns.left("http://a/v1");
  ASSERT_TRUE(left);
  // The lower bound leaves a slow machine up to a second between cool and left.
  EXPECT_GT(*left, 1000ms);
  EXPECT_LE(*left, 2000ms);
  EXPECT_EQ(cooldowns.cool("http://unknown", 5s, 30s), 0ms);
  EXPECT_FALSE(cooldowns.left("http://unknown"));
}

}  // namespace
}  // namespace qf::pool
