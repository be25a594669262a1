#pragma once
// Errors of the Messages routes in the Anthropic shape
// {"type":"error","error":{"type":...,"message":...}}, with the error type
// that belongs to each status.

#include <string>
#include <string_view>

#include "error/error.hpp"
#include "http/http_message.hpp"

namespace qf::anthropic {

// 400 invalid_request_error, 401 authentication_error, 403 permission_error,
// 404 not_found_error, 413 request_too_large, 429 rate_limit_error,
// 529 and 503 overloaded_error, any other 5xx api_error, other 4xx invalid_request_error.
std::string_view messages_error_type(unsigned status);

net::Response messages_error(unsigned status, std::string_view message);

// A service error with its status.
net::Response messages_error_of(const Error& error);

// A non-2xx answer of any upstream (or a plain rejection of the intake) with
// its status: an Anthropic error document is kept as it is; otherwise the
// message of an OpenAI-style error, or the text itself, is wrapped. The
// relayed headers (retry-after, rate limits) of `headers` are kept.
net::Response messages_error_of_answer(unsigned status, std::string_view body, const net::Headers& headers);

}  // namespace qf::anthropic
