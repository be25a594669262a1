/*
 * Sends a chat request to its model's upstream and walks on through the fallback models until one
 * gives an answer to keep. send_remote makes a single call when no fallback applies; otherwise it
 * gets the usable targets from reachable_chain and tries them in order. Cooling upstreams,
 * connection failures, time-outs, certain statuses and streams that open overloaded move it to the
 * next target, while the last target's result is returned whatever it is. The cooldowns are shared
 * through AppState, so a pause learnt in one request affects later ones. The encoders and
 * mark_fallback serve callers before and after that walk.
 */
#include "proxy/remote_attempts.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "log/logging.hpp"
#include "pool/local_pool.hpp"
#include "pool/remote_failover.hpp"
#include "proxy/local_call.hpp"
#include "types/json_parse.hpp"
#include "types/json_write.hpp"

namespace qf {
namespace {

constexpr std::string_view kFailoverFailure = "Remote failover: {} at {} failed before answering ({}), trying {}";
constexpr std::string_view kFailoverStatus = "Remote failover: {} at {} answered {}, trying {}";
constexpr std::string_view kSkipCooling = "Remote failover: {} at {} is cooling down ({:.1f}s left), trying {}";
constexpr std::string_view kCooledDown = "Remote cooldown: {} paused for {:.1f}s (answered {} to {})";
constexpr std::string_view kOtherProtocol = "Remote failover: {} at {} speaks another protocol, passed over";
constexpr std::string_view kLocalUnreachable = "Remote failover: {} is the local model, not reachable here, passed over";
constexpr std::string_view kLocalServers = "the local server";
constexpr std::string_view kOverloadedStream = "Remote failover: {} at {} opened its stream with an overloaded_error, trying {}";
// An Anthropic stream that opens with this error event was never started:
// another model may answer instead.
constexpr std::string_view kOverloadedMark = "\"overloaded_error\"";
constexpr std::string_view kErrorEvent = "event: error";
constexpr std::string_view kEventEnd = "\n\n";
// What is read of a stream's opening to look for the error event.
constexpr std::size_t kMaxOpeningBytes = 16 * 1024;
constexpr std::string_view kFallbackValue = "{}->{}";

// The cast comes before the division, so fractions survive: 1500 ms gives 1.5.
double seconds_of(std::chrono::milliseconds duration) { return static_cast<double>(duration.count()) / 1000.0; }

// One model of the chain and where it is sent.
struct Target {
  std::string model;
  UpstreamSelection selection;
  // A local target is sent through send_local and takes no part in the cooldowns.
  bool local = false;
  // What log lines call it: the upstream's name, else its origin.
  std::string label;
};

// A response whose first body bytes were read ahead, handed out again first.
class ReadAhead final : public client::Response {
 public:
  // Takes over the inner response. With ended set, the inner response is not read again, and the
  // opening is all the body there is.
  ReadAhead(std::unique_ptr<client::Response> inner, std::string opening, bool ended)
      : inner_(std::move(inner)), opening_(std::move(opening)), ended_(ended) {}

  unsigned status() const override { return inner_->status(); }
  const net::Headers& headers() const override { return inner_->headers(); }
  void drop_headers() override { inner_->drop_headers(); }
  // Bytes in hand or a known end can be given without waiting, so the inner response is asked only
  // when neither applies.
  bool ready() const override { return !opening_.empty() || ended_ || inner_->ready(); }

  boost::asio::awaitable<Expected<std::optional<std::string>, client::Failure>> next_chunk() override {
    // The exchange empties opening_, so the bytes read ahead go out once, as one chunk, and later
    // calls reach the inner response.
    if (!opening_.empty()) co_return std::optional<std::string>(std::exchange(opening_, {}));
    // An empty optional marks the end of the body, as it does for the inner response.
    if (ended_) co_return std::optional<std::string>();
    co_return co_await inner_->next_chunk();
  }

  boost::asio::awaitable<Expected<std::string, client::Failure>> read_all() override {
    // Starts with whatever next_chunk has not yet handed out, so the body keeps its order and
    // nothing is repeated.
    std::string body = std::exchange(opening_, {});
    if (ended_) co_return body;
    auto rest = co_await inner_->read_all();
    if (!rest) co_return unexpected(std::move(rest).error());
    body += *rest;
    co_return body;
  }

