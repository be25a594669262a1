#include "proxy/stream_route.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "error/text_util.hpp"
#include "log/logging.hpp"
#include "proxy/credentials.hpp"
#include "proxy/local_call.hpp"
#include "routing/local_budget.hpp"
#include "proxy/routing.hpp"
#include "stats/stats.hpp"
#include "proxy/outgoing.hpp"
#include "proxy/probe.hpp"
#include "proxy/remote_attempts.hpp"
#include "proxy/sse_tap.hpp"
#include "proxy/stream_fallback.hpp"

namespace qf {

namespace {

constexpr std::string_view kLocalFailedExplicit =
    "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — explicit local request, not "
    "falling back";
constexpr std::string_view kLocalFailedFallback =
    "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — falling back to remote";
constexpr std::string_view kLocalUnavailable = "Local LLM unavailable: {}";
constexpr std::string_view kConnectFailed =
    "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} decode={}): {} | "
    "debug: {}";
constexpr std::string_view kFailedToCall = "Failed to call upstream: {}";
constexpr std::string_view kLocal400 = "Local LLM 400 (model={}): {}";
constexpr std::string_view kOverflowExplicit =
    "Context overflow on explicit local request (model={}) — not falling back";
constexpr std::string_view kOverflowFallback = "Context overflow — falling back to remote for model={}";
constexpr std::string_view kNon2xx = "Stream upstream returned non-2xx: {} (model={} local={})";
constexpr std::string_view kLocalErrorStatus = "Fast routing: local LLM answered {}, falling back to remote";

// Words of a local server that ran out of context.
constexpr std::string_view kExceed = "exceed";
constexpr std::string_view kContext = "context";

constexpr unsigned kBadRequest = 400;

// What the route knows about a request before its first call.
struct StreamContext {
  std::string model_name;
  // Set when fast routing replaced the conversation for the local server.
  std::optional<std::vector<types::ChatMessage>> received_messages;
  std::optional<std::string> authorization;
  std::optional<std::string> client_key;
  std::optional<std::string> profile;
  RemoteLeg remote_leg;
  bool fast_attempt = false;
  bool fast_routed = false;
  bool local_target = false;
  bool explicit_local = false;
};

std::uint64_t body_size_estimate(const types::ChatCompletionRequest& request) {
  std::uint64_t total = 0;
  for (const auto& message : request.messages) total += message.content.text_length();
  return total;
}

StreamFallback fallback_of(StreamContext& context, types::ChatCompletionRequest sent) {
  return StreamFallback{std::move(sent),         std::move(context.received_messages),
                        context.model_name,      context.client_key,
                        context.profile,         context.authorization};
}

boost::asio::awaitable<Expected<net::Response, Error>> on_no_head(AppStatePtr state, StreamContext& context,
                                                                  types::ChatCompletionRequest& request,
                                                                  const client::Failure& failure,
                                                                  std::chrono::steady_clock::time_point start,
                                                                  const std::optional<UpstreamSelection>& selection,
                                                                  std::uint64_t body_estimate, RequestTrace& trace) {
  const double elapsed = seconds_since(start);
  const auto chain = client::failure_chain(failure);
  if (context.explicit_local) {
    log::error_with(trace.log_fields(), log::kServer, kLocalFailedExplicit, context.model_name, elapsed,
                    failure.connect, failure.timeout, chain);
    co_return unexpected(Error::upstream(fmt::format(kLocalUnavailable, failure.message)));
  }
  if (context.local_target) {
    log::error_with(trace.log_fields(), log::kServer, kLocalFailedFallback, context.model_name, elapsed,
                    failure.connect, failure.timeout, chain);
    if (context.remote_leg) {
      trace.fallback(metrics::kFallbackLocalUnreachable);
      co_return co_await context.remote_leg();
    }
    co_return co_await connection_fallback(state, fallback_of(context, std::move(request)), trace);
  }
  log::error_with(trace.log_fields(), log::kServer, kConnectFailed, context.model_name, elapsed, body_estimate,
                  failure.connect, failure.timeout, failure.body, failure.decode, chain, failure.debug);
  const auto probe_start = TraceClock::now();
  co_await probe_upstream(probe_target(selection->url));
  trace.waited(probe_start);
  co_return unexpected(Error::upstream(fmt::format(kFailedToCall, failure.message)));
}

// routing.fallback_on_local_error: a fast-routed request whose local answer
// is an error status goes remote with the conversation as received, once.
bool falls_back_on(const Config& config, const StreamContext& context, unsigned status) {
  return context.fast_routed && config.routing.fallback_on_local_error && is_local_error_status(status);
}

boost::asio::awaitable<Expected<net::Response, Error>> local_error_fallback(AppStatePtr state, StreamContext& context,
                                                                            types::ChatCompletionRequest& request,
                                                                            unsigned status, RequestTrace& trace) {
  log::warn_with(trace.log_fields(), log::kServer, kLocalErrorStatus, net::status_text(status));
  if (context.remote_leg) {
    trace.fallback(metrics::kFallbackLocalError);
    co_return co_await context.remote_leg();
  }
  co_return co_await connection_fallback(state, fallback_of(context, std::move(request)), trace,
                                         metrics::kFallbackLocalError);
}

boost::asio::awaitable<Expected<net::Response, Error>> on_local_400(AppStatePtr state, StreamContext& context,
                                                                    types::ChatCompletionRequest& request,
                                                                    client::Response& response, RequestTrace& trace) {
  const auto read_start = TraceClock::now();
  auto body = co_await response.read_all();
  trace.waited(read_start);
  std::string bytes = body ? std::move(*body) : std::string();
  log::error_with(trace.log_fields(), log::kServer, kLocal400, context.model_name, utf8_lossy(log::excerpt(bytes)));
  const std::string_view text(bytes);
  if (text.find(kExceed) != std::string_view::npos || text.find(kContext) != std::string_view::npos) {
    if (!context.explicit_local) {
      log::error_with(trace.log_fields(), log::kServer, kOverflowFallback, context.model_name);
      if (context.remote_leg) {
        trace.fallback(metrics::kFallbackContextOverflow);
        co_return co_await context.remote_leg();
      }
      co_return co_await overflow_fallback(state, fallback_of(context, std::move(request)), trace);
    }
    log::error_with(trace.log_fields(), log::kServer, kOverflowExplicit, context.model_name);
  }
  if (falls_back_on(state->config, context, kBadRequest)) {
    co_return co_await local_error_fallback(state, context, request, kBadRequest, trace);
  }
  co_return net::Response::json(kBadRequest, std::move(bytes));
}

// The remote call, on to the model's fallbacks when it fails before its first
// byte. On a failure `selection` becomes the upstream last tried; `answered`
// becomes the fallback model that answered, if one did, and `local` whether
// that was the local model.
boost::asio::awaitable<Expected<std::unique_ptr<client::Response>, client::Failure>> send_remote_stream(
    const AppState& state, const StreamContext& context, const types::ChatCompletionRequest& request,
    client::Request prepared, std::optional<UpstreamSelection>& selection, std::string& answered, bool& local,
    RequestTrace& trace) {
  bool prepared_used = false;
  const auto request_for = [&](const UpstreamSelection& upstream, const std::string& model) {
    if (model == context.model_name && !prepared_used) {
      prepared_used = true;
      return std::move(prepared);
    }
    auto outgoing = remote_chat_request(upstream, context.authorization, encode_for_model(request, model));
    outgoing.receive_buffer = kStreamReceiveBuffer;
    return outgoing;
  };
  FallbackReach reach;
  reach.local_request_for = [&](const std::string& model) {
    auto outgoing = local_chat_request(state.config, encode_local_for_model(request, model));
    outgoing.receive_buffer = kStreamReceiveBuffer;
    return outgoing;
  };
  auto sent = co_await send_remote(state, context.model_name, context.client_key, request_for, trace, true, reach,
                                   &*selection);
  if (!sent) {
    selection = std::move(sent.error().selection);
    co_return unexpected(std::move(sent.error().failure));
  }
  answered = std::move(sent->fallback_model);
  local = sent->local;
  co_return std::move(sent->response);
}

// Everything decided before the first call. Built by a plain function: the
// route's coroutine frame lives until the upstream's head arrives (seconds,
// for thousands of waiting streams), and g++ keeps every local and
// temporary of a coroutine in its frame.
struct StreamStart {
  StreamContext context;
  std::optional<UpstreamSelection> selection;
  std::uint64_t estimate = 0;
  bool may_fail_over = false;
};

StreamContext stream_context(const Config& config, types::ChatCompletionRequest& request,
                             std::optional<std::string> authorization, RouteDecision& decision, RequestTrace& trace,
                             RemoteLeg remote_leg) {
  StreamContext context;
  context.model_name = modified_model_name(request.model);
  context.client_key = client_key(authorization);
  if (const auto* profile = find_profile(config, context.client_key)) context.profile = profile->name;
  context.authorization = std::move(authorization);

  context.fast_attempt = decision.fast_attempted();
  context.fast_routed = decision.action == RouteAction::FastLocal;
  if (context.fast_routed) {
    // The conversation as it came waits for a fallback.
    context.received_messages = std::exchange(request.messages, std::move(decision.cut));
    request.model = config.llm.model;
  }
  context.local_target = request.model == config.llm.model;
  context.explicit_local = context.local_target && !context.fast_attempt;
  trace.set_route(context.local_target ? metrics::kRouteLocal : metrics::kRouteRemote);
  context.remote_leg = std::move(remote_leg);
  return context;
}

// The first call's request.
client::Request prepare_stream(const AppState& state, types::ChatCompletionRequest& request, StreamStart& start) {
  const Config& config = state.config;
  auto& context = start.context;
  // Counted before any call, whatever follows.
  state.stats->write([&](Stats& stats) {
    if (context.local_target) {
      stats.record_llm_stream(config.llm.model, context.profile);
    } else {
      stats.record_stream(context.model_name, context.profile);
    }
  });

  if (!context.local_target) start.selection = config.resolve_upstream(context.model_name, context.client_key);
  if (!request.stream_options) request.stream_options = types::StreamOptions{true};
  std::string body;
  if (context.local_target) {
    types::encode_local_request(request, body);
  } else {
    types::encode_request(request, body);
  }
  // Only a local attempt can fall back and send the conversation again; a
  // remote stream needs none of it past this point (a long stream would hold
  // the whole conversation for minutes).
  start.estimate = body_size_estimate(request);
  // A model with fallbacks keeps it until an upstream answered.
  start.may_fail_over = !context.local_target && has_fallbacks(state, context.model_name);
  if (!context.local_target && !start.may_fail_over) std::vector<types::ChatMessage>().swap(request.messages);
  auto outgoing = context.local_target ? local_chat_request(config, std::move(body))
                                      : remote_chat_request(*start.selection, context.authorization, std::move(body));
  outgoing.receive_buffer = kStreamReceiveBuffer;
  return outgoing;
}

// The first call, built and chosen here and awaited once by the route: its
// request is never kept in the route's frame, nor the result of a second
// await. `answered_model` and `answered_locally` as for send_remote_stream.
boost::asio::awaitable<Expected<std::unique_ptr<client::Response>, client::Failure>> first_call(
    const AppState& state, types::ChatCompletionRequest& request, StreamStart& start, std::string& answered_model,
    bool& answered_locally, RequestTrace& trace) {
  auto outgoing = prepare_stream(state, request, start);
  if (start.context.local_target) return send_local(state, std::move(outgoing), trace);
  if (start.may_fail_over) {
    return send_remote_stream(state, start.context, request, std::move(outgoing), start.selection, answered_model,
                              answered_locally, trace);
  }
  return state.http_client->send(std::move(outgoing));
}

// A streamed answer on its way to the client: logged when it is an error,
// tapped for its usage and relayed.
net::Response relay_stream(const AppState& state, StreamContext& context, std::unique_ptr<client::Response> response,
                           const std::string& answered_model, bool answered_locally, RequestTrace& trace) {
  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    log::error_with(trace.log_fields(), log::kServer, kNon2xx, net::status_text(status), context.model_name,
                    context.local_target);
  }
  const bool local = context.local_target || answered_locally;
  if (answered_locally) trace.set_route(metrics::kRouteLocal);
  auto tap_model = local ? state.config.llm.model : context.model_name;
  auto relayed = relay_response(status, std::move(response), std::move(tap_model), std::move(context.profile), local,
                                state.stats, UsageForm::Chat, std::move(trace));
  mark_fallback(relayed, context.model_name, answered_model);
  return relayed;
}

// A local answer that is not relayed: a 400 (maybe context overflow) or an
// error status that fast routing sends on to the remote upstream.
bool takes_local_detour(const Config& config, const StreamContext& context, unsigned status) {
  return context.local_target && (status == kBadRequest || falls_back_on(config, context, status));
}

// What follows a stream that got no head, or a local answer that is not
// relayed.
boost::asio::awaitable<Expected<net::Response, Error>> detour(
    AppStatePtr state, StreamStart& start, types::ChatCompletionRequest& request,
    Expected<std::unique_ptr<client::Response>, client::Failure>& sent, std::chrono::steady_clock::time_point began,
    RequestTrace& trace) {
  auto& context = start.context;
  if (!sent) {
    co_return co_await on_no_head(state, context, request, sent.error(), began, start.selection, start.estimate,
                                  trace);
  }
  const unsigned status = (*sent)->status();
  if (status == kBadRequest) co_return co_await on_local_400(state, context, request, **sent, trace);
  co_return co_await local_error_fallback(state, context, request, status, trace);
}

}  // namespace

