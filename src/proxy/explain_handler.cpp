// POST /v1/route/explain: the routing decision for a chat request body and
// the caller's key, as a document; no server is called and nothing counted.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "http/json_body.hpp"
#include "proxy/auth.hpp"
#include "proxy/credentials.hpp"
#include "proxy/handlers.hpp"
#include "proxy/outgoing.hpp"
#include "routing/explain.hpp"
#include "types/chat.hpp"

namespace qf {

// The body is checked and decoded before the key, because check_chat_auth needs the decoded model.
// A malformed body therefore gets its 400 or 422 even when the key would be refused too.
awaitable<net::Response> route_explain_handler(AppStatePtr state, net::Request& http_request) {
  if (auto rejection = net::reject_json_request(http_request)) co_return std::move(*rejection);
  auto decoded = types::decode_request(http_request.body);
  if (!decoded) {
    const auto& error = decoded.error();
    // Text that is not JSON gives 400, while a decode error of another kind, where the JSON
    // doesn't fit a chat request, gives 422.
    const bool syntax = error.kind == types::DecodeError::Kind::Syntax;
    co_return net::plain_rejection(syntax ? 400 : 422,
                                   std::string(syntax ? net::kJsonSyntaxRejection : net::kJsonDataRejection) +
                                       error.display());
  }
  auto auth = check_chat_auth(http_request.headers, state->config, decoded->model);
  if (!auth) co_return error_response(auth.error());

  RouteContext context;
  context.profile = auth->profile_name;
  context.skip_classification = auth->skip_intent_classification;
  // The lambda holds the request by reference, so the context must not outlive this handler's
  // request; decide_route uses it before the handler returns.
  context.header = [&http_request](std::string_view name) { return net::find_header(http_request.headers, name); };
  const auto decision = decide_route(*decoded, context, state->config);
  const auto key = client_key(authorization_value(http_request.headers));
  co_return net::Response::json(200, explain_document(*decoded, decision, state->config, key));
}

}  // namespace qf
