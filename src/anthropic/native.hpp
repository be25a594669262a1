#pragma once
// The Messages request in its own protocol, for the upstreams that speak it
// (`api: anthropic`): how such an upstream takes the client's body (its key
// header, the protocol version), how its errors and everyone's failures read
// for the client, and where the body's base64 images are.

#include <string>
#include <string_view>
#include <vector>

#include "dialect/chat_routing.hpp"
#include "http/http_message.hpp"
#include "types/json_value.hpp"

namespace qf::anthropic {

// The `api:` value of the upstreams that speak Messages.
inline constexpr std::string_view kAnthropicApi = "anthropic";
inline constexpr std::string_view kMessagesSuffix = "/messages";
inline constexpr std::string_view kCountTokensSuffix = "/messages/count_tokens";
// The Anthropic clients' key header, and the key header of Anthropic upstreams.
inline constexpr std::string_view kApiKeyHeader = "x-api-key";

// `body` as the client sent it, for `suffix` at an upstream's URL, with the
// client's end-to-end headers of `request_headers`. The chat answers'
// translation (`from_chat`) is the endpoint's to set.
dialect::NativeRemote native_remote(std::string body, const net::Headers& request_headers, std::string_view suffix);

// The base64 sources of the image blocks in a Messages body.
std::vector<dialect::NativeImage> base64_images(types::JsonValue& body);

}  // namespace qf::anthropic
