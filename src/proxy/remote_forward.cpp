/*
 * Both entry points run one coroutine, forward, whose behaviour depends on Mode. It resolves the
 * upstream from the modified model name and the client's key, then sends through send_remote when
 * a Remote request has fallbacks, or straight through the shared HTTP client otherwise. The whole
 * body is read before anything is answered, because the token usage for the statistics and the
 * trace is taken from it. A failed send or read becomes an Error, while a response that did arrive
 * is relayed with its own status.
 */
#include "proxy/remote_forward.hpp"

#include <fmt/format.h>

#include <chrono>

#include "http/relayed_headers.hpp"
#include "log/logging.hpp"
#include "proxy/credentials.hpp"
#include "routing/local_budget.hpp"
#include "stats/usage.hpp"
#include "proxy/outgoing.hpp"
#include "proxy/remote_attempts.hpp"

namespace qf {
namespace {

constexpr std::string_view kCallFailed = "Failed to call upstream: {}";
constexpr std::string_view kReadFailed = "Failed to read upstream response: {}";
constexpr std::string_view kRequestId = "x-request-id";
constexpr std::string_view kQuillfenRequestId = "x-quillfen-request-id";

enum class Mode { Bypass, Remote };

// What both entry points derive before sending.
struct Exchange {
  std::string model;
  std::optional<std::string> profile;
  UpstreamSelection selection;
};

// The same client key picks the upstream and the profile. Without a matching profile the name
// stays empty, and the selection is still resolved.
Exchange prepare(const AppState& state, const types::ChatCompletionRequest& request,
                 const std::optional<std::string>& authorization) {
  Exchange exchange;
  exchange.model = modified_model_name(request.model);
  const auto key = client_key(authorization);
  exchange.selection = state.config.resolve_upstream(exchange.model, key);
  if (const auto* profile = find_profile(state.config, key)) exchange.profile = profile->name;
  return exchange;
}

// Adds up message text only, so roles and JSON punctuation are left out: texts of length 10 and 25
// give 35. The log line marks the figure with "~" for that reason.
std::size_t body_size_estimate(const types::ChatCompletionRequest& request) {
  std::size_t total = 0;
  for (const auto& message : request.messages) total += message.content.text_length();
  return total;
}

// The body comes in separately because read_all has already taken it; only status and headers are
// still read from upstream.
net::Response client_response(const client::Response& upstream, std::string body, Mode mode) {
  auto response = net::Response::json(upstream.status(), std::move(body));
  net::copy_relayed_headers(upstream.headers(), response.headers);
  if (mode == Mode::Remote) {
    // Only a value fit for a response head is passed on.
    const auto* id = net::find_header(upstream.headers(), kRequestId);
    if (id != nullptr && net::is_visible_ascii(*id)) {
      response.headers.push_back({std::string(kQuillfenRequestId), *id});
    }
  }
  return response;
}

// Request, authorization and trace are references used after each suspension, so the caller must
// keep them alive until the result has been awaited.
boost::asio::awaitable<Expected<net::Response, Error>> forward(AppStatePtr state,
                                                               const types::ChatCompletionRequest& request,
                                                               const std::optional<std::string>& authorization,
                                                               Mode mode, RequestTrace& trace) {
  const auto exchange = prepare(*state, request, authorization);
  trace.set_route(metrics::kRouteRemote);
  const auto body_bytes = mode == Mode::Remote ? body_size_estimate(request) : 0;
  const auto start = std::chrono::steady_clock::now();

  std::string fallback_model;
  bool local_answer = false;
  // The null pointer is only a placeholder: both branches below assign sent before it is tested
  // and dereferenced.
  Expected<std::unique_ptr<client::Response>, client::Failure> sent{nullptr};
  // A bypass takes the direct branch even when its model has fallbacks.
  if (mode == Mode::Remote && has_fallbacks(*state, exchange.model)) {
    // Builds the request for one attempt, with the body encoded again under that attempt's model.
    // Capturing by reference works because this frame stays suspended while send_remote runs.
    const auto request_for = [&](const UpstreamSelection& selection, const std::string& model) {
      return remote_chat_request(selection, authorization, encode_for_model(request, model));
    };
    FallbackReach reach;
    reach.local_request_for = [&](const std::string& model) {
      return local_chat_request(state->config, encode_local_for_model(request, model));
    };
    auto attempt = co_await send_remote(*state, exchange.model, client_key(authorization), request_for, trace, true,
                                        reach, &exchange.selection);
    if (attempt) {
      fallback_model = std::move(attempt->fallback_model);
      local_answer = attempt->local;
      sent = std::move(attempt->response);
    } else {
      sent = unexpected(std::move(attempt.error().failure));
    }
  } else {
    std::string body;
    types::encode_request(request, body);
    sent = co_await state->http_client->send(remote_chat_request(exchange.selection, authorization, std::move(body)));
    // Only a failure to connect marks the upstream as down; one that fails later, after
    // connecting, still counts as reached. The other branch hands the trace to send_remote
    // instead.
    trace.upstream_reached(exchange.selection.url, !sent && sent.error().connect);
  }
  // Runs before the failure check, so the time lost on a failed send also counts as waiting and
  // not as the proxy's own.
  trace.waited(start);
  if (!sent) {
    const auto& failure = sent.error();
    if (mode == Mode::Remote) {
      log::error_with(trace.log_fields(), log::kServer,
                      "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                      "timeout={}): {}",
                      exchange.model, seconds_since(start), body_bytes, failure.connect, failure.timeout,
                      client::failure_chain(failure));
    }
    // The client gets the short message; the full failure chain goes to the log line above.
    co_return unexpected(Error::upstream(fmt::format(kCallFailed, failure.message)));
  }
  auto& upstream = **sent;
  const auto read_start = std::chrono::steady_clock::now();
  auto read = co_await upstream.read_all();
  trace.waited(read_start);
  if (!read) {
    co_return unexpected(Error::upstream(fmt::format(kReadFailed, read.error().message)));
  }
  // Must come before the body is moved into the response further down.
  const auto usage = extract_usage(*read);

