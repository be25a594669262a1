#pragma once
// The plain engine: HTTP/1.1 over cleartext TCP on the calling coroutine's
// io_context, with Asio sockets and Beast's body parser instead of curl.
// Failures carry the codes and texts curl gives for the same fault (see
// failure.hpp), so nothing downstream can tell the engines apart.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "upstream/http_client.hpp"
#include "upstream/plain_request.hpp"
#include "upstream/read_budget.hpp"

namespace qf::client {

// Sends one request (whose URL and headers passed parse_plain_url and
// plain_headers) and waits for the response head. Cancellation closes the
// connection and throws operation_aborted, as the curl engine does.
boost::asio::awaitable<Expected<std::unique_ptr<Response>, Failure>> send_plain(
    const Settings& settings, std::shared_ptr<ReadBudget> budget, Request request, PlainUrl url);

}  // namespace qf::client
