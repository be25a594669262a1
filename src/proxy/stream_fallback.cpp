/*
 * Sends a streamed chat request to the remote upstream in place of the local server. Both
 * fallbacks mark the trace as remote, build the request the same way and relay a successful answer
 * through the event-stream tap. They differ on an unsuccessful status: the connection fallback
 * relays it as a stream too, while the overflow fallback reads the body and returns it as a JSON
 * response. When the send itself fails, both return an upstream error.
 */
#include "proxy/stream_fallback.hpp"

#include <fmt/format.h>

#include "error/text_util.hpp"
#include "http/relayed_headers.hpp"
#include "log/logging.hpp"
#include "stats/stats.hpp"
#include "proxy/outgoing.hpp"
#include "proxy/sse_tap.hpp"

namespace qf {

namespace {

constexpr std::string_view kUpstreamConfig = "upstream-config";
constexpr std::string_view kClientPassthrough = "client-passthrough";
constexpr std::string_view kNoCredentials = "none";

constexpr std::string_view kStreamFallbackFailed = "Fallback to remote stream failed: {}";
constexpr std::string_view kFallbackFailedError = "Fallback to remote failed: {}";
constexpr std::string_view kFallbackRequest = "Fallback request: url={} model={} auth_source={}";
constexpr std::string_view kFallbackSucceeded = "Fallback to remote succeeded: status={}";
constexpr std::string_view kFallbackFailedStatus = "Fallback to remote failed: status={} body={}";


// The selection is kept beside the request because its URL is still needed for the trace after the
// request has been moved into the send.
struct Prepared {
  UpstreamSelection selection;
  client::Request request;
};

// The client's own model and full conversation, everything else as it went
// to the local server.
Prepared prepare(const AppState& state, StreamFallback& fallback) {
  // Uses up part of the fallback: `sent` is edited in place and the received messages are moved
  // out, so it should be called once for each fallback. The model name, profile and authorization
  // stay usable.
  auto selection = state.config.resolve_upstream(fallback.model_name, fallback.client_key);
  auto& request = fallback.sent;
  request.model = fallback.model_name;
  // Without received messages, the ones already in `sent` go out as they are.
  if (fallback.received_messages) request.messages = std::move(*fallback.received_messages);
  auto outgoing = remote_chat_request(selection, fallback.authorization, types::encode_request(request));
  outgoing.receive_buffer = kStreamReceiveBuffer;
  return {std::move(selection), std::move(outgoing)};
}

void record_rate_limits(const AppState& state, std::string_view model, const net::Headers& headers) {
  state.stats->write([&](Stats& stats) { stats.record_rate_limits(model, headers); });
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

// A key from the configuration takes precedence over the client's own header. The result is a
// fixed word for the source, so the log line does not carry the credential itself.
std::string_view credentials_label(const UpstreamSelection& selection,
                                   const std::optional<std::string>& authorization) {
  if (selection.api_key) return kUpstreamConfig;
  if (authorization) return kClientPassthrough;
  return kNoCredentials;
}

boost::asio::awaitable<Expected<net::Response, Error>> connection_fallback(AppStatePtr state, StreamFallback fallback,
                                                                           RequestTrace& trace,
                                                                           metrics::FallbackReason reason) {
  // Reason and route are set before the send, so a failed attempt is traced as a remote fallback
  // too.
  trace.fallback(reason);
  trace.set_route(metrics::kRouteRemote);
  auto prepared = prepare(*state, fallback);
  const auto wait_start = TraceClock::now();
  auto sent = co_await state->http_client->send(std::move(prepared.request));
  trace.waited(wait_start);
  // The flag is true only when the send failed while connecting; a failure at a later point passes
  // false.
  trace.upstream_reached(prepared.selection.url, !sent && sent.error().connect);
  if (!sent) co_return unexpected(Error::upstream(fmt::format(kStreamFallbackFailed, sent.error().message)));
  auto response = std::move(*sent);
  record_rate_limits(*state, fallback.model_name, response->headers());
  // Read into a local first, because `response` is moved within the same call that needs the
  // status, and the order in which arguments are evaluated is not fixed.
  const unsigned status = response->status();
  // The status is passed on whatever it is: a 429 from the upstream reaches the client as a 429.
  // The trace moves into the stream here, leaving the caller's object moved from, whereas on the
  // error return above it stays with the caller.
  co_return relay_response(status, std::move(response), std::move(fallback.model_name), std::move(fallback.profile),
                           false, state->stats, UsageForm::Chat, std::move(trace));
}

boost::asio::awaitable<Expected<net::Response, Error>> overflow_fallback(AppStatePtr state, StreamFallback fallback,
                                                                         RequestTrace& trace) {
  trace.fallback(metrics::kFallbackContextOverflow);
  trace.set_route(metrics::kRouteRemote);
  auto prepared = prepare(*state, fallback);
  // Must come before the send, which moves the request and its URL away.
  log::error_with(trace.log_fields(), log::kServer, kFallbackRequest, prepared.request.url, fallback.model_name,
                  credentials_label(prepared.selection, fallback.authorization));
  const auto wait_start = TraceClock::now();
  auto sent = co_await state->http_client->send(std::move(prepared.request));
  trace.waited(wait_start);
  trace.upstream_reached(prepared.selection.url, !sent && sent.error().connect);
  if (!sent) co_return unexpected(Error::upstream(fmt::format(kFallbackFailedError, sent.error().message)));
  auto response = std::move(*sent);
  const unsigned status = response->status();
  if (is_success(status)) {
    log::error_with(trace.log_fields(), log::kServer, kFallbackSucceeded, net::status_text(status));
    // Needs the model name and the headers, so it runs before both are moved into the relay.
    record_rate_limits(*state, fallback.model_name, response->headers());
    co_return relay_response(status, std::move(response), std::move(fallback.model_name), std::move(fallback.profile),
                             false, state->stats, UsageForm::Chat, std::move(trace));
  }
  // The stream is not relayed for an unsuccessful status; the whole body is read so that it can be
  // logged and returned. The wait is timed separately from the send.
  const auto read_start = TraceClock::now();
  auto body = co_await response->read_all();
  trace.waited(read_start);
  // If reading the body fails, the client still gets the upstream's status, with an empty body.
  std::string bytes = body ? std::move(*body) : std::string();
  // The excerpt is taken before `bytes` moves into the answer, and is made valid UTF-8 because the
  // upstream may send arbitrary bytes.
  log::error_with(trace.log_fields(), log::kServer, kFallbackFailedStatus, net::status_text(status),
                  utf8_lossy(log::excerpt(bytes)));
  auto answer = net::Response::json(status, std::move(bytes));
  // The answer is a new response, so the upstream's retry headers have to be carried over
  // explicitly.
  net::copy_retry_headers(response->headers(), answer.headers);
  co_return answer;
}

}  // namespace qf