 private:
  std::unique_ptr<client::Response> inner_;
  std::string opening_;
  bool ended_;
};

// The first event of a 2xx Anthropic stream (at most kMaxOpeningBytes),
// read ahead; whether it is an overloaded_error. A failure while reading is
// left for the relay to meet.
boost::asio::awaitable<bool> opens_overloaded(std::unique_ptr<client::Response>& answer) {
  std::string opening;
  bool ended = false;
  // The size is tested before each read, so the last chunk may carry the opening past the limit.
  // Nothing is cut off, because every byte taken here has to be handed out again.
  while (opening.find(kEventEnd) == std::string::npos && opening.size() < kMaxOpeningBytes && !ended) {
    auto chunk = co_await answer->next_chunk();
    if (!chunk || !*chunk) {
      ended = true;
      break;
    }
    opening += **chunk;
  }
  const bool overloaded =
      opening.find(kErrorEvent) != std::string::npos && opening.find(kOverloadedMark) != std::string::npos;
  // The chunks are already consumed from the inner response, so the wrapper replaces the caller's
  // answer whatever the verdict; without it a relayed stream would lack its beginning.
  answer = std::make_unique<ReadAhead>(std::move(answer), std::move(opening), ended);
  co_return overloaded;
}

bool is_event_stream(const client::Response& answer) {
  const auto* type = net::find_header(answer.headers(), "content-type");
  // A substring match, so that "text/event-stream; charset=utf-8" counts too. A missing header
  // means no event stream.
  return type != nullptr && type->find("text/event-stream") != std::string::npos;
}

std::string label_of(const Config& config, const UpstreamSelection& selection) {
  const auto name = config.upstream_name_of(selection.url);
  return name.empty() ? pool::url_origin(selection.url) : std::string(name);
}

// The request's model and the fallbacks this route can reach, in order.
std::vector<Target> reachable_chain(const Config& config, const std::string& model,
                                    const std::optional<std::string>& client_key, const FallbackReach& reach,
                                    const log::Fields& fields) {
  std::vector<Target> chain;
  for (auto& candidate : pool::failover_chain(config, model)) {
    Target target;
    // The first candidate skips both filters: while the chain is empty it is resolved as a remote
    // target, even if it carries the local model's name. The filters below apply to fallbacks
    // alone, so the chain is empty only if there were no candidates.
    if (!chain.empty() && candidate == config.llm.model) {
      if (!reach.local_request_for) {
        log::warn_with(fields, log::kServer, kLocalUnreachable, candidate);
        continue;
      }
      target.local = true;
      target.selection.url = config.llm.endpoint;
      target.label = kLocalServers;
    } else {
      target.selection = config.resolve_upstream(candidate, client_key);
      target.label = label_of(config, target.selection);
      // With only_api unset, upstreams of either protocol stay in the chain, and request_for has
      // to build the body each one understands.
      if (!chain.empty() && reach.only_api && target.selection.api != *reach.only_api) {
        log::warn_with(fields, log::kServer, kOtherProtocol, candidate, target.label);
        continue;
      }
    }
    // Moved only now, since the lookups and log lines above still read the name.
    target.model = std::move(candidate);
    chain.push_back(std::move(target));
  }
  return chain;
}

}  // namespace

bool has_fallbacks(const AppState& state, std::string_view model) {
  // The same two conditions send_remote tests before it walks a chain, so both have to change
  // together.
  return state.remote_cooldowns && state.config.fallbacks_of(model) != nullptr;
}

boost::asio::awaitable<Expected<RemoteAnswer, RemoteFailure>> send_remote(const AppState& state,
                                                                          const std::string& model,
                                                                          const std::optional<std::string>& client_key,
                                                                          const RemoteRequestFor& request_for,
                                                                          RequestTrace& trace, bool fail_over,
                                                                          const FallbackReach& reach,
                                                                          const UpstreamSelection* resolved) {
  const Config& config = state.config;
  if (!fail_over || config.fallbacks_of(model) == nullptr || !state.remote_cooldowns) {
    // Keeps a selection resolved here alive for as long as the pointer to it is used; a selection
    // passed by the caller is used in place.
    std::optional<UpstreamSelection> own;
    if (resolved == nullptr) resolved = &own.emplace(config.resolve_upstream(model, client_key));
    auto sent = co_await state.http_client->send(request_for(*resolved, model));
    // Runs before the error is moved out below, as it reads the connect flag from it.
    trace.upstream_reached(resolved->url, !sent && sent.error().connect);
    if (!sent) co_return unexpected(RemoteFailure{std::move(sent).error(), *resolved});
    co_return RemoteAnswer{std::move(*sent), {}, resolved->api, false};
  }

  auto& cooldowns = *state.remote_cooldowns;
  auto chain = reachable_chain(config, model, client_key, reach, trace.log_fields());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto& target = chain[i];
    // Counted over the filtered chain. With three targets, indexes 0 and 1 may move on and index 2
    // may not, which is also what keeps each chain[i + 1] below in range.
    const bool last = i + 1 == chain.size();
    if (!last && !target.local) {
      // Looked up by upstream URL, not by model, so a pause caused by one model also holds back
      // another at the same URL. The last target is sent even while it is cooling down, since
      // nobody is left to take over.
      if (const auto left = cooldowns.left(target.selection.url)) {
        log::warn_with(trace.log_fields(), log::kServer, kSkipCooling, target.model, target.label,
                       seconds_of(*left), chain[i + 1].model);
        trace.fallback(metrics::kFallbackRemoteFailover);
        continue;
      }
    }
    // Not one conditional expression over two awaits: g++ 12 loses its result.
    Expected<std::unique_ptr<client::Response>, client::Failure> sent{nullptr};
    if (target.local) {
      // The function is set whenever a target is local, because reachable_chain drops the local
      // model without it.
      sent = co_await send_local(state, reach.local_request_for(target.model), trace);
    } else {
      sent = co_await state.http_client->send(request_for(target.selection, target.model));
      trace.upstream_reached(target.selection.url, !sent && sent.error().connect);
    }
    if (!sent) {
      const auto& failure = sent.error();
      // Failures other than connect and timeout end the walk at once, even with fallbacks left.
      // The caller gets the selection that failed, not that of the model asked for.
      if (last || !(failure.connect || failure.timeout)) {
        co_return unexpected(RemoteFailure{std::move(sent).error(), std::move(target.selection)});
      }
      log::warn_with(trace.log_fields(), log::kServer, kFailoverFailure, target.model, target.label,
                     client::failure_chain(failure), chain[i + 1].model);
      trace.fallback(metrics::kFallbackRemoteFailover);
      continue;
    }
    const unsigned status = (*sent)->status();
    // Comes before the failover checks so that the last target's pause is recorded too; it does
    // not change this request's answer but makes later requests pass over the upstream.
    if (!target.local && pool::is_pause_status(status)) {
      if (const auto pause = pool::requested_pause((*sent)->headers(), std::chrono::system_clock::now())) {
        const auto applied = cooldowns.cool(target.selection.url, *pause,
                                            std::chrono::seconds(config.cooldown_secs_of(target.selection.url)));
        if (applied.count() > 0) {
          log::warn_with(trace.log_fields(), log::kServer, kCooledDown, target.label, seconds_of(applied), status,
                         target.model);
        }
      }
    }
    // On the last target such a status is returned as a RemoteAnswer, not a RemoteFailure, so
    // callers still have to look at the status.
    if (!last && pool::is_failover_status(status)) {
      log::warn_with(trace.log_fields(), log::kServer, kFailoverStatus, target.model, target.label, status,
                     chain[i + 1].model);
      trace.fallback(metrics::kFallbackRemoteFailover);
      continue;
    }
    // The await stands last because it waits for stream data and replaces the response, so it must
    // run only when all the cheaper tests hold. The last target's stream is not read ahead, as no
    // other model could answer instead.
    if (!last && !target.local && target.selection.api == UpstreamApi::Anthropic && status >= 200 && status <= 299 &&
        is_event_stream(**sent) && co_await opens_overloaded(*sent)) {
      log::warn_with(trace.log_fields(), log::kServer, kOverloadedStream, target.model, target.label,
                     chain[i + 1].model);
      trace.fallback(metrics::kFallbackRemoteFailover);
      continue;
    }
    // An index above 0 means a fallback answered, also when the first target was skipped without
    // being sent. The name is recorded before the return moves it out.
    if (i > 0) trace.set_answered_model(target.model);
    co_return RemoteAnswer{std::move(*sent), i == 0 ? std::string() : std::move(target.model),
                           target.selection.api, target.local};
  }
  // The chain holds the model asked for, and its last entry is always sent.
  co_return unexpected(RemoteFailure{client::Failure{}, config.resolve_upstream(model, client_key)});
}

