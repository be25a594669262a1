#pragma once
// Reading a response body whole, for both engines: bounded by the client's
// per-read cap and by the shared budget of all whole-body reads in flight.

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <string>

#include "upstream/failure.hpp"
#include "upstream/http_client.hpp"
#include "upstream/read_budget.hpp"

namespace qf::client {

inline constexpr auto kBodyTooLarge = "response body larger than {} bytes";
inline constexpr auto kBudgetSpent = "response bodies being read hold more than {} bytes";

// Pulls the rest of `response` with `next` (its own next_chunk); `drop`
// abandons the exchange when a limit is passed.
template <typename Next, typename Drop>
boost::asio::awaitable<Expected<std::string, Failure>> read_whole(Next next, Drop drop, std::size_t max_bytes,
                                                                 ReadBudget& budget) {
  std::string body;
  // What this read took from the shared budget goes back however it ends
  // (the body then belongs to the caller, or the read failed).
  struct Taken {
    ReadBudget& budget;
    std::size_t bytes = 0;
    ~Taken() { budget.give(bytes); }
  } taken{budget};
  for (;;) {
    auto chunk = co_await next();
    if (!chunk) co_return unexpected(std::move(chunk).error());
    if (!chunk->has_value()) co_return body;
    const std::size_t size = (*chunk)->size();
    if (size > max_bytes - body.size()) {
      drop();
      co_return unexpected(limit_failure(fmt::format(kBodyTooLarge, max_bytes)));
    }
    if (!budget.take(size)) {
      drop();
      co_return unexpected(limit_failure(fmt::format(kBudgetSpent, budget.limit())));
    }
    taken.bytes += size;
    if (body.empty()) {
      body = std::move(**chunk);
    } else {
      body += **chunk;
    }
  }
}

}  // namespace qf::client