boost::asio::awaitable<Expected<net::Response, Error>> stream_chat_completions(
    AppStatePtr state, types::ChatCompletionRequest&& request, std::optional<std::string> authorization,
    RouteDecision&& decision, RequestTrace& trace, RemoteLeg remote_leg) {
  StreamStart start;
  start.context =
      stream_context(state->config, request, std::move(authorization), decision, trace, std::move(remote_leg));
  auto& context = start.context;
  if (!context.local_target && context.remote_leg) co_return co_await context.remote_leg();

  std::string answered_model;
  bool answered_locally = false;
  auto call = first_call(*state, request, start, answered_model, answered_locally, trace);
  const auto began = std::chrono::steady_clock::now();
  const auto send_start = TraceClock::now();
  auto sent = co_await std::move(call);
  trace.waited(send_start);
  if (!context.local_target && !start.may_fail_over) {
    trace.upstream_reached(start.selection->url, !sent && sent.error().connect);
  }
  if (sent && !context.local_target) {
    state->stats->write([&](Stats& stats) { stats.record_rate_limits(context.model_name, (*sent)->headers()); });
  }
  // Every way other than the relay is awaited at one place: each await of
  // the coroutine keeps its result's room in the frame for the whole stream.
  if (!sent || takes_local_detour(state->config, context, (*sent)->status())) {
    co_return co_await detour(state, start, request, sent, began, trace);
  }
  auto& response = *sent;
  co_return relay_stream(*state, context, std::move(response), answered_model, answered_locally, trace);
}

}  // namespace qf
