#pragma once
// What fits the local model: the conversation cut to the local budget, and
// the two model-name helpers used on the same paths.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"

namespace qf {

// Every system message (moved to the front, in order) followed by the most
// recent turns that fit 2 × budget bytes, starting at a user message.
std::vector<types::ChatMessage> truncate_for_local(const std::vector<types::ChatMessage>& messages,
                                                   std::uint64_t budget);

// True when an upstream named exactly "local" lists `model`.
bool is_known_local_model(std::string_view model, const Config& config);

// The name under which a request is resolved and counted.
std::string modified_model_name(std::string_view model);

// llm.max_context × 3 / 4.
std::uint64_t local_budget(const Config& config);

}  // namespace qf
