/*
 * Sends a prepared request upstream, possibly failing over to other models, and relays the answer
 * while recording usage, rate limits and trace data. Control starts in pass_through and then
 * splits three ways: answers in chat completions go to the exchange's translation, successful
 * streams are relayed as they arrive, and everything else is read whole first. Answered carries
 * who replied from the sending step to these branches. The trace may be moved into a streaming
 * relay, after which it must not be used here.
 */
#include "proxy/pass_through.hpp"

#include <fmt/format.h>

#include <chrono>

#include "http/relayed_headers.hpp"
#include "log/logging.hpp"
#include "proxy/outgoing.hpp"
#include "proxy/remote_attempts.hpp"
#include "proxy/sse_tap.hpp"
#include "stats/stats.hpp"
#include "stats/usage.hpp"

namespace qf {
namespace {

constexpr std::string_view kCallFailed = "Failed to call upstream: {}";
constexpr std::string_view kReadFailed = "Failed to read upstream response: {}";
constexpr std::string_view kConnectFailed =
    "Pass-through connect failed (url={} model={} elapsed={:.1f}s connect={} timeout={}): {}";
constexpr std::string_view kComplete = "Pass-through complete (url={} model={} elapsed={:.1f}s status={})";
constexpr std::string_view kStreamStatus = "Pass-through stream returned non-2xx: {} (url={} model={})";
// Vendor rate-limit headers that the x-ratelimit rule does not cover.
constexpr std::string_view kVendorRateLimitPrefix = "anthropic-ratelimit-";
constexpr std::string_view kRequestId = "request-id";

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Appends the vendor limits and the request id to what the target already holds. A name must be
// longer than the prefix to match, and a value that is not visible ASCII is skipped.
void copy_vendor_headers(const net::Headers& from, net::Headers& to) {
  for (const auto& header : from) {
    if (!net::is_visible_ascii(header.value)) continue;
    const std::string_view name = header.name;
    const bool rate_limit = name.size() > kVendorRateLimitPrefix.size() &&
                            net::iequals(name.substr(0, kVendorRateLimitPrefix.size()), kVendorRateLimitPrefix);
    if (rate_limit || net::iequals(name, kRequestId)) to.push_back(header);
  }
}

// Files the limits under the model the client asked for, even when a fallback sent the headers.
void record_rate_limits(const AppState& state, const PassThrough& exchange, const net::Headers& headers) {
  state.stats->write([&](Stats& stats) { stats.record_rate_limits(exchange.model, headers); });
}

// Finishes an answer that was read whole. Token usage is recorded only for a 2xx status with usage
// that could be parsed, and an uncounted exchange touches no statistics at all.
boost::asio::awaitable<net::Response> whole_answer(AppStatePtr state, const PassThrough& exchange,
                                                   client::Response& upstream, std::string body) {
  const unsigned status = upstream.status();
  if (exchange.counted) {
    const auto usage = extract_token_usage(body);
    if (is_success(status) && usage.parsed) {
      state->stats->write([&](Stats& stats) {
        stats.record_remote(exchange.model, exchange.profile, usage.prompt_tokens, usage.completion_tokens);
      });
      if (exchange.trace != nullptr) exchange.trace->tokens(usage.prompt_tokens, usage.completion_tokens);
    }
    // Done for any status, since a refusal such as 429 can also carry the remaining quota.
    record_rate_limits(*state, exchange, upstream.headers());
  }
  // The dialect shapes its own error body and headers, so only the vendor headers are added to it.
  // Without such a function a failure is relayed like a success.
  if (!is_success(status) && exchange.error_answer != nullptr) {
    auto answer = exchange.error_answer(status, body, upstream.headers());
    copy_vendor_headers(upstream.headers(), answer.headers);
    co_return answer;
  }
  // The body is moved here, so usage has to be extracted and the error answer built before this
  // line.
  auto answer = net::Response::json(status, std::move(body));
  net::copy_relayed_headers(upstream.headers(), answer.headers);
  copy_vendor_headers(upstream.headers(), answer.headers);
  co_return answer;
}

// Who answered an exchange that may have failed over.
struct Answered {
  std::string model;  // a fallback model; empty for the one asked for
  bool in_chat = false;  // in chat completions, for `from_chat` to translate
  bool local = false;
};

// The exchange's request, or on a failure a fallback model's at its upstream.
boost::asio::awaitable<Expected<std::unique_ptr<client::Response>, client::Failure>> send_with_fallbacks(
    const AppState& state, PassThrough& exchange, Answered& answered) {
  // The prepared request can be moved out only once. If the model asked for is tried a second
  // time, the flag makes that attempt build a new request instead of sending an emptied one.
  bool prepared_used = false;
  const auto request_for = [&](const UpstreamSelection& selection, const std::string& model) {
    if (model == exchange.model && !prepared_used) {
      prepared_used = true;
      return std::move(exchange.request);
    }
    auto request = exchange.request_for(selection, model);
    // The prepared request got its buffer size in pass_through; those built here need it set
    // again.
    if (exchange.stream) request.receive_buffer = kStreamReceiveBuffer;
    return request;
  };
  RequestTrace untraced;
  // send_remote takes a trace by reference, so an exchange without one gets a local trace whose
  // contents are dropped.
  RequestTrace& trace = exchange.trace != nullptr ? *exchange.trace : untraced;
  FallbackReach reach;
  // With a translation available, the local model and upstreams of either protocol may take over.
  // Without one, fallbacks are limited to the exchange's own protocol, because nothing could
  // convert another kind of answer.
  if (exchange.from_chat) {
    reach.local_request_for = [&](const std::string& model) {
      auto request = exchange.local_request_for(model);
      if (exchange.stream) request.receive_buffer = kStreamReceiveBuffer;
      return request;
    };
  } else {
    reach.only_api = exchange.api;
  }
  // The callbacks refer to locals of this coroutine, which stay alive while the call is awaited.
  auto sent = co_await send_remote(state, exchange.model, exchange.client_key, request_for, trace, true, reach);
  if (!sent) co_return unexpected(std::move(sent.error().failure));
  answered.model = std::move(sent->fallback_model);
  answered.local = sent->local;
  // The local server answers in chat completions whatever protocol the exchange began with, so it
  // counts as chat even though it has no upstream protocol to compare.
  answered.in_chat = exchange.from_chat && (sent->local || sent->api == UpstreamApi::OpenAi);
  co_return std::move(sent->response);
}

// A fallback's answer in chat completions, counted as such and handed to
// the exchange's translation.
boost::asio::awaitable<Expected<net::Response, Error>> chat_answer(AppStatePtr state, PassThrough& exchange,
                                                                    std::unique_ptr<client::Response> upstream,
                                                                    const Answered& answered) {
  const unsigned status = upstream->status();
  // Local answers are counted under the local model's name, remote ones under the name the client
  // asked for, not the fallback's.
  const auto tap_model = answered.local ? state->config.llm.model : exchange.model;
  if (exchange.stream && is_success(status)) {
    // The relay takes over the response, the statistics and the trace, and its result is then
    // wrapped by the translation. A failed status skips this branch and is read whole below.
    auto relayed = relay_response(status, std::move(upstream), tap_model, exchange.profile, answered.local,
                                  state->stats, UsageForm::Chat,
                                  exchange.trace != nullptr ? std::move(*exchange.trace) : RequestTrace());
    co_return co_await exchange.from_chat(std::move(relayed), answered.model);
  }
  const auto read_start = TraceClock::now();
  auto read = co_await upstream->read_all();
  if (exchange.trace != nullptr) exchange.trace->waited(read_start);
  if (!read) co_return unexpected(Error::upstream(fmt::format(kReadFailed, read.error().message)));
  const auto usage = extract_usage(*read);
  if (is_success(status) && usage.parsed) {
    state->stats->write([&](Stats& stats) {
      if (answered.local) {
        stats.record_llm(tap_model, exchange.profile, usage.prompt_tokens, usage.completion_tokens);
      } else {
        stats.record_remote(tap_model, exchange.profile, usage.prompt_tokens, usage.completion_tokens);
      }
    });
    if (exchange.trace != nullptr) exchange.trace->tokens(usage.prompt_tokens, usage.completion_tokens);
  }
  // The local server's headers say nothing about an upstream's quota, so they must not overwrite
  // what is remembered for the model.
  if (!answered.local) record_rate_limits(*state, exchange, upstream->headers());
  auto answer = net::Response::json(status, std::move(*read));
  net::copy_relayed_headers(upstream->headers(), answer.headers);
  // Failures pass through the translation as well, so the client gets them in its own dialect.
  co_return co_await exchange.from_chat(std::move(answer), answered.model);
}

}  // namespace

// Keeps the upstream's status and body and adds the relayable headers. It takes the arguments an
// exchange's error_answer is called with; vendor headers are left to whole_answer.
net::Response relay_error_answer(unsigned status, std::string_view body, const net::Headers& upstream) {
  auto answer = net::Response::json(status, std::string(body));
  net::copy_relayed_headers(upstream, answer.headers);
  return answer;
}

// Runs one exchange from sending to answer. An error is returned only when no response arrived or
// its body could not be read; an upstream's failure status is still an answer.
boost::asio::awaitable<Expected<net::Response, Error>> pass_through(AppStatePtr state, PassThrough exchange) {
  const auto start = std::chrono::steady_clock::now();
  // Copied because the request is moved away when sent, while the log lines and the trace need the
  // URL later.
  const auto url = exchange.request.url;
  if (exchange.stream) {
    exchange.request.receive_buffer = kStreamReceiveBuffer;
    if (exchange.counted) {
      // Recorded before sending, so a stream whose connection fails is counted too.
      state->stats->write([&](Stats& stats) { stats.record_stream(exchange.model, exchange.profile); });
    }
  }
  // A traced exchange is its request's remote leg.
  if (exchange.trace != nullptr) exchange.trace->set_route(metrics::kRouteRemote);
  const auto send_start = TraceClock::now();
  Answered answered;
  // Starts with an empty pointer only so that the variable exists; both branches below assign it
  // before it is read.
  Expected<std::unique_ptr<client::Response>, client::Failure> sent{nullptr};
  // Fallbacks need both a way to build requests for other models and a configured list. Otherwise
  // the prepared request is sent exactly once.
  if (exchange.request_for && has_fallbacks(*state, exchange.model)) {
    sent = co_await send_with_fallbacks(*state, exchange, answered);
    if (exchange.trace != nullptr) exchange.trace->waited(send_start);
  } else {
    // No failover happens here, so the chat form follows from the exchange alone: a translation is
    // present and the upstream speaks the OpenAi protocol.
    answered.in_chat = exchange.from_chat && exchange.api == UpstreamApi::OpenAi;
    sent = co_await state->http_client->send(std::move(exchange.request));
    if (exchange.trace != nullptr) {
      exchange.trace->waited(send_start);
      // Called only on the direct path; with fallbacks the trace itself is handed to send_remote.
      // The second argument is true only if the send failed while connecting.
      exchange.trace->upstream_reached(url, !sent && sent.error().connect);
    }
  }
  if (!sent) {
    const auto& failure = sent.error();
    // The URL and model are those of the first request, even if the last failure came from a
    // fallback.
    log::error(log::kServer, kConnectFailed, url, exchange.model, seconds_since(start), failure.connect,
               failure.timeout, client::failure_chain(failure));
    co_return unexpected(Error::upstream(fmt::format(kCallFailed, failure.message)));
  }
  auto upstream = std::move(*sent);
  if (answered.in_chat) {
    // The route was set to remote above and has to be corrected before chat_answer, which may move
    // the trace away.
    if (answered.local && exchange.trace != nullptr) exchange.trace->set_route(metrics::kRouteLocal);
    auto answer = co_await chat_answer(state, exchange, std::move(upstream), answered);
    if (answer) mark_fallback(*answer, exchange.model, answered.model);
    co_return answer;
  }
  const unsigned status = upstream->status();
  if (exchange.stream && is_success(status)) {
    // Limits and vendor headers must be taken before relay_response, because the response object
    // is moved into it.
    if (exchange.counted) record_rate_limits(*state, exchange, upstream->headers());
    net::Headers vendor;
    copy_vendor_headers(upstream->headers(), vendor);
    auto relayed = relay_response(status, std::move(upstream), exchange.model, exchange.profile, false, state->stats,
                                  UsageForm::Tokens,
                                  exchange.trace != nullptr ? std::move(*exchange.trace) : RequestTrace());
    relayed.headers.insert(relayed.headers.end(), vendor.begin(), vendor.end());
    mark_fallback(relayed, exchange.model, answered.model);
    co_return relayed;
  }
  // A stream request that failed is not relayed as events: it goes on to the whole read below, so
  // the client receives an ordinary error answer.
  if (exchange.stream) log::error(log::kServer, kStreamStatus, net::status_text(status), url, exchange.model);
  const auto read_start = TraceClock::now();
  auto read = co_await upstream->read_all();
  if (exchange.trace != nullptr) exchange.trace->waited(read_start);
  if (!read) co_return unexpected(Error::upstream(fmt::format(kReadFailed, read.error().message)));
  if (!exchange.stream) {
    log::info(log::kServer, kComplete, url, exchange.model, seconds_since(start), net::status_text(status));
  }
  // The body has been taken out, but the response object is still needed for its status and
  // headers.
  auto answer = co_await whole_answer(state, exchange, *upstream, std::move(*read));
  mark_fallback(answer, exchange.model, answered.model);
  co_return answer;
}

}  // namespace qf
