#pragma once
// The Messages request forwarded natively to an `api: anthropic` upstream:
// the client's bytes unchanged, the Anthropic headers passed on, the answer
// relayed as it came.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/expected.hpp"
#include "proxy/app_state.hpp"
#include "proxy/request_trace.hpp"
#include "http/http_message.hpp"

namespace qf {

inline constexpr std::string_view kMessagesSuffix = "/messages";
inline constexpr std::string_view kCountTokensSuffix = "/messages/count_tokens";

struct NativeMessages {
  std::string body;   // as the client sent it
  std::string model;  // the statistics name
  std::optional<std::string> client_key;
  std::optional<std::string> profile;
  // The client's anthropic-version and anthropic-beta (visible ASCII only).
  net::Headers anthropic_headers;
  bool stream = false;
};

// The client's anthropic-* headers worth passing to an Anthropic upstream.
net::Headers anthropic_headers_of(const net::Headers& headers);

// POST {selection.url}{suffix} with x-api-key (the upstream's key, else the
// client's), anthropic-version (the client's, else a default) and
// anthropic-beta, the selection's user agent, and the body unchanged.
boost::asio::awaitable<Expected<net::Response, Error>> forward_natively(AppStatePtr state,
                                                                        const UpstreamSelection& selection,
                                                                        const NativeMessages& native,
                                                                        std::string_view suffix,
                                                                        RequestTrace* trace = nullptr);

}  // namespace qf
