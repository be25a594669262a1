/*
 * Checks how token counts are read from JSON, in two ways that treat bad counts differently.
 * extract_usage() takes a whole body, reports whether it was valid JSON, and puts 0 for a count it
 * cannot use. event_usage() takes the payload of one stream event and gives either both counts or
 * nothing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "stats/usage.hpp"

namespace qf {
namespace {

struct UsageCase {
  std::string body;
  // Tells whether the body was valid JSON, independent of whether it held any usage.
  bool parsed;
  std::uint64_t prompt;
  std::uint64_t completion;
};

TEST(ExtractUsage, NonNegativeIntegersOnly) {
  // 12.0 and 1e2 are whole numbers but not written as integers, so they count as 0.
  // 18446744073709551615 is the largest 64-bit value; one more gives 0 without spoiling the other
  // count. Huge numbers elsewhere must not fail the body, yet broken syntax after one still must.
  // Of a repeated key the last wins.
  const std::vector<UsageCase> cases = {
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":34}})", true, 12, 34},
      {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":-1}})", true, 0, 0},
      {R"({"usage":{"prompt_tokens":1e2,"completion_tokens":"5"}})", true, 0, 0},
      {R"({"usage":{"prompt_tokens":null}})", true, 0, 0},
      {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1}})", true,
       18446744073709551615ull, 1},
      {R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":7},"id":"x"})", true, 0,
       7},
      {R"({"id":123456789012345678901234567890,"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       true, 3, 4},
      {R"({"s":"\"-99999999999999999999","n":-9223372036854775809,"usage":{"prompt_tokens":-9223372036854775808,"completion_tokens":9}})",
       true, 0, 9},
      {R"({"usage":{"prompt_tokens":1,"prompt_tokens":2}})", true, 2, 0},
      {R"({"choices":[]})", true, 0, 0},
      {R"({"usage":[1,2]})", true, 0, 0},
      {R"([{"usage":{"prompt_tokens":1}}])", true, 0, 0},
      {R"("text")", true, 0, 0},
      {"not json", false, 0, 0},
      {"", false, 0, 0},
      {R"({"usage":{"prompt_tokens":1}} x)", false, 0, 0},
      {R"({"a":123456789012345678901234567890} x)", false, 0, 0},
      {R"({"a":123456789012345678901234567890,})", false, 0, 0},
  };
  for (const auto& c : cases) {
    const BodyUsage u = extract_usage(c.body);
    // The body is printed on failure, since the rows have no names.
    EXPECT_EQ(u.parsed, c.parsed) << c.body;
    EXPECT_EQ(u.prompt_tokens, c.prompt) << c.body;
    EXPECT_EQ(u.completion_tokens, c.completion) << c.body;
  }
}

TEST(EventUsage, BothCountsRequiredAndNotBothZero) {
  using P = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  // A zero beside a real count is kept, but two zeros are treated as no usage. One missing or
  // unusable count discards the pair. The word "usage" inside a content string is text and not the
  // key.
  const std::vector<std::pair<std::string, P>> cases = {
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":34}})", P({12, 34})},
      {R"(  {"usage":{"prompt_tokens":0,"completion_tokens":3}})", P({0, 3})},
      {R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":5}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":3}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":-1,"completion_tokens":3}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":3}})", std::nullopt},
      {R"({"usage":null})", std::nullopt},
      {"[DONE]", std::nullopt},
      {"", std::nullopt},
      // The key spelled through escapes is still the key.
      {R"({"\u0075sage":{"prompt_tokens":2,"completion_tokens":3}})", P({2, 3})},
      {R"({"us\u0061ge":{"prompt_tokens":4,"completion_tokens":5}})", P({4, 5})},
      {R"({"choices":[{"delta":{"content":"usage"}}]})", std::nullopt},
      {R"({"choices":[{"delta":{"content":"a\nb"}}]})", std::nullopt},
  };
  for (const auto& [payload, expected] : cases) EXPECT_EQ(event_usage(payload), expected) << payload;
}

}  // namespace
}  // namespace qf