std::string encode_for_model(const types::ChatCompletionRequest& request, const std::string& model) {
  std::string body;
  // A matching name is encoded without a copy. Otherwise a copy gets the new name, leaving the
  // caller's request unchanged for the next model in the chain.
  if (request.model == model) {
    types::encode_request(request, body);
  } else {
    auto copy = request;
    copy.model = model;
    types::encode_request(copy, body);
  }
  return body;
}

std::string encode_local_for_model(const types::ChatCompletionRequest& request, const std::string& model) {
  std::string body;
  // Follows the same copy rule as encode_for_model but writes the body with encode_local_request.
  if (request.model == model) {
    types::encode_local_request(request, body);
  } else {
    auto copy = request;
    copy.model = model;
    types::encode_local_request(copy, body);
  }
  return body;
}

void mark_fallback(net::Response& response, std::string_view from, std::string_view to) {
  // An empty name stands for the model asked for, as in RemoteAnswer, so its answer gets no
  // header. From "a" to "b" the value is "a->b".
  if (to.empty() || from == to) return;
  auto value = fmt::format(kFallbackValue, from, to);
  // Model names come from requests: only what fits a response head is sent.
  if (!net::is_visible_ascii(value)) return;
  response.headers.push_back({std::string(kFallbackHeader), std::move(value)});
}

}  // namespace qf
