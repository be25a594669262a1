#pragma once
// The routes served through the dialect interface: the Anthropic Messages
// API, Ollama's API at the root and under /ollama/api/, and the OpenAI
// embeddings and completions.

#include "http/router.hpp"
#include "proxy/app_state.hpp"

namespace qf {

void add_dialect_routes(net::Router& router, const AppStatePtr& state);

}  // namespace qf
