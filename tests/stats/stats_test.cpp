/*
 * Checks the bookkeeping behind the statistics: one record call updates a global total, the
 * model's entry and, if a profile is given, the profile's entry. Streamed requests are counted
 * when recorded, and their tokens arrive later in a separate usage call. The last tests cover
 * which rate-limit headers are stored with a model and how a later value replaces an earlier one.
 */
#include "stats/stats.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/relayed_headers.hpp"

namespace qf {
namespace {

const std::optional<std::string> kNoProfile;
const std::optional<std::string> kProfile = std::string("team");

// The token amounts use different decimal places, so a sum shows which calls went into it: 111 is
// all three, 110 is bypass plus remote, and 11 is the two calls that named the profile.
TEST(Stats, NonStreamedRecordsShareModelAndProfileAccounting) {
  Stats s;
  s.record_llm("m", kProfile, 1, 2);
  s.record_bypass("m", kProfile, 10, 20);
  s.record_remote("m", kNoProfile, 100, 200);
  EXPECT_EQ(s.llm_requests, 1u);
  EXPECT_EQ(s.llm_input_tokens, 1u);
  EXPECT_EQ(s.llm_output_tokens, 2u);
  EXPECT_EQ(s.bypass_requests, 1u);
  EXPECT_EQ(s.remote_requests, 1u);
  // Bypassed requests have their own request counter but share the remote token totals: 10 + 100.
  EXPECT_EQ(s.remote_input_tokens, 110u);
  EXPECT_EQ(s.remote_output_tokens, 220u);
  const ModelStats& m = s.per_model.at("m");
  EXPECT_EQ(m.requests, 3u);
  EXPECT_EQ(m.stream_requests, 0u);
  EXPECT_EQ(m.input_tokens, 111u);
  EXPECT_EQ(m.output_tokens, 222u);
  const ProfileStats& p = s.per_profile.at("team");
  EXPECT_EQ(p.requests, 2u);
  EXPECT_EQ(p.input_tokens, 11u);
  EXPECT_EQ(p.output_tokens, 22u);
  EXPECT_EQ(s.per_profile.size(), 1u);
  EXPECT_EQ(s.local_requests, 0u);
}

TEST(Stats, StreamedRecordsAndUsage) {
  Stats s;
  s.record_stream("r", kProfile);
  s.record_llm_stream("l", kProfile);
  s.record_stream_usage("r", kProfile, false, 10, 20);
  // The usage comes without a profile here, so "team" keeps 10 and 20 while the model "l" still
  // gets its tokens.
  s.record_stream_usage("l", kNoProfile, true, 3, 4);
  s.record_stream_error();
  EXPECT_EQ(s.remote_stream_requests, 1u);
  EXPECT_EQ(s.llm_stream_requests, 1u);
  EXPECT_EQ(s.remote_stream_input_tokens, 10u);
  EXPECT_EQ(s.remote_stream_output_tokens, 20u);
  EXPECT_EQ(s.llm_stream_input_tokens, 3u);
  EXPECT_EQ(s.llm_stream_output_tokens, 4u);
  EXPECT_EQ(s.stream_mid_errors, 1u);
  EXPECT_EQ(s.per_model.at("r").stream_requests, 1u);
  EXPECT_EQ(s.per_model.at("r").requests, 0u);
  EXPECT_EQ(s.per_model.at("r").input_tokens, 10u);
  EXPECT_EQ(s.per_model.at("l").output_tokens, 4u);
  const ProfileStats& p = s.per_profile.at("team");
  EXPECT_EQ(p.stream_requests, 2u);
  EXPECT_EQ(p.requests, 0u);
  EXPECT_EQ(p.input_tokens, 10u);
  EXPECT_EQ(p.output_tokens, 20u);
  // No request counter moves with usage alone.
  EXPECT_EQ(s.remote_requests + s.llm_requests, 0u);
}

// Neither model nor profile names are folded: "GPT" and "gpt" are two entries, as are "A" and "a".
TEST(Stats, NamesAreExactText) {
  Stats s;
  s.record_remote("GPT", kNoProfile, 0, 0);
  s.record_remote("gpt", std::string("A"), 0, 0);
  s.bump_profile("a", true, 1, 1);
  EXPECT_EQ(s.per_model.size(), 2u);
  EXPECT_EQ(s.per_profile.size(), 2u);
}

TEST(Stats, RateLimitsKeepLatestQualifyingValues) {
  Stats s;
  // Even an empty header list creates the model's entry.
  s.record_rate_limits("m", {});
  ASSERT_EQ(s.per_model.count("m"), 1u);
  EXPECT_TRUE(s.per_model.at("m").rate_limits.empty());

  // Names match without regard to case and are stored in lower case, so the last header replaces
  // the 10 of the first with 9. "x-request-limi" and "x-ratelimit" are each one character short of
  // a prefix.
  s.record_rate_limits("m", {{"X-RateLimit-Remaining", "10"},
                             {"x-ratelimit-limit", "100"},
                             {"X-Request-Limit-Tokens", "5\tper"},
                             {"x-request-limi", "no"},
                             {"x-ratelimit", "no"},
                             {"retry-after", "3"},
                             {"x-ratelimit-remaining", "9"}});
  // A value with a control or non-ASCII byte is ignored: the limit stays at 100 and no reset entry
  // appears. The tab above is accepted.
  s.record_rate_limits("m", {{"x-ratelimit-limit", "bad\x01"}, {"x-ratelimit-reset", "caf\xc3\xa9"}});
  const auto& limits = s.per_model.at("m").rate_limits;
  const NameMap<std::string> expected = {{"x-ratelimit-limit", "100"},
                                         {"x-ratelimit-remaining", "9"},
                                         {"x-request-limit-tokens", "5\tper"}};
  EXPECT_EQ(limits, expected);
  EXPECT_EQ(s.per_model.at("m").requests, 0u);
}

// The bare prefix is enough for a name, and an empty value is allowed. Among value bytes, "~" is
// the last printable ASCII character and passes; 0x7f, the next one, does not.
TEST(Stats, RateLimitHeaderRule) {
  EXPECT_TRUE(net::is_rate_limit_header("X-RATELIMIT-", ""));
  EXPECT_TRUE(net::is_rate_limit_header("x-request-limit", "a b ~"));
  EXPECT_FALSE(net::is_rate_limit_header("x-ratelimit", "1"));
  EXPECT_FALSE(net::is_rate_limit_header("x-ratelimit-a", "\x7f"));
  EXPECT_FALSE(net::is_rate_limit_header("x-ratelimit-a", "\n"));
}

}  // namespace
}  // namespace qf