  if (mode == Mode::Bypass) {
    // A bypass is recorded whether or not usage was parsed, whereas the Remote branch below
    // records its request only with parsed usage.
    state->stats->write([&](Stats& stats) {
      stats.record_bypass(exchange.model, exchange.profile, usage.prompt_tokens,
                          usage.completion_tokens);
      stats.record_rate_limits(exchange.model, upstream.headers());
    });
    if (usage.parsed) trace.tokens(usage.prompt_tokens, usage.completion_tokens);
    co_return client_response(upstream, std::move(*read), mode);
  }

  // Has to precede trace.tokens, which may record under the current route at once, and the end of
  // the trace, which picks the price by route.
  if (local_answer) trace.set_route(metrics::kRouteLocal);
  if (usage.parsed) {
    state->stats->write([&](Stats& stats) {
      if (local_answer) {
        // A local answer is booked under the configured local model, not under the model the
        // client asked for.
        stats.record_llm(state->config.llm.model, exchange.profile, usage.prompt_tokens, usage.completion_tokens);
      } else {
        stats.record_remote(exchange.model, exchange.profile, usage.prompt_tokens, usage.completion_tokens);
      }
    });
    trace.tokens(usage.prompt_tokens, usage.completion_tokens);
  }
  log::info_with(trace.log_fields(), log::kServer, "Non-stream complete (model={} elapsed={:.1f}s status={})",
                 exchange.model, seconds_since(start), net::status_text(upstream.status()));
  auto response = client_response(upstream, std::move(*read), mode);
  // On the direct path fallback_model is still empty here.
  mark_fallback(response, exchange.model, fallback_model);
  state->stats->write(
      [&](Stats& stats) { stats.record_rate_limits(exchange.model, upstream.headers()); });
  co_return response;
}

}  // namespace

boost::asio::awaitable<Expected<net::Response, Error>> upstream_passthrough(
    AppStatePtr state, const types::ChatCompletionRequest& request, const std::optional<std::string>& authorization,
    RequestTrace& trace) {
  // Not a coroutine itself: it returns forward's awaitable, so the referenced arguments must
  // outlive the await and not just this call.
  return forward(std::move(state), request, authorization, Mode::Bypass, trace);
}

boost::asio::awaitable<Expected<net::Response, Error>> non_stream_chat_completions(
    AppStatePtr state, const types::ChatCompletionRequest& request, const std::optional<std::string>& authorization,
    RequestTrace& trace) {
  return forward(std::move(state), request, authorization, Mode::Remote, trace);
}

}  // namespace qf
