#pragma once
// Token counts from `usage` in an answer body or in one event-stream payload.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace qf {

struct BodyUsage {
  bool parsed = false;  // false when the body is not JSON
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};

// Each count is taken only when it is a non-negative integer, else 0.
BodyUsage extract_usage(std::string_view body);

// {prompt, completion} when the payload is JSON and both counts are integers
// in 0..2^64-1 and not both zero.
std::optional<std::pair<std::uint64_t, std::uint64_t>> event_usage(std::string_view payload);

// The same counts in the Anthropic Messages and OpenAI Responses forms:
// `input_tokens` / `output_tokens` of the `usage` object at the top, under
// `message` (message_start) or under `response` (response.completed).
BodyUsage extract_token_usage(std::string_view body);

// {input, output} of one event payload of those forms; a missing count is 0,
// nothing when both are missing or the payload is not JSON.
std::optional<std::pair<std::uint64_t, std::uint64_t>> token_event_usage(std::string_view payload);

}  // namespace qf
