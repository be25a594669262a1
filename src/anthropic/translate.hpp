#pragma once
// Translation between the Anthropic Messages API and chat completions: the
// request into a chat request, a chat answer back into a Messages answer,
// and the token estimate used where no upstream counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/chat.hpp"
#include "types/messages.hpp"

namespace qf::anthropic {

types::ChatCompletionRequest to_chat_request(const types::MessagesRequest& request);

// A chat completion answer body as a Messages answer; nothing when the body
// is not a chat completion. `model` stands in for an answer without one.
std::optional<types::MessagesAnswer> to_messages_answer(std::string_view chat_body, std::string_view model);

// The Messages stop reason of a chat finish reason (end_turn when unknown).
std::string_view stop_reason_of(std::string_view finish_reason);

// Prompt text bytes (system, message texts, tool inputs and results, tool
// definitions) divided by 4, rounded up.
std::uint64_t estimate_input_tokens(const types::MessagesRequest& request);

// Bytes divided by 4, rounded up.
std::uint64_t tokens_of_bytes(std::uint64_t bytes);

// "msg_" and the upstream's id, or a fresh id when there is none.
std::string message_id(std::string_view upstream_id);

}  // namespace qf::anthropic
