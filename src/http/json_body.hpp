#pragma once
// The checks a JSON route applies to a request body before decoding it, and
// the plain-text rejections they answer with.

#include <optional>
#include <string>
#include <string_view>

#include "http/http_message.hpp"

namespace qf::net {

// Prefixes of the decoding rejections; the decoder's own message follows.
inline constexpr std::string_view kJsonSyntaxRejection = "Failed to parse the request body as JSON: ";       // 400
inline constexpr std::string_view kJsonDataRejection = "Failed to deserialize the JSON body into the target type: ";  // 422

// A text/plain; charset=utf-8 answer.
Response plain_rejection(unsigned status, std::string text);

// Whether a content-type value names JSON: application/json or
// application/<anything>+json, parameters allowed, case ignored.
bool is_json_content_type(std::string_view value);

// 413 for a body over the limit, 400 for a body that could not be read;
// nothing when the whole body is there.
std::optional<Response> reject_unread_body(const Request& request);

// 415 without a JSON content type, 413 for a body over the limit, 400 for a
// body that could not be read; nothing when the body may be decoded.
std::optional<Response> reject_json_request(const Request& request);

}  // namespace qf::net
