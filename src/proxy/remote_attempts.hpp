#pragma once
// A remote chat request sent to its model's upstream and, when that fails
// before answering or answers with a status a fallback may do better with,
// to the model's fallback models in turn: models at other upstreams, or the
// local model at the local servers. An upstream that asked for a pause
// (retry-after on a 429 or 503) is passed over while it lasts.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error/expected.hpp"
#include "proxy/app_state.hpp"
#include "proxy/request_trace.hpp"
#include "types/chat.hpp"
#include "upstream/http_client.hpp"

namespace qf {

inline constexpr std::string_view kFallbackHeader = "x-quillfen-fallback";

struct RemoteAnswer {
  std::unique_ptr<client::Response> response;
  std::string fallback_model;  // the model that answered instead; empty for the one asked for
  // How the answer is written: a fallback may sit at an upstream of the
  // other protocol, or be the local model (chat completions).
  UpstreamApi api = UpstreamApi::OpenAi;
  bool local = false;
};

struct RemoteFailure {
  client::Failure failure;
  UpstreamSelection selection;  // the last upstream tried
};

// Whether requests for `model` may go on to fallback models; without, a
// caller sends as it always did, and none of this is in its way.
bool has_fallbacks(const AppState& state, std::string_view model);

// The request for one model at its upstream.
using RemoteRequestFor = std::function<client::Request(const UpstreamSelection&, const std::string& model)>;
// The request for the local model at the local server (its URL is replaced
// by the chosen member's).
using LocalRequestFor = std::function<client::Request(const std::string& model)>;

// Which fallback models a route can reach.
struct FallbackReach {
  // Models at upstreams speaking another protocol are passed over (a body
  // the route cannot translate).
  std::optional<UpstreamApi> only_api;
  // The local model as a fallback; without, it is passed over.
  LocalRequestFor local_request_for;
};

// `resolved` is `model`'s own upstream when the caller has it. Without
// `fallbacks` entries for `model`, or unless `fail_over`, this is one call, as
// it always was.
boost::asio::awaitable<Expected<RemoteAnswer, RemoteFailure>> send_remote(const AppState& state,
                                                                          const std::string& model,
                                                                          const std::optional<std::string>& client_key,
                                                                          const RemoteRequestFor& request_for,
                                                                          RequestTrace& trace, bool fail_over = true,
                                                                          const FallbackReach& reach = {},
                                                                          const UpstreamSelection* resolved = nullptr);

// The chat request encoded for `model` (a fallback model when it differs).
std::string encode_for_model(const types::ChatCompletionRequest& request, const std::string& model);
// The same for the local server (the local model as a fallback).
std::string encode_local_for_model(const types::ChatCompletionRequest& request, const std::string& model);

// "x-quillfen-fallback: <from>-><to>" when another model (`to` not empty) answered.
void mark_fallback(net::Response& response, std::string_view from, std::string_view to);

}  // namespace qf
