#pragma once
// The one WARN line of a request the service refused before routing it (bad
// body, failed decoding, rejected key): the route, the status and the error
// text, never the body or the key. A client that keeps sending what the
// service refuses shows up in the log instead of only in its own retries.

#include <string_view>

#include "log/logging.hpp"

namespace qf {

inline constexpr std::string_view kChatRoute = "/v1/chat/completions";
inline constexpr std::string_view kResponsesRoute = "/v1/responses";

void log_refusal(log::Fields fields, std::string_view route, unsigned status, std::string_view error_text);

}  // namespace qf
