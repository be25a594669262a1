// The Ollama-compatible passthrough endpoints.
#include "proxy/ollama.hpp"

#include <fmt/format.h>

#include "proxy/auth.hpp"
#include "proxy/handlers.hpp"
#include "http/json_body.hpp"

namespace qf {
namespace {

constexpr std::string_view kLocalUpstream = "local";
constexpr std::string_view kVersionSuffix = "/v1";
constexpr std::string_view kChatSuffix = "/v1/chat/completions";

constexpr std::string_view kPsPath = "/api/ps";
constexpr std::string_view kTagsPath = "/api/tags";
constexpr std::string_view kShowPath = "/api/show";

constexpr std::string_view kPassthroughFailed = "Ollama passthrough failed: {}";
constexpr std::string_view kReadFailed = "Failed to read Ollama response: {}";

// Removes the suffix as often as it occurs at the end: "host/v1/v1" without "/v1" is "host". The
// suffix must not be empty, or the loop would never end.
std::string_view strip_all(std::string_view text, std::string_view suffix) {
  while (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
    text.remove_suffix(suffix.size());
  }
  return text;
}

// Checks the caller before anything is sent, and turns both a refusal and a forwarding error into
// a response, so the handlers have no error path of their own.
awaitable<net::Response> relay(AppStatePtr state, const net::Request& request,
                               std::string_view method, std::string_view path,
                               std::optional<std::string> body) {
  if (auto accepted = check_auth(request.headers, state->config); !accepted) {
    co_return error_response(accepted.error());
  }
  auto answer = co_await forward_to_ollama(state, method, path, std::move(body));
  if (!answer) co_return error_response(answer.error());
  co_return std::move(*answer);
}

}  // namespace

// The first upstream with the local name decides, and later ones are not looked at. Slashes are
// stripped after the path suffix because removing it can expose them: "host//v1/chat/completions"
// becomes "host/" and then "host".
std::string ollama_base_url(const Config& config) {
  for (const auto& upstream : config.upstreams) {
    if (upstream.name == kLocalUpstream) {
      return std::string(strip_all(strip_all(upstream.url, kVersionSuffix), "/"));
    }
  }
  return std::string(strip_all(strip_all(config.llm.endpoint, kChatSuffix), "/"));
}

// Only a failed send or a failed read becomes an error. A 404 from the server is an ordinary
// answer here and keeps its status and body. The whole body is read before anything is returned.
awaitable<Expected<net::Response, Error>> forward_to_ollama(AppStatePtr state,
                                                            std::string_view method,
                                                            std::string_view path,
                                                            std::optional<std::string> body) {
  client::Request outgoing;
  outgoing.method = std::string(method);
  outgoing.url = fmt::format("{}{}", ollama_base_url(state->config), path);
  outgoing.body = std::move(body);

  auto sent = co_await state->http_client->send(std::move(outgoing));
  if (!sent) {
    co_return unexpected(Error::upstream(fmt::format(kPassthroughFailed, sent.error().message)));
  }
  auto& answer = **sent;
  auto read = co_await answer.read_all();
  if (!read) co_return unexpected(Error::upstream(fmt::format(kReadFailed, read.error().message)));
  co_return net::Response::json(answer.status(), std::move(*read));
}

// Not a coroutine itself: it hands back relay's awaitable, which refers to the request, so the
// request must outlive the await. The path views stay valid because they point to constants.
awaitable<net::Response> ollama_ps_handler(AppStatePtr state, net::Request& request) {
  return relay(std::move(state), request, "GET", kPsPath, std::nullopt);
}

awaitable<net::Response> ollama_tags_handler(AppStatePtr state, net::Request& request) {
  return relay(std::move(state), request, "GET", kTagsPath, std::nullopt);
}

// A coroutine, unlike its two neighbours, because the body has to be checked before relay starts.
// Moving the body out is fine since relay reads only the headers of the request.
awaitable<net::Response> ollama_show_handler(AppStatePtr state, net::Request& request) {
  if (auto rejection = net::reject_unread_body(request)) co_return std::move(*rejection);
  co_return co_await relay(std::move(state), request, "POST", kShowPath, std::move(request.body));
}

}  // namespace qf
