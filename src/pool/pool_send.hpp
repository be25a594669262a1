#pragma once
// One request sent through the local server pool: to the chosen member, and
// on to the next healthy one while no answer byte has come (refused, reset,
// timed out before the head) or the answer was a 502 or 503 that another
// member may not give. The answer keeps its member counted in flight until
// it is dropped, streamed bodies included.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "error/expected.hpp"
#include "log/logging.hpp"
#include "pool/local_pool.hpp"
#include "upstream/http_client.hpp"

namespace qf::pool {

// What the request's own bookkeeping learns of each attempt.
class SendObserver {
 public:
  virtual ~SendObserver() = default;
  // A member was sent the request (its URL); whether the connection failed.
  virtual void reached(std::string_view url, bool connect_failure) = 0;
  // The request goes on to another member.
  virtual void retried() = 0;
  virtual log::Fields log_fields() const = 0;
};

// Sends `request` (its URL is replaced by each member's) for `model`. The
// last failure, or the last answer, is what a request with no member left
// gets.
boost::asio::awaitable<Expected<std::unique_ptr<client::Response>, client::Failure>> send_to_pool(
    std::shared_ptr<LocalPool> pool, client::HttpClient& client, client::Request request, std::string_view model,
    SendObserver& observer);

}  // namespace qf::pool
