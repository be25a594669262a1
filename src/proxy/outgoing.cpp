/*
 * Builds the outgoing POST requests for remote upstreams and the local server, without sending
 * them. The remote builders share one path: the chat variant fixes the suffix, and the general one
 * decides which authorization and which user agent go out.
 */
#include "proxy/outgoing.hpp"

#include <fmt/format.h>

namespace qf {

namespace {
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kUserAgent = "user-agent";
}  // namespace

// A value with other characters is treated as absent, so it is never copied into an outgoing
// request.
std::optional<std::string> authorization_value(const net::Headers& headers) {
  const auto* value = net::find_header(headers, "authorization");
  if (value == nullptr || !net::is_visible_ascii(*value)) return std::nullopt;
  return *value;
}

client::Request remote_chat_request(const UpstreamSelection& selection,
                                    const std::optional<std::string>& authorization,
                                    std::string body) {
  return remote_request(selection, authorization, std::move(body), kChatCompletionsSuffix);
}

client::Request remote_request(const UpstreamSelection& selection, const std::optional<std::string>& authorization,
                               std::string body, std::string_view suffix, const net::Headers* client_headers) {
  client::Request request;
  request.method = "POST";
  request.url = fmt::format("{}{}", selection.url, suffix);
  request.headers.push_back({"content-type", std::string(kJson)});
  // The configured key takes the place of the client's authorization; the two are never sent
  // together. With neither, the header is left out.
  if (selection.api_key) {
    request.headers.push_back({"authorization", fmt::format("Bearer {}", *selection.api_key)});
  } else if (authorization) {
    request.headers.push_back({"authorization", *authorization});
  }
  // append_client_headers adds the selection's user agent itself, so adding it outside this branch
  // as well would send it twice.
  if (client_headers != nullptr) {
    append_client_headers(*client_headers, selection, request.headers);
  } else if (selection.user_agent) {
    request.headers.push_back({std::string(kUserAgent), *selection.user_agent});
  }
  request.body = std::move(body);
  return request;
}

// Compares names without regard to case, so a client's "User-Agent" is dropped as well when the
// selection brings its own. Without one, the client's header passes through. Headers already in
// the target are neither checked nor replaced.
void append_client_headers(const net::Headers& client_headers, const UpstreamSelection& selection,
                           net::Headers& to) {
  for (const auto& header : client_headers) {
    if (selection.user_agent && net::iequals(header.name, kUserAgent)) continue;
    to.push_back(header);
  }
  if (selection.user_agent) to.push_back({std::string(kUserAgent), *selection.user_agent});
}

// The endpoint is used whole with no suffix added, unlike an upstream's URL, so the configured
// value must include the chat path.
client::Request local_chat_request(const Config& config, std::string body) {
  client::Request request;
  request.method = "POST";
  request.url = config.llm.endpoint;
  request.headers.push_back({"content-type", std::string(kJson)});
  request.body = std::move(body);
  return request;
}

// Uses the steady clock, so a change of the system time cannot distort the result.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace qf
