#pragma once
// The Anthropic Messages endpoints over the chat routing: /v1/messages goes
// with its chat translation beside the body as it came (for upstreams that
// speak Messages natively), and every answer is told back as a Messages
// answer; count_tokens goes to an Anthropic upstream or is estimated.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "dialect/chat_routing.hpp"
#include "http/http_message.hpp"

namespace qf::anthropic {

inline constexpr std::string_view kMessagesPath = "/v1/messages";
inline constexpr std::string_view kCountTokensPath = "/v1/messages/count_tokens";

boost::asio::awaitable<net::Response> messages(dialect::ChatRouting& routing, net::Request& request);
// Served by a routing that counts nothing: the request generates nothing.
boost::asio::awaitable<net::Response> count_tokens(dialect::ChatRouting& routing, net::Request& request);

}  // namespace qf::anthropic
