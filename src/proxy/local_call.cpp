/*
 * Sends a chat request to the local server either directly over the shared HTTP client or, with
 * several servers, through the pool. Both ways tell the request's trace which server was reached:
 * the direct one by itself, the pool through an observer.
 */
#include "proxy/local_call.hpp"

#include "pool/pool_send.hpp"

namespace qf {
namespace {

class TraceObserver final : public pool::SendObserver {
 public:
  explicit TraceObserver(RequestTrace& trace) : trace_(trace) {}
  void reached(std::string_view url, bool connect_failure) override { trace_.upstream_reached(url, connect_failure); }
  void retried() override { trace_.fallback(metrics::kFallbackLocalRetry); }
  log::Fields log_fields() const override { return trace_.log_fields(); }

 private:
  RequestTrace& trace_;
};

// Other changes, such as another model, leave the pool in place; send_local passes the model with
// each call.
bool same_local_servers(const LlmConfig& a, const LlmConfig& b) {
  return a.endpoint == b.endpoint && a.endpoints == b.endpoints && a.probe_path == b.probe_path;
}

}  // namespace

std::shared_ptr<pool::LocalPool> build_local_pool(const Config& config, std::shared_ptr<client::HttpClient> client,
                                                  std::shared_ptr<metrics::ServiceMetrics> metrics,
                                                  std::shared_ptr<pool::LocalPool> previous,
                                                  const Config* previous_config) {
  // Members keep their health and counts across a reload that leaves them be.
  if (previous && previous_config != nullptr && same_local_servers(previous_config->llm, config.llm)) {
    return previous;
  }
  // The callback holds its own share of the metrics, so it can run after this function has
  // returned.
  auto on_health = [metrics = std::move(metrics)](std::string_view origin, bool up) {
    if (metrics) metrics->record_upstream_up(origin, up);
  };
  return pool::LocalPool::create(config.llm, std::move(client), std::move(on_health));
}

boost::asio::awaitable<Expected<std::unique_ptr<client::Response>, client::Failure>> send_local(
    const AppState& state, client::Request request, RequestTrace& trace) {
  // One server: the one call it always was.
  if (!state.local_pool || state.local_pool->size() == 1) {
    auto sent = co_await state.http_client->send(std::move(request));
    // error() is read only after a failed send; an answer of any status is reported as no connect
    // failure.
    trace.upstream_reached(state.config.llm.endpoint, !sent && sent.error().connect);
    co_return sent;
  }
  // The pool gets the observer by reference, so the send is awaited here, while this frame keeps
  // it alive.
  TraceObserver observer(trace);
  co_return co_await pool::send_to_pool(state.local_pool, *state.http_client, std::move(request),
                                        state.config.llm.model, observer);
}

}  // namespace qf
