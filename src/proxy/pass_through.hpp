#pragma once
// Forwarding a client's body unchanged to a remote upstream and relaying its
// answer: the Messages route towards an Anthropic upstream and the Responses
// route. Statistics count it as remote traffic, with usage read from the
// `input_tokens` / `output_tokens` form.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "error/expected.hpp"
#include "proxy/app_state.hpp"
#include "proxy/remote_attempts.hpp"
#include "proxy/request_trace.hpp"
#include "http/http_message.hpp"
#include "upstream/http_client.hpp"

namespace qf {

// The answer a route gives for a non-2xx upstream status and its body.
using ErrorAnswer = net::Response (*)(unsigned status, std::string_view body, const net::Headers& upstream);

struct PassThrough {
  client::Request request;
  std::string model;  // the statistics name
  std::optional<std::string> profile;
  bool stream = false;
  // False for requests that generate nothing (token counting): no statistics.
  bool counted = true;
  ErrorAnswer error_answer = nullptr;
  // The caller's trace, when the exchange is a traced request: it records
  // the waits, the upstream and the tokens, and a relayed stream takes it over.
  RequestTrace* trace = nullptr;
  // Set when the request may go on to its model's fallbacks (at upstreams
  // speaking `api`): the request for another model at its upstream, and the
  // client key that selects upstreams.
  std::function<client::Request(const UpstreamSelection&, const std::string& model)> request_for;
  std::optional<std::string> client_key;
  UpstreamApi api = UpstreamApi::OpenAi;
  // Set when fallbacks that answer in chat completions (at upstreams of the
  // other protocol, or the local model) may take over: their answer, a
  // stream or a whole body, in this exchange's protocol. `request_for` then
  // builds each upstream's request in its own protocol. Without, such
  // fallbacks are passed over.
  std::function<boost::asio::awaitable<net::Response>(net::Response chat_answer, std::string model)> from_chat;
  LocalRequestFor local_request_for;
};

// A 2xx stream is relayed as an event stream through the usage tap; any
// other answer is read whole. Only a failure to reach or read the upstream
// is an Upstream error.
boost::asio::awaitable<Expected<net::Response, Error>> pass_through(AppStatePtr state, PassThrough exchange);

// The status and body as they came, with the relayed headers.
net::Response relay_error_answer(unsigned status, std::string_view body, const net::Headers& upstream);

}  // namespace qf
