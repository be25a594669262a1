#pragma once
// Ollama's API at the root (/api/...) and under /ollama/api/...: chat and
// generate through the shared routing, the model list merged with the
// remote models, show, ps and version from the local server, embeddings
// locally or remotely. Each takes the routing of its one request.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/chat_routing.hpp"
#include "http/http_message.hpp"
#include "ollama/intake.hpp"

namespace qf::ollama {

using boost::asio::awaitable;

inline constexpr std::string_view kChatPath = "/api/chat";
inline constexpr std::string_view kGeneratePath = "/api/generate";
inline constexpr std::string_view kTagsPath = "/api/tags";
inline constexpr std::string_view kPsPath = "/api/ps";
inline constexpr std::string_view kShowPath = "/api/show";
inline constexpr std::string_view kVersionPath = "/api/version";
inline constexpr std::string_view kEmbedPath = "/api/embed";
inline constexpr std::string_view kEmbeddingsPath = "/api/embeddings";

awaitable<net::Response> chat(dialect::ChatRouting& routing, net::Request& request, Endpoint endpoint);
awaitable<net::Response> tags(dialect::ChatRouting& routing, net::Request& request);
awaitable<net::Response> show(dialect::ChatRouting& routing, net::Request& request);
// ps and version: the local server's answer as it came.
awaitable<net::Response> relay(dialect::ChatRouting& routing, net::Request& request, std::string_view path);
// /api/embed, or the older /api/embeddings when `legacy`.
awaitable<net::Response> embed(dialect::ChatRouting& routing, net::Request& request, bool legacy);

// The pure parts, for tests: the model list merged with remote models, the
// show document of a remote model, and embeddings answers retold.
std::string merged_tags(std::string_view local_body, const std::vector<std::string>& remote_models);
std::string remote_show(std::string_view model);
// {"model","input"[, "dimensions"]} for a remote /embeddings.
std::optional<std::string> embeddings_request(std::string_view ollama_body, bool legacy);
std::optional<std::string> embed_answer(std::string_view openai_body, std::string_view model, bool legacy,
                                        std::uint64_t total_ns);

}  // namespace qf::ollama
