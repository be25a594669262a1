#include "proxy/remote_attempts.hpp"

#include <fmt/format.h>

#include <vector>

#include "log/logging.hpp"
#include "pool/local_pool.hpp"
#include "pool/remote_failover.hpp"
#include "types/json_parse.hpp"
#include "types/json_write.hpp"

namespace qf {
namespace {

constexpr std::string_view kFailoverFailure = "Remote failover: {} at {} failed before answering ({}), trying {}";
constexpr std::string_view kFailoverStatus = "Remote failover: {} at {} answered {}, trying {}";
constexpr std::string_view kSkipCooling = "Remote failover: {} at {} is cooling down ({:.1f}s left), trying {}";
constexpr std::string_view kCooledDown = "Remote cooldown: {} paused for {:.1f}s (answered {} to {})";
constexpr std::string_view kOtherProtocol = "Remote failover: {} at {} speaks another protocol, passed over";
constexpr std::string_view kFallbackValue = "{}->{}";
constexpr std::string_view kModelKey = "model";

double seconds_of(std::chrono::milliseconds duration) { return static_cast<double>(duration.count()) / 1000.0; }

}  // namespace

bool has_fallbacks(const AppState& state, std::string_view model) {
  return state.remote_cooldowns && state.config.fallbacks_of(model) != nullptr;
}

boost::asio::awaitable<Expected<RemoteAnswer, RemoteFailure>> send_remote(const AppState& state,
                                                                          const std::string& model,
                                                                          const std::optional<std::string>& client_key,
                                                                          const RemoteRequestFor& request_for,
                                                                          RequestTrace& trace, bool fail_over,
                                                                          std::optional<UpstreamApi> only_api,
                                                                          const UpstreamSelection* resolved) {
  const Config& config = state.config;
  if (!fail_over || config.fallbacks_of(model) == nullptr || !state.remote_cooldowns) {
    std::optional<UpstreamSelection> own;
    if (resolved == nullptr) resolved = &own.emplace(config.resolve_upstream(model, client_key));
    auto sent = co_await state.http_client->send(request_for(*resolved, model));
    trace.upstream_reached(resolved->url, !sent && sent.error().connect);
    if (!sent) co_return unexpected(RemoteFailure{std::move(sent).error(), *resolved});
    co_return RemoteAnswer{std::move(*sent), {}};
  }

  auto& cooldowns = *state.remote_cooldowns;
  std::vector<std::string> chain;
  std::vector<UpstreamSelection> selections;
  for (auto& candidate : pool::failover_chain(config, model)) {
    auto selection = config.resolve_upstream(candidate, client_key);
    if (!chain.empty() && only_api && selection.api != *only_api) {
      log::warn_with(trace.log_fields(), log::kServer, kOtherProtocol, candidate, pool::url_origin(selection.url));
      continue;
    }
    chain.push_back(std::move(candidate));
    selections.push_back(std::move(selection));
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const std::string& current = chain[i];
    const bool last = i + 1 == chain.size();
    auto& selection = selections[i];
    const auto origin = pool::url_origin(selection.url);
    if (!last) {
      if (const auto left = cooldowns.left(selection.url)) {
        log::warn_with(trace.log_fields(), log::kServer, kSkipCooling, current, origin, seconds_of(*left),
                       chain[i + 1]);
        trace.fallback(metrics::kFallbackRemoteFailover);
        continue;
      }
    }
    auto sent = co_await state.http_client->send(request_for(selection, current));
    trace.upstream_reached(selection.url, !sent && sent.error().connect);
    if (!sent) {
      const auto& failure = sent.error();
      if (last || !(failure.connect || failure.timeout)) {
        co_return unexpected(RemoteFailure{std::move(sent).error(), std::move(selection)});
      }
      log::warn_with(trace.log_fields(), log::kServer, kFailoverFailure, current, origin,
                     client::failure_chain(failure), chain[i + 1]);
      trace.fallback(metrics::kFallbackRemoteFailover);
      continue;
    }
    const unsigned status = (*sent)->status();
    if (pool::is_pause_status(status)) {
      if (const auto pause = pool::requested_pause((*sent)->headers(), std::chrono::system_clock::now())) {
        const auto applied = cooldowns.cool(selection.url, *pause,
                                            std::chrono::seconds(config.cooldown_secs_of(selection.url)));
        if (applied.count() > 0) {
          log::warn_with(trace.log_fields(), log::kServer, kCooledDown, origin, seconds_of(applied), status,
                         current);
        }
      }
    }
    if (!last && pool::is_failover_status(status)) {
      log::warn_with(trace.log_fields(), log::kServer, kFailoverStatus, current, origin, status, chain[i + 1]);
      trace.fallback(metrics::kFallbackRemoteFailover);
      continue;
    }
    co_return RemoteAnswer{std::move(*sent), i == 0 ? std::string() : current};
  }
  // The last model is always sent: the loop returns before it ends.
  co_return unexpected(RemoteFailure{client::Failure{}, config.resolve_upstream(model, client_key)});
}

std::string body_for_model(std::string_view body, const std::string& model) {
  auto parsed = types::parse_json(body);
  if (!parsed || !std::holds_alternative<types::JsonObject>(parsed->v)) return std::string(body);
  std::get<types::JsonObject>(parsed->v)[std::string(kModelKey)] = types::JsonValue{model};
  return types::to_json(*parsed);
}

std::string encode_for_model(const types::ChatCompletionRequest& request, const std::string& model) {
  std::string body;
  if (request.model == model) {
    types::encode_request(request, body);
  } else {
    auto copy = request;
    copy.model = model;
    types::encode_request(copy, body);
  }
  return body;
}

void mark_fallback(net::Response& response, std::string_view from, std::string_view to) {
  if (to.empty() || from == to) return;
  auto value = fmt::format(kFallbackValue, from, to);
  // Model names come from requests: only what fits a response head is sent.
  if (!net::is_visible_ascii(value)) return;
  response.headers.push_back({std::string(kFallbackHeader), std::move(value)});
  return;
  response.headers.push_back({std::string(kFallbackHeader), fmt::format(kFallbackValue, from, to)});
}

}  // namespace qf
