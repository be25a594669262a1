#pragma once
// Where a chat request reaches the local server: through the pool of local
// servers (member choice, health, retry on the next member), with the
// request's trace told of each attempt.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "error/expected.hpp"
#include "pool/local_pool.hpp"
#include "proxy/app_state.hpp"
#include "proxy/request_trace.hpp"
#include "upstream/http_client.hpp"

namespace qf {

// The pool of `llm.endpoints` (or `llm.endpoint`), whose health changes set
// quillfen_upstream_up. `previous` is kept when the local servers are the same.
std::shared_ptr<pool::LocalPool> build_local_pool(const Config& config, std::shared_ptr<client::HttpClient> client,
                                                  std::shared_ptr<metrics::ServiceMetrics> metrics,
                                                  std::shared_ptr<pool::LocalPool> previous = {},
                                                  const Config* previous_config = nullptr);

// Sends a request built for the local server (its URL is the member's).
boost::asio::awaitable<Expected<std::unique_ptr<client::Response>, client::Failure>> send_local(
    const AppState& state, client::Request request, RequestTrace& trace);

}  // namespace qf
