// What callers and upstreams can add to the statistics is bounded: model name
// length, the number of distinct models, and the rate-limit headers per model.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "stats/stats.hpp"
#include "stats/stats_document.hpp"
#include "support/log_capture.hpp"

namespace qf {
namespace {

// Without a profile, recording touches the totals and the per-model entries but adds nothing per
// profile.
const std::optional<std::string> kNoProfile;
// Three bytes in UTF-8, added after the cut. A shortened key can therefore reach 256 + 3 = 259
// bytes.
const std::string kMarker = "\u2026";

// The cut applies from 257 bytes on. In the UTF-8 row a cut at 256 would keep the first half of
// "é", so 255 bytes stay.
TEST(StatsBounds, ModelNameKeys) {
  const std::string a256(256, 'a');
  struct Case {
    const char* name;
    std::string model;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"short name kept", "gpt-4o", "gpt-4o"},
      {"256 bytes kept", a256, a256},
      {"257 bytes cut", a256 + "b", a256 + kMarker},
      {"1 MiB cut", a256 + std::string(1024 * 1024, 'z'), a256 + kMarker},
      // "é" is two bytes at 256..257: the cut moves before it.
      {"no split UTF-8", std::string(255, 'a') + "\xc3\xa9" + "tail", std::string(255, 'a') + kMarker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model_key(c.model), c.key);
    Stats s;
    // Recording must store under the same key that model_key() gives, not under the raw name.
    s.record_remote(c.model, kNoProfile, 1, 2);
    ASSERT_EQ(s.per_model.size(), 1u);
    EXPECT_EQ(s.per_model.begin()->first, c.key);
    EXPECT_EQ(s.per_model.begin()->second.requests, 1u);
  }
}

TEST(StatsBounds, ManyHugeModelNamesStaySmall) {
  Stats s;
  const std::string huge(1024 * 1024, 'm');
  for (int i = 0; i < 40; ++i) {
    // The number stands at the front, inside the part that survives the cut, so the names stay
    // distinct. With the "-" variant below, 40 rounds give 80 entries.
    s.record_remote(std::to_string(i) + huge, kNoProfile, 1, 1);
    s.record_rate_limits(std::to_string(i) + "-" + huge, {{"x-ratelimit-limit-requests", "10"}});
  }
  std::size_t key_bytes = 0;
  for (const auto& [name, entry] : s.per_model) key_bytes += name.size();
  EXPECT_EQ(s.per_model.size(), 80u);
  EXPECT_LE(key_bytes, 80u * (kMaxModelNameBytes + kMarker.size()));
  EXPECT_LT(build_stats_document(s, 0, Config{}).size(), 80u * 1024u);
}

TEST(StatsBounds, ModelsBeyondTheLimitShareOneEntry) {
  test::LogCapture log;
  Stats s;
  // Set before the first record: a, b and c take the three entries, and d to h land in the shared
  // one.
  s.max_models = 3;
  for (const char* model : {"a", "b", "c", "d", "e"}) s.record_remote(model, kNoProfile, 10, 1);
  s.record_stream("f", kNoProfile);
  s.record_stream_usage("g", kNoProfile, false, 5, 5);
  s.record_rate_limits("h", {{"x-ratelimit-remaining", "1"}});
  // A model that already has its entry keeps counting there.
  s.record_remote("a", kNoProfile, 10, 1);

  // The shared entry comes on top of the limit: 3 + 1.
  ASSERT_EQ(s.per_model.size(), 4u);
  EXPECT_EQ(s.per_model.begin()->first, kOtherModels);  // '(' sorts first
  const ModelStats& other = s.per_model.at(std::string(kOtherModels));
  EXPECT_EQ(other.requests, 2u);
  EXPECT_EQ(other.stream_requests, 1u);
  // 10 each from d and e, plus 5 from the usage of g.
  EXPECT_EQ(other.input_tokens, 25u);
  EXPECT_EQ(other.rate_limits.at("x-ratelimit-remaining"), "1");
  EXPECT_EQ(s.per_model.at("a").requests, 2u);
  // Totals do not depend on the model limit: five models once, and "a" a second time.
  EXPECT_EQ(s.remote_requests, 6u);

  std::size_t warnings = 0;
  for (const auto& line : log.lines()) warnings += line.find("further models are counted under") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
}

TEST(StatsBounds, RateLimitHeadersPerModel) {
  test::LogCapture log;
  Stats s;
  net::Headers first;
  // Counting from 1000 keeps the digits equal in number, so text order is also arrival order. The
  // first 64, 1000 to 1063, are kept.
  for (std::size_t i = 0; i < 100; ++i) first.push_back({"x-ratelimit-h" + std::to_string(1000 + i), "1"});
  s.record_rate_limits("m", first);
  const auto& limits = s.per_model.at("m").rate_limits;
  ASSERT_EQ(limits.size(), kMaxRateLimitHeaders);
  EXPECT_EQ(limits.begin()->first, "x-ratelimit-h1000");
  EXPECT_EQ(limits.rbegin()->first, "x-ratelimit-h1063");

  const std::string long_name = "x-ratelimit-" + std::string(kMaxRateLimitHeaderBytes, 'n');
  // The entry is already full here, so known names may change their value but no name can be
  // added.
  s.record_rate_limits("m", {{"X-RateLimit-H1000", "2"},
                             {"x-ratelimit-h1001", std::string(kMaxRateLimitHeaderBytes + 1, 'v')},
                             {"x-ratelimit-new", "3"},
                             {long_name, "4"}});
  EXPECT_EQ(limits.size(), kMaxRateLimitHeaders);
  EXPECT_EQ(limits.at("x-ratelimit-h1000"), "2");  // a kept name still updates
  EXPECT_EQ(limits.at("x-ratelimit-h1001"), "1");  // an over-long value leaves the old one
  EXPECT_EQ(limits.count("x-ratelimit-new"), 0u);

  // Length limits apply below the count limit too.
  s.record_rate_limits("n", {{long_name, "4"}, {"x-ratelimit-ok", std::string(kMaxRateLimitHeaderBytes, 'v')}});
  const auto& other = s.per_model.at("n").rate_limits;
  // A value of exactly the maximum length is accepted; the name 12 bytes over it is not.
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other.begin()->first, "x-ratelimit-ok");

  std::size_t warnings = 0;
  for (const auto& line : log.lines()) warnings += line.find("rate-limit headers") != std::string::npos;
  // One warning in all, although headers were dropped several times and for two models.
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace qf
