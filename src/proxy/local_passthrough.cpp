/*
 * Encodes the chat request for the local server, sends it, reads the whole answer into memory and
 * returns it under the server's own status. Along the way the trace gets the route, the time
 * waited and the tokens, and the shared statistics get the usage. A failed send or read ends the
 * call before any usage is recorded.
 */
#include "proxy/local_passthrough.hpp"

#include <fmt/format.h>

#include <chrono>

#include "log/logging.hpp"
#include "routing/local_budget.hpp"
#include "proxy/local_call.hpp"
#include "stats/usage.hpp"
#include "proxy/outgoing.hpp"

namespace qf {
namespace {
constexpr std::string_view kCallFailed = "Failed to call local LLM: {}";
constexpr std::string_view kReadFailed = "Failed to read local LLM response: {}";
}  // namespace

boost::asio::awaitable<Expected<net::Response, Error>> local_llm_passthrough(
    AppStatePtr state, const types::ChatCompletionRequest& request, const std::optional<std::string>& profile_name,
    RequestTrace& trace) {
  const auto model = modified_model_name(request.model);
  trace.set_route(metrics::kRouteLocal);
  std::string body;
  types::encode_local_request(request, body);
  // Taken after encoding, so the first wait covers the send alone. The body's read is timed
  // separately, while the logged elapsed time spans both.
  const auto start = std::chrono::steady_clock::now();

  auto sent = co_await send_local(*state, local_chat_request(state->config, std::move(body)), trace);
  trace.waited(start);
  if (!sent) {
    const auto& failure = sent.error();
    log::error_with(trace.log_fields(), log::kServer,
                    "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
                    seconds_since(start), failure.connect, failure.timeout, client::failure_chain(failure));
    co_return unexpected(Error::upstream(fmt::format(kCallFailed, failure.message)));
  }
  auto& answer = **sent;
  const auto read_start = std::chrono::steady_clock::now();
  auto read = co_await answer.read_all();
  trace.waited(read_start);
  if (!read) {
    co_return unexpected(Error::upstream(fmt::format(kReadFailed, read.error().message)));
  }
  // Must come before the body is moved into the response. An answer whose usage can't be parsed is
  // still returned, just without counts.
  const auto usage = extract_usage(*read);
  if (usage.parsed) {
    state->stats->write([&](Stats& stats) {
      stats.record_llm(model, profile_name, usage.prompt_tokens, usage.completion_tokens);
    });
    trace.tokens(usage.prompt_tokens, usage.completion_tokens);
  }
  log::info_with(trace.log_fields(), log::kServer, "Local LLM complete (model={} elapsed={:.1f}s)", model,
                 seconds_since(start));
  co_return net::Response::json(answer.status(), std::move(*read));
}

}  // namespace qf
