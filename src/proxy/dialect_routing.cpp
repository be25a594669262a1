/*
 * Carries one dialect request from its key check to its answer and keeps the trace, statistics and
 * logs in step on the way. An endpoint first calls accept(), or identify() when it only needs to
 * know the caller, and passes the resulting Caller on. Chat requests then go through route(),
 * which tries the local server's native API where it fits and otherwise uses the shared chat
 * paths. Other OpenAI-style calls go through openai_endpoint(), whose plain answers the endpoint
 * reports afterwards with record(). The trace, the profile and the last rate-limit headers are the
 * state these steps share, so one object serves one request only.
 */
#include "proxy/dialect_routing.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "http/relayed_headers.hpp"
#include "log/logging.hpp"
#include "proxy/auth.hpp"
#include "proxy/credentials.hpp"
#include "proxy/handlers.hpp"
#include "proxy/native_local.hpp"
#include "proxy/ollama.hpp"
#include "proxy/outgoing.hpp"
#include "proxy/refusal.hpp"
#include "proxy/routing.hpp"
#include "proxy/sse_tap.hpp"
#include "proxy/stream_route.hpp"
#include "routing/local_budget.hpp"
#include "stats/stats.hpp"
#include "types/json_parse.hpp"

namespace qf {
namespace {

constexpr std::string_view kRequestLine = "Dialect request: route={} model={}, messages={}, stream={}";
constexpr std::string_view kSideLine = "Dialect exchange: route={} model={} local={} status={}";
constexpr std::string_view kCallFailed = "{} call failed: {}";
constexpr std::string_view kReadFailed = "Failed to read {} response: {}";
constexpr std::string_view kLocalUpstream = "local";
constexpr std::string_view kAuthorization = "authorization";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kContentType = "content-type";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kLocalServer = "Local server";
constexpr std::string_view kUpstream = "Upstream";
constexpr std::string_view kNativeFailed = "Local Ollama server failed (model={}): {}";
constexpr std::string_view kNativeStatus = "Fast routing: local Ollama server answered {}, falling back to remote";
constexpr std::string_view kLocalUnavailable = "Local LLM unavailable: {}";

// Puts the value back into header form, so that a key from another header or from the anonymous
// profile passes the same check as one sent as authorization.
net::Headers auth_headers(const std::optional<std::string>& authorization) {
  if (!authorization) return {};
  return {{std::string(kAuthorization), *authorization}};
}

// The local server's OpenAI-compatible base: llm.endpoint without its
// "/chat/completions".
std::string local_openai_base(const Config& config) {
  // An endpoint ending in "/v1/chat/completions" gives a base ending in "/v1", to which
  // openai_endpoint adds its own suffix. An endpoint without the ending is used whole.
  std::string_view endpoint = config.llm.endpoint;
  if (endpoint.ends_with(kChatCompletionsSuffix)) endpoint.remove_suffix(kChatCompletionsSuffix.size());
  return std::string(endpoint);
}

// The URL a remote exchange went to, for the trace's upstream label.
std::string outgoing_url_of(const Config& config, const std::string& model, const dialect::Caller& caller) {
  // Repeats the lookup that chose the upstream, so it needs the same inputs: the modified model
  // name and the caller's key.
  return config.resolve_upstream(model, client_key(caller.authorization)).url;
}

}  // namespace

// A known profile lists the models of the upstreams in its chain, in chain order; no profile, or a
// name that is not configured, lists those of all upstreams in configuration order.
std::vector<std::string> remote_models_for(const Config& config, const std::optional<std::string>& profile) {
  std::vector<const UpstreamConfig*> upstreams;
  const ApiKeyProfile* named = nullptr;
  if (profile) {
    for (const auto& p : config.api_key_profiles) {
      // There is no break, so the last of several profiles with one name is taken.
      if (p.name == *profile) named = &p;
    }
  }
  if (named != nullptr) {
    for (const auto& name : named->chain) {
      for (const auto& upstream : config.upstreams) {
        if (upstream.name == name) upstreams.push_back(&upstream);
      }
    }
  } else {
    for (const auto& upstream : config.upstreams) upstreams.push_back(&upstream);
  }
  std::vector<std::string> models;
  for (const auto* upstream : upstreams) {
    // An upstream of this name stands for the local side and adds nothing to a list of remote
    // models.
    if (upstream->name == kLocalUpstream) continue;
    for (const auto& model : upstream->models) {
      // The first mention keeps its place: upstreams with a, b and b, c give a, b, c. The local
      // model is left out even when a remote upstream offers it too.
      if (model == config.llm.model || std::find(models.begin(), models.end(), model) != models.end()) continue;
      models.push_back(model);
    }
  }
  return models;
}

DialectRouting::DialectRouting(AppStatePtr state, const net::Headers& headers, std::string_view route,
                               DialectAccess access)
    : state_(std::move(state)),
      headers_(headers),
      route_(route),
      access_(access) {}

// Started by the first step that makes this a counted request: a model
// list or show, which only identifies its caller, records no operation.
RequestTrace& DialectRouting::trace() {
  // Later calls return the same trace. Merely calling trace() starts one, so code that must not
  // record an operation has to test trace_ or access_.counted first.
  if (!trace_) {
    trace_.emplace(RequestTrace::start(*state_, headers_));
    // requests_total counts these under the endpoint's own route (the route
    // hooks); the trace records the rest, as for a chat request.
    trace_->set_counted_by_route();
  }
  return *trace_;
}

// Looks for a key in three places, each tried only if the one before gave none: the authorization
// value, the route's own key header, the anonymous profile. It touches neither trace nor counters,
// which is what lets identify() use it.
Expected<dialect::Caller, Error> DialectRouting::authenticate(std::string_view model) {
  const auto& config = state_->config;
  auto authorization = authorization_value(headers_);
  if (!authorization && !access_.key_header.empty()) {
    const auto* key = net::find_header(headers_, access_.key_header);
    // An empty key or one with characters outside visible ASCII is treated as not sent. A usable
    // one, say "abc", becomes "Bearer abc", the form client_key() later takes apart.
    if (key != nullptr && !key->empty() && net::is_visible_ascii(*key)) authorization = std::string(kBearer) + *key;
  }
  // Only a request with no key at all: a wrong key is still refused.
  if (!authorization && access_.anonymous && config.server.ollama_anonymous_profile &&
      net::find_header(headers_, kAuthorization) == nullptr) {
    for (const auto& profile : config.api_key_profiles) {
      // The caller borrows the profile's own key, so the check below and the later choice of
      // upstream treat it like a client of that profile. If no profile has the configured name,
      // the value stays empty and the check decides.
      if (profile.name == *config.server.ollama_anonymous_profile) authorization = std::string(kBearer) + profile.key;
    }
  }
  auto auth = check_chat_auth(auth_headers(authorization), config, model);
  if (!auth) return unexpected(std::move(auth).error());
  dialect::Caller caller;
  // This is the value the check accepted, possibly built above, not necessarily what the client
  // sent.
  caller.authorization = std::move(authorization);
  caller.profile = std::move(auth->profile_name);
  caller.skip_intent_classification = auth->skip_intent_classification;
  return caller;
}

// No model is named, so the check gets an empty one; no trace is started.
Expected<dialect::Caller, Error> DialectRouting::identify() { return authenticate({}); }

// The step for a request that names a model. On an uncounted route a refusal is only logged; on a
// counted one it also ends the trace, and an accepted request raises the counter.
Expected<dialect::Caller, Error> DialectRouting::accept(std::string_view model) {
  if (!access_.counted) {
    auto caller = authenticate(model);
    if (!caller) log_refusal({}, route_, error_response(caller.error()).status, caller.error().message());
    return caller;
  }
  // Set before the key check, so that a refused request still shows its model in the trace.
  trace().set_model(model);
  auto caller = authenticate(model);
  if (!caller) {
    auto response = error_response(caller.error());
    log_refusal(trace().log_fields(), route_, response.status, caller.error().message());
    // The response only tells the trace how the request ended; the endpoint answers from the
    // returned error.
    trace().rejected(std::move(response));
    return caller;
  }
  state_->requests_processed->increment();
  trace().set_profile(caller->profile);
  // count() and the stream relays read the profile from here, as they are not given the caller.
  profile_ = caller->profile;
  return caller;
}

// For a request the endpoint itself turns down, in its own error format; the bodyless response
// below only carries the status into the trace.
void DialectRouting::refused(unsigned status, std::string_view text) {
  if (!access_.counted) {
    log_refusal({}, route_, status, text);
    return;
  }
  log_refusal(trace().log_fields(), route_, status, text);
  trace().rejected(net::Response::json(status, {}));
}

// Sends the request to the local server in its native form. An outcome with a result is final, be
// it an answer or an error; one without a result tells route() to go remote, which happens only
// when `may_fall_back` is set.
boost::asio::awaitable<DialectRouting::NativeOutcome> DialectRouting::native_local(
    const dialect::NativeLocal& native, bool streamed, bool may_fall_back) {
  const auto& config = state_->config;
  trace().set_route(metrics::kRouteLocal);
  client::Request outgoing;
  outgoing.method = "POST";
  outgoing.url = ollama_base_url(config) + native.path;
  outgoing.headers.push_back({std::string(kContentType), std::string(kJsonType)});
  outgoing.body = native.body(config.llm.model);
  if (streamed) outgoing.receive_buffer = kStreamReceiveBuffer;
  const auto start = TraceClock::now();
  auto sent = co_await state_->http_client->send(std::move(outgoing));
  // Noted before the outcome is looked at, so the time spent on a failed call counts as well.
  trace().waited(start);
  if (!sent) {
    log::error_with(trace().log_fields(), log::kServer, kNativeFailed, config.llm.model, sent.error().message);
    if (may_fall_back) co_return NativeOutcome{};
    co_return NativeOutcome{Expected<net::Response, Error>(
        unexpected(Error::upstream(fmt::format(kLocalUnavailable, sent.error().message))))};
  }
  const unsigned status = (*sent)->status();
  // An error status is not relayed as a stream, even to a streaming client: it falls through to be
  // read whole, because the overflow test needs its text.
  if (streamed && status >= 200 && status <= 299) {
    count({config.llm.model, true, true, 0, 0, nullptr});
    co_return NativeOutcome{relay_response(status, std::move(*sent), config.llm.model, profile_, true, state_->stats,
                                           UsageForm::OllamaLines, std::move(trace()))};
  }
  const auto read_start = TraceClock::now();
  auto body = co_await (*sent)->read_all();
  trace().waited(read_start);
  if (!body) {
    if (may_fall_back) co_return NativeOutcome{};
    co_return NativeOutcome{Expected<net::Response, Error>(
        unexpected(Error::upstream(fmt::format(kLocalUnavailable, body.error().message))))};
  }
  // As the chat routes do: a fast-routed request the local server could not
  // take (its context, or an error status when configured) goes remote.
  const bool overflow = status == 400 && (body->find("context") != std::string::npos ||
                                          body->find("exceed") != std::string::npos);
  // Overflow does not depend on this setting: a 400 whose body says "context" goes remote even
  // with fallback_on_local_error off, while other error statuses need it on.
  const bool error_status = config.routing.fallback_on_local_error && is_local_error_status(status);
  if (may_fall_back && (overflow || error_status)) {
    log::warn_with(trace().log_fields(), log::kServer, kNativeStatus, net::status_text(status));
    // When both reasons hold, the overflow is the one reported.
    co_return NativeOutcome{std::nullopt,
                            overflow ? metrics::kFallbackContextOverflow : metrics::kFallbackLocalError};
  }
  if (status >= 200 && status <= 299) {
    // Both stay 0 when the body is not JSON or a field is missing or not an unsigned integer; the
    // request itself is still counted.
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    if (auto parsed = types::parse_json(*body)) {
      // This local `count` hides the member function of the same name inside the block only; the
      // call after the block is the member again.
      const auto count = [&](std::string_view key) -> std::uint64_t {
        const auto* value = types::member(*parsed, key);
        const auto* n = value == nullptr ? nullptr : std::get_if<std::uint64_t>(&value->v);
        return n == nullptr ? 0 : *n;
      };
      input = count("prompt_eval_count");
      output = count("eval_count");
    }
    count({config.llm.model, true, false, input, output, nullptr});
  }
  // An error status that did not fall back reaches the client as it is, with no entry in the
  // statistics.
  co_return NativeOutcome{net::Response::json(status, std::move(*body))};
}

// Decides where a chat request goes and returns the answer with its route header. `native` is the
// same request in the local server's own form, or null if the dialect has none; `request` stays
// untouched until the native attempt is over, so that a fallback can still send it.
boost::asio::awaitable<Expected<dialect::Routed, Error>> DialectRouting::route(const dialect::Caller& caller,
                                                                               types::ChatCompletionRequest request,
                                                                               const dialect::NativeLocal* native) {
  const bool streamed = request.stream.value_or(false);
  log::info_with(trace().log_fields(), log::kServer, kRequestLine, route_, request.model, request.messages.size(),
                 streamed);
  auto decision = decide_for(*state_, request, caller.profile, caller.skip_intent_classification, headers_, streamed,
                             trace());
  const bool fast = decision.action == RouteAction::FastLocal;
  // The client named the local model itself. Such a request may use the native path too, but
  // `fast` is then false, so a local failure is returned and not sent to a remote upstream.
  const bool explicit_local = !fast && request.model == state_->config.llm.model;
  // The question to the local server comes last in the condition, so a request bound for a remote
  // upstream never waits for it.
  if (native != nullptr && (fast || explicit_local) && co_await local_speaks_ollama(*state_)) {
    auto outcome = co_await native_local(*native, streamed, fast);
    // Two layers: the optional says whether the local attempt settled the request, the Expected
    // inside it whether it did so with an answer or an error.
    if (outcome.result) {
      trace().record(*outcome.result);
      if (!*outcome.result) co_return unexpected(std::move(*outcome.result).error());
      // The flag tells the endpoint which form it gets: true for an answer from the native path,
      // false below for one from the chat paths.
      co_return dialect::Routed{trace().with_route_header(std::move(**outcome.result)), true};
    }
    // The remote path takes the conversation as it came.
    trace().fallback(outcome.fallback);
    // Without this the chat path would still see FastLocal and could try the same local server
    // again.
    decision.action = RouteAction::Remote;
  }
  Expected<net::Response, Error> result{net::Response{}};
  if (streamed) {
    result = co_await stream_chat_completions(state_, std::move(request), caller.authorization, std::move(decision),
                                              trace());
  } else {
    result = co_await route_non_stream(state_, request, caller.authorization, caller.profile, decision, trace());
  }
  // Recorded before the error is unwrapped, so failures reach the trace too.
  trace().record(result);
  if (!result) co_return unexpected(std::move(result).error());
  co_return dialect::Routed{trace().with_route_header(std::move(*result)), false};
}

boost::asio::awaitable<Expected<net::Response, Error>> DialectRouting::local_native(std::string_view method,
                                                                                    std::string_view path,
                                                                                    std::optional<std::string> body) {
  auto answer = co_await forward_to_ollama(state_, method, path, std::move(body));
  if (!answer) co_return unexpected(failed(std::move(answer).error()));
  co_return answer;
}

// Hands the error back, so a caller can record and return it in one expression. It tests trace_
// directly because trace() would start one.
Error DialectRouting::failed(Error error) {
  // Only a counted request (not a model list) records its failure.
  if (trace_) (void)trace_->failed(error, error_response(error));
  return error;
}

// Sends one non-chat OpenAI call to the local server or to an upstream, depending on the model
// name. A plain answer is returned uncounted, since its tokens are not known here: the endpoint
// must report it with record(). A streamed success is counted right away.
boost::asio::awaitable<Expected<net::Response, Error>> DialectRouting::openai_endpoint(const dialect::Caller& caller,
                                                                                       std::string_view model,
                                                                                       std::string_view suffix,
                                                                                       std::string body,
                                                                                       bool stream) {
  const auto& config = state_->config;
  // Compares the name as the client sent it, before modified_model_name() is applied.
  const bool local = model == config.llm.model;
  client::Request outgoing;
  if (local) {
    outgoing.method = "POST";
    outgoing.url = local_openai_base(config) + std::string(suffix);
    // The local request gets a content type and nothing else: the client's key is not passed to
    // it.
    outgoing.headers.push_back({std::string(kContentType), std::string(kJsonType)});
    outgoing.body = std::move(body);
  } else {
    const auto selection = config.resolve_upstream(modified_model_name(model), client_key(caller.authorization));
    outgoing = remote_request(selection, caller.authorization, std::move(body), suffix);
  }
  const auto where = local ? kLocalServer : kUpstream;
  const auto model_name = modified_model_name(model);
  trace().set_route(local ? metrics::kRouteLocal : metrics::kRouteRemote);
  if (stream) outgoing.receive_buffer = kStreamReceiveBuffer;
  const auto start = TraceClock::now();
  auto sent = co_await state_->http_client->send(std::move(outgoing));
  // Reported for success and failure alike, hence ahead of the error check. The second argument is
  // true only when the connection itself failed; an exchange that broke later gives false.
  if (!local) trace().upstream_reached(outgoing_url_of(config, model_name, caller), !sent && sent.error().connect);
  if (!sent) {
    trace().waited(start);
    co_return unexpected(failed(Error::upstream(fmt::format(kCallFailed, where, sent.error().message))));
  }
  // A reference into what `sent` owns, so the streaming branch must read the headers for count()
  // before it moves the response into the relay.
  auto& answer = **sent;
  const unsigned status = answer.status();
  if (stream && status >= 200 && status <= 299) {
    trace().waited(start);
    count({model_name, local, true, 0, 0, local ? nullptr : &answer.headers()});
    auto relayed = relay_response(status, std::move(*sent), model_name, profile_, local, state_->stats,
                                  UsageForm::Chat, std::move(trace()));
    co_return trace().with_route_header(std::move(relayed));
  }
  auto read = co_await answer.read_all();
  // `start` was taken before the send, so this one call covers both the wait for the head and the
  // reading of the body.
  trace().waited(start);
  if (!read) co_return unexpected(failed(Error::upstream(fmt::format(kReadFailed, where, read.error().message))));
  // An error status from the server is still an answer here, not an Error; the endpoint has to
  // look at the status.
  auto response = net::Response::json(answer.status(), std::move(*read));
  if (!local) {
    net::copy_relayed_headers(answer.headers(), response.headers);
    // Kept under the modified name for record(), because the exchange and its headers are gone by
    // then.
    rate_limits_.emplace(model_name, answer.headers());
  }
  co_return response;
}

const std::string& DialectRouting::local_model() const { return state_->config.llm.model; }

std::vector<std::string> DialectRouting::remote_models(const dialect::Caller& caller) const {
  return remote_models_for(state_->config, caller.profile);
}

// Closes a plain exchange made through openai_endpoint(): logs it, counts it and ends the trace.
void DialectRouting::record(const dialect::SideExchange& exchange) {
  log::info_with(trace().log_fields(), log::kServer, kSideLine, route_, exchange.model, exchange.local,
                 exchange.status);
  const auto model = modified_model_name(exchange.model);
  // Saved headers count only for the model they came with, and both names are compared in modified
  // form. A local exchange saves none, so it finds null here unless a remote one for that name
  // went before.
  const net::Headers* headers = rate_limits_ && rate_limits_->first == model ? &rate_limits_->second : nullptr;
  // A server that reported no usage counts as 0 tokens.
  count({model, exchange.local, false, exchange.prompt_tokens.value_or(0), exchange.completion_tokens.value_or(0),
         headers});
  trace().set_route(exchange.local ? metrics::kRouteLocal : metrics::kRouteRemote);
  trace().answered(net::Response::json(exchange.status, {}));
}

// On an uncounted route this must not reach trace(), which would begin recording an operation.
log::Fields DialectRouting::log_fields() {
  if (!access_.counted) return {};
  return trace().log_fields();
}

// Captures the statistics pointer and not `this`, so the function can still be called once this
// object is gone.
std::function<void()> DialectRouting::stream_error_counter() const {
  return [stats = state_->stats] { stats->write([](Stats& s) { s.record_stream_error(); }); };
}

// The one place this object writes the statistics and the trace's tokens
// (the chat routing records its own requests).
void DialectRouting::count(const Counted& counted) {
  state_->stats->write([&](Stats& stats) {
    if (counted.streamed) {
      // The tap adds the tokens when the stream reports them.
      if (counted.local) {
        stats.record_llm_stream(counted.model, profile_);
      } else {
        stats.record_stream(counted.model, profile_);
      }
    } else if (counted.local) {
      stats.record_llm(counted.model, profile_, counted.input, counted.output);
    } else {
      stats.record_remote(counted.model, profile_, counted.input, counted.output);
    }
    // Null for local answers and for remote ones without saved headers; the limits already
    // recorded then stay as they are.
    if (counted.rate_limits != nullptr) stats.record_rate_limits(counted.model, *counted.rate_limits);
  });
  // For a stream the figures passed in are only placeholders of 0, and writing them would record
  // an answer without tokens.
  if (!counted.streamed) trace().tokens(counted.input, counted.output);
}

}  // namespace qf
