#pragma once
// Whether the local model server speaks Ollama's own API, so that a request
// in that dialect can go to it natively (its num_ctx, keep_alive and the
// rest keep working).

#include <boost/asio/awaitable.hpp>

#include "proxy/app_state.hpp"

namespace qf {

// llm.kind when it says; otherwise the local server's answer to
// GET /api/version, asked once per process for each base URL (a failure to
// reach it is not remembered, so a server started later is still asked).
boost::asio::awaitable<bool> local_speaks_ollama(const AppState& state);

}  // namespace qf
