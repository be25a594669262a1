#pragma once
// Building blocks shared by the chat paths: what is sent to the remote
// upstream and the local LLM server, and what is copied back.

#include <chrono>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "upstream/http_client.hpp"
#include "http/http_message.hpp"

namespace qf {

inline constexpr std::string_view kChatCompletionsSuffix = "/chat/completions";
// What curl reads at once for a streamed answer (curl's minimum): events are
// a few hundred bytes and arrive one at a time, and thousands of streams may
// stay open for minutes. A burst is read in a few calls instead of one.
inline constexpr std::size_t kStreamReceiveBuffer = 1024;

// The client's "authorization" header when it is visible ASCII, scheme word included.
std::optional<std::string> authorization_value(const net::Headers& headers);

// POST {selection.url}{suffix} with content-type, authorization
// ("Bearer {api_key}", else the client's value as it came, else none), the
// client's end-to-end headers on a native route, and the selection's user
// agent.
client::Request remote_request(const UpstreamSelection& selection, const std::optional<std::string>& authorization,
                               std::string body, std::string_view suffix,
                               const net::Headers* client_headers = nullptr);

// remote_request to {selection.url}/chat/completions.
client::Request remote_chat_request(const UpstreamSelection& selection,
                                    const std::optional<std::string>& authorization,
                                    std::string body);

// Appends the client's end-to-end headers (already filtered by
// net::end_to_end_headers) for a native route; the selection's user agent,
// when it has one, replaces the client's.
void append_client_headers(const net::Headers& client_headers, const UpstreamSelection& selection,
                           net::Headers& to);

// POST llm.endpoint as configured, content-type only.
client::Request local_chat_request(const Config& config, std::string body);

double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace qf
